// Values written as text, read alike wherever the program takes them in: the
// options, their environment variables and the connection string.
#pragma once

#include <optional>
#include <string_view>

namespace ember {

inline constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// `text` without the leading and trailing characters of `spaces`.
std::string_view trim(std::string_view text, std::string_view spaces = kWhitespace);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::optional<bool> parseBool(std::string_view text);

}  // namespace ember
