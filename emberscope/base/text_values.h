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

// 0-9, a-f, A-F as their value; -1 for any other character. Inline: the
// result reader calls it per escaped byte.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace ember
