// The real binary against the real engine: every statement it sends is run by
// the engine as sent, and the files it leaves must be those worked out from
// the seeded rows (seeded_logs.h).
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/seeded_logs.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace enginetest;
using embertest::LogLine;
using embertest::kRealScript;
using embertest::RunLog;
namespace fs = std::filesystem;

namespace {

// A text as the script writes it into the SVG.
std::string xmlText(const std::string& text) {
    // Building the result in one pass keeps the "&" of an inserted entity from being escaped
    // again: "a<b&c" gives "a&lt;b&amp;c". A single quote passes through unchanged.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// What a run left: query files, stack files as their lines ("stack value",
// JSON records read back), the SVG files and whether the report page is there
// (its content has tests of its own).
struct Output {
    // Same type as the result of SeededEngine::expect, so the maps compare directly. Stack lines
    // are multisets: their order is free but repeats count. In the default window global.CPU holds
    // the line of kTraceB three times, once each for q-cpu, it's\odd and q-early.
    Expected files;
    std::set<std::string> svgs;
    bool reportPage = false;
};

// Brings a JSON record into the "stack value" form that expect() builds, so one set of expected
// lines serves the text and JSON formats: ' {"stack":"CPU;a;b", "Value": 3},' becomes "CPU;a;b 3".
std::string jsonRecordLine(const std::string& path, const std::string& line) {
    // ' {"stack":"...", "Value": N},'
    EXPECT_TRUE(line.size() > 2 && line[0] == ' ' && line.back() == ',') << path << ": " << line;
    // Drops the leading blank and the trailing comma, two characters in all, which leaves a bare
    // object to parse.
    auto record = embertest::parseLogLine(line.substr(1, line.size() - 2));
    // The vector comparison demands exactly these two keys in this order. On a mismatch the raw
    // line is returned, so the comparison in expectFiles fails too and shows it.
    if (!record || record->keys != std::vector<std::string>{"stack", "Value"}) {
        ADD_FAILURE() << path << ": not a stack record: " << line;
        return line;
    }
    return record->text("stack") + " " + record->raw.at("Value");
}

// Sorts files by name and extension. Whatever is not the page, .sql, .svg or .json counts as a
// text stack file, so a stray file turns up as an extra key when expectFiles compares the maps.
Output readOutput(const std::string& out) {
    Output o;
    for (const std::string& name : embertest::filesUnder(out)) {
        const std::string content = embertest::readFile(out + "/" + name);
        const std::string ext = fs::path(name).extension().string();
        // Names are relative to the output folder, so only a page at its top matches; an
        // index.html inside a host folder would be taken for a stack file.
        if (name == "index.html") {
            o.reportPage = true;
        } else if (ext == ".sql") {
            o.files.queryFiles[name] = content;
        } else if (ext == ".svg") {
            o.svgs.insert(name);
        } else if (ext == ".json") {
            // "[\n", one record line per row, "{}]\n"
            auto lines = embertest::splitLines(content);
            // Opening bracket, at least one record, closing line: a file without any record is an
            // error, since expect() names a stack file only when it has a line for it.
            EXPECT_GE(lines.size(), 3u) << name;
            EXPECT_EQ(content.substr(0, 2), "[\n") << name;
            // The size check keeps the unsigned subtraction from wrapping on content shorter than
            // four characters, where substr would throw instead of reporting a mismatch.
            EXPECT_EQ(content.size() >= 4 ? content.substr(content.size() - 4) : content, "{}]\n") << name;
            // Indexing creates the entry even if no line follows, so an empty file still shows up
            // as a key and differs from the expected map.
            auto& set = o.files.stackFiles[name];
            // Skips the first and last line. Writing the bound as i + 1 < size, not i < size - 1,
            // keeps it right for an empty list as well.
            for (size_t i = 1; i + 1 < lines.size(); ++i) set.insert(jsonRecordLine(name, lines[i]));
        } else {
            EXPECT_TRUE(content.empty() || content.back() == '\n') << name;
            auto& set = o.files.stackFiles[name];
            for (const std::string& line : embertest::splitLines(content)) set.insert(line);
        }
    }
    return o;
}

// Each test gets its own temporary folder, but all share the one engine and its rows. A row that a
// test inserts therefore stays for the tests after it.
class EngineRun : public ::testing::Test {
  protected:
    SeededEngine& seeded = SeededEngine::get();
    embertest::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string out = dir.path() + "/out";

    // An empty date text leaves that option to its default.
    RunLog run(std::vector<std::string> extra, const std::string& dsnParams = "", const std::string& from = kFrom,
               const std::string& to = kTo, const std::map<std::string, std::string>& env = {}) {
        // Tests call run() several times. Without this, files of an earlier run would be counted
        // as output of the next, and a check that nothing was written would prove nothing.
        fs::remove_all(out);
        // dsnParams is appended to the URL as it is, so it has to bring its own leading "?".
        std::vector<std::string> args = {
            "--dsn", seeded.engine().url() + dsnParams, "-o", out, "--flamegraph-script", kRealScript};
        if (!from.empty()) args.insert(args.end(), {"--date-from", from});
        if (!to.empty()) args.insert(args.end(), {"--date-to", to});
        args.insert(args.end(), extra.begin(), extra.end());
        RunLog r = embertest::runEmberscopeLog(args, env);
        for (const LogLine& l : r.entries) EXPECT_TRUE(l.valid) << l.line;
        return r;
    }

    // Runs and compares the whole output folder with what the seeded rows give.
    void expectFiles(const RunLog& r, const RunRequest& request, bool rendered = false) {
        // A fatal assertion leaves only this helper, not the calling test; a loop over cases goes
        // on with its next case after a failed run.
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        Expected want = seeded.expect(request);
        Output got = readOutput(out);
        EXPECT_EQ(got.files.queryFiles, want.queryFiles);
        EXPECT_EQ(got.files.stackFiles, want.stackFiles);
        std::set<std::string> svgs;
        // Each expected stack file has one graph with its extension swapped: "host/q-cpu.CPU.txt"
        // gives "host/q-cpu.CPU.svg". Unrendered formats keep the set empty, so any SVG is then a
        // failure.
        if (rendered)
            for (const auto& [name, lines] : want.stackFiles)
                svgs.insert(name.substr(0, name.size() - request.extension.size()) + ".svg");
        EXPECT_EQ(got.svgs, svgs);
        // The page is expected exactly when there is at least one stack file; .sql files alone do
        // not bring it.
        EXPECT_EQ(got.reportPage, !want.stackFiles.empty());
        ASSERT_NE(r.entry("write .sql files"), nullptr);
        EXPECT_EQ(r.entry("write .sql files")->raw.at("sqlFiles"), std::to_string(want.queryFiles.size()));
        EXPECT_EQ(r.last().text("message"), "done processing");
        // Counts stack files, the global ones included, and not the .sql files.
        EXPECT_EQ(r.last().raw.at("processedFiles"), std::to_string(want.stackFiles.size()));
    }

    // The statements the engine executed, in order, that contain a text.
    std::vector<LogLine> requestsWith(const std::string& needle) const {
        // Matches can include statements of earlier runs, so callers look at back(), the latest
        // one, after checking that the list is not empty.
        std::vector<LogLine> found;
        for (const LogLine& l : embertest::parseLogLines(seeded.engine().requestLog()))
            if (l.text("statement").find(needle) != std::string::npos) found.push_back(l);
        return found;
    }
};

}  // namespace

TEST_F(EngineRun, EachOutputFormatWritesTheSeededStacks) {
    ASSERT_TRUE(fs::exists(kRealScript)) << "flamegraph.pl is missing; run scripts/setup";
    struct Case {
        std::string format, extension;
        bool rendered;
    };
    // The rendered formats leave their stack files beside the graphs. "xml" leaves plain .txt
    // stacks and no graph, which lets the other tests use it without starting the script.
    for (const Case& c : std::vector<Case>{
             {"svg", ".txt", true}, {"txt", ".txt", true}, {"json", ".json", false}, {"xml", ".txt", false}}) {
        SCOPED_TRACE(c.format);
        RunLog r = run({"--format", c.format});
        RunRequest request;
        request.extension = c.extension;
        expectFiles(r, request, c.rendered);
        if (!c.rendered) continue;
        for (const std::string& name : embertest::filesUnder(out)) {
            if (fs::path(name).extension() != ".svg") continue;
            // xmllint exits with a non-zero status if the file is not well-formed, for instance
            // when a symbol with "<" in it was written unescaped.
            auto lint = embertest::runProcess({"xmllint", "--noout", out + "/" + name});
            EXPECT_EQ(lint.status, 0) << name << ": " << lint.err;
        }
        const std::string hostDir = out + "/" + seeded.host();
        // This graph joins kTraceA {0, 1, 2} and kTraceB {3, 1, 2}, hence the symbols 0 to 3
        // looked for below.
        const std::string cpu = embertest::readFile(hostDir + "/q-cpu.CPU.svg");
        EXPECT_NE(
            cpu.find(">hostName " + seeded.host() + " queryId q-cpu (CPU) from " + kFrom + " to " + kTo + "</text>"),
            std::string::npos);
        // Every symbol of the query's traces is a frame of its graph.
        for (int i : {0, 1, 2, 3})
            EXPECT_NE(cpu.find(xmlText(seeded.symbol(i))), std::string::npos) << seeded.symbol(i);
        EXPECT_NE(embertest::readFile(hostDir + "/global.Memory.svg").find("bytes"), std::string::npos);
    }
}

// A sample without a query-log row has an empty text for the pattern to match, so "orphan" and the
// sample without a query id drop out under each of the patterns used here.
TEST_F(EngineRun, QueryFilterAndIdsNarrowBothQueries) {
    struct Case {
        std::string pattern;
        std::vector<std::string> ids;
    };
    // The quote and backslash in an id or pattern must reach the engine intact, and "never-logged"
    // must simply add nothing. Filter and ids both have to hold: "^SELECT" with q-cpu and a/b
    // leaves q-cpu alone, because the text of a/b starts with INSERT.
    for (const Case& c : std::vector<Case>{
             {"numbers\\(", {}},
             {"", {"q-mem", "it's\\odd", "never-logged"}},
             {"^SELECT", {"q-cpu", "a/b"}},
             {"'it''s'", {}},
             {"no such text", {}},
         }) {
        SCOPED_TRACE(c.pattern + " " + testing::PrintToString(c.ids));
        std::vector<std::string> args = {"--format", "xml"};
        if (!c.pattern.empty()) args.insert(args.end(), {"--query-filter", c.pattern});
        for (const std::string& id : c.ids) args.insert(args.end(), {"--query-id", id});
        RunRequest request;
        request.pattern = c.pattern;
        request.queryIds = c.ids;
        expectFiles(run(args), request);
    }
}

// An unknown type adds no files and does not fail the run. For MemorySample the seeded sizes -300
// and 100 sum to -200, so the stack starts with "free", while its value is the sum of the absolute
// sizes, 400.
TEST_F(EngineRun, TraceTypesSelectTheirSamples) {
    for (const std::vector<std::string>& types : std::vector<std::vector<std::string>>{
             {"CPU"}, {"Memory", "MemoryPeak"}, {"MemorySample"}, {"Real", "Bogus"}, {"Bogus"}}) {
        SCOPED_TRACE(testing::PrintToString(types));
        std::vector<std::string> args = {"--format", "json"};
        for (const std::string& t : types) args.insert(args.end(), {"--trace-type", t});
        RunRequest request;
        request.traceTypes = types;
        request.extension = ".json";
        expectFiles(run(args), request);
    }
}

TEST_F(EngineRun, NormalizedQueriesAreNamedByTheEnginesHash) {
    struct Case {
        std::string pattern;
        std::vector<std::string> ids;
    };
    // Must repeat the seeded text of q-mem exactly, line break included. With normalized queries
    // the hash takes the place of the query id, in file names and for --query-id alike.
    const std::string memHash = seeded.normalizedQueryHash("SELECT groupArray(number)\nFROM numbers(100000)");
    for (const Case& c : std::vector<Case>{
             // Both queries match the text as logged: a literal of the query
             // selects its .sql file and its stacks, a pattern written
             // against the normalized text neither.
             {"numbers\\(1000000\\)", {}},
             {"numbers\\(\\?\\)", {}},
             {"", {}},
             {"", {memHash}},
         }) {
        SCOPED_TRACE(c.pattern + " " + testing::PrintToString(c.ids));
        std::vector<std::string> args = {"--format", "txt", "--normalize-query"};
        if (!c.pattern.empty()) args.insert(args.end(), {"--query-filter", c.pattern});
        for (const std::string& id : c.ids) args.insert(args.end(), {"--query-id", id});
        RunRequest request;
        request.normalize = true;
        request.pattern = c.pattern;
        request.queryIds = c.ids;
        expectFiles(run(args), request, true);
    }
    // Looks at the output of the last case, the one selecting memHash, since each run clears the
    // folder. Keep that case last.
    EXPECT_TRUE(fs::exists(out + "/" + seeded.host() + "/" + memHash + ".MemorySample.svg"));
    auto sampling = requestsWith("system.trace_log");
    ASSERT_FALSE(sampling.empty());
    // A sample that finds no query-log row gets an empty id rather than the hash of an empty text,
    // and so goes to the global file alone.
    EXPECT_NE(sampling.back()
                  .text("statement")
                  .find("    if(q.query_id = '', '', toString(normalizedQueryHash(q.query))) AS query_id,\n"),
              std::string::npos);
}

// Both replicas answer with the same rows, so two of them double each value: kTraceA of q-cpu
// counts 3 CPU samples with one and 6 with two. The .sql files stay the same, being keyed by id.
TEST_F(EngineRun, ClustersOfOneAndTwoReplicas) {
    for (int replicas : {1, 2}) {
        const std::string cluster = replicas == 1 ? "one_replica" : "two_replicas";
        SCOPED_TRACE(cluster);
        RunLog r = run({"--format", "xml", "--cluster", cluster});
        RunRequest request;
        request.replicas = replicas;
        expectFiles(r, request);
        auto sampling = requestsWith("system.trace_log");
        ASSERT_FALSE(sampling.empty());
        // ANY matters because each seeded query has a start and a finish row: a plain join would
        // count its samples twice, and four times with two replicas. LEFT keeps samples that have
        // no query-log row.
        EXPECT_NE(sampling.back()
                      .text("statement")
                      .find("FROM clusterAllReplicas('" + cluster +
                            "', system.trace_log) AS t ANY LEFT JOIN "
                            "clusterAllReplicas('" +
                            cluster + "', system.query_log) AS q"),
                  std::string::npos);
    }

    // A cluster the engine does not know: its own code ends the run.
    embertest::EngineAnswer direct =
        seeded.engine().request("/", "SELECT 1 FROM clusterAllReplicas('no_such_cluster', system.one)");
    ASSERT_NE(direct.status, 200);
    RunLog unknown = run({"--format", "xml", "--cluster", "no_such_cluster"});
    EXPECT_EQ(unknown.result.status, 1);
    ASSERT_FALSE(unknown.entries.empty());
    EXPECT_EQ(unknown.last().text("level"), "fatal");
    const std::string error = unknown.last().text("error");
    // rfind with position 0 tests for a prefix. The code comes from the header of the direct
    // answer, so the test holds whatever code the engine gives.
    EXPECT_EQ(error.rfind(": code: " + direct.headers["x-clickhouse-exception-code"] + ", message: ", 0), 0u) << error;
    EXPECT_NE(error.find("no_such_cluster"), std::string::npos) << error;
    EXPECT_NE(unknown.last().text("sql").find("clusterAllReplicas('no_such_cluster', system.query_log)"),
              std::string::npos);
}

TEST_F(EngineRun, CompressedAnswersGiveTheSameFiles) {
    RunLog r = run({"--format", "json"}, "?enable_http_compression=1");
    RunRequest request;
    request.extension = ".json";
    expectFiles(r, request);
    // The results did travel compressed.
    for (const std::string needle : {"SELECT version()", "system.query_log AS q", "system.trace_log"}) {
        // Compressed or not, the files come out alike, so only the request log can tell the
        // difference. The latest match belongs to the run above.
        auto found = requestsWith(needle);
        ASSERT_FALSE(found.empty()) << needle;
        EXPECT_EQ(found.back().raw.at("gzip"), "true") << needle;
        EXPECT_EQ(found.back().raw.at("status"), "200") << needle;
    }
}

TEST_F(EngineRun, UnknownSettingIsRefusedWithTheEnginesMessage) {
    // Asked directly first, so that the expected message is the engine's own wording and not a
    // copy kept here.
    embertest::EngineAnswer direct = seeded.engine().request("/?foo=1&query=SELECT%20version()%20AS%20version");
    ASSERT_NE(direct.status, 200);
    const std::string marker = "DB::Exception: ";
    ASSERT_NE(direct.body.find(marker), std::string::npos) << direct.body;
    // Keeps what follows the first marker: "Code: N. DB::Exception: text" leaves "text".
    std::string message = direct.body.substr(direct.body.find(marker) + marker.size());
    while (!message.empty() && message.back() == '\n') message.pop_back();

    RunLog r = run({"--format", "xml"}, "?foo=1");
    EXPECT_EQ(r.result.status, 1);
    ASSERT_FALSE(r.entries.empty());
    const LogLine& fatal = r.last();
    EXPECT_EQ(fatal.text("level"), "fatal");
    EXPECT_EQ(fatal.text("error"), ": code: 115, message: " + message);
    EXPECT_EQ(fatal.text("sql"), "SELECT version() AS version");
    // The refused statement is the version query, and a run that ends there must not even create
    // the output folder.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(EngineRun, EmptyWindowWritesNoStackFiles) {
    // A day without rows, and minutes with one query but no samples; the
    // script is never started.
    struct Case {
        std::string from, to;
    };
    // The second window holds only q-quiet, logged at 10:04:30 and 10:04:31; the nearest samples
    // are at 10:03:01 and 10:05:00. It has to stay last, as the check after the loop reads its
    // output.
    for (const Case& c : std::vector<Case>{{"2020-05-21 10:00:00", "2020-05-21 10:05:00"},
                                           {"2020-05-20 10:04:20", "2020-05-20 10:04:40"}}) {
        SCOPED_TRACE(c.from);
        // The program gets the offset, the request does not: expect() compares the times as plain
        // UTC texts of fixed width.
        RunLog r = run({"--format", "svg"}, "", c.from + " +0000", c.to + " +0000");
        RunRequest request;
        request.from = c.from;
        request.to = c.to;
        expectFiles(r, request, true);
        EXPECT_TRUE(fs::is_directory(out));
    }
    EXPECT_EQ(embertest::filesUnder(out), (std::set<std::string>{seeded.host() + "/q-quiet.sql"}));
}

// The server reads bare date-time texts in its session's zone (here Tokyo),
// the client computes its default dates in its own: every notation of the
// range, in every client zone, must still select the seeded minutes.
const char* const kTokyoSession = "?session_timezone=Asia/Tokyo";
const std::vector<std::string> kClientZones = {"UTC", "America/New_York", "Asia/Kolkata"};

TEST_F(EngineRun, RangesAreTheInstantsNamedWhateverTheZones) {
    struct Case {
        std::string notation, from, to;
    };
    // Each pair names 10:00 to 10:05 UTC: 13:00 +0300, 05:05 -0500 and 19:00+09:00 all convert to
    // it. A text without a zone must be read as UTC; taken as Tokyo time, 10:00 would be 01:00 UTC
    // and miss the rows.
    const std::vector<Case> cases = {
        {"offset", "2020-05-20 13:00:00 +0300", "2020-05-20 05:05:00 -0500"},
        {"Z", "2020-05-20T10:00:00Z", "2020-05-20T10:05:00Z"},
        {"no zone, UTC", "2020-05-20 10:00:00", "2020-05-20 10:05:00"},
        {"mixed", "2020-05-20T19:00:00+09:00", "2020-05-20 10:05:00 UTC"},
    };
    for (const std::string& zone : kClientZones)
        for (const Case& c : cases) {
            SCOPED_TRACE(zone + ", " + c.notation);
            RunLog r = run({"--format", "xml"}, kTokyoSession, c.from, c.to, {{"TZ", zone}});
            expectFiles(r, RunRequest{});
        }
}

TEST_F(EngineRun, DefaultRangeIsTheLastFiveMinutesInEveryClientZone) {
    // One sample a minute ago, written by the engine's own clock.
    const std::string address = std::to_string(seeded.addresses().at(0));
    // Inserted once for all the runs below, so they have about four minutes before the sample
    // leaves the default range. The subquery gives every time column the same instant.
    seeded.engine().execute(
        "INSERT INTO system.trace_log (hostname, event_date, event_time, event_time_microseconds, timestamp_ns, "
        "revision, trace_type, thread_id, query_id, trace, size) SELECT hostName(), toDate(t), t, t, "
        "toUnixTimestamp(t) * 1000000000, 54500, 'CPU', 4242, 'q-now', [" +
        address +
        "], 0 "
        "FROM (SELECT now() - 60 AS t)");
    const std::string file = out + "/" + seeded.host() + "/q-now.CPU.txt";
    for (const std::string& zone : kClientZones) {
        SCOPED_TRACE(zone);
        RunLog r = run({"--format", "xml"}, kTokyoSession, "", "", {{"TZ", zone}});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        // Compared directly because expect() knows only the seeded rows, not this one. A single
        // frame sampled once makes one line with the count 1.
        EXPECT_EQ(embertest::readFile(file), "CPU;" + seeded.frame(0) + " 1\n");
    }
}

TEST_F(EngineRun, RunsThatFindNothingSayWhy) {
    // The exit status and the files stay as without the warnings; each cause
    // gets one warn entry, worked out with what the engine holds.
    const std::string readme = "README.md#profiler-settings";
    // The link the warnings give must lead somewhere.
    EXPECT_NE(embertest::readFile(PROJECT_README).find("<a id=\"profiler-settings\"></a>"), std::string::npos);
    const std::string knows = "; it knows Real, CPU, Memory, MemorySample, MemoryPeak, ProfileEvent, JemallocSample";
    auto unknown = [&](const std::string& values) { return "trace types the server does not know: " + values + knows; };
    // Asked of the engine, not written down, because the q-now row of the test above may be there
    // and be newer than any seeded one. RawBLOB gives the bare value without a line end, ready to
    // embed in the message.
    const std::string newest = seeded.engine().execute(
        "SELECT formatDateTime(max(event_time), '%F %T', 'UTC') FROM system.trace_log "
        "WHERE trace_type IN ('Real', 'CPU', 'Memory', 'MemorySample') FORMAT RawBLOB");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> traceTypes;  // empty: the default four
        std::string from, to;
        std::vector<std::string> warnings;
    };
    const std::string dayAfterFrom = "2020-05-21 10:00:00", dayAfterTo = "2020-05-21 10:05:00";
    // An unknown type is reported even when another type finds samples ("cpu" with "Real"). If no
    // type is known, that is the only warning; a known type without rows, JemallocSample, adds a
    // second one.
    const std::vector<Case> cases = {
        {{"--trace-types", "CPU,Real"},
         {"CPU,Real"},
         "",
         "",
         {unknown("\"CPU,Real\" (one value: repeat the option for each type, --trace-type CPU --trace-type Real)")}},
        {{"--trace-type", "cpu", "--trace-type", "Real"},
         {"cpu", "Real"},
         "",
         "",
         {unknown("\"cpu\" (did you mean \"CPU\"?)")}},
        {{"--trace-type", "Bogus", "--trace-type", "MemoryPeak"},
         {"Bogus", "MemoryPeak"},
         "",
         "",
         {unknown("\"Bogus\"")}},
        {{},
         {},
         dayAfterFrom,
         dayAfterTo,
         {"no samples in the time range: the newest sample of these trace types is from " + newest +
          " +0000; for later ones see the profiler settings in " + readme}},
        {{"--query-filter", "no such text"},
         {},
         "",
         "",
         {"no samples of the selected queries: the time range holds samples of these trace types, but none of a "
          "query that query-filter and query-ids select"}},
        {{"--trace-type", "cpu", "--trace-type", "JemallocSample"},
         {"cpu", "JemallocSample"},
         "",
         "",
         {unknown("\"cpu\" (did you mean \"CPU\"?)"),
          "no samples: system.trace_log holds none of these trace types; the server records them only with the "
          "profiler settings, see " +
              readme}},
        // found: no word
        {{}, {}, "", "", {}},
        {{"--trace-type", "CPU", "--trace-type", "MemoryPeak"}, {"CPU", "MemoryPeak"}, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.from);
        std::vector<std::string> args = {"--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunLog r = run(args, "", c.from.empty() ? kFrom : c.from + " +0000", c.to.empty() ? kTo : c.to + " +0000",
                       {{"TZ", "UTC"}});
        RunRequest request;
        if (!c.traceTypes.empty()) request.traceTypes = c.traceTypes;
        // An empty from stands for the default window at both ends, so a case sets both times or
        // neither.
        if (!c.from.empty()) request.from = c.from, request.to = c.to;
        if (c.args.size() == 2 && c.args[0] == "--query-filter") request.pattern = c.args[1];
        request.extension = ".json";
        expectFiles(r, request);
        std::vector<std::string> warnings;
        for (const LogLine& l : r.entries)
            if (l.text("level") == "warn") warnings.push_back(l.text("message"));
        // Compares number, order and wording, so the last two cases, which find samples, also
        // prove that a successful run gives no warning.
        EXPECT_EQ(warnings, c.warnings);
    }
}
