// The filter as a process: mode word, line framing, exit statuses and
// diagnostics, and requests rejected before anything is computed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/filter_process.h"
#include "support/filter_session.h"

using funnels_test::FilterOptions;
using funnels_test::FilterSession;
using funnels_test::run_filter;

namespace {

// Valid only in steps mode (six fields); in trends mode it is two short.
const std::string kStepsOnly = "[1,100,\"\",\"\",[],[]]";
// Valid only in trends mode.
const std::string kTrendsOnly = "[0,1,1,100,\"\",\"\",[],[]]";
// Both modes give this same answer when the event list is empty, so one constant serves steps and
// trends tests. The newline is part of it, so the expected output for several requests is plain
// concatenation.
const std::string kEmptyAnswer = "{\"result\":[]}\n";
// Carries its own JSON quotes, so it can be spliced into a request as a complete value.
const std::string kUuid = "\"0189a3b4-c5d6-7e8f-9012-3456789abcde\"";

// Searching backwards from position 0 leaves 0 as the sole candidate, so this is a prefix test
// that does not scan the rest of the string.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Counts newline characters, so trailing text without a newline adds nothing to the result.
size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

// Each argument list is tried with both requests. The mode's own request must be answered and the
// other mode's must fail with 101, so a filter that accepted both shapes could not pass.
TEST(Frame, ModeWordIsChosenOnceFromTheFirstArgument) {
    struct Case {
        std::vector<std::string> args;
        bool trends;
    };
    // The word has to match byte for byte: a capital, a trailing space or an extra letter selects
    // steps mode. An unknown word is not an error, and neither is a missing one.
    const Case cases[] = {
        {{}, false},
        {{""}, false},
        {{"steps"}, false},
        {{"Trends"}, false},
        {{"TRENDS"}, false},
        {{"trends "}, false},
        {{"trendsx"}, false},
        {{"steps", "trends"}, false},
        {{"trends"}, true},
        {{"trends", "steps"}, true},
        // Near the help and version words, or after the first argument:
        // mode words as any other.
        {{"-h"}, false},
        {{"help"}, false},
        {{"--Help"}, false},
        {{"--help "}, false},
        {{"-v"}, false},
        {{"version"}, false},
        {{"--version2"}, false},
        {{"steps", "--help"}, false},
        {{"trends", "--version"}, true},
    };
    for (const auto& c : cases) {
        // Just the first two arguments go into the label; no row has more.
        std::string label = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        auto ok = run_filter(c.args, (c.trends ? kTrendsOnly : kStepsOnly) + "\n");
        EXPECT_EQ(ok.status, 0) << label << ": " << ok.err;
        EXPECT_EQ(ok.out, kEmptyAnswer) << label;
        auto other = run_filter(c.args, (c.trends ? kStepsOnly : kTrendsOnly) + "\n");
        EXPECT_EQ(other.status, 101) << label;
        EXPECT_EQ(other.out, "") << label;
    }
}

// Printed without reading a line: a request waiting on standard input gets
// no answer.
TEST(Frame, HelpAndVersionPrintAndEndWithZero) {
    auto help = run_filter({"--help"}, kStepsOnly + "\n");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(starts_with(help.out, "usage: funnels [trends]\n")) << help.out;
    EXPECT_NE(help.out.find("funnel_steps and funnel_trends"), std::string::npos);
    EXPECT_EQ(help.err, "");
    // The second argument changes nothing once the first is --version. Output is compared whole
    // here, so an answer to the waiting request would show up as extra text.
    auto version = run_filter({"--version", "trends"}, kStepsOnly + "\n");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "funnels version 1.0.0\n");
    EXPECT_EQ(version.err, "");
}

