// Request decoding: what the reader accepts, and what it rejects with which
// description and position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "json_reader.h"
#include "request_fields.h"
#include "steps_request.h"
#include "trends_request.h"

using namespace funnels;

namespace {

// The JSON quotes are part of the constant, so it is spliced into a line as a complete string
// value.
const std::string kUuid = "\"0189a3b4-c5d6-7e8f-9012-3456789abcde\"";

// A valid steps request whose fields can be replaced one at a time.
std::string steps_request(const std::string& num_steps = "3", const std::string& events = "[]",
                          const std::string& extra = "") {
    // The arguments are pasted in as raw JSON, which lets a test put a wrong type or broken text
    // in a field. The value of num_steps starts at column 14, and the columns expected below
    // depend on that: "03" fails at its second digit, column 15. `extra` must bring its own
    // leading comma.
    return "{\"num_steps\":" + num_steps +
           ",\"conversion_window_limit\":100,\"breakdown_attribution_type\":\"first_touch\","
           "\"funnel_order_type\":\"ordered\",\"prop_vals\":[\"a\"],\"value\":" +
           events + extra + "}";
}

// Writes the array form, where position alone names the field: timestamp, uuid, breakdown, steps.
// The parameters come in another order, steps first, because that is the one the tests vary most.
std::string steps_event(const std::string& steps = "[1]", const std::string& timestamp = "1") {
    return "[" + timestamp + "," + kUuid + ",\"a\"," + steps + "]";
}

// All but the events and from_step is fixed. As in steps_request, both are raw JSON, so "-1"
// reaches the reader as a negative number.
std::string trends_request(const std::string& events, const std::string& from_step = "0") {
    return "{\"from_step\":" + from_step +
           ",\"to_step\":2,\"num_steps\":2,\"conversion_window_limit\":100,"
           "\"breakdown_attribution_type\":\"first_touch\",\"funnel_order_type\":\"ordered\","
           "\"prop_vals\":[\"a\"],\"value\":" +
           events + "}";
}

// The interval must come with its own quotes; without them it is a JSON number, which the decoder
// refuses for this field.
std::string trends_event(const std::string& interval) { return "[1," + interval + "," + kUuid + ",\"a\",[1]]"; }

// Decodes as the filter does, with spare storage of its own.
void decode(std::string_view line, steps::Args& args) {
    // The spare events start empty on each call, so whatever survives from one decode to the next
    // in these tests can only come through `args`.
    std::vector<steps::Event> spare;
    steps::decode_args(line, args, spare);
}
void decode(std::string_view line, trends::Args& args) {
    std::vector<trends::Event> spare;
    trends::decode_args(line, args, spare);
}

// Turns the outcome of a decode into one string that can be compared or searched. Only JsonError
// is caught; an exception of another type escapes and fails the test that called.
std::string steps_error(const std::string& line) {
    steps::Args args;
    try {
        decode(line, args);
    } catch (const json::JsonError& e) {
        return e.what();
    }
    // No error text looks like this marker, so a table can expect acceptance in the same column as
    // its error fragments.
    return "<accepted>";
}

std::string trends_error(const std::string& line) {
    trends::Args args;
    try {
        decode(line, args);
    } catch (const json::JsonError& e) {
        return e.what();
    }
    return "<accepted>";
}

// One row of a table of refused lines. `name` appears only in failure output, and `message` may be
// any part of the error text, with or without its position.
struct BadLine {
    const char* name;
    std::string line;
    std::string message;  // a fragment of the description
};

}  // namespace

