/*
 * Escapes in one pass over the bytes: text that may stand is left as a pending run from plainFrom,
 * which is copied in one piece when a replacement or the end of the text comes.
 */
#include "base/markup_text.h"

#include "base/json_text.h"

namespace ember {

void appendMarkupEscaped(std::string& out, std::string_view text) {
    size_t plainFrom = 0;
    auto flush = [&](size_t i) { out.append(text.data() + plainFrom, i - plainFrom); };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const char* ref = nullptr;
        size_t skip = 1;
        switch (c) {
            case '&': ref = "&amp;"; break;
            case '<': ref = "&lt;"; break;
            case '>': ref = "&gt;"; break;
            case '"': ref = "&quot;"; break;
            case '\'': ref = "&#39;"; break;
            case '\t':
            case '\n':
            case '\r': break;
            default:
                if (c < 0x20) {
                    ref = "\uFFFD";
                } else if (c >= 0x80) {
                    const size_t len = utf8SequenceLength(text, i);
                    // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
                    const bool nonCharacter = len == 3 && c == 0xef &&
                                              static_cast<unsigned char>(text[i + 1]) == 0xbf &&
                                              static_cast<unsigned char>(text[i + 2]) >= 0xbe;
                    if (len == 0 || nonCharacter) {
                        ref = "\uFFFD";
                        // A malformed byte is replaced alone, so good text after it survives: FF
                        // 41 gives U+FFFD and then A. A noncharacter goes as a whole, three bytes
                        // for one U+FFFD.
                        skip = len == 0 ? 1 : len;
                    } else {
                        skip = len;
                    }
                }
        }
        if (ref) {
            flush(i);
            out += ref;
            plainFrom = i + skip;
        }
        i += skip;
    }
    // What follows the last replacement is still pending; input with nothing to escape is appended
    // only here.
    flush(text.size());
}

}  // namespace ember
