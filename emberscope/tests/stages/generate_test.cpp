// The real binary against the emulated server: what lands in the output
// folder, what was sent, and how failures end the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "stages/fixtures.h"
#include "support/emulated_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace fgtest;
using embertest::EmulatedServer;
using embertest::Fixture;
using embertest::LogLine;
using embertest::RunLog;
using embertest::kRealScript;
namespace fs = std::filesystem;

namespace {

// Each test fills a Fixture with query-log and trace-log rows, serves it from an EmulatedServer
// and starts the program through runAgainst. It then compares up to three records of the run: the
// files below the temporary folder, the statements the server kept, and the exit status with the
// log lines in RunLog. Most expected file sets and sample counts derive from baseFixture, so a row
// changed there shifts the numbers in several tests. A server and an output folder may serve
// several runs of one test, so loops that depend on a fresh state reset it at the start of each
// round.
const std::string kFrom = "2020-05-20 10:00:00";
// Only this end of the range carries an offset. The statements are expected to hold both ends as
// UTC literals without it, while the graph titles are expected to repeat both texts exactly as
// written here.
const std::string kTo = "2020-05-20 10:05:00 +0000";

// Stand-in for flamegraph.pl: appends its arguments to "<script>.calls",
// answers with the stack lines inside an svg element. Several run at once,
// so each appends its call in one write.
const char* const kFakeScript =
    "#!/bin/sh\n"
    "call=$(for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '--')\n"
    "printf '%s\\n' \"$call\" >> \"$0.calls\"\n"
    "printf '<svg>'; cat; printf '</svg>'\n";

// An empty host in a row means the server's own, so these rows land under ch-1. Within the range
// q1 has CPU and Real samples and q2 has Memory and MemorySample, which gives four per-query stack
// files; one global file for each of the four types brings the total to eight.
Fixture baseFixture() {
    Fixture f;
    f.hostName = "ch-1";
    // The ch-2 sample shows up only in runs with --cluster; the other expected file sets name ch-1
    // alone.
    f.clusterHosts = {"ch-2"};
    // The row "late" is at 11:00, past the 10:05 end of the range, so no late.sql may appear in
    // any expected set.
    f.queryLog = {
        {"", "2020-05-20 10:01:00", "q1", "SELECT 1"},
        {"", "2020-05-20 10:01:10", "q2", "SELECT count() FROM numbers(10)\n"},
        {"", "2020-05-20 11:00:00", "late", "SELECT 'outside the range'"},
    };
    // Frames are listed innermost first, while the stack files print them outermost first after
    // the trace type. The two identical CPU samples must be summed into one line with count 2. The
    // sample with an empty query id belongs to no query and so counts only in global.CPU.
    f.traceLog = {
        sample("", "q1", "CPU", 0, {"inner#a.cpp:2", "outer#a.cpp:1"}),
        sample("", "q1", "CPU", 0, {"inner#a.cpp:2", "outer#a.cpp:1"}),
        sample("", "q1", "Real", 0, {"poll#p.c:9", "outer#a.cpp:1"}),
        sample("", "q2", "Memory", 4096, {"alloc#m.cpp:5", "outer#a.cpp:1"}),
        sample("", "q2", "MemorySample", -300, {"free#m.cpp:7", "outer#a.cpp:1"}),
        sample("", "", "CPU", 0, {"merge#bg.cpp:3"}),
        sample("ch-2", "q9", "CPU", 0, {"remote#r.cpp:4"}),
    };
    return f;
}

// The caller's options follow the fixed ones on the command line. The exit status is left to the
// caller, because several tests expect the run to fail.
RunLog runAgainst(const EmulatedServer& server, const std::string& out, std::vector<std::string> extra,
                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"--dsn", server.url(), "-o", out, "--date-from", kFrom, "--date-to", kTo};
    args.insert(args.end(), extra.begin(), extra.end());
    return embertest::runEmberscopeLog(args, env);
}