TEST(DecodeSteps, RejectsMalformedLines) {
    // Left open on purpose: the rows close it as it is, or after one more element. It is 18
    // characters long, so in the row of seven the comma is column 19 and the extra value is column
    // 20, where the error is expected.
    const std::string args6 = "[3,100,\"\",\"\",[],[]";
    // Rows that damage a field take its offset from one default request and apply it to another;
    // this works because both calls build the same text. An `extra` argument does not disturb it
    // either, since it comes after every searched key. The replacement at offset 2 skips the
    // opening brace and quote. In the invalid UTF-8 row, column 76 is the f of "first_touch", the
    // byte that was overwritten. The array of six is the accepted neighbour of the two wrong
    // lengths.
    const BadLine cases[] = {
        {"empty line", "", "EOF while parsing a value at line 1 column 0"},
        {"only spaces", "   ", "EOF while parsing a value"},
        {"not json", "hello", "expected value at line 1 column 1"},
        {"misspelt literal", "nul", "EOF while parsing a value"},
        {"wrong literal", "[tru]", "expected ident"},
        {"string request", "\"abc\"", "invalid type: string \"abc\", expected struct Args at line 1 column 5"},
        {"number request", "42", "invalid type: integer `42`, expected struct Args"},
        {"null request", "null", "invalid type: null, expected struct Args"},
        {"text after value", steps_request() + " x", "trailing characters"},
        {"second value", steps_request() + steps_request(), "trailing characters"},
        {"missing field", "{\"num_steps\":3}", "missing field `conversion_window_limit` at line 1 column 15"},
        {"missing last field",
         "{\"num_steps\":3,\"conversion_window_limit\":1,\"breakdown_attribution_type\":\"\","
         "\"funnel_order_type\":\"\",\"prop_vals\":[]}",
         "missing field `value`"},
        {"keys are case-sensitive", steps_request().replace(2, 9, "Num_steps"), "missing field `num_steps`"},
        {"key differing inside", steps_request().replace(steps_request().find("window"), 6, "windoW"),
         "missing field `conversion_window_limit`"},
        {"key differing at its end", steps_request().replace(steps_request().find("_type\":\"ordered"), 5, "_typo"),
         "missing field `funnel_order_type`"},
        {"short key differing",
         steps_request("3", "[{\"timestamp\":1,\"uuiD\":" + kUuid + ",\"breakdown\":\"a\",\"steps\":[]}]"),
         "missing field `uuid`"},
        {"key with a longer name",
         steps_request("3", "[]", ",\"value_\":[]").replace(steps_request().find("\"value\""), 7, "\"valuex\""),
         "missing field `value`"},
        {"duplicate field", steps_request("3", "[]", ",\"num_steps\":3"), "duplicate field `num_steps`"},
        {"array of six", args6 + "]", "<accepted>"},
        {"array of five", "[3,100,\"\",\"\",[]]", "invalid length 5, expected struct Args with 6 elements"},
        {"array of seven", args6 + ",1]", "trailing characters at line 1 column 20"},
        {"float count", steps_request("3.0"), "invalid type: floating point `3.0`, expected u64"},
        {"exponent count", steps_request("1e3"), "invalid type: floating point `1000.0`, expected u64"},
        {"count of 6e5", steps_request("6e5"), "invalid type: floating point `600000.0`, expected u64"},
        {"count beyond 2^64", steps_request("1e20"), "invalid type: floating point `1e20`, expected u64"},
        {"tiny count", steps_request("3e-7"), "invalid type: floating point `3e-7`, expected u64"},
        {"negative count", steps_request("-3"), "invalid value: integer `-3`, expected u64"},
        {"minus zero count", steps_request("-0"), "invalid type: floating point `-0.0`, expected u64"},
        {"leading zero count", steps_request("03"), "invalid number at line 1 column 15"},
        {"fraction after seven digits", steps_request("1234567.5"), "floating point `1234567.5`, expected u64"},
        {"exponent after seven digits", steps_request("1234567E1"), "floating point `12345670.0`, expected u64"},
        {"fraction after one digit", steps_request("3.5"), "floating point `3.5`, expected u64"},
        {"minus zero step", steps_request("3", "[" + steps_event("[-0]") + "]"), "floating point `-0.0`, expected i8"},
        {"count beyond 64 bits", steps_request("18446744073709551616"), "expected u64"},
        {"string count", steps_request("\"3\""), "invalid type: string \"3\", expected u64"},
        {"step above i8", steps_request("3", "[" + steps_event("[128]") + "]"),
         "invalid value: integer `128`, expected i8"},
        {"step below i8", steps_request("3", "[" + steps_event("[-129]") + "]"),
         "invalid value: integer `-129`, expected i8"},
        {"fractional step", steps_request("3", "[" + steps_event("[1.5]") + "]"), "expected i8"},
        {"string timestamp", steps_request("3", "[" + steps_event("[1]", "\"1\"") + "]"),
         "invalid type: string \"1\", expected f64"},
        {"event too short", steps_request("3", "[[1," + kUuid + ",\"a\"]]"),
         "invalid length 3, expected struct Event with 4 elements"},
        {"event not a record", steps_request("3", "[7]"), "expected struct Event"},
        {"event missing steps", steps_request("3", "[{\"timestamp\":1,\"uuid\":" + kUuid + ",\"breakdown\":\"a\"}]"),
         "missing field `steps`"},
        {"bad uuid", steps_request("3", "[[1,\"0189a3b4\",\"a\",[1]]]"), "UUID parsing failed: "},
        {"numeric uuid", steps_request("3", "[[1,5,\"a\",[1]]]"), "invalid type: integer `5`, expected a UUID string"},
        {"bad breakdown", steps_request("3", "[[1," + kUuid + ",null,[1]]]"),
         "data did not match any variant of untagged enum PropVal"},
        {"prop_vals not a list", steps_request().replace(steps_request().find("[\"a\"]"), 5, "\"a\""),
         "expected a sequence"},
        {"unknown key with broken value", steps_request("3", "[]", ",\"x\":[1,}"), "expected value"},
        {"trailing comma", "[3,100,\"\",\"\",[],[],]", "trailing comma"},
        {"missing colon", "{\"num_steps\" 3}", "expected `:`"},
        {"unquoted key", "{num_steps:3}", "key must be a string"},
        {"unterminated", "{\"num_steps\":3,", "EOF while parsing"},
        {"leading zero", steps_request("03"), "invalid number"},
        {"bare minus", steps_request("-"), "invalid number at line 1 column 15"},
        {"bad escape", steps_request().replace(steps_request().find("first_touch"), 5, "\\qrst"), "invalid escape"},
        {"raw control byte in string", steps_request().replace(steps_request().find("first_touch"), 1, "\t"),
         "control character"},
        {"lone low surrogate", steps_request().replace(steps_request().find("first_touch"), 6, "\\udc00"),
         "invalid unicode code point"},
        {"lone high surrogate", steps_request().replace(steps_request().find("first_touch"), 6, "\\ud800"),
         "lone leading surrogate"},
        {"invalid utf-8", steps_request().replace(steps_request().find("first_touch"), 1, "\xff"),
         "invalid UTF-8 at line 1 column 76"},
        {"truncated utf-8", steps_request().replace(steps_request().find("first_touch"), 1, "\xc3"), "invalid UTF-8"},
        {"encoded surrogate", steps_request().replace(steps_request().find("first_touch"), 3, "\xed\xa0\x80"),
         "invalid UTF-8"},
        {"huge exponent", steps_request("3", "[" + steps_event("[1]", "1e400") + "]"), "number out of range"},
    };
    // A row passes in one of two ways: an accepted line must give exactly the marker, and a
    // refused one must contain its fragment and also name a position. The second condition covers
    // the rows whose fragment leaves the column out.
    for (const auto& c : cases) {
        std::string got = steps_error(c.line);
        if (c.message == "<accepted>") EXPECT_EQ(got, "<accepted>") << c.name;
        else if (got.find(c.message) == std::string::npos) ADD_FAILURE() << c.name << ": " << got;
        else EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << c.name;
    }
}

