/*
 * Runs the emulator binary as a child process and judges it by exit status and output: one full
 * life from start to SIGTERM, then a table of refused command lines. The last test loads the
 * sample fixture in-process and checks only its event times.
 */
#include <gtest/gtest.h>

#include "support/emulated_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace embertest {
namespace {

// The demo starts the program in the background, reads the port file, queries
// it and stops it with SIGTERM: the same here, through a shell.
TEST(EmulatorProgram, ServesTheSampleFixtureUntilTerminated) {
    TempDir dir;
    // The loop waits for a non-empty port file, at most 500 sleeps of 0.01 s, about five seconds.
    // `wait` passes on the program's own status: 0 needs a normal exit on SIGTERM, since death by
    // the signal would show as 143 (128 + 15).
    std::string script =
        "\"$EMU\" --fixture \"$FIX\" --port-file \"$DIR/port\" > \"$DIR/stdout\" & pid=$!\n"
        "i=0; while [ ! -s \"$DIR/port\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
        "port=$(cat \"$DIR/port\")\n"
        "curl -s -X GET \"http://127.0.0.1:$port/?default_format=TabSeparatedWithNames\" "
        "--data-binary 'SELECT version() AS version'\n"
        "kill -TERM $pid; wait $pid; echo \"status=$?\"\n"
        "[ \"$(cat \"$DIR/stdout\")\" = \"$port\" ] && echo printed-port\n";
    auto r = runProcess({"sh", "-c", script}, {{"EMU", CLICKHOUSE_EMULATOR_BIN},
                                               {"FIX", std::string(EMBERSCOPE_TEST_DATA) + "/emulator-sample.fixture"},
                                               {"DIR", dir.path()}});
    EXPECT_EQ(r.out, "version\n21.8.3.44\nstatus=0\nprinted-port\n") << r.err;
}

TEST(EmulatorProgram, RefusesBadArgumentsAndFixtures) {
    TempDir dir;
    std::string bad = dir.path() + "/bad.fixture";
    runProcess({"sh", "-c", "printf 'sample\\th\\tnow-x\\tq\\tCPU\\t1\\n' > " + bad});
    // Status 2 is for the command line, 1 for the fixture. The lone --tls-cert case names the bad
    // fixture too, yet expects 2, so arguments must be checked before the fixture is loaded.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{}, 2, "--fixture is required"},
        {{"--fixture"}, 2, "needs a value"},
        {{"--fixture", bad, "--tls-cert", "x"}, 2, "go together"},
        {{"--fixture", bad}, 1, "fixture line 1: bad event time"},
        {{"--fixture", dir.path() + "/missing"}, 1, "cannot read fixture"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{CLICKHOUSE_EMULATOR_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = runProcess(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST(EmulatorProgram, SampleFixtureIsInTheDefaultTimeRange) {
    auto f = loadFixture(std::string(EMBERSCOPE_TEST_DATA) + "/emulator-sample.fixture");
    // An empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(f.traceLog.empty());
    // Relative times resolve to UTC date-times within the last five minutes.
    std::time_t now = std::time(nullptr);
    char lower[32];
    std::time_t from = now - 300;
    std::tm tm{};
    gmtime_r(&from, &tm);
    std::strftime(lower, sizeof lower, "%Y-%m-%d %H:%M:%S", &tm);
    // Comparing text works because the fields are zero-padded and run from year to second:
    // "09:59:00" sorts before "10:00:00".
    for (const auto& s : f.traceLog) EXPECT_GE(s.eventTime, std::string(lower));
}

}  // namespace
}  // namespace embertest