// Matches by substring, so the needle must be unique to one kind of statement. The sampling
// statement joins system.query_log too, which is why tests pick the selection by "SELECT DISTINCT
// hostName()" and the sampling by "system.trace_log".
std::vector<std::string> statementsWith(const EmulatedServer& server, const std::string& needle) {
    std::vector<std::string> out;
    for (auto& r : server.requests())
        if (r.statement.find(needle) != std::string::npos) out.push_back(r.statement);
    return out;
}

// GoogleTest builds a new object for each test, so each starts with its own temporary folder and a
// newly written script. The script and its .calls file lie beside the output folder, not in it,
// and so stay out of filesUnder(out).
class GenerateTest : public ::testing::Test {
  protected:
    // Must stay the first member: the initialisers of out and script call dir.path(), and members
    // are initialised in the order of declaration.
    embertest::TempDir dir;
    std::string out = dir.path() + "/out";
    std::string script = dir.path() + "/fake-flamegraph.sh";
    void SetUp() override { writeFile(script, kFakeScript, 0755); }
};

}  // namespace

// Runs one server through five format names and compares the complete file set each time, so a
// surplus file fails the test as much as a missing one.
TEST_F(GenerateTest, EachOutputFormatWritesItsFiles) {
    EmulatedServer server(baseFixture());
    const std::set<std::string> stems = {
        "ch-1/q1.CPU",     "ch-1/q1.Real",     "ch-1/q2.Memory",     "ch-1/q2.MemorySample",
        "ch-1/global.CPU", "ch-1/global.Real", "ch-1/global.Memory", "ch-1/global.MemorySample"};
    struct Case {
        std::string format, stackExtension;
        bool rendered;
    };
    // Format names are case-sensitive: "TXT" behaves like the unknown name "xml", writing .txt
    // stacks without graphs, while "txt" also renders them.
    for (const Case& c : std::vector<Case>{{"svg", ".txt", true},
                                           {"txt", ".txt", true},
                                           {"json", ".json", false},
                                           {"TXT", ".txt", false},
                                           {"xml", ".txt", false}}) {
        SCOPED_TRACE(c.format);
        // Both removals are needed between rounds. Old files would break the comparison of the
        // whole set, and a .calls file left by the txt round would make the json round look as if
        // it had run the script.
        fs::remove_all(out);
        fs::remove(script + ".calls");
        RunLog run = runAgainst(server, out, {"--format", c.format, "--flamegraph-script", script});
        ASSERT_EQ(run.result.status, 0) << run.result.err;

        std::set<std::string> expected = {"ch-1/q1.sql", "ch-1/q2.sql", "index.html"};
        for (const std::string& stem : stems) {
            expected.insert(stem + c.stackExtension);
            if (c.rendered) expected.insert(stem + ".svg");
        }
        EXPECT_EQ(filesUnder(out), expected);
        EXPECT_EQ(run.last().text("message"), "done processing");
        // Counts stack files only: it stays 8 for json, where no SVG is made, and for svg, where
        // eight more files appear beside the two .sql files and the page.
        EXPECT_EQ(run.last().raw.at("processedFiles"), "8");
        EXPECT_EQ(exists(script + ".calls"), c.rendered);

        const std::string cpu = readFile(out + "/ch-1/q1.CPU" + c.stackExtension);
        if (c.format == "json") {
            // Every row object ends in a comma, and the empty object before the bracket keeps the
            // array valid JSON.
            EXPECT_EQ(cpu, "[\n {\"stack\":\"CPU;outer#a.cpp:1;inner#a.cpp:2\", \"Value\": 2},\n{}]\n");
        } else {
            EXPECT_EQ(cpu, "CPU;outer#a.cpp:1;inner#a.cpp:2 2\n");
            // Memory types count bytes; a negative net size reads as "free".
            EXPECT_EQ(readFile(out + "/ch-1/q2.Memory.txt"), "allocate;outer#a.cpp:1;alloc#m.cpp:5 4096\n");
            EXPECT_EQ(readFile(out + "/ch-1/q2.MemorySample.txt"), "free;outer#a.cpp:1;free#m.cpp:7 300\n");
            const std::string global = readFile(out + "/ch-1/global.CPU.txt");
            // The global file holds the stacks of q1 and of the sample without a query, so each
            // line is searched for separately and their order is left open.
            EXPECT_NE(global.find("CPU;outer#a.cpp:1;inner#a.cpp:2 2\n"), std::string::npos);
            EXPECT_NE(global.find("CPU;merge#bg.cpp:3 1\n"), std::string::npos);
        }
        if (c.rendered) {
            EXPECT_EQ(readFile(out + "/ch-1/q1.CPU.svg"), "<svg>" + cpu + "</svg>");
        }
    }
    // Looks at the folder left by the last round. The line end at the end of the query text must
    // survive in the .sql file.
    EXPECT_EQ(readFile(out + "/ch-1/q2.sql"), "SELECT count() FROM numbers(10)\n");
}

