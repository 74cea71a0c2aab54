/*
 * Writes arbitrary bytes as JSON string content and cuts text without splitting a character. The
 * escaper relies on the UTF-8 check to tell sequences it can copy from bytes it must replace, and
 * the quoting function wraps the escaper's output.
 */
#include "base/json_text.h"

#include <cstdint>

namespace ember {

// Returns 0 for an invalid or cut-off sequence; `i` must be inside the text.
size_t utf8SequenceLength(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    const size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (len == 0 || i + len > text.size()) return 0;
    uint32_t cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
    // below 0x800, so it fails; two-byte overlongs were already excluded by starting at C2.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        return 0;
    return len;
}

std::string_view utf8Prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // `end` is the first byte cut off. While it is a continuation byte, the cut would split a
    // character: C3 A9 with limit 1 backs up to an empty result.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return text.substr(0, end);
}

void appendJsonEscaped(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    // Runs that need no escaping are copied whole.
    size_t plainFrom = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (size_t len = utf8SequenceLength(text, i)) {
                i += len;
                continue;
            }
        }
        // Flushes the pending run before the replacement, keeping the output in order.
        out.append(text.data() + plainFrom, i - plainFrom);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    // One replacement per bad byte; scanning resumes at the very next byte.
                    out += "\\ufffd";
                }
        }
        plainFrom = ++i;
    }
    out.append(text.data() + plainFrom, text.size() - plainFrom);
}

std::string jsonQuote(std::string_view text) {
    std::string out;
    // Room for the text and both quotes; escapes may still make it grow.
    out.reserve(text.size() + 2);
    out += '"';
    appendJsonEscaped(out, text);
    out += '"';
    return out;
}

}  // namespace ember