TEST(Frame, LineEndsAreRemovedAsLfThenOneCr) {
    // An unterminated request: the reported column shows how much of the
    // line reached the reader.
    const std::string cut = "[1,100,\"\",\"\",[],[]";  // 18 bytes
    struct Case {
        const char* name;
        std::string input;
        std::string column;
    };
    // One LF is removed, then at most one CR, and the CR goes only if an LF followed it. For
    // "\r\r\n" that leaves 18 + 1 = 19 bytes; a final "\r" with no LF also stays and gives 19. The
    // CR and the leading spaces are JSON whitespace, so they move the column without changing the
    // kind of error.
    const Case cases[] = {
        {"lf", cut + "\n", "column 18"},
        {"cr lf", cut + "\r\n", "column 18"},
        {"cr cr lf keeps one cr", cut + "\r\r\n", "column 19"},
        {"last line without lf", cut, "column 18"},
        {"last line with lone cr", cut + "\r", "column 19"},
        {"leading spaces stay", "  " + cut + "\n", "column 20"},
    };
    for (const auto& c : cases) {
        auto r = run_filter({}, c.input);
        EXPECT_EQ(r.status, 101) << c.name;
        // The newline after the column closes the match, so "column 18" cannot be satisfied by a
        // longer number such as 180.
        EXPECT_NE(r.err.find("EOF while parsing a list at line 1 " + c.column + "\n"), std::string::npos)
            << c.name << ": " << r.err;
    }
    // The third request ends at end of input with no LF and must still be answered.
    auto crlf = run_filter({}, kStepsOnly + "\r\n" + kStepsOnly + "\r\n" + kStepsOnly);
    EXPECT_EQ(crlf.status, 0) << crlf.err;
    EXPECT_EQ(crlf.out, kEmptyAnswer + kEmptyAnswer + kEmptyAnswer);
}

TEST(Frame, EmptyInputEndsWithZero) {
    // No input means no request, which differs from an empty line: an empty line is a request that
    // fails to parse.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"trends"}}) {
        auto r = run_filter(args, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Frame, BadLineStopsAfterEarlierAnswers) {
    struct Case {
        const char* name;
        std::string bad_line;
        std::string diagnostic;
    };
    // An empty line is parsed rather than skipped, hence column 0. In the second row the bytes
    // before \xff are [1,100," which is 8, so the bad byte is reported at column 9. The last row
    // gives just the start of its message, because the comparison is by prefix.
    const Case cases[] = {
        {"empty line", "", "Invalid JSON input: EOF while parsing a value at line 1 column 0\n"},
        {"not utf-8", "[1,100,\"\xff\",\"\",[],[]]", "Invalid JSON input: invalid UTF-8 at line 1 column 9\n"},
        {"missing field", "{\"num_steps\":1}", "Invalid JSON input: missing field `conversion_window_limit`"},
    };
    for (const auto& c : cases) {
        std::string three = kStepsOnly + "\n" + kStepsOnly + "\n" + kStepsOnly + "\n";
        // The bad line is fourth of five and the fifth is valid. Exactly three answers therefore
        // prove both that earlier output survives and that nothing after the fault is processed.
        auto r = run_filter({}, three + c.bad_line + "\n" + kStepsOnly + "\n");
        EXPECT_EQ(r.status, 101) << c.name;
        EXPECT_EQ(r.out, kEmptyAnswer + kEmptyAnswer + kEmptyAnswer) << c.name;
        EXPECT_TRUE(starts_with(r.err, c.diagnostic)) << c.name << ": " << r.err;
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    }
}

TEST(Frame, NonUtf8ArgumentStopsBeforeReading) {
    // The byte \xe9 opens a three-byte UTF-8 sequence, and "n" cannot continue it, so the argument
    // is not text. The request on standard input is valid, so the empty output comes from the
    // argument alone.
    auto r = run_filter({"tr\xe9nds"}, kStepsOnly + "\n");
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
    // Only the first argument picks the mode, but every one must be text.
    EXPECT_EQ(run_filter({"steps", "\xff"}, kStepsOnly + "\n").status, 101);
}

TEST(Frame, ClosedOutputEndsWith101NotASignal) {
    std::string many;
    for (int i = 0; i < 50; ++i) many += kStepsOnly + "\n";
    // By default SIGPIPE would kill the writer before it could report anything. The diagnostic
    // below can appear only if the write returns an error to the filter instead.
    auto r = funnels_test::run_filter_closed_stdout({}, many);
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_NE(r.err.find("failed to write standard output: Broken pipe"), std::string::npos) << r.err;
}

TEST(Frame, ReadsThatKeepFailingEndTheFilter) {
    FilterOptions opts;
    opts.stdin_path = ::testing::TempDir();  // reading a folder fails every time
    auto r = run_filter({}, "", opts);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("failed to read standard input: Is a directory"), std::string::npos) << r.err;
}

