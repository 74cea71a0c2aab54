// JSON string text, as the log and the JSON stack files write it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ember {

// Length of the well-formed UTF-8 sequence that starts at `i` (1 for ASCII),
// or 0 when the bytes there are not one: a stray continuation byte, a lead
// byte that no sequence has (0xC0, 0xC1, 0xF5 to 0xFF), an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
size_t utf8SequenceLength(std::string_view text, size_t i);

// At most `limit` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, size_t limit);

// Appends `text` escaped for the inside of a JSON string. Each byte that is
// not part of well-formed UTF-8 becomes U+FFFD, so the result is valid JSON
// and valid UTF-8 whatever the input.
void appendJsonEscaped(std::string& out, std::string_view text);

// The escaped text with its quotes.
std::string jsonQuote(std::string_view text);

}  // namespace ember