TEST_F(GenerateTest, RealScriptRendersWellFormedTitledSvg) {
    if (!exists(kRealScript)) GTEST_SKIP() << "flamegraph.pl not installed";
    EmulatedServer server(baseFixture());
    RunLog run = runAgainst(server, out, {"--format", "svg", "--flamegraph-script", kRealScript});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    int svgs = 0;
    for (const std::string& name : filesUnder(out)) {
        // The length test has to come first: for a shorter name size() - 4 would wrap around and
        // substr would throw.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".svg") continue;
        ++svgs;
        auto lint = embertest::runProcess({"xmllint", "--noout", out + "/" + name});
        EXPECT_EQ(lint.status, 0) << name << ": " << lint.err;
    }
    // Without this count the loop would also pass if no SVG had been written at all.
    EXPECT_EQ(svgs, 8);
    const std::string svg = readFile(out + "/ch-1/q2.MemorySample.svg");
    // The leading ">" and the closing tag pin the whole text of the element, so nothing may stand
    // before or after the title.
    EXPECT_NE(svg.find(">hostName ch-1 queryId q2 (MemorySample) from " + kFrom + " to " + kTo + "</text>"),
              std::string::npos);
    EXPECT_NE(svg.find("bytes"), std::string::npos);
    EXPECT_NE(readFile(out + "/ch-1/global.CPU.svg").find("hostName ch-1 queryId global (CPU)"), std::string::npos);
}

