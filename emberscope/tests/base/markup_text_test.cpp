// Text for the report page and the SVG titles: whatever the bytes, the
// result is text that HTML and XML read back, never markup.
#include <gtest/gtest.h>

#include "base/markup_text.h"

TEST(MarkupText, EscapesEveryMarkupCharacterAndWhatXmlCannotHold) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"plain text", "plain text"},
             {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
             {"<img src=x onerror=\"a('b')\">", "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;"},
             {"a && b", "a &amp;&amp; b"},
             {"&lt;", "&amp;lt;"},
             {"]]>", "]]&gt;"},
             {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
             {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
             {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
             {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
             {std::string("nul\0byte", 8),
              "nul\xef\xbf\xbd"
              "byte"},
             // XML 1.0 holds tab, line feed and carriage return, no other control character
             {"a\tb\nc\rd", "a\tb\nc\rd"},
             {"bell\x07 esc\x1b", "bell\xef\xbf\xbd esc\xef\xbf\xbd"},
             {"\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
             {"del\x7f c1\xc2\x85", "del\x7f c1\xc2\x85"},
         }) {
        std::string out;
        ember::appendMarkupEscaped(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}
