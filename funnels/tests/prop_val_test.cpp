// Breakdown values and UUIDs: reading by shape, writing, equality.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json_reader.h"
#include "prop_val.h"

using namespace funnels;

namespace {

using Texts = std::vector<std::string>;

// Reads one value as the whole text; "error: ..." on failure.
std::string read_back(const std::string& text, PropVal* out = nullptr) {
    PropVal value;
    json::Reader r(text);
    try {
        read_prop_val(r, value);
        // Runs inside the try block, so an error thrown at the end of the text comes back as text
        // too, like one from the value itself.
        r.finish();
    } catch (const json::JsonError& e) {
        // The message text is passed through whole, because RejectsOtherShapes searches it for the
        // reason.
        return std::string("error: ") + e.what();
    }
    // Assigned only after a successful read; on an error the caller's object keeps what it held
    // and the returned text is the sign of failure.
    if (out) *out = value;
    std::string written;
    append_prop_val(written, value);
    return written;
}

}  // namespace

TEST(PropVal, ReadsByShapeInOrder) {
    struct Case {
        std::string json;
        PropVal expected;
    };
    const Case cases[] = {
        {"\"Chrome\"", {std::string("Chrome")}},
        {"\"42\"", {std::string("42")}},
        {"\"\"", {std::string()}},
        {"\"caf\\u00e9\"", {std::string("caf\xc3\xa9")}},
        {"[\"a\",\"b\"]", {Texts{"a", "b"}}},
        {"[ ]", {Texts{}}},
        {"0", {uint32_t{0}}},
        {"4294967295", {uint32_t{4294967295u}}},
    };
    for (const auto& c : cases) {
        PropVal got;
        read_back(c.json, &got);
        EXPECT_EQ(got, c.expected) << c.json;
    }
}

TEST(PropVal, RejectsOtherShapes) {
    // Well-formed JSON that is neither a string, a list of strings nor an unsigned 32-bit integer.
    // 4294967296 is one past the largest accepted number; 3.0 and 1e3 have whole values but are
    // refused for how they are written.
    const char* no_match[] = {"4294967296",    "-1",        "-0",        "1.5",   "3.0", "1e3", "true", "null", "{}",
                              "{\"a\":\"b\"}", "[\"a\",1]", "[[\"a\"]]", "[null]"};
    for (const char* json : no_match) {
        EXPECT_NE(read_back(json).find("data did not match any variant of untagged enum PropVal"), std::string::npos)
            << json;
    }
    // Broken syntax inside the value is reported as such, not as a shape mismatch.
    EXPECT_NE(read_back("[\"a\",1,]").find("trailing comma"), std::string::npos);
    // The object already rules out a list of strings, so the reader has to go on to the missing
    // value after the colon before it settles on which error to report.
    EXPECT_NE(read_back("[\"a\",{\"b\":}]").find("expected value"), std::string::npos);
}

TEST(PropVal, ReusedStorageTakesTheNewShape) {
    // Declared outside the loop on purpose: each read lands on what the last one left, from three
    // strings to one, then a number, a string and an empty list. Leftover elements or a stale
    // alternative would break the comparison.
    PropVal value{Texts{"a", "b", "c"}};
    for (const auto& [json, expected] : std::vector<std::pair<std::string, PropVal>>{
             {"[\"x\"]", {Texts{"x"}}}, {"7", {uint32_t{7}}}, {"\"s\"", {std::string("s")}}, {"[]", {Texts{}}}}) {
        json::Reader r(json);
        read_prop_val(r, value);
        EXPECT_EQ(value, expected) << json;
    }
}

TEST(PropVal, WritesWithMinimalEscaping) {
    EXPECT_EQ(read_back("\"say \\\"hi\\\"\\n\""), "\"say \\\"hi\\\"\\n\"");
    // Both escapes are legal in the input but not needed in the output: the letter comes back as
    // raw UTF-8 and the slash without its backslash.
    EXPECT_EQ(read_back("\"\\u00e9\\/\""), "\"\xc3\xa9/\"");
    EXPECT_EQ(read_back("[\"a\\tb\",\"\\u0001\"]"), "[\"a\\tb\",\"\\u0001\"]");
    EXPECT_EQ(read_back("[]"), "[]");
    EXPECT_EQ(read_back("4294967295"), "4294967295");
}

