// Rendering several stack files at once, through the real binary against
// the emulated server: the files and entries of one script at a time, how
// many run at once, the order of one place, and the values of --jobs.
// Failures and signals while scripts run: reliability/local_faults_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "stages/fixtures.h"
#include "stages/render_jobs.h"
#include "support/emulated_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace fgtest;
using embertest::EmulatedServer;
using embertest::Fixture;
using embertest::kRealScript;
using embertest::LogLine;
using embertest::RunLog;
namespace fs = std::filesystem;

namespace {

// The window of each run. The query log rows at 10:01:00 lie inside it, and titlesOfStackFiles
// repeats both strings in the titles it expects, so they must stay as the graphs print them.
const std::string kFrom = "2020-05-20 10:00:00";
const std::string kTo = "2020-05-20 10:05:00";

// Two hosts, three queries and the background, every trace type: 32 stack
// files, of different sizes.
Fixture manyFiles() {
    Fixture f;
    f.hostName = "ch-1";
    f.clusterHosts = {"ch-2"};
    f.queryLog = {{"", "2020-05-20 10:01:00", "q1", "SELECT 1"},
                  {"", "2020-05-20 10:01:00", "q2", "SELECT 2"},
                  {"", "2020-05-20 10:01:00", "q3", "SELECT 3"}};
    const char* const types[] = {"Real", "CPU", "Memory", "MemorySample"};
    // An empty host is the server's own, ch-1, and an empty query is the background. Type number t
    // gets 1 + 7 * t samples, each with a leaf of its own: 1, 8, 15 and 22 stacks. That spread
    // gives the files different sizes, which the test of the starting order relies on. The two
    // memory types carry sizes of 512, 1024 and so on; the others carry 0.
    for (const std::string host : {"", "ch-2"})
        for (const std::string query : {"q1", "q2", "q3", ""})
            for (int t = 0; t < 4; ++t)
                for (int i = 0; i < 1 + 7 * t; ++i)
                    f.traceLog.push_back(sample(host, query, types[t], t >= 2 ? 512 * (i + 1) : 0,
                                                {"leaf" + std::to_string(i) + "#l.cpp:" + std::to_string(t),
                                                 "mid" + std::to_string(i % 3) + "#m.cpp:2", "main#m.cpp:1"}));
    return f;
}
// Hosts times queries (the background's place included) times trace types: 2 * 4 * 4 = 32. It is
// not derived from manyFiles(), so a change there must be repeated here.
constexpr size_t kManyFiles = 2 * 4 * 4;

RunLog runAgainst(const EmulatedServer& server, const std::string& out, std::vector<std::string> extra,
                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"--dsn",     server.url(), "-o",        out, "--date-from", kFrom,
                                     "--date-to", kTo,          "--cluster", "c", "--format",    "svg"};
    // The extra arguments follow the fixed ones, so a case may name a flag again, as the one with
    // --format json does.
    args.insert(args.end(), extra.begin(), extra.end());
    return embertest::runEmberscopeLog(args, env);
}

