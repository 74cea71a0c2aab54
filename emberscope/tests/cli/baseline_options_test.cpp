// The baseline range options as the binary reads them: both or neither, in
// the date layouts, checked before any connection.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

using embertest::LogLine;
using embertest::ProcessResult;

namespace {

using Env = std::map<std::string, std::string>;
using Keys = std::vector<std::string>;

ProcessResult runIsolated(const std::vector<std::string>& args, const Env& env = {}) {
    static embertest::TempDir cwd;
    return embertest::runEmberscope(args, env, cwd.path());
}

struct BaselineFailure {
    std::vector<std::string> args;
    Env env;
    std::string message;
    std::string error;  // a part of the error text
};

}  // namespace

TEST(BaselineOptions, OneAloneOrAnUnparsableTextEndsTheRunBeforeConnecting) {
    // The connection string is unusable: reaching it would log a different entry.
    const Env noServer = {{"EMBR_CLICKHOUSE_DSN", "nope://"}};
    const std::string day = "2020-05-20 09:00:00";
    const std::vector<BaselineFailure> cases = {
        {{"--baseline-from", day},
         {},
         "invalid baseline-to parameter = ",
         "baseline-from needs baseline-to: give both or neither"},
        {{"--baseline-to", day},
         {},
         "invalid baseline-from parameter = ",
         "baseline-to needs baseline-from: give both or neither"},
        {{}, {{"EMBR_BASELINE_TO", day}}, "invalid baseline-from parameter = ", "baseline-to needs baseline-from"},
        {{},
         {{"EMBR_BASELINE_FROM", day}, {"EMBR_BASELINE_TO", ""}},
         "invalid baseline-to parameter = ",
         "baseline-from needs baseline-to"},
        {{"--baseline-from", "yesterday", "--baseline-to", day},
         {},
         "invalid baseline-from parameter = yesterday",
         "cannot parse"},
        {{"--baseline-from", day, "--baseline-to", "2020-02-30"},
         {},
         "invalid baseline-to parameter = 2020-02-30",
         "cannot parse"},
        // the command line wins over the environment, for the check too
        {{"--baseline-to", "soon"},
         {{"EMBR_BASELINE_FROM", day}, {"EMBR_BASELINE_TO", day}},
         "invalid baseline-to parameter = soon",
         "cannot parse"},
        // both unparsable: the start is read first
        {{"--baseline-from", "a", "--baseline-to", "b"}, {}, "invalid baseline-from parameter = a", "cannot parse"},
        // the main range's dates come first
        {{"--date-to", "later", "--baseline-from", day}, {}, "invalid date-to parameter = later", "cannot parse"},
    };
    for (BaselineFailure c : cases) {
        SCOPED_TRACE(c.message);
        c.env.insert(noServer.begin(), noServer.end());
        ProcessResult r = runIsolated(c.args, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::vector<LogLine> lines = embertest::parseLogLines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].keys, (Keys{"level", "error", "time", "message"}));
        EXPECT_EQ(lines[0].text("level"), "fatal");
        EXPECT_NE(lines[0].text("error").find(c.error), std::string::npos) << lines[0].text("error");
        EXPECT_EQ(lines[0].text("message"), c.message);
    }
}

TEST(BaselineOptions, BothOrNeitherGetsPastTheCheck) {
    // The run then gets as far as the unusable connection string.
    const std::vector<std::pair<std::vector<std::string>, Env>> cases = {
        {{}, {}},
        {{}, {{"EMBR_BASELINE_FROM", ""}, {"EMBR_BASELINE_TO", ""}}},
        {{"--baseline-from", "2020-05-20", "--baseline-to", "2020-05-20T09:05:00+03:00"}, {}},
        {{}, {{"EMBR_BASELINE_FROM", "2020/05/20 09:00"}, {"EMBR_BASELINE_TO", "2020-05-20 09:05:00 +0300 MSK"}}},
    };
    for (auto [args, env] : cases) {
        env["EMBR_CLICKHOUSE_DSN"] = "nope://";
        ProcessResult r = runIsolated(args, env);
        EXPECT_EQ(r.status, 1);
        std::vector<LogLine> lines = embertest::parseLogLines(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text("message").find("invalid "), std::string::npos) << r.err;
    }
}

TEST(BaselineOptions, HelpNamesThemWithTheirVariablesAndThePairingRule) {
    ProcessResult r = runIsolated({"--help"});
    ASSERT_EQ(r.status, 0);
    for (const char* text :
         {"--baseline-from value", "$EMBR_BASELINE_FROM", "--baseline-to value", "$EMBR_BASELINE_TO", ".diff.txt",
          "without --normalize-query a query id", "with --normalize-query the same query shape"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // listed right after the main range
    EXPECT_LT(r.out.find("--date-to value"), r.out.find("--baseline-from value"));
    EXPECT_LT(r.out.find("--baseline-to value"), r.out.find("--query-filter value"));
}