TEST(PropVal, EqualityNeedsSameAlternativeAndContent) {
    EXPECT_NE((PropVal{std::string("1")}), (PropVal{uint32_t{1}}));
    EXPECT_NE((PropVal{std::string("a")}), (PropVal{Texts{"a"}}));
    // The order of a list counts. The parentheses around each value keep the preprocessor from
    // taking the comma inside the braces as a separator of macro arguments.
    EXPECT_NE((PropVal{Texts{"a", "b"}}), (PropVal{Texts{"b", "a"}}));
    EXPECT_NE((PropVal{std::string("A")}), (PropVal{std::string("a")}));
    EXPECT_EQ((PropVal{Texts{"a", "b"}}), (PropVal{Texts{"a", "b"}}));
    EXPECT_EQ((PropVal{uint32_t{7}}), (PropVal{uint32_t{7}}));
}

// Equal values must compare equal however they were made: read, built,
// copied or assigned over another shape, at every length around the words.
TEST(PropVal, EqualValuesCompareEqualFromEveryOrigin) {
    // Lengths 0 to 20 pass both 8 and 16, so texts just below, at and just above one and two
    // 8-byte words are compared.
    for (size_t n = 0; n <= 20; ++n) {
        const std::string text(n, 'q');
        const PropVal built{text};
        const std::string json = "\"" + text + "\"";
        json::Reader r(json);
        // Starts as a list, and `assigned` below as a number, so that the string has to replace
        // another alternative and not fill a fresh object.
        PropVal read{Texts{"old"}};
        read_prop_val(r, read);
        PropVal assigned{uint32_t{3}};
        assigned = built;
        const PropVal copied = read;
        for (const PropVal* v : std::initializer_list<const PropVal*>{&read, &assigned, &copied})
            EXPECT_EQ(*v, built) << n;
        // An empty text has no byte to change, and n - 1 would wrap around to a huge index.
        if (n == 0) continue;
        // First, middle and last byte, at unchanged length, so a comparison that skips the start
        // or the tail is noticed. For n = 1 all three are index 0.
        for (size_t at : {size_t{0}, n / 2, n - 1}) {
            std::string other = text;
            other[at] = 'r';
            EXPECT_NE(PropVal{other}, built) << n << " at " << at;
        }
    }
    PropVal list{std::string("x")};
    list = PropVal{Texts{"a", "b"}};
    EXPECT_EQ(list, (PropVal{Texts{"a", "b"}}));
}

TEST(Uuid, AcceptsFourFormsAndWritesLowercaseHyphenated) {
    const std::string canonical = "0189a3b4-c5d6-7e8f-9012-3456789abcde";
    const char* forms[] = {
        "0189a3b4-c5d6-7e8f-9012-3456789abcde",
        "0189A3B4-C5D6-7E8F-9012-3456789ABCDE",
        "0189a3b4c5d67e8f90123456789abcde",
        "{0189a3b4-c5d6-7e8f-9012-3456789abcde}",
        "urn:uuid:0189A3B4-c5d6-7e8f-9012-3456789abcde",
    };
    for (const char* form : forms) {
        Uuid u;
        std::string error;
        ASSERT_TRUE(parse_uuid(form, u, error)) << form << ": " << error;
        // The first and last byte together pin the byte order; the text comparison below covers
        // those between.
        EXPECT_EQ(u.bytes[0], 0x01);
        EXPECT_EQ(u.bytes[15], 0xde);
        std::string written;
        append_uuid(written, u);
        EXPECT_EQ(written, "\"" + canonical + "\"") << form;
    }
}