TEST(DecodeSteps, ObjectAndArrayFormsDecodeAlike) {
    // The fields stand in the reverse of their array order, with an unknown nested one between
    // them, so they can only be found by key. The uuid is in upper case with braces, while the
    // array form below has bare lower-case hex digits; both must give the same value.
    const std::string event_obj =
        "{\"steps\":[1,-2],\"extra\":{\"deep\":[{\"x\":null}]},\"breakdown\":[\"x\",\"y\"],\"uuid\":"
        "\"{0189A3B4-C5D6-7E8F-9012-3456789ABCDE}\",\"timestamp\":5}";
    // White space before and after the object must be skipped, and unknown keys are passed over at
    // both levels. The window limit is the largest 64-bit value, so a signed or floating-point
    // detour would show.
    const std::string obj =
        " {\"value\":[" + event_obj +
        "],\"prop_vals\":[\"a\",7],\"funnel_order_type\":\"strict\",\"unknown\":true,"
        "\"breakdown_attribution_type\":\"step_1\",\"conversion_window_limit\":18446744073709551615,"
        "\"num_steps\":3}\t\r ";
    // The same request by position. The timestamp is written 5.0 here and 5 in the object, and
    // both must read as the same double.
    const std::string arr =
        "[3,18446744073709551615,\"step_1\",\"strict\",[\"a\",7],[[5.0,\"0189a3b4c5d67e8f90123456789abcde\","
        "[\"x\",\"y\"],[1,-2]]]]";
    // Two separate Args, so that a field one form failed to set could not be hidden by the other's
    // result.
    steps::Args a, b;
    decode(obj, a);
    decode(arr, b);
    for (const steps::Args* x : {&a, &b}) {
        EXPECT_EQ(x->num_steps, 3u);
        EXPECT_EQ(x->conversion_window_limit, UINT64_MAX);
        EXPECT_FALSE(x->breakdown_attribution_type.all_events);
        EXPECT_EQ(x->breakdown_attribution_type.breakdown_step, 1u);
        EXPECT_EQ(x->funnel_order_type, FunnelOrder::Strict);
        // The sizes are asserted, not just expected, because the lines after them index into the
        // vectors.
        ASSERT_EQ(x->prop_vals.size(), 2u);
        EXPECT_EQ(x->prop_vals[0], PropVal{std::string("a")});
        EXPECT_EQ(x->prop_vals[1], PropVal{uint32_t{7}});
        ASSERT_EQ(x->value.size(), 1u);
        EXPECT_EQ(x->value[0].timestamp, 5.0);
        EXPECT_EQ(x->value[0].steps, (std::vector<int8_t>{1, -2}));
        EXPECT_EQ(x->value[0].breakdown, (PropVal{std::vector<std::string>{"x", "y"}}));
    }
    // The uuid has no literal to be compared with, so the two spellings are checked against each
    // other.
    EXPECT_EQ(a.value[0].uuid, b.value[0].uuid);
}