TEST(Frame, LongLinesAndLongOutputs) {
    // A request far larger than any read buffer, its big value in a skipped
    // key, followed by many answers that the reader drains while we write.
    std::string big = "{\"pad\":\"" + std::string(3 << 20, 'x') +
                      "\",\"num_steps\":1,\"conversion_window_limit\":1,\"breakdown_attribution_type\":\"\","
                      "\"funnel_order_type\":\"\",\"prop_vals\":[],\"value\":[]}\n";
    std::string input = big;
    for (int i = 0; i < 20000; ++i) input += kStepsOnly + "\n";
    // The answers come to 20001 * 14 = 280014 bytes, more than a default Linux pipe holds. Whoever
    // feeds the input must read output at the same time, or both sides could block on full pipes.
    auto r = run_filter({}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    // One answer for the large request plus 20000 for the short ones.
    EXPECT_EQ(count_lines(r.out), 20001u);
}

// Pipes and the child process are handled by hand here because the input must stay open between
// requests.
TEST(Frame, EachAnswerIsWrittenBeforeTheNextLineIsRead) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // After dup2 the child has to drop its original descriptors. If it kept in[1], it would hold
    // the write end of its own standard input and would not see end of input when the parent
    // closes its copy.
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl(FUNNELS_BIN, FUNNELS_BIN, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, and 127 makes the final status check fail.
        _exit(127);
    }
    // With the parent's copy of out[1] closed, read returns 0 if the filter dies, and the
    // ASSERT_GT below stops the test instead of waiting.
    close(in[0]);
    close(out[1]);
    // Input stays open: the answer can only come from a flush per line.
    for (int round = 0; round < 3; ++round) {
        std::string line = kStepsOnly + "\n";
        ASSERT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string got;
        // A read may return part of an answer, so pieces are gathered until a newline arrives.
        // Each wait is limited to 60 seconds, so a filter that holds its answer back fails the
        // test rather than hanging it.
        while (got.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 60000), 1) << "no answer while input is still open";
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, kEmptyAnswer);
    }
    // Closing the input must come before waitpid: end of input is what lets the filter finish, and
    // waiting first would block forever.
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    // The exit code is meaningful only after WIFEXITED confirms that the child was not ended by a
    // signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Answers to lines that arrive together are written together, but never held
// back while the filter waits for input: not for the rest of a line that has
// begun, and not when a later line fails.
TEST(Frame, AnswersAreWrittenBeforeTheFilterWaits) {
    FilterSession session({});
    // The first 7 bytes are [1,100, so the cut falls between two fields and the filter has to wait
    // for the rest of the line.
    const std::string half = kStepsOnly.substr(0, 7);
    ASSERT_TRUE(session.send_bytes(kStepsOnly + "\n" + kStepsOnly + "\n" + half));
    // Both answers must arrive while the third line is still incomplete. The newline is put back
    // because answer() yields the line without it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(session.answer(60000) + "\n", kEmptyAnswer) << "answer " << i;
    // Finishes the split request, adds two valid ones and ends with an empty array, which is
    // rejected for its length. The three answers expected in rest are those that came before the
    // failure.
    ASSERT_TRUE(session.send_bytes(kStepsOnly.substr(7) + "\n" + kStepsOnly + "\n" + kStepsOnly + "\n[]\n"));
    EXPECT_EQ(session.finish(), 101);
    EXPECT_EQ(session.rest, kEmptyAnswer + kEmptyAnswer + kEmptyAnswer);
    EXPECT_TRUE(starts_with(session.err, "Invalid JSON input: invalid length 0")) << session.err;
}

