// The real binary without a server: help, version, usage errors, environment
// errors, date failures and the two log writers.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

using embertest::LogLine;
using embertest::ProcessResult;
using embertest::runEmberscope;
using Env = std::map<std::string, std::string>;
using Keys = std::vector<std::string>;

namespace {

std::vector<LogLine> logLines(const std::string& err) {
    std::vector<LogLine> lines = embertest::parseLogLines(err);
    for (const LogLine& l : lines) EXPECT_TRUE(l.valid) << "not a JSON entry: " << l.line;
    return lines;
}

// The help shows the default dates, which move with the clock between runs.
std::string maskDates(std::string text) {
    const std::string shape = "dddd-dd-dd dd:dd:dd +dddd";
    for (size_t i = 0; i + shape.size() <= text.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < shape.size() && match; ++k) {
            char c = text[i + k];
            if (shape[k] == 'd') match = isdigit(static_cast<unsigned char>(c));
            else if (shape[k] == '+') match = c == '+' || c == '-';
            else match = c == shape[k];
        }
        if (match) text.replace(i, shape.size(), "<date>");
    }
    return text;
}

// Runs in an empty folder so that nothing is written into the source tree.
ProcessResult runIsolated(const std::vector<std::string>& args, const Env& env = {}) {
    static embertest::TempDir cwd;
    return runEmberscope(args, env, cwd.path());
}

TEST(Version, PrintsAndExitsWithoutConnecting) {
    for (const char* flag : {"--version", "-v"}) {
        // an unusable connection string shows that nothing is contacted
        ProcessResult r = runIsolated({flag}, {{"EMBR_CLICKHOUSE_DSN", "nope://"}});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "emberscope version 2020.5.0\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Help, OptionAndCommandPrintTheListing) {
    ProcessResult first = runIsolated({"--help"});
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out.rfind("emberscope - visualize clickhouse system.trace_log as flamegraph, based on ", 0), 0u);
    for (const char* text : {"2020.5.0", "--width value", "--output-dir value, -o value", "$EMBR_OUTPUT_DIR",
                             "--trace-types value, --trace-type value", "$EMBR_LOG_TO_CONSOLE", "--debug, --verbose",
                             "default: \"svg\"", "--help, -h", "--version, -v",
                             "flamegraph.pl not in $PATH is also looked for at "
                             "/usr/share/perl5/Devel/NYTProf/flamegraph.pl"}) {
        EXPECT_NE(first.out.find(text), std::string::npos) << text;
    }
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"-h"}, {"help"}, {"h"}, {"-o", "x", "help"}}) {
        ProcessResult r = runIsolated(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(maskDates(r.out), maskDates(first.out)) << args[0];
        EXPECT_EQ(r.err, "");
    }
}

TEST(UsageErrors, PrintUsageAndHelpThenFail) {
    std::string help = maskDates(runIsolated({"--help"}).out);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--no-such-option"}, "flag provided but not defined: -no-such-option"},
        {{"--width=wide"}, "invalid value \"wide\" for flag -width: invalid syntax"},
        {{"-height", "1e3"}, "invalid value \"1e3\" for flag -height: invalid syntax"},
        {{"--console=yes"}, "invalid boolean value \"yes\" for -console: parse error"},
        {{"--output-dir"}, "flag needs an argument: -output-dir"},
    };
    for (const auto& [args, error] : cases) {
        SCOPED_TRACE(error);
        ProcessResult r = runIsolated(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(maskDates(r.out), "Incorrect Usage. " + error + "\n\n" + help);
        std::vector<LogLine> lines = logLines(r.err);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].keys, (Keys{"level", "error", "time", "message"}));
        EXPECT_EQ(lines[0].text("level"), "fatal");
        EXPECT_EQ(lines[0].text("error"), error);
        EXPECT_EQ(lines[0].text("message"), "generation failed");
    }
}

TEST(EnvironmentErrors, FailBeforeAnythingIsPrinted) {
    const std::vector<std::pair<Env, std::string>> cases = {
        {{{"EMBR_DEBUG", "yes"}}, "could not parse \"yes\" as bool value for flag debug: invalid syntax"},
        {{{"EMBR_NORMALIZE_QUERY", " true"}},
         "could not parse \" true\" as bool value for flag normalize-query: invalid syntax"},
        {{{"EMBR_LOG_TO_CONSOLE", "1\n"}}, "could not parse \"1\\n\" as bool value for flag console: invalid syntax"},
    };
    for (const auto& [env, error] : cases) {
        SCOPED_TRACE(error);
        ProcessResult r = runIsolated({}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::vector<LogLine> lines = logLines(r.err);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text("error"), error);
        EXPECT_EQ(lines[0].text("message"), "generation failed");
    }
}

struct DateFailure {
    std::vector<std::string> args;
    Env env;
    std::string message;
};