// Entries without their times, sorted: the entries of the files may come
// in any order.
std::vector<std::string> sortedEntries(const RunLog& run) {
    // Entries that differ just in their time become equal strings. Duplicates stay in the vector,
    // so comparing two results also compares how often an entry was logged.
    std::vector<std::string> out;
    for (const LogLine& l : run.entries) {
        std::string entry;
        for (const std::string& key : l.keys)
            if (key != "time") entry += key + "=" + l.raw.at(key) + " ";
        out.push_back(entry);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> linesOf(const std::string& path) { return embertest::splitLines(readFile(path)); }

// The stack files below `out` with the titles of their graphs, in the order
// of their paths.
std::vector<std::pair<std::string, std::string>> titlesOfStackFiles(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> titles;
    for (const std::string& name : filesUnder(out)) {
        if (!name.ends_with(".txt")) continue;
        const std::string host = name.substr(0, name.find('/'));
        // The 5 is the slash plus ".txt". For "ch-1/q1.CPU.txt", 15 characters with a host of 4,
        // this takes 15 - 4 - 5 = 6 characters from position 5: "q1.CPU".
        const std::string stem = name.substr(host.size() + 1, name.size() - host.size() - 5);
        // The type follows the last dot, so an id with dots in it would still come out whole.
        const size_t dot = stem.rfind('.');
        titles.push_back({name, "hostName " + host + " queryId " + stem.substr(0, dot) + " (" + stem.substr(dot + 1) +
                                    ") from " + kFrom + " to " + kTo});
    }
    return titles;
}

// Each test gets a server and a folder of its own. The diary and script paths are built from dir,
// so they must stay declared after it.
class RenderJobsTest : public testing::Test {
  protected:
    EmulatedServer server{manyFiles()};
    embertest::TempDir dir;
    std::string diary = dir.path() + "/diary";
    std::string script = dir.path() + "/flamegraph.sh";

    // The tests count the lines of the diary, so what an earlier case wrote must be gone before
    // the next run starts.
    void resetDiary() {
        fs::remove_all(diary);
        fs::create_directories(diary);
    }
};

}  // namespace

TEST_F(RenderJobsTest, ParallelRenderingWritesWhatOneScriptAtATimeWrites) {
    if (!exists(kRealScript)) GTEST_SKIP() << "flamegraph.pl not installed";
    // The reference run and the cases share this environment. Perl may walk a hash in another
    // order in each process, which could make two drawings of the same stacks differ.
    const std::map<std::string, std::string>& env = kPerlInOneOrder;
    const std::vector<std::string> base = {"--flamegraph-script", kRealScript, "--debug"};
    // Takes the arguments by value and puts the common ones in front, so those of the case come
    // last.
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), base.begin(), base.end());
        return extra;
    };
    const std::string one = dir.path() + "/one";
    RunLog sequential = runAgainst(server, one, with({"--jobs", "1"}), env);
    ASSERT_EQ(sequential.result.status, 0) << sequential.result.err;
    const auto expected = renderedTree(one);
    // Two empty trees would compare equal too, so the reference must first be shown to hold its 32
    // graphs.
    size_t svgs = 0;
    for (const auto& [name, content] : expected) svgs += name.ends_with(".svg");
    ASSERT_EQ(svgs, kManyFiles);
    EXPECT_EQ(sequential.last().text("message"), "done processing");

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const std::vector<Case> cases = {
        {"--jobs 8", {"--jobs", "8"}, {}},
        {"as many as files", {"--jobs", std::to_string(kManyFiles)}, {}},
        {"one per CPU by default", {}, {}},
        {"EMBR_JOBS=3", {}, {{"EMBR_JOBS", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case, which works because c refers to the element inside the vector;
        // with a copy the subtraction would mean nothing.
        const std::string out = dir.path() + "/" + std::to_string(&c - cases.data());
        std::map<std::string, std::string> caseEnv = env;
        // insert leaves a key alone that is already there: a case can add variables but not
        // replace one of the reference's.
        caseEnv.insert(c.env.begin(), c.env.end());
        RunLog parallel = runAgainst(server, out, with(c.args), caseEnv);
        ASSERT_EQ(parallel.result.status, 0) << parallel.result.err;
        EXPECT_EQ(renderedTree(out), expected);
        // The same entries (the output folder aside); the last is the same.
        std::string log = parallel.result.err;
        // Ends because the replacement, the folder of the first run, does not itself contain the
        // name searched for.
        for (size_t at; (at = log.find(out)) != std::string::npos;) log.replace(at, out.size(), one);
        RunLog renamed;
        renamed.entries = embertest::parseLogLines(log);
        EXPECT_EQ(sortedEntries(renamed), sortedEntries(sequential));
        EXPECT_EQ(parallel.last().text("message"), "done processing");
    }
}

TEST_F(RenderJobsTest, UpToJobsScriptsRunAtOnce) {
    // The first scripts wait until as many run as were asked for: the run
    // succeeds only if they all ran at the same time, and none ever saw more.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        size_t atOnce;
    };
    // No more scripts can run at once than there are files: 4 CPUs give 4, while 64 CPUs give 32.
    // Without the cap the scripts on a large machine would wait for a number that is never
    // reached.
    const size_t perCpu = std::min(ember::availableCpus(), kManyFiles);
    // A negative EMBR_JOBS by itself ends the run, as the last test here shows, so the case with
    // -1 passes only if the flag takes the variable's place before the value is checked.
    const std::vector<Case> cases = {
        {"--jobs 4", {"--jobs", "4"}, {}, 4},
        {"EMBR_JOBS=6", {}, {{"EMBR_JOBS", "6"}}, 6},
        {"the command line wins", {"--jobs", "5"}, {{"EMBR_JOBS", "-1"}}, 5},
        {"more places than files", {"--jobs", "1000"}, {}, kManyFiles},
        {"one per CPU by default", {}, {}, perCpu},
        {"0: one per CPU", {"--jobs", "0"}, {}, perCpu},
        {"an empty EMBR_JOBS: the default", {}, {{"EMBR_JOBS", ""}}, perCpu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetDiary();
        // Written anew for each case, since the number of scripts to wait for is part of its text.
        writeFile(script, diaryScript(diary, static_cast<int>(c.atOnce)), 0755);
        const std::string out = dir.path() + "/out-" + std::to_string(&c - cases.data());
        std::vector<std::string> args = {"--flamegraph-script", script};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunLog run = runAgainst(server, out, args, c.env);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        size_t most = 0, runs = 0;
        // Each script leaves one line with the number it saw running. The largest must be what was
        // asked for, and the number of lines tells how many scripts ran.
        for (const std::string& line : linesOf(diary + "/at-once")) {
            most = std::max<size_t>(most, std::stoul(line));
            ++runs;
        }
        EXPECT_EQ(runs, kManyFiles);
        EXPECT_EQ(most, c.atOnce) << readFile(diary + "/at-once") << readFile(diary + "/diary");
        size_t svgs = 0;
        for (const std::string& name : filesUnder(out)) svgs += name.ends_with(".svg");
        EXPECT_EQ(svgs, kManyFiles);
    }
}

TEST_F(RenderJobsTest, OneJobRendersOneFileAfterAnotherInTheOrderOfTheirPaths) {
    resetDiary();
    // A script that waits for one running script finds itself and goes on at once.
    writeFile(script, diaryScript(diary, 1), 0755);
    const std::string out = dir.path() + "/out";
    RunLog run = runAgainst(server, out, {"--flamegraph-script", script, "--jobs", "1", "--debug"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;

    // The titles in the order of the stack files' paths, as without a table.
    std::vector<std::string> titles;
    for (const auto& [name, title] : titlesOfStackFiles(out)) titles.push_back(title);
    ASSERT_EQ(titles.size(), kManyFiles);
    // Each start must be followed by the end of the same title. Two renderings that overlapped
    // would put two starts in a row.
    std::vector<std::string> expected;
    for (const std::string& title : titles) {
        expected.push_back("start " + title);
        expected.push_back("end " + title);
    }
    EXPECT_EQ(linesOf(diary + "/diary"), expected);
    for (const std::string& atOnce : linesOf(diary + "/at-once")) EXPECT_EQ(atOnce, "1");
    // The script's entries in the same order.
    std::vector<std::string> logged;
    // The args entry is a JSON array still in its raw form, and element 1 of it is the title.
    // Prefixing "start " makes it comparable with the diary's lines.
    for (const LogLine& l : run.entries)
        if (l.has("args"))
            logged.push_back(
                "start " +
                embertest::decodeJsonString(embertest::parseJsonArray(l.raw.at("args")).value().at(1)).value());
    std::vector<std::string> starts;
    for (const std::string& title : titles) starts.push_back("start " + title);
    EXPECT_EQ(logged, starts);
}

TEST_F(RenderJobsTest, SeveralAtOnceStartWithTheLargestFiles) {
    // So that the longest renderings do not start last. The first two wait
    // for each other, so that neither ends (letting a third start) before
    // both have written their start.
    resetDiary();
    writeFile(script, diaryScript(diary, 2), 0755);
    const std::string out = dir.path() + "/out";
    RunLog run = runAgainst(server, out, {"--flamegraph-script", script, "--jobs", "2"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // The diary knows titles and the disk knows sizes; this map joins the two.
    std::map<std::string, uintmax_t> sizeOfTitle;
    std::vector<uintmax_t> sizes;
    for (const auto& [name, title] : titlesOfStackFiles(out)) {
        sizeOfTitle[title] = fs::file_size(out + "/" + name);
        sizes.push_back(sizeOfTitle[title]);
    }
    // Sorting through reverse iterators puts the largest first.
    std::sort(sizes.rbegin(), sizes.rend());
    std::vector<uintmax_t> first;
    for (const std::string& line : linesOf(diary + "/diary"))
        if (line.starts_with("start ") && first.size() < 2) first.push_back(sizeOfTitle.at(line.substr(6)));
    // The first two run side by side and may write their starts in either order, so both lists are
    // compared sorted. Comparing sizes rather than titles also lets files of equal size stand in
    // for each other.
    std::sort(first.rbegin(), first.rend());
    EXPECT_EQ(first, std::vector<uintmax_t>(sizes.begin(), sizes.begin() + 2));
    // If the files were all of one size, the check above would pass for any order.
    EXPECT_GT(sizes[0], sizes.back());
}

TEST_F(RenderJobsTest, ANegativeOrUnreadableNumberEndsTheRunBeforeTheFirstStatement) {
    writeFile(script, diaryScript(diary, 1), 0755);
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message, error;
    };
    // Two kinds of failure: a number that parses but is negative gets a message of its own, while
    // text that is no number fails as "generation failed" with the parser's error. That error is
    // worded differently for the variable and for the flag.
    const std::vector<Case> cases = {
        {{"--jobs", "-1"}, {}, "invalid jobs parameter = -1", "jobs must be 1 or more, or 0 for one per CPU"},
        {{}, {{"EMBR_JOBS", "-16"}}, "invalid jobs parameter = -16", "jobs must be 1 or more, or 0 for one per CPU"},
        // not only with a format that renders
        {{"--jobs", "-2", "--format", "json"}, {}, "invalid jobs parameter = -2", "jobs must be 1"},
        {{}, {{"EMBR_JOBS", "four"}}, "generation failed", "could not parse \"four\" as int value for flag jobs"},
        {{"--jobs", "2x"}, {}, "generation failed", "invalid value \"2x\" for flag -jobs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " " + testing::PrintToString(c.args));
        // Requests of the case before would otherwise count against the check that the server was
        // never asked.
        server.clearRequests();
        std::vector<std::string> args = {"--flamegraph-script", script};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunLog run = runAgainst(server, dir.path() + "/out", args, c.env);
        EXPECT_EQ(run.result.status, 1);
        // One fatal entry, and the checks below want it to be the last: nothing may be logged
        // after it.
        ASSERT_EQ(run.fatals().size(), 1u) << run.result.err;
        EXPECT_EQ(run.last().text("level"), "fatal");
        EXPECT_EQ(run.last().text("message"), c.message);
        EXPECT_NE(run.last().text("error").find(c.error), std::string::npos) << run.last().line;
        EXPECT_TRUE(server.requests().empty());
    }
}