TEST_F(GenerateTest, RealScriptShowsServerNamesAsTextInTitles) {
    // Host names, query ids and trace types are whatever the server (and any
    // of its users) chose: in the SVG they stay text, also with bytes that
    // are not UTF-8, and no script of theirs comes of them.
    if (!exists(kRealScript)) GTEST_SKIP() << "flamegraph.pl not installed";
    // In the stack files' names and titles these must stay data. The byte \xff cannot occur in
    // UTF-8, so the title is expected to show U+FFFD in its place. The type below adds a quote
    // that could end a JavaScript string, a "]]>" that could end a CDATA section, a literal
    // backslash sequence that must not turn into "A", and U+2028, which older JavaScript counts as
    // a line end.
    const std::string host = "h&\"<1>'", scriptId = "<script>document.title='X'</script>", badId = "q&\xff<";
    // The trace type is also the first frame of its stacks, which the
    // script escapes itself: no line end (it would split the line) and no
    // bad bytes (frames are the script's).
    const std::string type = "T\"+(document.title='X')+\"]]>\\u0041&\xe2\x80\xa8";
    Fixture f;
    f.hostName = host;
    f.queryLog = {{"", "2020-05-20 10:01:00", scriptId, "SELECT 1"}, {"", "2020-05-20 10:01:00", badId, "SELECT 2"}};
    f.traceLog = {sample("", scriptId, "CPU", 0, {"f#a.cpp:1"}), sample("", scriptId, type, 0, {"g#a.cpp:1"}),
                  sample("", badId, "CPU", 0, {"h#a.cpp:1"})};
    EmulatedServer server(f);
    RunLog run = runAgainst(
        server, out,
        {"--format", "svg", "--flamegraph-script", kRealScript, "--trace-types", "CPU", "--trace-types", type});
    ASSERT_EQ(run.result.status, 0) << run.result.err;

    auto title = [&](const std::string& id, const std::string& traceType) {
        return "hostName " + host + " queryId " + id + " (" + traceType + ") from " + kFrom + " to " + kTo;
    };
    // Five graphs are expected: two global ones, two for scriptId, and one for badId, which has
    // only a CPU sample.
    const std::set<std::string> expected = {title("global", "CPU"), title("global", type), title(scriptId, "CPU"),
                                            title(scriptId, type), title("q&\xef\xbf\xbd<", "CPU")};
    std::set<std::string> titles;
    for (const std::string& name : filesUnder(out)) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".svg") continue;
        SCOPED_TRACE(name);
        const std::string svg = out + "/" + name;
        auto lint = embertest::runProcess({"xmllint", "--noout", svg});
        EXPECT_EQ(lint.status, 0) << lint.err;
        // The script's own element only.
        EXPECT_EQ(xmlText(svg, "count(//*[local-name()='script'])"), "1");
        // The XPath string() returns the text after the XML parser has resolved references, so it
        // can be compared with the raw names. A name escaped twice, or not at all, would differ
        // here.
        titles.insert(xmlText(svg, "string(//*[local-name()='text'][1])"));
        // Only the file names made from the hostile trace type contain "(document". In scriptId
        // the word follows ">" instead, so its CPU graph is skipped.
        if (name.find("(document") == std::string::npos) continue;
        // The trace type shows in the details line as it is, and nothing of
        // it runs: the script is run with just what it touches.
        if (!exists("/usr/bin/node")) continue;
        // The stub document offers just enough for init() and s() to run: an element with a
        // firstChild, and a list of one element. The last statement prints the document title and
        // the details text with "|" between them.
        const std::string code =
            "var document = {title: '', getElementById: function() { return {firstChild: {}}; },"
            " getElementsByTagName: function() { return [{}]; }};\n" +
            xmlText(svg, "string(//*[local-name()='script'])") +
            "\ninit(); s('info'); process.stdout.write(document.title + '|' + details.nodeValue);";
        embertest::ProcessResult node = embertest::runProcess({"/usr/bin/node", "-e", code});
        EXPECT_EQ(node.status, 0) << node.err;
        // The part before "|" is the document title, which starts empty. Had the assignment inside
        // the trace type run, the output would begin with "X|".
        EXPECT_EQ(node.out, "|" + type + " info");
    }
    EXPECT_EQ(titles, expected);
}