// Integers of every length, with and without room for a word after them,
// followed by each kind of byte that may end them.
TEST(DecodeSteps, HeaderIntegersOfEveryLength) {
    const std::string digits = "12345678901234567890";
    // Each length ends in the digit 1 after a prefix of `digits`: n = 3 gives "121". The longest,
    // 12345678901234567891, has 20 digits and is still below 2^64, so stoull can supply the
    // expected value for all of them. A single digit is tested as "0", the one number that may
    // start with a zero.
    for (size_t n = 1; n <= digits.size(); ++n) {
        const std::string text = n == 1 ? "0" : digits.substr(0, n - 1) + "1";
        const uint64_t value = std::stoull(text);
        steps::Args args;
        // Within a request many bytes follow the number; the loop below puts it at the end of the
        // text or one byte before it.
        decode(steps_request(text), args);
        EXPECT_EQ(args.num_steps, value) << text;
        for (const char* after : {"", " ", ",", "]", "}"}) {
            const std::string line = text + after;
            json::Reader r(line);
            EXPECT_EQ(r.read_u64(), value) << text << after;
            // The reader must stop right behind the last digit and leave the byte that ended the
            // number for whoever reads next.
            EXPECT_EQ(r.position(), text.size()) << text << after;
        }
    }
}

// Strings of every length up to past one 16-byte look, with a special byte
// at every place and the text ending at every distance after them: read as
// a string (with its quick look first), each gives the value, end position or
// error of the general scan.
TEST(DecodeSteps, HeaderStringsMatchTheGeneralScan) {
    // Folds value, end position and error text into one string, so a single comparison finds a
    // difference in any of them. With `quick` the string goes through read_string_view, otherwise
    // straight to the general scan.
    auto outcome = [](const std::string& text, bool quick) {
        json::Reader r(text);
        std::string value;
        try {
            if (quick) value = std::string(r.read_string_view());
            else if (r.peek() == '"') value = std::string(r.scan_string());
        } catch (const json::JsonError& e) {
            return std::string("error: ") + e.what();
        }
        return value + " @" + std::to_string(r.position());
    };
    // In turn: nothing special, an escaped quote, a unicode escape, a complete two-byte character,
    // its first byte alone, a control byte, the DEL byte, and a bare quote. The bare quote closes
    // the string early, so there the end position matters as much as the value.
    const std::string specials[] = {"", "\\\"", "\\u00e9", "\xc3\xa9", "\xc3", "\x01", "\x7f", "\""};
    for (size_t len = 0; len <= 20; ++len) {
        for (const std::string& special : specials) {
            // With 16 fillers and the special text at 16, the first 16 bytes after the opening
            // quote are plain and the special one comes just behind them; at 15 it is the last of
            // those bytes.
            for (size_t at = 0; at <= len; ++at) {
                // Nothing inserted gives the same body at every place, so one round is enough.
                if (special.empty() && at > 0) break;
                std::string body(len, 'x');
                body.insert(at, special);
                for (const char* after : {"", ",", "}", ",\"funnel_order_type\":\"ordered\"}"}) {
                    const std::string text = "\"" + body + "\"" + after;
                    EXPECT_EQ(outcome(text, true), outcome(text, false)) << text;
                    // Cut short: no closing quote.
                    const std::string open = "\"" + body;
                    // Without its closing quote a body usually runs to the end of the text, where
                    // a look ahead has the fewest bytes left. The two ways must agree here too,
                    // error position included.
                    EXPECT_EQ(outcome(open, true), outcome(open, false)) << open;
                }
            }
        }
    }
}

