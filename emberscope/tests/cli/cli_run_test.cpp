// Whole runs of the real binary against the emulated server: the stages in
// their order, the clauses sent, the output formats and the final entry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/emulated_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Runs the built program as a child process against a fake ClickHouse server and checks what comes
// out: log entries, SQL statements, output files and exit status. Most tests go through the
// RunTest fixture, whose run() starts the program in a temporary work folder, parses its log and
// moves the requests the server recorded into the result. Files stay in that folder between runs
// of one test, so a test that checks file names after a second run empties it first. The tests of
// environment handling call the runner directly, because run() puts its own options on the command
// line. The last test leaves the fixture aside and uses a separately spawned emulator on the fixed
// default port.
extern char** environ;

namespace fs = std::filesystem;
using embertest::readFile;
using embertest::EmulatedServer;
using embertest::Fixture;
using embertest::LogLine;
using embertest::ProcessResult;
using Env = std::map<std::string, std::string>;
using Keys = std::vector<std::string>;

namespace {

// Also the name of the folder the program makes below its output folder, so hostDir() is built
// from it.
const char* const host = "ch-emulated-1";

// Five stack files follow from these samples: q1.CPU, global.CPU, q1.Memory, global.Memory and
// global.Real. The Real sample has no query id, so it appears in the global file alone. The counts
// "5", "3" and "2" in the tests below rest on this set, so a changed sample changes them too.
Fixture sampleFixture() {
    Fixture f;
    f.hostName = host;
    f.queryLog = {{"", "2020-05-20 10:01:00", "q1", "SELECT 1"}};
    // Each row ends with its size (4096 for the Memory sample, 0 for the others) and its frames.
    // The Memory files sum bytes, while the other types count samples.
    f.traceLog = {
        {"", "2020-05-20 10:01:00", "q1", "CPU", 0, {"inner#a.cpp:2", "outer#a.cpp:1"}},
        {"", "2020-05-20 10:01:01", "q1", "CPU", 0, {"inner#a.cpp:2", "outer#a.cpp:1"}},
        {"", "2020-05-20 10:01:02", "q1", "Memory", 4096, {"alloc#m.cpp:9"}},
        {"", "2020-05-20 10:02:00", "", "Real", 0, {"idle#b.cpp:5"}},
    };
    return f;
}

// A missing folder gives an empty set rather than an exception, so a caller that expects no files
// can't tell an empty folder from one that was never made.
std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A run and the requests the server saw during it.
struct RunOutput : embertest::RunLog {
    // Filled by RunTest::run() after the program has ended, in the order the server recorded them.
    std::vector<embertest::RecordedRequest> requests;

    // Gives the first match, or an empty string if there is none. The sampling query joins
    // system.query_log, so that name occurs in two statements; searching for it finds the
    // selection because the selection is sent earlier.
    std::string statement(const std::string& containing) const {
        for (const auto& r : requests)
            if (r.statement.find(containing) != std::string::npos) return r.statement;
        return "";
    }
};

class RunTest : public testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, so the temporary folder goes first
    // and the server last.
    EmulatedServer server{sampleFixture()};
    embertest::TempDir tmp;
    std::string script;

    void SetUp() override {
        // A stand-in for the flame-graph script: echoes its arguments and input.
        script = tmp.path() + "/fake-flamegraph";
        // The stream is a temporary that closes at the end of the statement, so the script is
        // completely written before it is made executable and run. Its first line shows the
        // arguments joined by blanks, and cat then copies the stack lines, which lets a test read
        // both from the resulting .svg file.
        std::ofstream(script) << "#!/bin/sh\nprintf '<svg args=\"%s\">\\n' \"$*\"\ncat\nprintf '</svg>\\n'\n";
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directory(tmp.path() + "/work");
    }

    // The working directory of each run, so the default "./emberscopes/" lands inside the
    // temporary folder.
    fs::path work() const { return tmp.path() + "/work"; }
    fs::path hostDir() const { return work() / "emberscopes" / host; }

    // The caller's arguments go last because the last occurrence of an option wins: a test can
    // pass its own --dsn, --from or --flamegraph-script and override the ones set here. With
    // withRange false, no dates are passed and the program's defaults or the caller's own dates
    // apply.
    RunOutput run(std::vector<std::string> args, const Env& env = {}, bool withRange = true) {
        std::vector<std::string> all = {"--dsn", server.url(), "--flamegraph-script", script};
        if (withRange) all.insert(all.end(), {"--from", "2020-05-20 10:00:00", "--to", "2020-05-20 11:00:00"});
        all.insert(all.end(), args.begin(), args.end());
        RunOutput r{embertest::runEmberscopeLog(all, env, work().string()), {}};
        // Every line logged must parse, in every test that uses run(), including those that expect
        // the program to fail.
        for (const LogLine& l : r.entries) EXPECT_TRUE(l.valid) << l.line;
        r.requests = server.requests();
        // Without this the next run in the same test would also carry the requests of this one,
        // and statement() would return the older match.
        server.clearRequests();
        return r;
    }
};