TEST_F(GenerateTest, ScriptArgumentsCarryTheDateTextsAsGiven) {
    EmulatedServer server(baseFixture());
    RunLog run = runAgainst(server, out,
                            {"--format", "txt", "--flamegraph-script", script, "--width", "2000", "--height", "24",
                             "--trace-types", "Memory"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::string calls = readFile(script + ".calls");
    const std::string expectedCall = "--title\nhostName ch-1 queryId q2 (Memory) from " + kFrom + " to " + kTo +
                                     "\n--width\n2000\n--height\n24\n--countname\nbytes\n--nametype\nMemory\n--\n";
    EXPECT_NE(calls.find(expectedCall), std::string::npos) << calls;
    // q1.sql is expected although q1 has no Memory samples: the .sql files follow the query log
    // and are not narrowed by --trace-types.
    EXPECT_EQ(filesUnder(out),
              (std::set<std::string>{"ch-1/q1.sql", "ch-1/q2.sql", "ch-1/q2.Memory.txt", "ch-1/q2.Memory.svg",
                                     "ch-1/global.Memory.txt", "ch-1/global.Memory.svg", "index.html"}));
}

TEST_F(GenerateTest, ClusterReadsBothTablesOnEveryReplica) {
    EmulatedServer server(baseFixture());
    RunLog run = runAgainst(server, out, {"--format", "xml", "--cluster", "analytics"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;

    auto selection = statementsWith(server, "SELECT DISTINCT hostName()");
    // One statement covers the whole cluster; the replicas are reached through the table function
    // and not by a statement for each host.
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_NE(selection[0].find("FROM clusterAllReplicas('analytics', system.query_log) AS q\n"), std::string::npos)
        << selection[0];
    auto sampling = statementsWith(server, "system.trace_log");
    ASSERT_EQ(sampling.size(), 1u);
    // The join has to be a LEFT one: q9 has no query-log row, and an inner join would drop its
    // sample and with it the ch-2 folder.
    EXPECT_NE(sampling[0].find("FROM clusterAllReplicas('analytics', system.trace_log) AS t ANY LEFT JOIN "
                               "clusterAllReplicas('analytics', system.query_log) AS q ON q.query_id=t.query_id\n"),
              std::string::npos)
        << sampling[0];
    // ch-2 has samples but no query-log row: its folder is made by the stack files.
    auto files = filesUnder(out);
    EXPECT_TRUE(files.count("ch-2/q9.CPU.txt"));
    EXPECT_TRUE(files.count("ch-2/global.CPU.txt"));
    EXPECT_FALSE(files.count("ch-2/q9.sql"));
    EXPECT_EQ(readFile(out + "/ch-2/q9.CPU.txt"), "CPU;remote#r.cpp:4 1\n");
}

TEST_F(GenerateTest, NormalizedQueriesNameFilesByHash) {
    EmulatedServer server(baseFixture());
    RunLog run = runAgainst(server, out, {"--format", "xml", "--normalize-query", "--trace-types", "CPU"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // The file name is the decimal hash of the query text, computed here with the emulator's own
    // function so that both sides agree.
    const std::string hash = std::to_string(embertest::emu::normalizedQueryHash("SELECT 1"));
    // The .sql file holds the normalized text, not the query as it was sent.
    EXPECT_EQ(readFile(out + "/ch-1/" + hash + ".sql"), embertest::emu::normalizeQuery("SELECT 1"));
    EXPECT_EQ(readFile(out + "/ch-1/" + hash + ".CPU.txt"), "CPU;outer#a.cpp:1;inner#a.cpp:2 2\n");
    EXPECT_FALSE(exists(out + "/ch-1/q1.CPU.txt"));
    auto sampling = statementsWith(server, "system.trace_log");
    ASSERT_EQ(sampling.size(), 1u);
    // Samples without a matching query-log row have an empty q.query_id. The condition keeps their
    // id empty; otherwise they would all be filed under the hash of an empty text as if they were
    // one query.
    EXPECT_NE(sampling[0].find("    if(q.query_id = '', '', toString(normalizedQueryHash(q.query))) AS query_id,\n"),
              std::string::npos);
}

TEST_F(GenerateTest, PatternAndQueryIdsNarrowBothQueries) {
    EmulatedServer server(baseFixture());
    // The second id matches no row; it is there for its quote and backslash, which have to be
    // escaped in the statement.
    RunLog run = runAgainst(
        server, out, {"--format", "xml", "--query-filter", "count\\(\\)", "--query-id", "q2", "--query-id", "it's\\"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::string conditions = " AND match(q.query, 'count\\\\(\\\\)')  AND query_id IN ('q2','it\\'s\\\\') ";
    auto selection = statementsWith(server, "SELECT DISTINCT hostName()");
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_NE(selection[0].find("WHERE event_time >= toDateTime('2020-05-20 10:00:00', 'UTC') AND event_time <= "
                                "toDateTime('2020-05-20 10:05:00', 'UTC')" +
                                conditions + "\n"),
              std::string::npos)
        << selection[0];
    auto sampling = statementsWith(server, "system.trace_log");
    ASSERT_EQ(sampling.size(), 1u);
    // Here the conditions must follow the time range directly and come before GROUP BY, so that
    // samples are filtered before they are summed.
    EXPECT_NE(
        sampling[0].find("AND event_time <= toDateTime('2020-05-20 10:05:00', 'UTC')" + conditions + "\nGROUP BY"),
        std::string::npos)
        << sampling[0];
    ASSERT_NE(run.entry("write .sql files"), nullptr);
    EXPECT_EQ(run.entry("write .sql files")->raw.at("sqlFiles"), "1");
    // No CPU or Real files are left, not even global ones, because those samples belong to q1 or
    // to no query and the conditions drop both.
    EXPECT_EQ(filesUnder(out),
              (std::set<std::string>{"ch-1/q2.sql", "ch-1/q2.Memory.txt", "ch-1/q2.MemorySample.txt",
                                     "ch-1/global.Memory.txt", "ch-1/global.MemorySample.txt", "index.html"}));
}

TEST_F(GenerateTest, InvalidPatternEndsTheRunBeforeSelecting) {
    EmulatedServer server(baseFixture());
    RunLog run = runAgainst(server, out, {"--query-filter", "(unclosed"});
    EXPECT_EQ(run.result.status, 1);
    // Stops the test here if nothing was logged, since last() below needs an entry.
    ASSERT_FALSE(run.entries.empty());
    const LogLine& fatal = run.last();
    EXPECT_EQ(fatal.text("message"), "Invalid regexp");
    EXPECT_EQ(fatal.text("queryFilter"), "(unclosed");
    EXPECT_FALSE(fatal.text("error").empty());
    EXPECT_FALSE(fatal.has("stack"));
    // Asks only that no statement named the query log; statements that do not touch it are allowed
    // before the failure.
    EXPECT_TRUE(statementsWith(server, "system.query_log").empty());
}

TEST_F(GenerateTest, HostileNamesStayInsideTheOutputFolder) {
    Fixture f;
    // As a folder name ".." would lead out of the output folder, so it is expected to become "_".
    // Slashes in the query ids become "_" as well, which turns "a/b" into "a_b".
    f.hostName = "..";
    f.queryLog = {{"", "2020-05-20 10:01:00", "../../../escaped", "SELECT 1"},
                  {"", "2020-05-20 10:01:00", "a/b", "SELECT 2"}};
    f.traceLog = {sample("", "../../../escaped", "CPU", 0, {"f#a.cpp:1"}), sample("", "a/b", "CPU", 0, {"g#a.cpp:1"})};
    EmulatedServer server(f);
    // The depth lets the test see an escape. From a host folder in out, the three steps up of the
    // first id would end in deep, which is still below the temporary folder that is listed as a
    // whole.
    const std::string nested = dir.path() + "/deep/er/out";
    RunLog run = runAgainst(server, nested, {"--format", "xml"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(
        filesUnder(dir.path()),
        (std::set<std::string>{"fake-flamegraph.sh", "deep/er/out/_/.._.._.._escaped.sql",
                               "deep/er/out/_/.._.._.._escaped.CPU.txt", "deep/er/out/_/a_b.sql",
                               "deep/er/out/_/a_b.CPU.txt", "deep/er/out/_/global.CPU.txt", "deep/er/out/index.html"}));
}

// A NUL byte must not cut a name short and merge two queries into one file.
TEST_F(GenerateTest, NulInNamesFailsInsteadOfMerging) {
    struct Case {
        bool inQueryLog;
        std::string field;
    };
    // The first case puts the id in the query log, so the run fails on the .sql file. The second
    // leaves it only in the trace log, so the run gets as far as the stack files.
    for (const Case& c : std::vector<Case>{{true, "\"sqlFile\""}, {false, "\"stackFile\""}}) {
        SCOPED_TRACE(c.field);
        fs::remove_all(out);
        Fixture f;
        f.hostName = "ch-1";
        // The explicit length of 7 keeps the NUL and the tail; built from the pointer alone, the
        // string would stop at "q1" and the test would check nothing.
        const std::string nulId("q1\0tail", 7);
        if (c.inQueryLog) f.queryLog = {{"", "2020-05-20 10:01:00", nulId, "SELECT 1"}};
        f.traceLog = {sample("", "q1", "CPU", 0, {"f#a.cpp:1"}), sample("", nulId, "CPU", 0, {"g#a.cpp:1"})};
        EmulatedServer server(f);
        RunLog run = runAgainst(server, out, {"--format", "xml"});
        EXPECT_EQ(run.result.status, 1);
        EXPECT_NE(run.result.err.find(c.field), std::string::npos) << run.result.err;
        EXPECT_NE(run.result.err.find("NUL byte"), std::string::npos);
        // The query log has no row for plain q1, so a q1.sql could only come from the longer id
        // being cut at its NUL.
        EXPECT_FALSE(exists(out + "/ch-1/q1.sql"));
        // The rows before the failure are on disk, and none of the other query's.
        if (!c.inQueryLog) {
            EXPECT_EQ(readFile(out + "/ch-1/q1.CPU.txt"), "CPU;f#a.cpp:1 1\n");
        }
    }
}

TEST_F(GenerateTest, ScriptProblemsEndTheRun) {
    EmulatedServer server(baseFixture());
    writeFile(dir.path() + "/not-executable.sh", "#!/bin/sh\ncat\n", 0644);
    writeFile(dir.path() + "/fails.sh", "#!/bin/sh\necho 'cannot read stacks' >&2\nexit 2\n", 0755);
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string message, scriptStderr;
        bool beforeFirstStatement;  // no script to run: found out before the server is asked anything
    };
    // The first four cases fail while the script is looked up, the last two when it is run. For
    // the script that is not executable the expected message stops after the colon, leaving the
    // system's error text open.
    const std::vector<Case> cases = {
        {{}, {"--flamegraph-script", "no-such-flamegraph.pl"}, "no-such-flamegraph.pl is not found in $PATH", "", true},
        {{}, {"--flamegraph-script", "./sub/no-such.pl"}, "./sub/no-such.pl is not found in $PATH", "", true},
        {{{"EMBR_FLAMEGRAPH_SCRIPT", ""}}, {}, "flamegraph-script is empty", "", true},
        {{},
         {"--format", "txt", "--flamegraph-script", "no-such-flamegraph.pl"},
         "no-such-flamegraph.pl is not found in $PATH",
         "",
         true},
        {{},
         {"--flamegraph-script", dir.path() + "/not-executable.sh"},
         "writeSVG: failed to run script " + dir.path() + "/not-executable.sh : ",
         "",
         false},
        {{},
         {"--flamegraph-script", dir.path() + "/fails.sh"},
         "writeSVG: failed to run script " + dir.path() + "/fails.sh : exit status 2",
         "cannot read stacks\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The server is shared by all cases, so statements kept from an earlier one would spoil
        // the check that none were sent.
        server.clearRequests();
        std::vector<std::string> args = {"--format", "svg", "--trace-types", "Real"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunLog run = runAgainst(server, out, args, c.env);
        EXPECT_EQ(run.result.status, 1);
        ASSERT_FALSE(run.entries.empty());
        EXPECT_EQ(run.last().text("level"), "fatal");
        // Compares only as many characters as the expected message has, which makes it a prefix
        // test.
        EXPECT_EQ(run.last().text("message").substr(0, c.message.size()), c.message);
        EXPECT_FALSE(run.last().has("error"));
        if (!c.scriptStderr.empty()) {
            EXPECT_NE(run.result.err.find(c.scriptStderr), std::string::npos);
        }
        EXPECT_EQ(server.requests().empty(), c.beforeFirstStatement);
        if (c.beforeFirstStatement) {
            // The fatal line must be the only one: nothing else is logged before the script lookup
            // fails.
            EXPECT_EQ(run.entries.size(), 1u) << run.result.err;
        }
    }
    // Formats that render nothing never look for the script.
    for (const char* format : {"json", "xml"}) {
        // The script name is the one that ends the run in the cases above, so exit status 0 shows
        // that the lookup was skipped.
        RunLog run = runAgainst(server, out, {"--format", format, "--flamegraph-script", "no-such-flamegraph.pl"});
        EXPECT_EQ(run.result.status, 0) << format << ": " << run.result.err;
    }
}

TEST_F(GenerateTest, DefaultScriptNameIsFoundOnThePath) {
    EmulatedServer server(baseFixture());
    const std::string bin = dir.path() + "/bin";
    fs::create_directories(bin);
    writeFile(bin + "/flamegraph.pl", kFakeScript, 0755);
    RunLog run = runAgainst(server, out, {"--format", "svg", "--trace-types", "Real", "--debug"},
                            {{"PATH", bin + ":/usr/bin:/bin"}});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    bool sawScript = false;
    for (const LogLine& l : run.entries)
        if (l.has("script")) {
            sawScript = true;
            EXPECT_EQ(l.text("script"), bin + "/flamegraph.pl");
        }
    // The loop checks only lines that have a "script" field; without this flag it would pass when
    // there are none.
    EXPECT_TRUE(sawScript);
    EXPECT_TRUE(exists(out + "/ch-1/q1.Real.svg"));
}

TEST_F(GenerateTest, DefaultScriptNameOffThePathIsDebiansCopy) {
    // After the set-up flamegraph.pl is only where libdevel-nytprof-perl put
    // it; another name is not looked for there.
    ASSERT_TRUE(exists(kRealScript)) << "flamegraph.pl is missing; run scripts/setup";
    EmulatedServer server(baseFixture());
    const std::map<std::string, std::string> path = {{"PATH", "/usr/bin:/bin"}};
    // The default and the same name given explicitly must lead to the same script.
    for (const std::vector<std::string>& given :
         std::vector<std::vector<std::string>>{{}, {"--flamegraph-script", "flamegraph.pl"}}) {
        SCOPED_TRACE(testing::PrintToString(given));
        fs::remove_all(out);
        std::vector<std::string> args = {"--format", "svg", "--trace-types", "Real", "--debug"};
        args.insert(args.end(), given.begin(), given.end());
        RunLog run = runAgainst(server, out, args, path);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        for (const LogLine& l : run.entries) {
            if (l.has("script")) {
                EXPECT_EQ(l.text("script"), kRealScript);
            }
        }
        EXPECT_NE(readFile(out + "/ch-1/q1.Real.svg").find("<svg"), std::string::npos);
    }
    // The copy exists, but in a folder that the PATH of this run does not list, so the lookup must
    // fail by name.
    fs::create_directories(dir.path() + "/bin");
    fs::copy_file(kRealScript, dir.path() + "/bin/other.pl");
    RunLog run = runAgainst(server, out, {"--format", "svg", "--flamegraph-script", "other.pl"}, path);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.last().text("message"), "other.pl is not found in $PATH");
}

TEST_F(GenerateTest, RowsReceivedBeforeAFailureReachTheirFiles) {
    // The server reports a failure after the whole result: the run fails, and
    // every row it had received is in its files, not lost in a buffer.
    EmulatedServer server(baseFixture());
    server.addFault({"system.trace_log", embertest::Fault::Kind::AppendException, 500, 241, "Memory limit exceeded"});
    RunLog run = runAgainst(server, out, {"--format", "txt", "--flamegraph-script", script});
    EXPECT_EQ(run.result.status, 1);
    ASSERT_FALSE(run.entries.empty());
    EXPECT_EQ(run.last().text("message"), "fetch error");
    EXPECT_EQ(run.entry("done processing"), nullptr);
    // The count of 2 shows that both samples were summed and written in full before the run ended.
    EXPECT_EQ(readFile(out + "/ch-1/q1.CPU.txt"), "CPU;outer#a.cpp:1;inner#a.cpp:2 2\n");
    EXPECT_EQ(readFile(out + "/ch-1/global.Memory.txt"), "allocate;outer#a.cpp:1;alloc#m.cpp:5 4096\n");
    // The format txt renders graphs when the run succeeds, so the missing SVG shows that this
    // stack file was not rendered after the failure.
    EXPECT_FALSE(exists(out + "/ch-1/q1.CPU.svg"));
}