TEST(DateOptions, UnparsableTextsEndTheRunBeforeConnecting) {
    // The connection string is unusable: reaching it would log a different entry.
    const Env noServer = {{"EMBR_CLICKHOUSE_DSN", "nope://"}};
    const std::vector<DateFailure> cases = {
        {{"--date-from", "someday"}, {}, "invalid date-from parameter = someday"},
        {{"--from=2020-02-30"}, {}, "invalid date-from parameter = 2020-02-30"},
        {{}, {{"EMBR_DATE_FROM", "env-from"}}, "invalid date-from parameter = env-from"},
        {{"--from", "cli-from"}, {{"EMBR_DATE_FROM", "env-from"}}, "invalid date-from parameter = cli-from"},
        {{"--to", "later"}, {}, "invalid date-to parameter = later"},
        {{"--date-to", "2020-05-20 10:00:00 +3"}, {}, "invalid date-to parameter = 2020-05-20 10:00:00 +3"},
        // an empty text variable is taken, and then does not parse
        {{}, {{"EMBR_DATE_TO", ""}}, "invalid date-to parameter = "},
        // an empty boolean variable is ignored, so the run gets this far
        {{"--from", "x"}, {{"EMBR_DEBUG", ""}}, "invalid date-from parameter = x"},
        // date-from is read first
        {{"--from", "a", "--to", "b"}, {}, "invalid date-from parameter = a"},
    };
    for (DateFailure c : cases) {
        SCOPED_TRACE(c.message);
        c.env.insert(noServer.begin(), noServer.end());
        ProcessResult r = runIsolated(c.args, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::vector<LogLine> lines = logLines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].keys, (Keys{"level", "error", "time", "message"}));
        EXPECT_EQ(lines[0].text("level"), "fatal");
        EXPECT_NE(lines[0].text("error").find("cannot parse"), std::string::npos);
        EXPECT_EQ(lines[0].text("message"), c.message);
    }
}

TEST(DateOptions, AStartAfterItsEndEndsTheRunBeforeConnecting) {
    // Instants are compared, not texts; an unusable connection string shows
    // whether the run got past the check.
    const Env noServer = {{"EMBR_CLICKHOUSE_DSN", "nope://"}};
    struct Case {
        std::vector<std::string> args;
        std::string range;  // "date" or "baseline" for a reversed range; empty: none
        std::string fromText, toText;
    };
    const std::string b = "2020-05-20 09:00:00", e = "2020-05-20 09:05:00";
    const std::vector<Case> cases = {
        {{"--from", "2020-05-20 10:00:00", "--to", "2020-05-20 12:00:00 +0300"},
         "date",
         "2020-05-20 10:00:00",
         "2020-05-20 12:00:00 +0300"},
        {{"--from", "2020-05-20T10:00:00.5Z", "--to", "2020-05-20 10:00:00"},
         "date",
         "2020-05-20T10:00:00.5Z",
         "2020-05-20 10:00:00"},
        // the main range is checked first
        {{"--from", e, "--to", b, "--baseline-from", e, "--baseline-to", b}, "date", e, b},
        {{"--from", b, "--to", e, "--baseline-from", "2020-05-20", "--baseline-to", "2020-05-19T23:59:59Z"},
         "baseline",
         "2020-05-20",
         "2020-05-19T23:59:59Z"},
        // not reversed: equal instants, and a later text that is the earlier instant
        {{"--from", "2020-05-20 10:00:00 +0100", "--to", "2020-05-20 09:00:00"}, "", "", ""},
        {{"--from", b, "--to", e, "--baseline-from", b, "--baseline-to", "2020-05-20 12:00:00 +0300"}, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ProcessResult r = runIsolated(c.args, noServer);
        EXPECT_EQ(r.status, 1);
        std::vector<LogLine> lines = logLines(r.err);
        ASSERT_FALSE(lines.empty());
        if (c.range.empty()) {
            EXPECT_EQ(lines.back().text("message").find(" is after "), std::string::npos) << r.err;
            continue;
        }
        const std::string from = c.range + "-from", to = c.range + "-to";
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].keys, (Keys{"level", from, to, "time", "message"}));
        EXPECT_EQ(lines[0].text("level"), "fatal");
        EXPECT_EQ(lines[0].text(from), c.fromText);
        EXPECT_EQ(lines[0].text(to), c.toText);
        EXPECT_EQ(lines[0].text("message"), from + " is after " + to);
    }
}

TEST(LogTime, CarriesTheLocalOffsetInWholeSeconds) {
    const std::vector<std::pair<std::string, std::string>> zones = {
        {"Asia/Kolkata", "+05:30"}, {"America/St_Johns", "-0"}, {"UTC", "Z"}};
    for (const auto& [zone, suffix] : zones) {
        ProcessResult r = runIsolated({"--from", "bad"}, {{"TZ", zone}});
        std::vector<LogLine> lines = logLines(r.err);
        ASSERT_EQ(lines.size(), 1u);
        std::string time = lines[0].text("time");
        EXPECT_EQ(time.size(), suffix == "Z" ? 20u : 25u) << time;
        EXPECT_EQ(time[10], 'T') << time;
        EXPECT_NE(time.find(suffix, 19), std::string::npos) << zone << " " << time;
    }
}

TEST(ConsoleWriter, MovesEntriesToStandardOutputAsReadableLines) {
    for (const Env& env : {Env{}, Env{{"EMBR_LOG_TO_CONSOLE", "true"}}}) {
        std::vector<std::string> args = {"--from", "not a date"};
        if (env.empty()) args.insert(args.begin(), "--console");
        ProcessResult r = runIsolated(args, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines = embertest::splitLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        const std::string& line = lines[0];
        // "13:40:00 FTL invalid date-from parameter = not a date error=\"cannot parse ...\""
        ASSERT_GT(line.size(), 9u);
        EXPECT_TRUE(isdigit(line[0]) && line[2] == ':' && line[5] == ':' && line[8] == ' ') << line;
        EXPECT_EQ(line.substr(9).rfind("FTL invalid date-from parameter = not a date error=\"cannot parse", 0), 0u)
            << line;
    }
}

}  // namespace
