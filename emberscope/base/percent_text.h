// Percent-encoded text (RFC 3986): the parameters of request URLs, the links
// of the report page and the parts of a connection string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ember {

// Every byte but the unreserved A-Z a-z 0-9 - . _ ~ as %XX.
std::string percentEncode(std::string_view text);

// %XX back to its byte, and "+" to a space when `plusIsSpace` (the form of
// URL parameters); nullopt for a "%" without two hex digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace ember