TEST_F(RunTest, DefaultRunWalksEveryStageAndRendersEachStackFile) {
    RunOutput r = run({});
    ASSERT_EQ(r.result.status, 0) << r.result.err;

    // every entry: level first, then its fields, then time, then the message
    for (const LogLine& l : r.entries) {
        ASSERT_FALSE(l.keys.empty());
        EXPECT_EQ(l.keys[0], "level") << l.line;
        // If "time" is missing, t equals the number of keys and neither condition below holds, so
        // the check fails. With the four keys level, dsn, time, message, t is 2, which is size -
        // 2, and the last key must then be "message".
        size_t t = std::find(l.keys.begin(), l.keys.end(), "time") - l.keys.begin();
        EXPECT_TRUE(t == l.keys.size() - 1 || (t == l.keys.size() - 2 && l.keys.back() == "message")) << l.line;
    }
    const LogLine* connected = r.entry("connected to ClickHouse");
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->keys, (Keys{"level", "dsn", "time", "message"}));
    EXPECT_EQ(connected->text("dsn"), server.url());
    const LogLine& done = r.entries.back();
    EXPECT_EQ(done.text("message"), "done processing");
    EXPECT_EQ(done.keys, (Keys{"level", "processedFiles", "time", "message"}));
    EXPECT_EQ(done.text("level"), "info");

    // the statements in their order: version, flush, selection, sampling
    std::vector<std::string> order;
    // The order of these tests matters: the sampling statement names both system.trace_log and
    // system.query_log, so it has to be recognised by trace_log first or it would be counted as a
    // second selection. Statements that match none of the four are passed over.
    for (const auto& req : r.requests) {
        const std::string& s = req.statement;
        if (s.find("version()") != std::string::npos) order.push_back("version");
        else if (s.find("SYSTEM FLUSH LOGS") != std::string::npos) order.push_back("flush");
        else if (s.find("system.trace_log") != std::string::npos) order.push_back("sampling");
        else if (s.find("system.query_log") != std::string::npos) order.push_back("selection");
    }
    // Equality also rules out repeats: each of the four statements is sent exactly once in a
    // default run.
    EXPECT_EQ(order, (Keys{"version", "flush", "selection", "sampling"}));
    std::string sampling = r.statement("system.trace_log");
    EXPECT_NE(sampling.find(" trace_type IN ('Real','CPU','Memory','MemorySample') AND event_time >= "
                            "toDateTime('2020-05-20 10:00:00', 'UTC') AND event_time <= "
                            "toDateTime('2020-05-20 11:00:00', 'UTC')"),
              std::string::npos)
        << sampling;
    EXPECT_NE(sampling.find("FROM system.trace_log AS t ANY LEFT JOIN system.query_log AS q ON q.query_id=t.query_id"),
              std::string::npos);
    EXPECT_NE(sampling.find("t.query_id AS query_id"), std::string::npos);

    // One .sql file for the query plus a .txt and a .svg for each of five stems makes eleven
    // files. The comparison is exact, so an additional file fails it too.
    std::set<std::string> expected = {"q1.sql"};
    for (const char* stem : {"q1.CPU", "global.CPU", "q1.Memory", "global.Memory", "global.Real"}) {
        expected.insert(std::string(stem) + ".txt");
        expected.insert(std::string(stem) + ".svg");
    }
    EXPECT_EQ(filesIn(hostDir()), expected);
    // Counts stack files only: neither the five drawings nor q1.sql are included.
    EXPECT_EQ(done.raw.at("processedFiles"), "5");
    // The trace type is the root frame and the number after the blank is the weight: one sample
    // gives 1 here, while the Memory sample below gives its 4096 bytes under the root "allocate".
    EXPECT_EQ(readFile(hostDir() / "global.Real.txt"), "Real;idle#b.cpp:5 1\n");
    std::string svg = readFile(hostDir() / "q1.Memory.svg");
    EXPECT_NE(svg.find("--title hostName ch-emulated-1 queryId q1 (Memory) from 2020-05-20 10:00:00 to "
                       "2020-05-20 11:00:00 --width 1200 --height 16 --countname bytes --nametype Memory"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("allocate;alloc#m.cpp:9 4096\n"), std::string::npos);

    // umask() can only be read by setting it, so the value is changed and put straight back. The
    // child inherits it: with 022 the folder gets mode 0755, with 077 it gets 0700.
    mode_t mask = umask(022);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat((work() / "emberscopes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

// Values given in the different ways reach the run: the rendering arguments
// and the files written show what the parser produced.
TEST_F(RunTest, OptionRulesReachTheRun) {
    // args is the whole command line and env is laid over the common environment below, replacing
    // variables of the same name.
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string svgArgs;  // in global.CPU.svg
    };
    // Everything a run needs comes from variables here, so the command line of a case holds
    // nothing but the options it examines. The end date is written with T and Z on purpose: the
    // title must repeat the text as it was given, not a reformatted date.
    const Env fromEnv = {{"EMBR_CLICKHOUSE_DSN", server.url()},
                         {"EMBR_FLAMEGRAPH_SCRIPT", script},
                         {"EMBR_DATE_FROM", "2020-05-20 10:00:00"},
                         {"EMBR_DATE_TO", "2020-05-20T11:00:00Z"}};
    // Numbers accept base prefixes: 0x10 arrives as 16 and 017, being octal, as 15. Parsing ends
    // at the first argument that is not an option, so in "--width=3 stray --width=4" the width
    // stays 3, and after "--" nothing is read and the default 1200 holds.
    const std::vector<Case> cases = {
        {{}, {}, "from 2020-05-20 10:00:00 to 2020-05-20T11:00:00Z --width 1200 --height 16 --countname samples"},
        {{"-width=2000", "--height", "24"}, {}, "--width 2000 --height 24 "},
        {{"--width", "0x10", "-height=017"}, {}, "--width 16 --height 15 "},
        {{"--width=3", "stray", "--width=4"}, {}, "--width 3 "},
        {{"--", "--width=4"}, {}, "--width 1200 "},
        {{"--from", "2020-05-20"}, {}, "from 2020-05-20 to "},
        // the command line wins over the environment
        {{"--flamegraph-script", script}, {{"EMBR_FLAMEGRAPH_SCRIPT", "no-such-script"}}, "--width 1200"},
        {{"--format", "svg"}, {{"EMBR_OUTPUT_FORMAT", "json"}}, "--width 1200"},
        {{}, {{"EMBR_OUTPUT_FORMAT", "txt"}, {"EMBR_DEBUG", ""}}, "--width 1200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.svgArgs);
        // A drawing left by the case before could otherwise satisfy the check of this one.
        fs::remove_all(work() / "emberscopes");
        Env env = fromEnv;
        for (const auto& [k, v] : c.env) env[k] = v;
        // Not run(), since the --dsn, dates and script it adds to the command line would beat the
        // variables being tested.
        ProcessResult r = embertest::runEmberscope(c.args, env, work().string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(readFile(hostDir() / "global.CPU.svg").find(c.svgArgs), std::string::npos)
            << readFile(hostDir() / "global.CPU.svg");
    }
    // the environment alone: json files, nothing rendered
    fs::remove_all(work() / "emberscopes");
    Env json = fromEnv;
    json["EMBR_OUTPUT_FORMAT"] = "json";
    // A relative folder is taken from the working directory of the run.
    json["EMBR_OUTPUT_DIR"] = "out-from-env";
    ProcessResult r = embertest::runEmberscope({}, json, work().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(work() / "out-from-env" / host / "global.CPU.json"));
    EXPECT_FALSE(fs::exists(work() / "out-from-env" / host / "global.CPU.svg"));
}

// extension is that of the stack files, and rendered tells whether a .svg is drawn beside each
// one.
struct FormatCase {
    std::string format;
    std::string extension;
    bool rendered;
};

// Format names are matched by case: "TXT" is treated like the unknown "xml", so it still writes
// .txt files but draws nothing and warns. "svg" keeps its .txt stack files next to the drawings.
TEST_F(RunTest, OutputFormatsChooseExtensionClosingBytesAndRendering) {
    const std::vector<FormatCase> cases = {
        {"json", ".json", false}, {"txt", ".txt", true},  {"svg", ".txt", true},
        {"TXT", ".txt", false},   {"xml", ".txt", false},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.format);
        fs::remove_all(work() / "emberscopes");
        // A script that cannot be found would end the run if it were needed.
        std::vector<std::string> args = {"--format", c.format};
        // Replaces the working script given by run(), as the later occurrence wins.
        if (!c.rendered) args.insert(args.end(), {"--flamegraph-script", "no-such-flamegraph-script"});
        RunOutput r = run(args);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.entries.back().raw.at("processedFiles"), "5");
        std::set<std::string> files = filesIn(hostDir());
        EXPECT_TRUE(files.count("global.CPU" + c.extension));
        EXPECT_EQ(files.count("global.CPU.svg"), c.rendered ? 1u : 0u);
        // With drawings 1 + 5 * 2 = 11 files, without them 1 + 5 = 6; the 1 is q1.sql.
        EXPECT_EQ(files.size(), 1u + 5u * (c.rendered ? 2 : 1));
        std::string content = readFile(hostDir() / ("global.Real" + c.extension));
        if (c.format == "json") {
            // Every stack line ends in a comma, and the empty object before the bracket is what
            // keeps the array valid JSON.
            EXPECT_EQ(content, "[\n {\"stack\":\"Real;idle#b.cpp:5\", \"Value\": 1},\n{}]\n");
        } else {
            EXPECT_EQ(content, "Real;idle#b.cpp:5 1\n");
        }
        // A format that renders nothing says so, once, before the server is asked.
        std::vector<const LogLine*> warnings;
        for (const LogLine& l : r.entries)
            if (l.text("level") == "warn") warnings.push_back(&l);
        // json draws nothing either, but it is a known format and so gives no warning.
        if (c.format == "json" || c.rendered) {
            EXPECT_TRUE(warnings.empty()) << r.result.err;
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << r.result.err;
        EXPECT_EQ(warnings[0]->keys, (Keys{"level", "output-format", "time", "message"}));
        EXPECT_EQ(warnings[0]->text("output-format"), c.format);
        EXPECT_EQ(warnings[0]->text("message"),
                  "output-format renders nothing: it writes .txt files and draws no SVG; the formats are svg, txt "
                  "and json" +
                      std::string(c.format == "TXT" ? " (did you mean \"txt\"?)" : ""));
        // Compares addresses, not contents: the warning has to be the very first entry of the log,
        // ahead of "connected to ClickHouse".
        EXPECT_EQ(warnings[0], &r.entries.front());
    }
}

// Both runs look at the query text as well as its effect, because the two options alter how the
// tables are named and how samples are grouped.
TEST_F(RunTest, ClusterAndNormalizedQueriesChangeTheSamplingQuery) {
    // The quote in the cluster name shows the escaping: c'1 must reach the server as 'c\'1', in
    // both the trace_log and the query_log table.
    RunOutput cluster = run({"--cluster", "c'1", "--format", "txt"});
    ASSERT_EQ(cluster.result.status, 0) << cluster.result.err;
    EXPECT_NE(cluster.statement("system.trace_log")
                  .find("FROM clusterAllReplicas('c\\'1', system.trace_log) AS t ANY LEFT JOIN "
                        "clusterAllReplicas('c\\'1', system.query_log) AS q ON q.query_id=t.query_id"),
              std::string::npos)
        << cluster.statement("system.trace_log");

    // The cluster run has written q1.CPU.txt, which would make the final check of this test fail.
    fs::remove_all(work() / "emberscopes");
    RunOutput normalized = run({"--normalize", "--format", "txt"});
    ASSERT_EQ(normalized.result.status, 0) << normalized.result.err;
    // A sample that matches no query gets an empty q.query_id from the LEFT JOIN. The condition
    // keeps its id empty, so it is not given the hash of an empty query text.
    EXPECT_NE(normalized.statement("system.trace_log")
                  .find("if(q.query_id = '', '', toString(normalizedQueryHash(q.query))) AS query_id"),
              std::string::npos);
    // The files are named by the decimal hash in place of the query id, so q1 no longer appears in
    // the name of a stack file.
    std::string hash = std::to_string(embertest::emu::normalizedQueryHash("SELECT 1"));
    EXPECT_TRUE(filesIn(hostDir()).count(hash + ".CPU.txt")) << hash;
    EXPECT_FALSE(filesIn(hostDir()).count("q1.CPU.txt"));
}

TEST_F(RunTest, TraceTypesFromEnvironmentAndCommandLine) {
    // Each row holds the arguments, the environment, the expected IN list and the expected number
    // of stack files. A variable is split at commas and trimmed, so "CPU, Real" selects two types
    // and gives q1.CPU, global.CPU and global.Real. A command line value is kept whole: 'CPU,Real'
    // is one type that matches no sample, hence 0.
    const std::vector<std::tuple<std::vector<std::string>, Env, std::string, std::string>> cases = {
        {{}, {{"EMBR_TRACE_TYPES", "CPU, Real"}}, "('CPU','Real')", "3"},
        {{"--trace-types", "CPU,Real"}, {}, "('CPU,Real')", "0"},
        {{"--trace-types", "CPU", "--trace-type", "Real"}, {}, "('CPU','Real')", "3"},
        {{"--trace-type", "Memory"}, {{"EMBR_TRACE_TYPES", "CPU,Real"}}, "('Memory')", "2"},
        // an empty (or blank) list variable is ignored: the default or the command line stands
        {{}, {{"EMBR_TRACE_TYPES", ""}}, "('Real','CPU','Memory','MemorySample')", "5"},
        {{}, {{"EMBR_TRACE_TYPES", " \t"}}, "('Real','CPU','Memory','MemorySample')", "5"},
        {{"--trace-type", "CPU"}, {{"EMBR_TRACE_TYPES", ""}}, "('CPU')", "2"},
    };
    for (const auto& [args, env, inList, files] : cases) {
        SCOPED_TRACE(inList);
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--format", "txt"});
        RunOutput r = run(all, env);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_NE(r.statement("system.trace_log").find(" trace_type IN " + inList + " AND event_time >= "),
                  std::string::npos);
        // The count is taken from this run's final entry and not from the folder, which still
        // holds the files of the earlier rows.
        EXPECT_EQ(r.entries.back().raw.at("processedFiles"), files);
    }
}

TEST_F(RunTest, EmptyQueryIdsVariableFiltersNothing) {
    // Were an empty value taken as a list with one empty id, the filter would select no query;
    // both forms have to mean "no filter".
    for (const char* value : {"", "  "}) {
        SCOPED_TRACE(std::string("EMBR_QUERY_IDS='") + value + "'");
        RunOutput r = run({"--format", "txt"}, {{"EMBR_QUERY_IDS", value}});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        for (const char* table : {"system.query_log", "system.trace_log"}) {
            // statement() returns an empty string when nothing matches, and searching that for
            // "query_id IN" would succeed trivially. This makes sure there is a statement to look
            // at.
            ASSERT_NE(r.statement(table), "") << table;
            EXPECT_EQ(r.statement(table).find("query_id IN"), std::string::npos) << r.statement(table);
        }
        EXPECT_TRUE(filesIn(hostDir()).count("q1.CPU.txt"));
        // Cleared so that the next value has to produce q1.CPU.txt itself.
        fs::remove_all(work() / "emberscopes");
    }
    // the command line still works beside an empty variable
    RunOutput r = run({"--format", "txt", "--query-id", "q1"}, {{"EMBR_QUERY_IDS", ""}});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_NE(r.statement("system.trace_log").find("query_id IN ('q1')"), std::string::npos);
}

TEST_F(RunTest, DebugEntriesShowTheDatesWithTheirZones) {
    RunOutput quiet = run({"--format", "txt"});
    EXPECT_FALSE(quiet.entry("query OK"));

    // Two names of one option, which must give the same entries. The dates here override those
    // from run() by coming later on the command line.
    for (const char* flag : {"--debug", "--verbose"}) {
        RunOutput r =
            run({flag, "--format", "txt", "--from", "2020-05-20 10:00:00 +0300", "--to", "2020-05-20 11:00:00"});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        const LogLine* ok = r.entry("query OK");
        ASSERT_TRUE(ok) << flag;
        EXPECT_EQ(ok->text("level"), "debug");
        // Without this flag the test would pass if no entry carried the sampling query, as the
        // checks inside the loop would never run.
        bool sawDates = false;
        for (const LogLine& l : r.entries) {
            if (l.text("sql").find("system.trace_log") == std::string::npos) continue;
            sawDates = true;
            EXPECT_EQ(l.keys, (Keys{"level", "sql", "sqlArgs", "time", "message"}));
            // A date keeps the zone it was given: the first prints its offset twice because it has
            // no zone name, and the second, given without a zone, prints as +0000 UTC.
            EXPECT_EQ(l.text("sqlArgs"), "[2020-05-20 10:00:00 +0300 +0300 2020-05-20 11:00:00 +0000 UTC]");
        }
        EXPECT_TRUE(sawDates);
        // the literal is the same instant in UTC
        EXPECT_NE(r.statement("system.trace_log").find("event_time >= toDateTime('2020-05-20 07:00:00', 'UTC')"),
                  std::string::npos);
    }
}

// Kolkata is used because its offset of five and a half hours can't be mistaken for UTC or for a
// whole-hour shift.
TEST_F(RunTest, DefaultDatesAreTheLastFiveMinutesInLocalTime) {
    RunOutput r = run({"--format", "txt", "--debug"}, {{"TZ", "Asia/Kolkata"}}, false);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    // The samples of the fixture are from 2020, far outside the last five minutes.
    EXPECT_EQ(r.entries.back().raw.at("processedFiles"), "0");
    std::string sqlArgs;
    for (const LogLine& l : r.entries)
        if (l.text("sql").find("system.trace_log") != std::string::npos) sqlArgs = l.text("sqlArgs");
    // "[2020-05-20 13:35:00 +0530 +0530 2020-05-20 13:40:00 +0530 +0530]"
    ASSERT_EQ(sqlArgs.size(), 65u) << sqlArgs;
    // The text has fixed positions: a bracket, 19 characters of date, 13 of offsets and blanks, 19
    // of date, 12 of offsets and a bracket, 65 in all. The first date thus starts at 1, the
    // offsets at 20 and the second date at 33.
    EXPECT_EQ(sqlArgs.substr(20, 13), " +0530 +0530 ");
    // Reads the local clock text as if it were UTC. That does no harm to a difference of two such
    // values, but a comparison with the real time has to take the offset off again.
    auto seconds = [](const std::string& t) {
        struct tm tm {};
        strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        return static_cast<int64_t>(timegm(&tm));
    };
    EXPECT_EQ(seconds(sqlArgs.substr(33, 19)) - seconds(sqlArgs.substr(1, 19)), 300);
    time_t now = time(nullptr);
    // 19800 seconds are the 5:30 hours of the zone. The tolerance of two minutes is there because
    // the program took its time earlier than this line does.
    EXPECT_NEAR(static_cast<double>(seconds(sqlArgs.substr(33, 19)) - 19800), static_cast<double>(now), 120.0);
}

TEST_F(RunTest, EmptyRangeWritesNoStackFiles) {
    // Plain dates without a time are accepted as well.
    RunOutput r = run({"--from", "2019-01-01", "--to", "2019-01-02"}, {{"TZ", "UTC"}}, false);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.entries.back().raw.at("processedFiles"), "0");
    // Not even q1.sql may be there, so the query selection has found nothing in this range either.
    EXPECT_TRUE(filesIn(hostDir()).empty());
    // The one warning names the newest sample, in the default dates' form.
    ASSERT_GE(r.entries.size(), 2u);
    // The final "done processing" entry is the last one, so the warning is expected directly
    // before it.
    const LogLine& warning = r.entries[r.entries.size() - 2];
    EXPECT_EQ(warning.text("level"), "warn");
    EXPECT_EQ(warning.keys, (Keys{"level", "traceTypes", "newestSample", "time", "message"}));
    // raw holds the JSON text of a field as it stands in the log, which is how a list can be
    // compared here.
    EXPECT_EQ(warning.raw.at("traceTypes"), R"(["Real","CPU","Memory","MemorySample"])");
    // The time of the idle sample, the latest in the fixture. The offset is +0000 because the run
    // has TZ set to UTC.
    EXPECT_EQ(warning.text("newestSample"), "2020-05-20 10:02:00 +0000");
}

TEST_F(RunTest, OutputFolderFailuresComeAfterTheServerIsPrepared) {
    // An empty variable is taken as an empty folder name and does not fall back to the default.
    // The second path lies in /proc, where directories can't be created even by root, so the case
    // fails whoever runs the tests.
    const std::vector<std::pair<std::vector<std::string>, Env>> cases = {
        {{}, {{"EMBR_OUTPUT_DIR", ""}}},
        {{"-o", "/proc/self/no-such/folder"}, {}},
    };
    for (const auto& [args, env] : cases) {
        RunOutput r = run(args, env);
        EXPECT_EQ(r.result.status, 1);
        const LogLine& last = r.entries.back();
        EXPECT_EQ(last.text("message"), "Failed create output-dir");
        EXPECT_EQ(last.keys, (Keys{"level", "error", "output-dir", "time", "message"}));
        // Only the case that uses -o has an empty environment, so this picks the folder name each
        // case has asked for.
        EXPECT_EQ(last.text("output-dir"), env.empty() ? "/proc/self/no-such/folder" : "");
        EXPECT_FALSE(last.text("error").empty());
        EXPECT_NE(r.statement("SYSTEM FLUSH LOGS"), "");
        // The flush has been sent but the selection has not, which places the making of the folder
        // between the two. The sampling query is excluded as well, since it names the same table.
        EXPECT_EQ(r.statement("system.query_log"), "");
    }
}

TEST_F(RunTest, AnOutputPathThatIsAFileIsLeftToTheWritesIntoIt) {
    std::string file = tmp.path() + "/plain-file";
    std::ofstream(file) << "x";
    RunOutput r = run({"-o", file});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_FALSE(r.entry("Failed create output-dir"));
    // the run went on to the query selection, whose file writes then fail
    EXPECT_NE(r.statement("system.query_log"), "");
    EXPECT_EQ(r.entries.back().text("level"), "fatal");
    // The existing file must come through unchanged, neither truncated nor replaced by a folder.
    EXPECT_EQ(readFile(file), "x");
}

TEST_F(RunTest, TooOldServerStopsBeforeTheOutputFolderIsMade) {
    Fixture old = sampleFixture();
    old.version = "19.17.4.11";
    // Replaces what the server answers from here on; the server itself keeps running at the same
    // address.
    server.setFixture(old);
    RunOutput r = run({});
    EXPECT_EQ(r.result.status, 1);
    // The entry that ends the run names the version that was refused.
    EXPECT_EQ(r.entries.back().text("version"), "19.17.4.11");
    EXPECT_FALSE(fs::exists(work() / "emberscopes"));
}

TEST_F(RunTest, NestedAbsoluteOutputFolder) {
    // None of a, b and c exists yet, so the program has to create the parents too.
    fs::path out = tmp.path() + "/a/b/c";
    RunOutput r = run({"--output-dir", out.string()});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_TRUE(fs::exists(out / host / "global.CPU.svg"));
    EXPECT_NE(readFile(out / host / "global.CPU.svg").find("hostName ch-emulated-1 queryId global (CPU)"),
              std::string::npos);
}

TEST_F(RunTest, ConsoleWriterForAWholeRun) {
    // The console writer prints to standard output and leaves standard error empty, so this test
    // works on the output text instead of the parsed entries.
    RunOutput r = run({"--console", "--format", "txt"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.err, "");
    std::vector<std::string> lines = embertest::splitLines(r.result.out);
    ASSERT_GE(lines.size(), 2u) << r.result.out;
    // The first eight characters are cut off and not compared. A line shorter than that would make
    // substr throw.
    EXPECT_EQ(lines.front().substr(8), " INF connected to ClickHouse dsn=" + server.url());
    EXPECT_EQ(lines.back().substr(8), " INF done processing processedFiles=5");

    // Warnings as WRN, their fields after the message like every entry's.
    r = run({"--console", "--format", "xml"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    lines = embertest::splitLines(r.result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().substr(8),
              " WRN output-format renders nothing: it writes .txt files and draws no SVG; the formats are svg, txt and "
              "json output-format=xml");
}

TEST_F(RunTest, PasswordNeverAppearsInAnyEntry) {
    server.requireCredentials("tester", "s3cret-pass");
    // Given to run() as a later --dsn, it replaces the address without a user that run() passes
    // first.
    std::string dsn = "http://tester:s3cret-pass@" + server.hostPort() + "/?database=default";
    // The entries go to standard error with the one writer and to standard output with the other,
    // so both streams are searched each time.
    for (const char* writer : {"--debug", "--console"}) {
        RunOutput r = run({"--dsn", dsn, writer, "--format", "txt"});
        ASSERT_EQ(r.result.status, 0) << r.result.err << r.result.out;
        EXPECT_EQ(r.result.err.find("s3cret"), std::string::npos) << r.result.err;
        EXPECT_EQ(r.result.out.find("s3cret"), std::string::npos) << r.result.out;
        // Shows that the address was logged at all, with user and host. Without it the two checks
        // above would also pass on a log that never mentions the connection.
        EXPECT_NE((r.result.err + r.result.out).find("tester@" + server.hostPort()), std::string::npos);
    }
}

// 127.0.0.1:8123, the default address of the connection string.
sockaddr_in defaultAddress() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address have to be in network byte order.
    addr.sin_port = htons(8123);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Tries the bind and gives the port back at once, so the answer can be outdated by the time the
// emulator starts; DefaultAddressServer::ready() deals with that. SO_REUSEADDR keeps connections
// lingering from an earlier run from making the port look taken.
bool canBind8123() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = defaultAddress();
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The emulator program on the default address, stopped by its pid.
class DefaultAddressServer {
  public:
    // Writes a fixture file with one query and one sample, then starts the emulator without
    // waiting for it. The caller has to ask ready() before using the server. Both times are given
    // relative to now, as the run without arguments only looks at the last five minutes.
    explicit DefaultAddressServer(const std::string& dir) {
        std::string fixture = dir + "/default.fixture";
        std::ofstream(fixture) << "version\t21.8.3.44\nhost\tch-default\n"
                               << "query\t\tnow-60\tq1\tSELECT 1\n"
                               << "sample\t\tnow-60\tq1\tCPU\t0\tinner#a.cpp:2\touter#a.cpp:1\n";
        portFile_ = dir + "/port";
        std::vector<std::string> argv = {CLICKHOUSE_EMULATOR_BIN, "--fixture", fixture, "--port", "8123",
                                         "--port-file",           portFile_};
        std::vector<char*> args;
        // The pointers refer to the strings in argv, so argv must not change or go away before the
        // spawn. The list has to end with a null pointer.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // pid_ has no defined value after a failed spawn, so it is set back to -1, which ready()
        // and the destructor take as "no process".
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DefaultAddressServer() {
        // The test is essential: kill() with -1 would signal every process the user may signal.
        // Waiting afterwards reaps the child and makes sure the port is released before the test
        // goes on.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Until the port file appears or the program ends (port taken meanwhile).
    bool ready() {
        // At most 1000 rounds of 10 ms, about ten seconds.
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            if (fs::exists(portFile_)) return true;
            int status = 0;
            // WNOHANG only asks whether the child has ended. If so, it is reaped here and pid_ is
            // reset, since the number may soon belong to another process that the destructor must
            // not signal.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    std::string portFile_;
};

// A refused connection means that nothing listens. This is asked before canBind8123(), because the
// first half of the test needs no more than a silent port.
bool somethingListensOn8123() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = defaultAddress();
    bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return open;
}

// Nothing listens there: the run names the default address and fails at the
// version query, before the output folder is made.
void defaultRunFailsAtTheVersionQuery() {
    // A fresh folder, so that any "emberscopes" found at the end was made by this run.
    embertest::TempDir cwd;
    ProcessResult r = embertest::runEmberscope({}, {}, cwd.path());
    EXPECT_EQ(r.status, 1);
    std::vector<LogLine> entries = embertest::parseLogLines(r.err);
    // A fatal assertion leaves this helper only; the calling test carries on after it.
    ASSERT_EQ(entries.size(), 2u) << r.err;
    // This entry comes before the first request, so it appears even though no server answers. The
    // failure shows only in the second entry.
    EXPECT_EQ(entries[0].text("message"), "connected to ClickHouse");
    EXPECT_EQ(entries[0].text("dsn"), "http://127.0.0.1:8123/?database=default");
    EXPECT_EQ(entries[1].text("level"), "fatal");
    EXPECT_EQ(entries[1].text("sql"), "SELECT version() AS version");
    EXPECT_FALSE(fs::exists(fs::path(cwd.path()) / "emberscopes"));
}

// Needs the real default port, so it skips where that port is in use. The two halves run in this
// order because the first needs the port silent and the second puts the emulator on it.
TEST(DefaultServer, NoArgumentsAddressTheLocalServer) {
    if (somethingListensOn8123()) GTEST_SKIP() << "a server is listening on 127.0.0.1:8123";
    defaultRunFailsAtTheVersionQuery();

    // With the emulator on that address the same run goes all the way.
    if (!canBind8123()) GTEST_SKIP() << "127.0.0.1:8123 cannot be bound";
    embertest::TempDir tmp;
    // Declared after tmp so that the emulator is stopped before the folder with its fixture is
    // removed.
    DefaultAddressServer server(tmp.path());
    if (!server.ready()) GTEST_SKIP() << "127.0.0.1:8123 was taken meanwhile";

    // flamegraph.pl found on the search path
    fs::create_directory(tmp.path() + "/bin");
    std::string script = tmp.path() + "/bin/flamegraph.pl";
    std::ofstream(script) << "#!/bin/sh\nprintf '<svg args=\"%s\">\\n' \"$*\"\ncat\nprintf '</svg>\\n'\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directory(tmp.path() + "/work");
    // The emulator compares times in UTC.
    Env env = {{"PATH", tmp.path() + "/bin:" + getenv("PATH")}, {"TZ", "UTC"}};
    ProcessResult r = embertest::runEmberscope({}, env, tmp.path() + "/work");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<LogLine> entries = embertest::parseLogLines(r.err);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().text("dsn"), "http://127.0.0.1:8123/?database=default");
    EXPECT_EQ(entries.back().text("message"), "done processing");
    // One CPU sample that belongs to a query gives two stack files, q1.CPU and global.CPU.
    EXPECT_EQ(entries.back().raw.at("processedFiles"), "2");

    fs::path out = fs::path(tmp.path()) / "work" / "emberscopes" / "ch-default";
    EXPECT_EQ(filesIn(out),
              (std::set<std::string>{"q1.sql", "q1.CPU.txt", "q1.CPU.svg", "global.CPU.txt", "global.CPU.svg"}));
    std::string svg = readFile(out / "global.CPU.svg");
    // "... from 2020-05-20 13:35:00 +0000 to 2020-05-20 13:40:00 +0000 --width 1200 --height 16 ..."
    size_t from = svg.find(" from ");
    size_t to = svg.find(" to ");
    ASSERT_NE(from, std::string::npos) << svg;
    ASSERT_NE(to, std::string::npos) << svg;
    // Skips the 6 characters of " from " and stops where " to " begins.
    std::string fromText = svg.substr(from + 6, to - from - 6);
    // 25 characters are 19 for date and time and 6 for the offset " +0000".
    std::string toText = svg.substr(to + 4, 25);
    EXPECT_EQ(fromText.size(), 25u) << fromText;
    EXPECT_EQ(fromText.substr(19), " +0000");
    // strptime stops after the seconds and ignores the offset that follows, which is the same in
    // both texts.
    auto seconds = [](const std::string& t) {
        struct tm tm {};
        strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        return static_cast<int64_t>(timegm(&tm));
    };
    EXPECT_EQ(seconds(toText) - seconds(fromText), 300);
    // Joins the end date to the defaults, so nothing may stand between the title and the width.
    EXPECT_NE(svg.find(toText + " --width 1200 --height 16 --countname samples --nametype CPU"), std::string::npos)
        << svg;
}

}  // namespace
