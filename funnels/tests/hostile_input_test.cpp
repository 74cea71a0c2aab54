// Hostile input through the real binary: huge lines, deep nesting, endless
// numbers, broken UTF-8, NUL bytes, a reader that goes away, and a long input
// stream with flat memory. Every case must end with an answer or with the
// filter's own diagnostic and status, never with a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/filter_process.h"

using funnels_test::FilterOptions;
using funnels_test::FilterRun;
using funnels_test::run_filter;

namespace {

const std::string kUuid = "0189a3b4-c5d6-7e8f-9012-3456789abcde";
const std::string kEmptyAnswer = "{\"result\":[]}\n";

// A steps request with one breakdown value and one event carrying it.
std::string steps_line(const std::string& breakdown_json, const std::string& timestamp = "1") {
    return "[2,100,\"\",\"\",[" + breakdown_json + "],[[" + timestamp + ",\"" + kUuid + "\"," + breakdown_json +
           ",[1]]]]";
}
std::string steps_answer(const std::string& breakdown_json) {
    // Step 1 lists the path's own event and then every event that entered it.
    const std::string id = "\"" + kUuid + "\"";
    return "{\"result\":[[0," + breakdown_json + ",[],[[" + id + "," + id + "],[]]]]}\n";
}

// A valid request with `value` placed under a key that the record skips.
std::string with_skipped(const std::string& value) {
    return "{\"skipped\":" + value +
           ",\"num_steps\":1,\"conversion_window_limit\":1,\"breakdown_attribution_type\":\"\","
           "\"funnel_order_type\":\"\",\"prop_vals\":[],\"value\":[]}";
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The line between two valid requests: the first answer stays, the filter
// stops at the hostile line with the decoding diagnostic, one line of it.
void expect_refused(const std::string& name, const std::string& line, const std::string& fragment = "") {
    const std::string ok = steps_line("\"a\"");
    FilterRun r = run_filter({}, ok + "\n" + line + "\n" + ok + "\n");
    EXPECT_EQ(r.status, 101) << name;
    EXPECT_EQ(r.out, steps_answer("\"a\"")) << name;
    EXPECT_TRUE(starts_with(r.err, "Invalid JSON input: ")) << name << ": " << r.err.substr(0, 300);
    EXPECT_NE(r.err.find(fragment), std::string::npos) << name << ": " << r.err.substr(0, 300);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name;
}

void expect_answered(const std::string& name, const std::string& line, const std::string& answer) {
    FilterRun r = run_filter({}, line + "\n");
    EXPECT_EQ(r.status, 0) << name << ": " << r.err.substr(0, 300);
    EXPECT_EQ(r.out, answer) << name;
}

}  // namespace

TEST(HostileInput, HundredMegabyteLines) {
    // Half of it echoed back as the breakdown value, the rest in the event.
    const std::string text = "\"" + std::string(50 << 20, 'b') + "\"";
    FilterRun r = run_filter({}, steps_line(text) + "\n" + steps_line("\"a\"") + "\n");
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, steps_answer(text) + steps_answer("\"a\""));

    // 100 MB that never closes its string: refused, not read forever.
    expect_refused("unterminated", "[1,100,\"" + std::string(100 << 20, 'x'), "EOF while parsing");
}

TEST(HostileInput, NestingBeyond128LevelsIsRefusedWithoutStackOverflow) {
    // The request object is level 1.
    expect_answered("127 levels below the request", with_skipped(nested(127)), kEmptyAnswer);
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"129 levels in a skipped value", with_skipped(nested(128))},
        {"129 levels of objects", with_skipped(std::string(127, '[') + "{\"k\":[]}" + std::string(127, ']'))},
        {"129 levels as a breakdown", "[1,100,\"\",\"\",[" + nested(128) + "],[]]"},
        {"a million levels, never closed", with_skipped(std::string(1000000, '['))},
    };
    for (const auto& c : cases) expect_refused(c.name, c.line, "recursion limit exceeded");
}

