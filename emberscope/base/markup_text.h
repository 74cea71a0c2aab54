// Text inside HTML and XML documents: the report page and the titles of the
// SVG files.
#pragma once

#include <string>
#include <string_view>

namespace ember {

// Appends `text` for element content or an attribute value in double or
// single quotes: & < > " ' become references, and what no XML 1.0 document
// may hold becomes U+FFFD: bytes that are not well-formed UTF-8, control
// characters other than tab, line feed and carriage return, U+FFFE and
// U+FFFF. The result reads back as the same text in both languages.
void appendMarkupEscaped(std::string& out, std::string_view text);

}  // namespace ember