TEST(Uuid, RejectsOtherTexts) {
    // The second member is a fragment of the expected message. The first text has 11 digits in its
    // last group, the second 31 digits without hyphens. The last one ends in a two-byte letter,
    // which the message has to quote whole and not cut after c3.
    const std::pair<const char*, const char*> cases[] = {
        {"0189a3b4-c5d6-7e8f-9012-3456789abcd", "invalid group length in group 5"},
        {"0189a3b4c5d67e8f90123456789abcd", "invalid length"},
        {"", "invalid length"},
        {"0189a3b4-c5d6-7e8f-90123456789abcde", "invalid group count"},
        {"0189a3b4-c5d6-7e8f-9012-3456789abcdg", "invalid character"},
        {"0189a3b4-c5d6-7e8f-9012_3456789abcde", "invalid character"},
        {"{0189a3b4-c5d6-7e8f-9012-3456789abcde", "invalid character"},
        {"urn:uuid:0189a3b4c5d67e8f90123456789abcde", "invalid character"},
        {"0189a3b-4c5d6-7e8f-9012-3456789abcde", "invalid group length in group 1"},
        {"0189a3b4-c5d6-7e8f-9012-3456789abcd\xc3\xa9", "found `\xc3\xa9`"},
    };
    for (const auto& [text, reason] : cases) {
        Uuid u;
        std::string error;
        EXPECT_FALSE(parse_uuid(text, u, error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
    }
    // The same 35-character text as the first case, now through the JSON reader, which has to turn
    // the refusal into a JsonError.
    json::Reader r("\"0189a3b4-c5d6-7e8f-9012-3456789abcd\"");
    Uuid u;
    try {
        read_uuid(r, u);
        ADD_FAILURE() << "35 characters accepted";
    } catch (const json::JsonError& e) {
        // rfind with position 0 can match only at the start, so the prefix has to open the
        // description.
        EXPECT_EQ(e.description().rfind("UUID parsing failed: ", 0), 0u) << e.what();
    }
}

// The vector decoding against the scalar path, form by form: every valid
// text in random letter case, and each with one byte replaced, a byte
// dropped or a byte added, accepted or refused alike, with the same bytes
// or the same reason.
TEST(Uuid, VectorDecodingMatchesTheScalarPath) {
    // Besides the hex digits, this holds the ASCII neighbours of their ranges: / and : around 0-9,
    // @ and G around A-F, ` and g around a-f, where a wrong range check would show. The length 38
    // is spelled out, and the NUL is appended separately because a literal's text would end there.
    const std::string replacements = std::string("0123456789abcdefABCDEF-gG{}:/@`[] \x7f\x80\xc3\xff", 38) + '\0';
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937_64 rng(25);
    auto compare = [](const std::string& text) {
        Uuid fast, scalar;
        std::string fast_error, scalar_error;
        const bool fast_ok = parse_uuid(text, fast, fast_error);
        const bool scalar_ok = detail::parse_uuid_scalar(text, scalar, scalar_error);
        // ASSERT leaves only this lambda, so the loops go on with the next text after a mismatch.
        ASSERT_EQ(fast_ok, scalar_ok) << text;
        if (fast_ok) EXPECT_EQ(fast, scalar) << text;
        else EXPECT_EQ(fast_error, scalar_error) << text;
    };
    const char* const hex = "0123456789abcdefABCDEF";
    for (int round = 0; round < 2000; ++round) {
        std::string digits;
        for (int i = 0; i < 32; ++i) digits += hex[rng() % 22];
        const std::string hyphenated = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) +
                                       "-" + digits.substr(16, 4) + "-" + digits.substr(20);
        // The forms are 32, 36, 38 and 45 bytes long. With three changed texts per position, a
        // round compares 4 + 3 * 151 = 457 texts.
        for (const std::string& form : {digits, hyphenated, "{" + hyphenated + "}", "urn:uuid:" + hyphenated}) {
            compare(form);
            for (size_t at = 0; at < form.size(); ++at) {
                std::string changed = form;
                // May draw the byte that was there already; the text is then still valid, which
                // does no harm, as only agreement of the two paths is checked.
                changed[at] = replacements[rng() % replacements.size()];
                compare(changed);
                compare(form.substr(0, at) + form.substr(at + 1));
                compare(form.substr(0, at) + replacements[rng() % replacements.size()] + form.substr(at));
            }
        }
    }
}