TEST(DecodeSteps, ReusedArgsAreFullyOverwritten) {
    // The filter keeps one Args across lines; nothing of a longer line may leak.
    steps::Args args;
    // Fills two events, the first with three steps, and a string in prop_vals.
    decode(steps_request("3", "[" + steps_event("[1,2,3]") + "," + steps_event("[2]") + "]"), args);
    // Shrinks everything the line before has filled: one event for two, no steps for three, and a
    // list where the string was. An element that is reused without being cleared would keep its
    // old steps.
    decode("[2,5,\"all_events\",\"\",[[\"p\"]],[[2," + kUuid + ",[\"b\"],[]]]]", args);
    EXPECT_EQ(args.num_steps, 2u);
    ASSERT_EQ(args.prop_vals.size(), 1u);
    EXPECT_EQ(args.prop_vals[0], PropVal{std::vector<std::string>{"p"}});
    ASSERT_EQ(args.value.size(), 1u);
    EXPECT_TRUE(args.value[0].steps.empty());
    EXPECT_EQ(args.value[0].breakdown, PropVal{std::vector<std::string>{"b"}});
}

// No funnel reads an event's breakdown unless the attribution is
// "all_events" or "step_": read after such a word, it is checked as strictly
// but not kept, and nothing of an earlier line's value is left in its place.
TEST(DecodeSteps, EventBreakdownsAreKeptOnlyWhereTheyAreRead) {
    const std::string events = "[[2," + kUuid + ",[\"b\"],[1]]]";
    // The object form lets the attribution come after the events. When they are decoded the word
    // is not known yet, so their breakdowns cannot be dropped.
    const std::string attribution_last =
        "{\"num_steps\":2,\"conversion_window_limit\":5,\"funnel_order_type\":\"\",\"prop_vals\":[],\"value\":" +
        events + ",\"breakdown_attribution_type\":\"first_touch\"}";
    // The first three rows carry the breakdown 7 and differ in the attribution word: after
    // "first_touch" an empty string is expected in its place, after "step_0" and "all_events" the
    // number itself.
    const struct {
        std::string line;
        PropVal expected;
    } cases[] = {
        {"[2,5,\"first_touch\",\"\",[],[[2," + kUuid + ",7,[1]]]]", PropVal{std::string()}},
        {"[2,5,\"step_0\",\"\",[],[[2," + kUuid + ",7,[1]]]]", PropVal{uint32_t{7}}},
        {"[2,5,\"all_events\",\"unordered\",[],[[2," + kUuid + ",7,[1]]]]", PropVal{uint32_t{7}}},
        // Read before the attribution it is kept, whatever the attribution.
        {attribution_last, PropVal{std::vector<std::string>{"b"}}},
    };
    steps::Args args;
    for (const auto& c : cases) {
        decode(steps_request("2", events), args);  // leaves ["b"] behind
        decode(c.line, args);
        ASSERT_EQ(args.value.size(), 1u);
        EXPECT_EQ(args.value[0].breakdown, c.expected) << c.line;
    }
    // A list with a number in it, a number one above the largest uint32_t, a boolean and a string
    // with a broken escape: each must be refused even where the value would be thrown away.
    for (const char* bad : {"[\"b\",1]", "4294967296", "true", "\"\\x\""}) {
        // "last_touch" reads no breakdown and is as long as "all_events".
        const std::string line = "[2,5,\"last_touch\",\"\",[],[[2," + kUuid + "," + bad + ",[1]]]]";
        // The two lines differ only in the attribution word, and the words are equally long, so
        // the whole error text can be compared, column included.
        EXPECT_EQ(steps_error(line), steps_error("[2,5,\"all_events\",\"\",[],[[2," + kUuid + "," + bad + ",[1]]]]"))
            << bad;
        // Equality alone would also hold if both lines were accepted.
        EXPECT_NE(steps_error(line), "<accepted>") << bad;
    }
}