TEST(HostileInput, NumbersOfTenThousandDigits) {
    const std::string digits(10000, '7');
    // Skipped or small enough as a double: accepted.
    expect_answered("integer in a skipped key", with_skipped(digits), kEmptyAnswer);
    expect_answered("fraction in a skipped key", with_skipped("-0." + digits + "e-99999"), kEmptyAnswer);
    expect_answered("fraction as timestamp", steps_line("\"a\"", "0." + digits), steps_answer("\"a\""));
    expect_answered("huge mantissa, huge negative exponent", steps_line("\"a\"", digits + "e-9990"),
                    steps_answer("\"a\""));
    // Out of range for the field that reads it.
    expect_refused("integer as timestamp", steps_line("\"a\"", digits), "number out of range");
    expect_refused("integer as num_steps", "[" + digits + ",100,\"\",\"\",[],[]]");
    expect_refused("integer as breakdown", steps_line(digits), "PropVal");
    expect_refused("integer as step", "[1,100,\"\",\"\",[],[[1,\"" + kUuid + "\",\"a\",[" + digits + "]]]]");
}

TEST(HostileInput, EveryUtf8FaultIsRefusedWhereverItStands) {
    const struct {
        const char* name;
        std::string bytes;
    } faults[] = {
        {"overlong slash", "\xc0\xaf"},
        {"overlong NUL", "\xc0\x80"},
        {"overlong three-byte", "\xe0\x80\xaf"},
        {"overlong four-byte", "\xf0\x80\x80\xaf"},
        {"high surrogate", "\xed\xa0\x80"},
        {"low surrogate", "\xed\xbf\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"five-byte lead", "\xf8\x88\x80\x80\x80"},
        {"byte 0xFF", "\xff"},
        {"truncated two-byte", "\xc3"},
        {"truncated three-byte", "\xe2\x82"},
        {"truncated four-byte", "\xf0\x9f\x98"},
        {"stray continuation", "\x80"},
        {"continuation after a full sequence", "\xc3\xa9\xa9"},
    };
    for (const auto& f : faults) {
        const std::string name = f.name;
        expect_refused(name + " in a breakdown", steps_line("\"x" + f.bytes + "y\""), "invalid UTF-8");
        expect_refused(name + " in a skipped string", with_skipped("\"" + f.bytes + "\""), "invalid UTF-8");
        expect_refused(name + " in a key", "{\"" + f.bytes + "\":1}", "invalid UTF-8");
        expect_refused(name + " between tokens", "[1," + f.bytes + "100,\"\",\"\",[],[]]");
        expect_refused(name + " at the end of the line", steps_line("\"a\"") + f.bytes);
    }
    // The edges of the valid range come back byte for byte.
    for (const std::string text :
         {"\x7f", "\xc2\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}) {
        expect_answered("valid edge", steps_line("\"" + text + "\""), steps_answer("\"" + text + "\""));
    }
}

// An escape of a lone surrogate is well-formed JSON but names no character:
// a skipped value may hold it, text that is used may not.
TEST(HostileInput, LoneSurrogateEscapesOnlyWhereTheTextIsUsed) {
    const std::string escapes[] = {"\\ud800", "\\udbff", "\\udc00", "\\udfff", "\\ud800\\u0041", "x\\udc00\\ud800"};
    for (const std::string& e : escapes) {
        const std::string s = "\"" + e + "\"";
        SCOPED_TRACE(e);
        // Skipped: a value, inside arrays and objects, as a key of a skipped object, in an event.
        expect_answered("skipped string", with_skipped(s), kEmptyAnswer);
        expect_answered("skipped array", with_skipped("[1," + s + ",{\"k\":" + s + "}]"), kEmptyAnswer);
        expect_answered("key of a skipped object", with_skipped("{" + s + ":" + s + "}"), kEmptyAnswer);
        std::string event_extra = steps_line("\"a\"");
        event_extra.replace(event_extra.find("[1]]"), 4, "[1]," + s + "]");
        expect_answered("extra key in an event",
                        "{\"num_steps\":2,\"conversion_window_limit\":100,"
                        "\"breakdown_attribution_type\":\"\",\"funnel_order_type\":\"\",\"prop_vals\":[\"a\"],"
                        "\"value\":[{\"timestamp\":1,\"uuid\":\"" +
                            kUuid + "\",\"extra\":" + s + ",\"breakdown\":\"a\",\"steps\":[1]}]}",
                        steps_answer("\"a\""));
        const std::string trends_skipped =
            "{\"extra\":" + s +
            ",\"from_step\":1,\"to_step\":1,\"num_steps\":1,\"conversion_window_limit\":1,"
            "\"breakdown_attribution_type\":\"\",\"funnel_order_type\":\"\",\"prop_vals\":[],\"value\":[]}";
        FilterRun t = run_filter({"trends"}, trends_skipped + "\n");
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, kEmptyAnswer);

        // Used: keys that are matched, strings, breakdown values, UUIDs, intervals.
        const std::string first = e.substr(e.find('\\'), 4);
        const std::string surrogate = first <= "\\udb" ? "lone leading surrogate" : "invalid unicode code point";
        expect_refused("key of the request", "{" + s + ":1,\"num_steps\":1}", surrogate);
        expect_refused("breakdown", steps_line(s), surrogate);
        expect_refused("breakdown list", steps_line("[\"a\"," + s + "]"), surrogate);
        expect_refused("attribution", "[1,100," + s + ",\"\",[],[]]", surrogate);
        expect_refused("order type", "[1,100,\"\"," + s + ",[],[]]", surrogate);
        expect_refused("uuid", "[1,100,\"\",\"\",[],[[1," + s + ",\"a\",[1]]]]", surrogate);
        FilterRun i = run_filter({"trends"}, "[1,1,1,1,\"\",\"\",[],[[1," + s + ",\"" + kUuid + "\",\"a\",[1]]]]\n");
        EXPECT_EQ(i.status, 101);
        EXPECT_NE(i.err.find(surrogate), std::string::npos) << i.err;
    }
}

// Events out of time order near the ends of the double range: the time
// between two steps is beyond any double and has no JSON number, so the
// request is refused rather than answered with a null the caller would
// read as 0. In order, the same events are simply too far apart.
TEST(HostileInput, StepTimesBeyondADoubleAreRefused) {
    auto line = [](const std::string& attribution, const std::string& order, const std::string& prop_vals,
                   const std::string& first, const std::string& second) {
        return "[2,100,\"" + attribution + "\",\"" + order + "\"," + prop_vals + ",[[" + first + ",\"" + kUuid +
               "\",\"a\",[1]],[" + second + ",\"" + kUuid + "\",\"b\",[2]]]]";
    };
    const std::string high = "1.7e308", low = "-1.7e308";
    for (const char* order : {"", "strict"})
        expect_refused(std::string("ordered ") + order, line("", order, "[\"a\"]", high, low),
                       "step_times[0] of the result for prop_vals[0] is not finite (-inf)");
    expect_refused("unordered", line("", "unordered", "[\"a\"]", high, low),
                   "step_times[0] of the result for prop_vals[0] is not finite (inf)");
    // Values that share one answer name the first; step_1 reads the second event's breakdown.
    expect_refused("shared", line("", "", "[\"a\",\"b\"]", high, low), "of the result for prop_vals[0] is");
    expect_refused("step_1", line("step_1", "", "[\"a\",\"b\"]", high, low), "of the result for prop_vals[1] is");
    expect_answered("in order", line("", "", "[\"a\"]", low, high),
                    "{\"result\":[[0,\"a\",[],[[\"" + kUuid + "\",\"" + kUuid + "\"],[]]]]}\n");
}

TEST(HostileInput, NulBytesAndBlankLines) {
    const std::string nul(1, '\0');
    expect_refused("raw NUL in a string", steps_line("\"a" + nul + "b\""), "control character");
    expect_refused("raw NUL between tokens", "[1," + nul + "100,\"\",\"\",[],[]]");
    // A NUL does not end the line early: what follows it is still seen.
    expect_refused("NUL after the request", steps_line("\"a\"") + nul, "trailing characters");
    expect_refused("NUL alone", nul);
    // The escaped form is a character like any other and comes back escaped.
    expect_answered("escaped NUL", steps_line("\"a\\u0000b\""), steps_answer("\"a\\u0000b\""));

    for (const std::string blank : {" ", "\t\t  \t", "\r", " \r"})
        expect_refused("whitespace only", blank, "EOF while parsing a value");
}

TEST(HostileInput, ReaderGoingAwayEndsWith101NotASignal) {
    // The reader stops after some answers while the writer keeps sending.
    FilterOptions opts;
    opts.stdout_limit = 1 << 16;
    const std::pair<std::string, std::string> modes[] = {{"steps", steps_line("\"a\"")},
                                                         {"trends", "[0,1,1,100,\"\",\"\",[],[]]"}};
    for (const auto& [mode, line] : modes) {
        std::string input;
        for (int i = 0; i < 200000; ++i) input += line + "\n";
        FilterRun r = run_filter({mode}, input, opts);
        EXPECT_EQ(r.status, 101) << mode << ": " << r.err;
        EXPECT_NE(r.err.find("failed to write standard output: Broken pipe"), std::string::npos) << r.err;
    }
}

namespace {

// Runs the filter on `total` bytes of requests generated while it reads
// them, counts its answers and reports its peak resident size.
struct StreamRun {
    int status = -1;
    size_t answers = 0;
    size_t lines = 0;
    long peak_kb = 0;
    std::string err;
};

StreamRun run_stream(const std::vector<std::string>& lines, size_t total) {
    FilterOptions opts;
    // Freed memory held back for use-after-free checks would look like growth.
    opts.env = {"ASAN_OPTIONS=quarantine_size_mb=4:detect_leaks=0"};
    StreamRun run;
    std::string chunk;
    size_t sent = 0, next = 0;
    const FilterRun child = funnels_test::pump_filter(
        {}, opts,
        [&]() -> std::string_view {
            if (sent >= total) return {};
            chunk.clear();
            while (chunk.size() < (1 << 20)) {
                chunk += lines[next++ % lines.size()];
                ++run.lines;
            }
            sent += chunk.size();
            return chunk;
        },
        [&](const char* bytes, size_t size) {
            run.answers += static_cast<size_t>(std::count(bytes, bytes + size, '\n'));
            return true;
        });
    run.status = child.status;
    run.peak_kb = child.peak_kb;
    run.err = child.err;
    return run;
}

}  // namespace

TEST(HostileInput, MemoryStaysFlatOverALongStream) {
    // Requests of varied size and shape; one in a hundred is 1 MB long.
    std::string events;
    for (int i = 0; i < 200; ++i)
        events += std::string(i ? "," : "") + "[" + std::to_string(i) + ",\"" + kUuid + "\",\"a\",[" +
                  std::to_string(1 + i % 3) + "]]";
    std::vector<std::string> lines = {with_skipped("\"" + std::string(1 << 20, 's') + "\"") + "\n"};
    for (int i = 0; i < 33; ++i) {
        lines.push_back(steps_line("\"a\"") + "\n");
        lines.push_back("[3,50,\"all_events\",\"unordered\",[\"a\",\"b\"],[" + events + "]]\n");
        lines.push_back("[3,50,\"step_1\",\"strict\",[\"a\"],[" + events + "]]\n");
    }
#if defined(__SANITIZE_ADDRESS__)
    const size_t small = 16 << 20, large = 64 << 20;
#else
    const size_t small = 64 << 20, large = 256 << 20;
#endif
    StreamRun a = run_stream(lines, small);
    StreamRun b = run_stream(lines, large);
    for (const StreamRun* r : {&a, &b}) {
        ASSERT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->answers, r->lines);
    }
    // Four times the input, and no more than a few megabytes of extra peak.
    RecordProperty("peak_kb_small", std::to_string(a.peak_kb));
    RecordProperty("peak_kb_large", std::to_string(b.peak_kb));
    EXPECT_LT(b.peak_kb, a.peak_kb + 8 * 1024)
        << a.peak_kb << " kB after " << small << " bytes, " << b.peak_kb << " kB after " << large;
}