TEST(Frame, StepValuesOutsideTheFunnelAreRejected) {
    // The first event is valid and the second carries the steps under test, so a fault is reported
    // at value[1], counting from 0.
    auto steps_line = [](const std::string& order, const std::string& steps) {
        return "{\"num_steps\":3,\"conversion_window_limit\":100,\"breakdown_attribution_type\":\"\","
               "\"funnel_order_type\":\"" +
               order + "\",\"prop_vals\":[\"a\"],\"value\":[[1," + kUuid + ",\"a\",[1]],[2," + kUuid + ",\"a\"," +
               steps + "]]}";
    };
    // Builds a single event, so its faults are at value[0]. A trends event has one more field than
    // a steps event, the quoted "10" after the timestamp.
    auto trends_line = [](const std::string& order, const std::string& to_step, const std::string& steps) {
        return "{\"from_step\":0,\"to_step\":" + to_step +
               ",\"num_steps\":3,\"conversion_window_limit\":100,\"breakdown_attribution_type\":\"\","
               "\"funnel_order_type\":\"" +
               order + "\",\"prop_vals\":[],\"value\":[[1,\"10\"," + kUuid + ",\"a\"," + steps + "]]}";
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
        std::string rejected;  // empty when the line is valid
    };
    // With num_steps 3, the ordered rows accept -3, -1 and 3 and refuse 0, 4 and -4. In unordered
    // mode a list that starts with a negative value is accepted whatever its size, as [-9,-128]
    // shows, while [2,-1] fails at -1. To_step 4 passes in unordered mode, but an event step of 5
    // does not. The value -128 has no positive counterpart in a signed byte, so a check on
    // absolute values in that width would miss it.
    const Case cases[] = {
        {"ordered 0", {}, steps_line("ordered", "[0]"), "step 0 of value[1]"},
        {"ordered above num_steps", {}, steps_line("strict", "[2,4]"), "step 4 of value[1]"},
        {"ordered exclusion above num_steps", {}, steps_line("", "[-4]"), "step -4 of value[1]"},
        {"ordered -128", {}, steps_line("", "[-128]"), "step -128 of value[1]"},
        {"ordered in range", {}, steps_line("ordered", "[-3,3,-1]"), ""},
        {"unordered 0", {}, steps_line("unordered", "[0]"), "step 0 of value[1]"},
        {"unordered mixed sign", {}, steps_line("unordered", "[2,-1]"), "step -1 of value[1]"},
        {"unordered exclusion event", {}, steps_line("unordered", "[-9,-128]"), ""},
        {"unordered empty list", {}, steps_line("unordered", "[]"), ""},
        {"trends to_step above", {"trends"}, trends_line("ordered", "4", "[1]"), "to_step 4"},
        {"trends step above", {"trends"}, trends_line("strict", "3", "[4]"), "step 4 of value[0]"},
        {"trends unordered to_step", {"trends"}, trends_line("unordered", "4", "[1]"), ""},
        {"trends unordered step above", {"trends"}, trends_line("unordered", "3", "[1,5]"), "step 5 of value[0]"},
    };
    for (const auto& c : cases) {
        // A valid first line shows that earlier answers stay written.
        std::string first = c.args.empty() ? kStepsOnly : kTrendsOnly;
        auto r = run_filter(c.args, first + "\n" + c.line + "\n");
        if (c.rejected.empty()) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            // One answer for the opening request and one for the line under test; what the second
            // contains is not compared.
            EXPECT_EQ(count_lines(r.out), 2u) << c.name;
            continue;
        }
        EXPECT_EQ(r.status, 101) << c.name;
        EXPECT_EQ(r.out, kEmptyAnswer) << c.name;
        EXPECT_TRUE(starts_with(r.err, "Invalid JSON input: ")) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.rejected), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("num_steps 3"), std::string::npos) << c.name << ": " << r.err;
    }
}