TEST(DecodeSteps, EscapedKeysAndStringsAreDecoded) {
    steps::Args args;
    std::string line = steps_request();
    // The escapes stand for "_", "2" and "s", so the key, the attribution and the order word are
    // each complete only after decoding. Every offset is searched anew because the replacements
    // change the length of the line.
    line.replace(line.find("\"num_steps\""), 11, "\"num\\u005fsteps\"");
    line.replace(line.find("first_touch"), 11, "step_\\u0032");
    line.replace(line.find("\"ordered\""), 9, "\"\\u0073trict\"");
    decode(line, args);
    EXPECT_EQ(args.num_steps, 3u);
    EXPECT_EQ(args.breakdown_attribution_type.breakdown_step, 2u);
    EXPECT_EQ(args.funnel_order_type, FunnelOrder::Strict);
    // Unicode escapes decode before the words are compared, and nothing else matches.
    line = steps_request();
    line.replace(line.find("first_touch"), 11, "all_\\u0065vents");
    // Decodes to "unordered" with a space at its end, which is no known word. The result is
    // Ordered, the order an unknown word gets, and it also replaces the Strict that the first
    // decode left in `args`.
    line.replace(line.find("\"ordered\""), 9, "\"unordered\\u0020\"");
    decode(line, args);
    EXPECT_TRUE(args.breakdown_attribution_type.all_events);
    EXPECT_EQ(args.funnel_order_type, FunnelOrder::Ordered);
}

// Counts open arrays and objects together, wherever they occur. The limit also has to hold inside
// the value of an unknown key, which is skipped but still has to be walked.
TEST(DecodeSteps, NestingIsLimitedTo128Levels) {
    auto with_nested = [](int levels) {
        // The request object is level 1, so the extra value adds levels - 1.
        return steps_request("3", "[]", ",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
    };
    // With 128 levels the object holds 127 nested arrays and is accepted; one more array is
    // refused.
    EXPECT_EQ(steps_error(with_nested(128)), "<accepted>");
    EXPECT_NE(steps_error(with_nested(129)).find("recursion limit exceeded"), std::string::npos);
    // Deep input never reaches the stack limit.
    EXPECT_NE(
        steps_error(steps_request("3", "[]", ",\"x\":" + std::string(100000, '['))).find("recursion limit exceeded"),
        std::string::npos);
    // Also where a field of another type is expected: the value is checked
    // before its type is.
    EXPECT_NE(steps_error(std::string(129, '[') + std::string(129, ']')).find("recursion limit exceeded"),
              std::string::npos);
    // The inner array stands where num_steps belongs, so it has two faults. The syntax error wins,
    // because the value is read to its end before its type is judged.
    EXPECT_NE(steps_error("[[1,]]").find("trailing comma"), std::string::npos);
    // With the inner array well formed, the type error remains, and it points at column 2, where
    // that array opens.
    EXPECT_NE(steps_error("[[1],2]").find("invalid type: sequence, expected u64 at line 1 column 2"),
              std::string::npos);
}

TEST(DecodeTrends, IntervalStartIsDecimalText) {
    // An empty `error` means that the text must decode to `value`; otherwise `value` is not looked
    // at.
    struct Case {
        std::string text;
        uint64_t value;
        std::string error;
    };
    // The rows fix the rules of the number inside the string: one plus sign may lead, zeros may
    // lead in any number, and spaces or a minus sign are refused. Twenty digits are not too many
    // in themselves: the padded 1 is accepted, and so is 18446744073709551615, while the next
    // integer is too large. Escapes are decoded first, so 17, an escaped 0 and another 0 make
    // 1700.
    const Case cases[] = {
        {"\"1000\"", 1000, ""},
        {"\"+1000\"", 1000, ""},
        {"\"007\"", 7, ""},
        {"\"18446744073709551615\"", UINT64_MAX, ""},
        {"\"9999999999999999999\"", 9999999999999999999u, ""},
        {"\"00000000000000000001\"", 1, ""},
        {"\"12345678\"", 12345678, ""},
        {"\"1700006400\"", 1700006400, ""},
        {"\"\\u0031\"", 1, ""},
        {"\"17\\u00300\"", 1700, ""},
        {"\"\"", 0, "cannot parse integer from empty string"},
        {"\"1700006400 \"", 0, "invalid digit found in string"},
        {"\"17000064x0\"", 0, "invalid digit found in string"},
        {"\"99999999999999999999\"", 0, "number too large to fit in target type"},
        {"\"+\"", 0, "invalid digit found in string"},
        {"\"-1\"", 0, "invalid digit found in string"},
        {"\" 1\"", 0, "invalid digit found in string"},
        {"\"++1\"", 0, "invalid digit found in string"},
        {"\"18446744073709551616\"", 0, "number too large to fit in target type"},
        {"1000", 0, "invalid type: integer `1000`, expected a string"},
    };
    for (const auto& c : cases) {
        trends::Args args;
        std::string line = trends_request("[" + trends_event(c.text) + "]");
        if (c.error.empty()) {
            decode(line, args);
            ASSERT_EQ(args.value.size(), 1u);
            EXPECT_EQ(args.value[0].interval_start, c.value) << c.text;
        } else {
            // The position is appended to the searched text, so the reason must be the last thing
            // the message says before it.
            EXPECT_NE(trends_error(line).find(c.error + " at line 1 column "), std::string::npos)
                << c.text << ": " << trends_error(line);
        }
    }
}

TEST(DecodeTrends, RecordRules) {
    // The shortest complete array form: the words and both lists are empty, so the count of
    // elements is what decides.
    const std::string eight = "[0,2,2,100,\"\",\"\",[],[]]";
    trends::Args args;
    decode(eight, args);
    EXPECT_EQ(args.to_step, 2u);

    // Too few elements are reported with the count that was found, too many as trailing characters
    // at the first extra one. An event follows the same rules as the request around it, including
    // those for missing and duplicate keys.
    const BadLine cases[] = {
        {"seven values", "[0,2,2,100,\"\",\"\",[]]", "invalid length 7, expected struct Args with 8 elements"},
        {"nine values", "[0,2,2,100,\"\",\"\",[],[],5]", "trailing characters"},
        {"event of four", trends_request("[[1,\"1\"," + kUuid + ",\"a\"]]"),
         "invalid length 4, expected struct Event with 5 elements"},
        {"event missing interval",
         trends_request("[{\"timestamp\":1,\"uuid\":" + kUuid + ",\"breakdown\":\"a\",\"steps\":[]}]"),
         "missing field `interval_start`"},
        {"duplicate in event",
         trends_request("[{\"timestamp\":1,\"timestamp\":1,\"interval_start\":\"1\",\"uuid\":" + kUuid +
                        ",\"breakdown\":\"a\",\"steps\":[]}]"),
         "duplicate field `timestamp`"},
        {"negative from_step", trends_request("[]", "-1"), "invalid value: integer `-1`, expected u64"},
        {"boolean request", "true", "invalid type: boolean `true`, expected struct Args"},
    };
    for (const auto& c : cases) {
        std::string got = trends_error(c.line);
        EXPECT_NE(got.find(c.message), std::string::npos) << c.name << ": " << got;
    }
}

TEST(DecodeTrends, TimestampsAcceptAnyNumber) {
    trends::Args args;
    // An integer, a negative number with an exponent, and 2^53 + 1. The last lies halfway between
    // two doubles and goes to the even one, 9007199254740992. The second is exactly -0.25, so
    // comparing with == is sound.
    decode(trends_request("[[5,\"1\"," + kUuid + ",\"a\",[1]],[-2.5e-1,\"1\"," + kUuid +
                          ",\"a\",[1]],[9007199254740993,\"1\"," + kUuid + ",\"a\",[1]]]"),
           args);
    ASSERT_EQ(args.value.size(), 3u);
    EXPECT_EQ(args.value[0].timestamp, 5.0);
    EXPECT_EQ(args.value[1].timestamp, -0.25);
    EXPECT_EQ(args.value[2].timestamp, 9007199254740992.0);  // nearest double
}

TEST(DecodeSteps, TimestampsReadAsTheNearestDouble) {
    // Besides everyday values, the list holds the ends of the range: 4.9e-324 reads as the
    // smallest subnormal, 1.7976931348623157e308 as the largest finite double, and 1e-400
    // underflows to zero, which is accepted where an overflow would be an error.
    const char* numbers[] = {"0",
                             "-0",
                             "0.1",
                             "1700000056.92",
                             "-2.5",
                             "123456789012345.6",
                             "1e-7",
                             "2E+3",
                             "0.30000000000000004",
                             "4.9e-324",
                             "1.7976931348623157e308",
                             "1e-400",
                             "9007199254740993",
                             "0.000000000000000000000001"};
    for (const char* text : numbers) {
        steps::Args args;
        decode(steps_request("3", "[" + steps_event("[1]", text) + "]"), args);
        ASSERT_EQ(args.value.size(), 1u);
        double expected = std::strtod(text, nullptr);
        EXPECT_EQ(args.value[0].timestamp, expected) << text;
        // Negative zero compares equal to zero, so the sign of "-0" needs a check of its own.
        EXPECT_EQ(std::signbit(args.value[0].timestamp), std::signbit(expected)) << text;
    }
}

TEST(BreakdownStep, ReadsStepPrefixedNumbers) {
    // The number follows the same rules as an interval start: one plus sign and leading zeros are
    // allowed. Anything else, a value of 2^64 included, gives no step instead of a wrapped or
    // partial one, and the prefix must match in case.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"step_2", 2},
        {"step_+2", 2},
        {"step_007", 7},
        {"step_0", 0},
        {"step_18446744073709551615", UINT64_MAX},
        {"step_18446744073709551616", std::nullopt},
        {"step_", std::nullopt},
        {"step_-1", std::nullopt},
        {"step_2a", std::nullopt},
        {"step_+", std::nullopt},
        {"Step_2", std::nullopt},
        {"all_events", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_breakdown_step(text), expected) << text;
}

TEST(StepValidation, NamesOnlyStepsOfTheFunnel) {
    // `bad` is the value the check should name, or nothing when the list is valid.
    struct Case {
        std::vector<int8_t> steps;
        uint64_t num_steps;
        bool unordered;
        std::optional<int> bad;
    };
    // In an ordered funnel a step is valid when it is not zero and its magnitude is at most
    // num_steps, so with 3 steps both 4 and -4 are named. The row with -128 and 127 steps is the
    // edge of int8_t, whose range has no 128 to negate it to. In an unordered funnel one positive
    // entry makes the list an ordinary event, and then a negative one is wrong: {2, -1} names -1,
    // while {-5, -128} passes whatever the number of steps.
    const Case cases[] = {
        {{1, 3, -3, -1}, 3, false, std::nullopt},
        {{}, 3, false, std::nullopt},
        {{0}, 3, false, 0},
        {{1, 4}, 3, false, 4},
        {{-4}, 3, false, -4},
        {{-128}, 127, false, -128},
        {{1}, 0, false, 1},
        // Unordered: all-negative and empty lists are exclusion events.
        {{-5, -128}, 3, true, std::nullopt},
        {{}, 0, true, std::nullopt},
        {{2, -1}, 3, true, -1},
        {{0}, 3, true, 0},
        {{3, 4}, 3, true, 4},
        {{1, 2, 3}, 3, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invalid_step_value(c.steps, c.num_steps, c.unordered), c.bad)
            << "num_steps " << c.num_steps << (c.unordered ? " unordered" : " ordered");
    }
}