// The step values are checked while the events are read when num_steps and
// funnel_order_type come first, and after the whole line otherwise: either
// way a malformed line is reported as such, to_step before any event, and
// the first event's bad value before a later one's.
TEST(Frame, TheFirstFaultOfALineIsReportedWhereverItsFieldsStand) {
    // The value is raw JSON text, so strings must bring their own quotes.
    struct Field {
        std::string key, value;
    };
    // The request in four layouts: compact in declaration order, spaced in
    // that order, with the events first, and as an array.
    auto layouts = [](const std::vector<Field>& fields) {
        // The events field must be last in the list, since back() is what gets moved to the front.
        // The list must not be empty, because back() on an empty vector is undefined.
        std::string compact = "{", spaced = "{ ",
                    events_first = "{\"" + fields.back().key + "\":" + fields.back().value, array = "[";
        for (size_t i = 0; i < fields.size(); ++i) {
            const std::string sep = i ? "," : "";
            compact += sep + "\"" + fields[i].key + "\":" + fields[i].value;
            spaced += sep + "\"" + fields[i].key + "\": " + fields[i].value;
            // The last field is skipped because it already opens the object, and for the same
            // reason each remaining one takes a leading comma. Fields a:1 and value:[] become
            // {"value":[],"a":1}.
            if (i + 1 < fields.size()) events_first += ",\"" + fields[i].key + "\":" + fields[i].value;
            // The array form has no keys, so the order of the list alone tells the reader which
            // field is which.
            array += sep + fields[i].value;
        }
        return std::vector<std::string>{compact + "}", spaced + " }", events_first + "}", array + "]"};
    };
    // Passing a second argument replaces the UUID, which makes an event malformed rather than
    // merely out of range.
    auto event = [](const std::string& steps, const std::string& uuid = kUuid) {
        return "[1," + uuid + ",\"a\"," + steps + "]";
    };
    auto steps_fields = [](const std::string& order, const std::string& events) {
        return std::vector<Field>{{"num_steps", "3"},
                                  {"conversion_window_limit", "100"},
                                  {"breakdown_attribution_type", "\"\""},
                                  {"funnel_order_type", "\"" + order + "\""},
                                  {"prop_vals", "[\"a\"]"},
                                  {"value", events}};
    };
    auto trends_fields = [](const std::string& to_step, const std::string& steps) {
        return std::vector<Field>{{"from_step", "0"},
                                  {"to_step", to_step},
                                  {"num_steps", "3"},
                                  {"conversion_window_limit", "100"},
                                  {"breakdown_attribution_type", "\"\""},
                                  {"funnel_order_type", "\"\""},
                                  {"prop_vals", "[]"},
                                  {"value", "[[1,\"10\"," + kUuid + ",\"a\"," + steps + "]]"}};
    };
    // Most rows hold two faults and name the one that must win. Step 4 in value[0] beats step 0 in
    // value[1], but a broken UUID in a later event beats a bad step in an earlier one, so a step
    // fault cannot be reported until the rest of the line has parsed. To_step 4 likewise comes
    // before the event's step 5.
    const struct {
        const char* name;
        bool trends;
        std::vector<Field> fields;
        std::string diagnostic;  // up to the position, which differs between layouts
    } cases[] = {
        {"the first of two bad values", false, steps_fields("", "[" + event("[1,4]") + "," + event("[0]") + "]"),
         "Invalid JSON input: step 4 of value[0] names no step of the funnel (num_steps 3)"},
        {"a malformed later event", false, steps_fields("", "[" + event("[4]") + "," + event("[1]", "\"x\"") + "]"),
         "Invalid JSON input: UUID parsing failed: "},
        {"unordered: an exclusion event, then a bad value", false,
         steps_fields("unordered", "[" + event("[-5]") + "," + event("[2,-1]") + "]"),
         "Invalid JSON input: step -1 of value[1] names no step of the funnel (num_steps 3)"},
        {"to_step before the events", true, trends_fields("4", "[5]"),
         "Invalid JSON input: to_step 4 names no step of the funnel (num_steps 3)"},
        {"trends: a bad value", true, trends_fields("3", "[1,-4]"),
         "Invalid JSON input: step -4 of value[0] names no step of the funnel (num_steps 3)"},
    };
    for (const auto& c : cases) {
        // The same diagnostic is required from all four layouts, so the result may not depend on
        // whether num_steps was known when the events were read.
        for (const std::string& line : layouts(c.fields)) {
            const std::vector<std::string> args =
                c.trends ? std::vector<std::string>{"trends"} : std::vector<std::string>{};
            auto r = run_filter(args, line + "\n");
            EXPECT_EQ(r.status, 101) << c.name << ": " << line;
            EXPECT_TRUE(starts_with(r.err, c.diagnostic)) << c.name << ": " << line << "\n" << r.err;
            EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        }
    }
}
