// Differential flame graphs against the real ClickHouse engine: every
// statement of a run with a baseline range runs there, and each .diff.txt
// line is checked against a model computed from the seeded rows alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cstdio>
#include <set>
#include <sstream>
#include <tuple>

#include "stages/fixtures.h"
#include "stages/paths.h"
#include "support/engine_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

using embertest::EngineServer;
using embertest::kRealScript;
using embertest::LogLine;
namespace fs = std::filesystem;

namespace {

const std::string kCluster = "two_replicas";
constexpr int kReplicas = 2;

const std::string kMainFrom = "2020-05-20 10:00:00", kMainTo = "2020-05-20 10:05:00";
const std::string kBaseFrom = "2020-05-20 09:00:00", kBaseTo = "2020-05-20 09:05:00";
// Overlaps the end of the baseline with the start of the main range.
const std::string kOverlapFrom = "2020-05-20 09:58:00", kOverlapTo = "2020-05-20 10:02:00";

struct Query {
    std::string id, time, text;
};

struct Sample {
    std::string time, queryId, traceType;
    int64_t size;
    std::vector<int> frames;  // indices of the seeded addresses, innermost first
};

// Times: B in the baseline only, M in the main range (and the overlap's
// baseline), L in the main range only, O in the overlap's baseline only, X in
// neither. The range ends are inclusive.
const std::string B = "2020-05-20 09:02:00", B0 = "2020-05-20 09:00:00", M = "2020-05-20 10:01:00",
                  L = "2020-05-20 10:04:00", L5 = "2020-05-20 10:05:00", O = "2020-05-20 09:59:00",
                  X = "2020-05-20 11:00:00";

const std::vector<Query> kQueries = {
    {"m1", "2020-05-20 10:00:30", "SELECT sum(number) FROM numbers(10)"},
    // the same shape as m1, run in the baseline
    {"b1", "2020-05-20 09:00:30", "SELECT sum(number) FROM numbers(20)"},
    {"b2", "2020-05-20 09:01:00", "SELECT count() FROM system.one"},
    // runs across both ranges
    {"long", "2020-05-20 10:03:00", "SELECT 42 AS long_running FROM system.one"},
    // run across both ranges too; ids that are markup, that of the host's
    // files of all samples, and one too long for a file name with the
    // longest suffix
    {"q<script>&\"", "2020-05-20 10:03:30", "SELECT 'q' AS shape FROM system.one"},
    {"global", "2020-05-20 10:03:40", "SELECT 'global' AS named_like_the_file FROM system.one"},
    {std::string(240, 'n'), "2020-05-20 10:03:50", "SELECT 'long id' FROM system.one"},
};
const std::string kMarkupId = kQueries[4].id, kGlobalId = kQueries[5].id, kLongId = kQueries[6].id;

std::vector<Sample> seededSamples() {
    std::vector<Sample> s;
    auto add = [&](int times, std::string time, std::string id, std::string type, int64_t size,
                   std::vector<int> frames) {
        for (int i = 0; i < times; ++i) s.push_back({time, id, type, size, frames});
    };
    // CPU: [1,0] grows, [2,0] shrinks, [3,0] appears, [4] vanishes.
    add(2, B, "b1", "CPU", 0, {1, 0});
    add(2, M, "m1", "CPU", 0, {1, 0});
    add(1, L, "m1", "CPU", 0, {1, 0});
    add(1, L5, "long", "CPU", 0, {1, 0});
    add(1, M, "", "CPU", 0, {1, 0});
    add(2, B, "b1", "CPU", 0, {2, 0});
    add(1, B0, "long", "CPU", 0, {2, 0});
    add(1, B, "b2", "CPU", 0, {2, 0});
    add(1, L, "m1", "CPU", 0, {2, 0});
    add(2, M, "m1", "CPU", 0, {3, 0});
    add(1, L, "long", "CPU", 0, {3, 0});
    add(1, B, "b1", "CPU", 0, {4});
    add(2, B, "", "CPU", 0, {4});
    add(1, O, "long", "CPU", 0, {4});
    add(3, X, "m1", "CPU", 0, {1, 0});  // outside every range
    // Real: only the long query and the background.
    add(1, B, "long", "Real", 0, {5});
    add(2, L, "long", "Real", 0, {5});
    add(1, O, "", "Real", 0, {5, 0});
    // Memory: [6,0] allocates in the main range and frees in the baseline,
    // so its prefix differs between the ranges; [7] nets zero in the main
    // range, which counts as allocating.
    add(1, M, "m1", "Memory", 4096, {6, 0});
    add(1, L, "m1", "Memory", 1000, {6, 0});
    add(1, B, "b1", "Memory", -300, {6, 0});
    add(1, M, "long", "Memory", 100, {7});
    add(1, L, "long", "Memory", -100, {7});
    add(1, B, "long", "Memory", 50, {7});
    add(1, O, "long", "Memory", -20, {7});
    // A stack only in the baseline, [1,6], ends where [1,5] ends in the main
    // range: frame 1 under 5 grows from 3 to 8 samples and must be drawn
    // (the frames are numbered in the order of their texts, which is the
    // order the script draws them in).
    add(3, B, kMarkupId, "CPU", 0, {1, 5});
    add(8, M, kMarkupId, "CPU", 0, {1, 5});
    add(2, B, kMarkupId, "CPU", 0, {1, 6});
    add(1, B, kMarkupId, "CPU", 0, {2, 7});
    add(1, L, kMarkupId, "CPU", 0, {2, 7});
    add(1, B, kGlobalId, "CPU", 0, {6, 1});
    add(2, M, kGlobalId, "CPU", 0, {6, 1});
    // A query that was never logged: its own file by id, none normalized.
    add(1, B, "ghost", "CPU", 0, {3});
    add(2, M, "ghost", "CPU", 0, {3});
    add(1, B, kLongId, "MemorySample", 100, {7, 3});
    add(1, L, kLongId, "MemorySample", 200, {7, 3});
    // MemorySample: background frees the same in both ranges.
    add(1, L, "", "MemorySample", -64, {5, 0});
    add(2, B, "", "MemorySample", -32, {5, 0});
    add(1, B, "b2", "MemorySample", 128, {2});
    return s;
}

struct Filters {
    bool normalize = false;
    bool cluster = false;
    std::set<std::string> traceTypes = {"Real", "CPU", "Memory", "MemorySample"};
    std::string pattern;  // a plain word here, so a substring test models match()
    std::set<std::string> queryIds;
    std::string baseFrom = kBaseFrom, baseTo = kBaseTo;
};

// (file stem: "global" or the query's, trace type) -> stack -> (baseline, main)
using DiffFileLines = std::map<std::string, std::pair<uint64_t, uint64_t>>;
using DiffModel = std::map<std::pair<std::string, std::string>, DiffFileLines>;

bool decimal(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class DiffEngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        engine_ = &embertest::engineServer();
        engine_->clearLogs();
        // One address per symbol, so that no two seeded frames read the same.
        std::istringstream named(engine_->execute(
            "SELECT min(a) FROM (SELECT DISTINCT arrayJoin(trace) AS a FROM system.stack_trace) "
            "WHERE demangle(addressToSymbol(a)) != '' GROUP BY demangle(addressToSymbol(a)) ORDER BY 1 LIMIT 8 "
            "SETTINGS allow_introspection_functions=1"));
        std::vector<std::pair<std::string, uint64_t>> byText;
        for (std::string line; std::getline(named, line);) {
            const std::string a = line;
            byText.emplace_back(
                engine_->execute("SELECT concat(demangle(addressToSymbol(x)), '#', addressToLine(x)) FROM (SELECT "
                                 "toUInt64(" +
                                 a + ") AS x) SETTINGS allow_introspection_functions=1 FORMAT RawBLOB"),
                std::stoull(a));
        }
        ASSERT_EQ(byText.size(), 8u);
        std::sort(byText.begin(), byText.end());
        for (const auto& [frame, address] : byText) {
            frames_.push_back(frame);
            addresses_.push_back(address);
        }
        host_ = engine_->execute("SELECT hostName() FORMAT RawBLOB");

        std::string rows;
        for (const Query& q : kQueries) {
            if (!rows.empty()) rows += ",";
            rows += "('" + host_ + "','QueryFinish','" + q.time.substr(0, 10) + "','" + q.time + "'," +
                    embertest::sqlString(q.text) + ",'" + q.id + "')";
        }
        engine_->execute(
            "INSERT INTO system.query_log (hostname, type, event_date, event_time, query, query_id) "
            "VALUES " +
            rows);
        rows.clear();
        for (const Sample& s : seededSamples()) {
            std::string trace;
            for (int f : s.frames) trace += (trace.empty() ? "" : ",") + std::to_string(addresses_[f]);
            if (!rows.empty()) rows += ",";
            rows += "('" + host_ + "','" + s.time.substr(0, 10) + "','" + s.time + "','" + s.traceType + "','" +
                    s.queryId + "',[" + trace + "]," + std::to_string(s.size) + ")";
        }
        engine_->execute(
            "INSERT INTO system.trace_log (hostname, event_date, event_time, trace_type, query_id, "
            "trace, size) VALUES " +
            rows);
        for (const Query& q : kQueries) hashes_[q.text] = hashOf(q.text);
    }
    static std::string hashOf(const std::string& text) {
        return engine_->execute("SELECT toString(normalizedQueryHash(" + embertest::sqlString(text) +
                                ")) FORMAT RawBLOB");
    }

    static std::string queryText(const std::string& id) {
        for (const Query& q : kQueries)
            if (q.id == id) return q.text;
        return "";  // what the left join gives a sample without a logged query
    }

    static std::string stackOf(const std::string& prefix, const std::vector<int>& frames) {
        std::string stack = prefix;
        for (auto f = frames.rbegin(); f != frames.rend(); ++f) stack += ";" + frames_[*f];
        return stack;
    }

    // What the differential files must hold, from the seeded rows: each
    // range on its own, a stack per trace and query with its prefix from
    // the sign of that range's sizes, then summed per file and stack; only
    // files with samples in both ranges.
    static DiffModel model(const Filters& f) {
        struct Acc {
            uint64_t count = 0, abs = 0;
            int64_t sum = 0;
        };
        std::map<std::tuple<std::string, std::string, std::vector<int>, int>, Acc> perTrace;
        const int copies = f.cluster ? kReplicas : 1;
        for (const Sample& s : seededSamples()) {
            if (!f.traceTypes.count(s.traceType)) continue;
            if (!f.pattern.empty() && queryText(s.queryId).find(f.pattern) == std::string::npos) continue;
            if (!f.queryIds.empty() && !f.queryIds.count(s.queryId)) continue;
            // Normalized, a sample of no logged query goes to the global file only.
            const std::string text = queryText(s.queryId);
            const std::string id = !f.normalize ? s.queryId : text.empty() ? "" : hashes_.at(text);
            const bool inBase = s.time >= f.baseFrom && s.time <= f.baseTo;
            const bool inMain = s.time >= kMainFrom && s.time <= kMainTo;
            for (int window : {0, 1}) {
                if (!(window ? inMain : inBase)) continue;
                Acc& acc = perTrace[{id, s.traceType, s.frames, window}];
                acc.count += copies;
                acc.sum += copies * s.size;
                acc.abs += copies * static_cast<uint64_t>(std::abs(s.size));
            }
        }
        DiffModel files;
        std::map<std::pair<std::string, std::string>, std::pair<uint64_t, uint64_t>> samples;
        for (const auto& [key, acc] : perTrace) {
            const auto& [id, type, frames, window] = key;
            const bool memory = type.find("Memory") != std::string::npos;
            const std::string stack = stackOf(memory ? (acc.sum >= 0 ? "allocate" : "free") : type, frames);
            const uint64_t value = memory ? acc.abs : acc.count;
            std::vector<std::string> fileIds = {"global"};
            if (!id.empty()) fileIds.push_back(ember::queryFileStem(id));
            for (const std::string& fileId : fileIds) {
                auto& line = files[{fileId, type}][stack];
                (window ? line.second : line.first) += value;
                auto& n = samples[{fileId, type}];
                (window ? n.second : n.first) += acc.count;
            }
        }
        for (auto it = files.begin(); it != files.end();) {
            const auto& n = samples[it->first];
            it = n.first > 0 && n.second > 0 ? std::next(it) : files.erase(it);
        }
        return files;
    }

    static std::vector<std::string> args(const Filters& f, const std::string& out, const std::string& format,
                                         const std::string& script = kRealScript) {
        std::vector<std::string> a = {"--dsn",     engine_->url(), "-o",       out,    "--date-from",         kMainFrom,
                                      "--date-to", kMainTo,        "--format", format, "--flamegraph-script", script};
        if (!f.baseFrom.empty()) a.insert(a.end(), {"--baseline-from", f.baseFrom, "--baseline-to", f.baseTo});
        if (f.normalize) a.push_back("--normalize-query");
        if (f.cluster) a.insert(a.end(), {"--cluster", kCluster});
        if (f.traceTypes.size() != 4)
            for (const std::string& t : f.traceTypes) a.insert(a.end(), {"--trace-type", t});
        if (!f.pattern.empty()) a.insert(a.end(), {"--query-filter", f.pattern});
        for (const std::string& id : f.queryIds) a.insert(a.end(), {"--query-id", id});
        return a;
    }

    // "<host>/<id>.<type>.diff.txt" -> its lines as stack -> (baseline, main).
    static DiffModel readDiffFiles(const std::string& out) {
        DiffModel files;
        const std::string suffix = ".diff.txt";
        for (const std::string& name : fgtest::filesUnder(out)) {
            if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix))
                continue;
            EXPECT_EQ(name.rfind(host_ + "/", 0), 0u) << name;
            const std::string stem = name.substr(host_.size() + 1, name.size() - host_.size() - 1 - suffix.size());
            const size_t dot = stem.rfind('.');
            DiffFileLines& lines = files[{stem.substr(0, dot), stem.substr(dot + 1)}];
            std::istringstream in(fgtest::readFile(out + "/" + name));
            for (std::string line; std::getline(in, line);) {
                // "stack baseline main": the two values are the last two words.
                const size_t second = line.rfind(' ');
                const size_t first =
                    second == std::string::npos || second == 0 ? std::string::npos : line.rfind(' ', second - 1);
                if (first == std::string::npos || first == 0 || !decimal(line.substr(first + 1, second - first - 1)) ||
                    !decimal(line.substr(second + 1))) {
                    ADD_FAILURE() << name << ": " << line;
                    continue;
                }
                const std::string stack = line.substr(0, first);
                EXPECT_FALSE(lines.count(stack)) << "stack twice in " << name << ": " << stack;
                lines[stack] = {std::stoull(line.substr(first + 1)), std::stoull(line.substr(second + 1))};
            }
        }
        return files;
    }

    // Folded lines of an ordinary stack file, summed per stack.
    static std::map<std::string, uint64_t> foldedTotals(const std::string& path) {
        std::map<std::string, uint64_t> totals;
        std::istringstream in(fgtest::readFile(path));
        for (std::string line; std::getline(in, line);) {
            const size_t space = line.rfind(' ');
            totals[line.substr(0, space)] += std::stoull(line.substr(space + 1));
        }
        return totals;
    }

    static EngineServer* engine_;
    static std::vector<uint64_t> addresses_;
    static std::vector<std::string> frames_;
    static std::string host_;
    static std::map<std::string, std::string> hashes_;

    embertest::TempDir dir;
};

EngineServer* DiffEngineTest::engine_ = nullptr;
std::vector<uint64_t> DiffEngineTest::addresses_;
std::vector<std::string> DiffEngineTest::frames_;
std::string DiffEngineTest::host_;
std::map<std::string, std::string> DiffEngineTest::hashes_;

std::string describe(const DiffModel& files) {
    std::ostringstream out;
    for (const auto& [file, lines] : files) {
        out << file.first << "." << file.second << ":\n";
        for (const auto& [stack, values] : lines)
            out << "  " << stack << " " << values.first << " " << values.second << "\n";
    }
    return out.str();
}

}  // namespace

TEST_F(DiffEngineTest, EachLineHoldsBothRangesValuesUnderEveryFilter) {
    struct Case {
        std::string name;
        Filters filters;
        std::string format;
    };
    Filters normalized;
    normalized.normalize = true;
    Filters cluster;
    cluster.cluster = true;
    Filters clusterNormalized = normalized;
    clusterNormalized.cluster = true;
    Filters narrowed;
    narrowed.normalize = true;
    narrowed.traceTypes = {"CPU", "MemorySample"};
    narrowed.pattern = "numbers";
    Filters ids;
    ids.queryIds = {"long", "b1", "m1"};
    Filters overlap;
    overlap.baseFrom = kOverlapFrom;
    overlap.baseTo = kOverlapTo;
    Filters overlapNormalized = overlap;
    overlapNormalized.normalize = true;

    const std::vector<Case> cases = {
        {"by query id", Filters{}, "txt"},
        {"normalized", normalized, "txt"},
        {"cluster", cluster, "txt"},
        {"cluster, normalized", clusterNormalized, "txt"},
        {"types and pattern, normalized", narrowed, "txt"},
        {"listed query ids, json stack files", ids, "json"},
        {"overlapping ranges", overlap, "txt"},
        {"overlapping ranges, normalized", overlapNormalized, "txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.path() + "/" + std::to_string(&c - cases.data());
        embertest::ProcessResult r = embertest::runEmberscope(args(c.filters, out, c.format));
        ASSERT_EQ(r.status, 0) << r.err;
        const DiffModel expected = model(c.filters);
        ASSERT_FALSE(expected.empty());
        const DiffModel actual = readDiffFiles(out);
        EXPECT_EQ(actual, expected) << "actual:\n" << describe(actual) << "expected:\n" << describe(expected);

        std::vector<LogLine> log = embertest::parseLogLines(r.err);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2].text("message"), "write .diff.txt files");
        EXPECT_EQ(log[log.size() - 2].raw.at("diffFiles"), std::to_string(expected.size()));
        EXPECT_EQ(log.back().text("message"), "done processing");

        // The report page links each differential graph (or, unrendered,
        // file) beside its ordinary one, and nothing else as such.
        std::set<std::string> linked;
        for (const auto& [file, lines] : actual)
            linked.insert(host_ + "/" + file.first + "." + file.second +
                          (c.format == "json" ? ".diff.txt" : ".diff.svg"));
        EXPECT_EQ(fgtest::reportDiffLinks(out + "/index.html"), linked);

        for (const auto& [file, lines] : actual) {
            const std::string stem = out + "/" + host_ + "/" + file.first + "." + file.second;
            if (c.format == "json") {
                // Every differential file belongs to a stack file of the main range.
                EXPECT_TRUE(fgtest::exists(stem + ".json")) << stem;
                EXPECT_FALSE(fgtest::exists(stem + ".diff.svg")) << stem;
                continue;
            }
            // The main column is what the ordinary file holds, per stack.
            std::map<std::string, uint64_t> main;
            for (const auto& [stack, values] : lines)
                if (values.second) main[stack] = values.second;
            EXPECT_EQ(main, foldedTotals(stem + ".txt")) << stem;
            EXPECT_TRUE(fgtest::exists(stem + ".diff.svg")) << stem;
        }
    }
}

TEST_F(DiffEngineTest, FilesPairOnlyWhereTheQueryRanInBothRanges) {
    // The choice of files and the memory prefixes, spelled out for two runs.
    const auto frame = [](std::initializer_list<int> outerFirst) {
        std::string s;
        for (int f : outerFirst) s += ";" + frames_[f];
        return s;
    };
    for (bool normalize : {false, true}) {
        SCOPED_TRACE(normalize ? "normalized" : "by query id");
        Filters f;
        f.normalize = normalize;
        const std::string out = dir.path() + (normalize ? "/n" : "/q");
        ASSERT_EQ(embertest::runEmberscope(args(f, out, "txt")).status, 0);
        const DiffModel files = readDiffFiles(out);
        std::set<std::string> names;
        for (const auto& [file, lines] : files) names.insert(file.first + "." + file.second);
        auto hash = [](size_t query) { return hashes_.at(kQueries[query].text); };
        const std::set<std::string> expected =
            normalize ? std::set<std::string>{"global.CPU",          "global.Real",     "global.Memory",
                                              "global.MemorySample", hash(0) + ".CPU",  hash(0) + ".Memory",
                                              hash(3) + ".CPU",      hash(3) + ".Real", hash(3) + ".Memory",
                                              hash(4) + ".CPU",      hash(5) + ".CPU",  hash(6) + ".MemorySample"}
                      // one execution per id: only the queries running across both ranges pair
                      : std::set<std::string>{"global.CPU",    "global.Real",
                                              "global.Memory", "global.MemorySample",
                                              "long.CPU",      "long.Real",
                                              "long.Memory",   kMarkupId + ".CPU",
                                              "%global.CPU",   ember::queryFileStem(kLongId) + ".MemorySample",
                                              "ghost.CPU"};
        EXPECT_EQ(names, expected);

        // A stack whose sizes net to opposite signs in the two ranges is two
        // stacks: each range shows it as a run over that range alone would.
        const DiffFileLines& memory = files.at({"global", "Memory"});
        EXPECT_EQ(memory.at("allocate" + frame({0, 6})), std::make_pair(uint64_t{0}, uint64_t{5096}));
        EXPECT_EQ(memory.at("free" + frame({0, 6})), std::make_pair(uint64_t{300}, uint64_t{0}));
        EXPECT_EQ(memory.at("allocate" + frame({7})), std::make_pair(uint64_t{50}, uint64_t{200}));
        const DiffFileLines& cpu = files.at({"global", "CPU"});
        EXPECT_EQ(cpu.at("CPU" + frame({0, 1})), std::make_pair(uint64_t{2}, uint64_t{5}));  // grew
        EXPECT_EQ(cpu.at("CPU" + frame({0, 2})), std::make_pair(uint64_t{4}, uint64_t{1}));  // shrank
        EXPECT_EQ(cpu.at("CPU" + frame({0, 3})), std::make_pair(uint64_t{0}, uint64_t{3}));  // appeared
        EXPECT_EQ(cpu.at("CPU" + frame({4})), std::make_pair(uint64_t{3}, uint64_t{0}));     // vanished
    }
}

TEST_F(DiffEngineTest, BothRangesAreTheInstantsNamedWhateverTheZones) {
    // The server reads bare date-time texts in its session's zone (Tokyo),
    // the client runs in three zones, and each range is written in another
    // notation of the same UTC minutes as the model's.
    struct Case {
        std::string mainFrom, mainTo, baseFrom, baseTo;
    };
    const std::vector<Case> cases = {
        {"2020-05-20 13:00:00 +0300", "2020-05-20 13:05:00 +0300", "2020-05-20T09:00:00Z", "2020-05-20T09:05:00Z"},
        {"2020-05-20T10:00:00Z", "2020-05-20T10:05:00Z", "2020-05-20 04:00:00 -0500", "2020-05-20T18:05:00+09:00"},
        {kMainFrom, kMainTo, "2020-05-20 14:30:00 +0530", "2020-05-20 09:05:00 UTC"},
    };
    const DiffModel expected = model(Filters{});
    ASSERT_FALSE(expected.empty());
    for (const std::string zone : {"UTC", "America/New_York", "Asia/Kolkata"})
        for (const Case& c : cases) {
            SCOPED_TRACE(zone + std::string(": ") + c.mainFrom + " / " + c.baseFrom);
            const std::string out = dir.path() + "/" + zone + "/" + std::to_string(&c - cases.data());
            std::vector<std::string> a = args(Filters{}, out, "txt");
            const std::map<std::string, std::string> values = {
                {"--dsn", engine_->url() + "?session_timezone=Asia/Tokyo"},
                {"--date-from", c.mainFrom},
                {"--date-to", c.mainTo},
                {"--baseline-from", c.baseFrom},
                {"--baseline-to", c.baseTo}};
            for (size_t i = 0; i + 1 < a.size(); ++i)
                if (values.count(a[i])) a[i + 1] = values.at(a[i]);
            embertest::ProcessResult r = embertest::runEmberscope(a, {{"TZ", zone}});
            ASSERT_EQ(r.status, 0) << r.err;
            const DiffModel actual = readDiffFiles(out);
            EXPECT_EQ(actual, expected) << "actual:\n" << describe(actual) << "expected:\n" << describe(expected);
        }
}

TEST_F(DiffEngineTest, RealScriptDrawsEveryFrameOfTheMainRange) {
    if (!fgtest::exists(kRealScript)) GTEST_SKIP() << "flamegraph.pl not installed";
    const std::string out = dir.path() + "/svg";
    std::vector<std::string> a = args(Filters{}, out, "svg");
    a.insert(a.end(), {"--width", "900", "--height", "20"});
    embertest::ProcessResult r = embertest::runEmberscope(a);
    ASSERT_EQ(r.status, 0) << r.err;

    const DiffModel files = readDiffFiles(out);
    // A frame as the script names it.
    auto shown = [](std::string frame) {
        for (char& c : frame)
            if (c == '<' || c == '>') c = c == '<' ? '(' : ')';
        return frame;
    };
    size_t graphs = 0;
    for (const std::string& name : fgtest::filesUnder(out)) {
        if (name.size() < 9 || name.compare(name.size() - 9, 9, ".diff.svg")) continue;
        ++graphs;
        SCOPED_TRACE(name);
        const std::string svgPath = out + "/" + name;
        EXPECT_TRUE(fgtest::exists(out + "/" + name.substr(0, name.size() - 4) + ".txt"));
        embertest::ProcessResult lint = embertest::runProcess({"xmllint", "--noout", svgPath});
        EXPECT_EQ(lint.status, 0) << lint.err;
        const std::string svg = fgtest::readFile(svgPath);
        EXPECT_NE(svg.find("width=\"900\""), std::string::npos);
        const std::string stem = name.substr(host_.size() + 1, name.size() - host_.size() - 10);
        const size_t dot = stem.rfind('.');
        const std::string fileStem = stem.substr(0, dot), type = stem.substr(dot + 1);
        std::string id = fileStem;
        for (const Query& q : kQueries)
            if (ember::queryFileStem(q.id) == fileStem) id = q.id;
        EXPECT_EQ(fgtest::xmlText(svgPath, "string(//*[local-name()='text'][1])"),
                  "hostName " + host_ + " queryId " + id + " (" + type + ") from " + kMainFrom + " to " + kMainTo +
                      " against baseline from " + kBaseFrom + " to " + kBaseTo);

        // Every frame the main range has, at its width: per path from the
        // root, the main values of the stacks through it, as the script names
        // and counts frames.
        std::multiset<std::string> expected;
        std::map<std::string, uint64_t> perPath;
        for (const auto& [stack, values] : files.at({fileStem, type})) {
            if (values.second == 0) continue;
            for (size_t end = stack.find(';');; end = stack.find(';', end + 1)) {
                perPath[stack.substr(0, end)] += values.second;
                if (end == std::string::npos) break;
            }
        }
        const std::string unit = type.find("Memory") != std::string::npos ? " bytes" : " samples";
        for (const auto& [path, value] : perPath) {
            expected.insert(shown(path.substr(path.rfind(';') + 1)) + " (" + fgtest::withThousands(value) + unit);
        }
        std::multiset<std::string> drawn;
        for (const std::string& title : fgtest::svgTitles(svg))
            if (title.rfind("all (", 0) != 0) drawn.insert(title.substr(0, title.find(unit + ",") + unit.size()));
        EXPECT_EQ(drawn, expected);
    }
    EXPECT_EQ(graphs, 11u);

    // The frame that grew from 3 to 8 samples beside a stack only in the
    // baseline.
    const std::vector<std::string> grew =
        fgtest::svgTitles(fgtest::readFile(out + "/" + host_ + "/" + kMarkupId + ".CPU.diff.svg"));
    EXPECT_EQ(std::count_if(grew.begin(), grew.end(),
                            [&](const std::string& t) { return t.rfind(shown(frames_[1]) + " (8 samples, ", 0) == 0; }),
              1);

    // Frames 20 high less the padding, and the differential hues: red where
    // the main range has more, blue where it has less.
    const std::string cpu = fgtest::readFile(out + "/" + host_ + "/global.CPU.diff.svg");
    EXPECT_NE(cpu.find("height=\"19.0\""), std::string::npos);
    std::set<std::string> hues;
    const std::string fill = "fill=\"rgb(";
    for (size_t at = cpu.find(fill); at != std::string::npos; at = cpu.find(fill, at + 1)) {
        int red = -1, green = -1, blue = -1;
        if (std::sscanf(cpu.c_str() + at + fill.size(), "%d,%d,%d)", &red, &green, &blue) != 3) continue;
        if (red == 255 && green == blue && green < 255) hues.insert("grew");
        if (blue == 255 && red == green && red < 255) hues.insert("shrank");
    }
    EXPECT_EQ(hues, (std::set<std::string>{"grew", "shrank"}));
}

TEST_F(DiffEngineTest, ParallelRenderingWritesWhatOneScriptAtATimeWrites) {
    if (!fgtest::exists(kRealScript)) GTEST_SKIP() << "flamegraph.pl not installed";
    std::map<std::string, std::string> trees;
    std::map<std::string, std::map<std::string, std::string>> rendered;
    for (const std::string jobs : {"1", "8"}) {
        const std::string out = dir.path() + "/jobs-" + jobs;
        std::vector<std::string> a = args(Filters{}, out, "svg");
        a.insert(a.end(), {"--jobs", jobs});
        embertest::ProcessResult r = embertest::runEmberscope(a, fgtest::kPerlInOneOrder);
        ASSERT_EQ(r.status, 0) << r.err;
        rendered[jobs] = fgtest::renderedTree(out);
    }
    size_t graphs = 0;
    for (const auto& [name, content] : rendered["1"]) graphs += name.ends_with(".diff.svg");
    EXPECT_EQ(graphs, 11u);
    EXPECT_EQ(rendered["8"], rendered["1"]);
}

TEST_F(DiffEngineTest, WithoutTheOptionsTheRunIsAsBefore) {
    // The same seeded engine with and without a baseline: the ordinary files
    // and log entries are the same, the baseline only adds .diff files and
    // its own entry; empty baseline variables count as not given.
    Filters none;
    none.baseFrom.clear();
    Filters withBaseline;
    withBaseline.normalize = none.normalize = true;
    const std::string plain = dir.path() + "/plain", emptyVars = dir.path() + "/empty", diffed = dir.path() + "/diffed";
    // The real script colours at random; this one answers with its
    // arguments and input, so that equal SVG files mean equal calls.
    const std::string script = dir.path() + "/echo-flamegraph.sh";
    fgtest::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\"; cat\n", 0755);
    embertest::ProcessResult a = embertest::runEmberscope(args(none, plain, "svg", script));
    embertest::ProcessResult b = embertest::runEmberscope(args(none, emptyVars, "svg", script),
                                                          {{"EMBR_BASELINE_FROM", ""}, {"EMBR_BASELINE_TO", ""}});
    embertest::ProcessResult c = embertest::runEmberscope(args(withBaseline, diffed, "svg", script));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(c.status, 0) << c.err;

    // The report page names its run's time and links the differential
    // graphs; it has tests of its own.
    auto stackTree = [](const std::string& folder) {
        auto tree = embertest::fileTree(folder);
        EXPECT_EQ(tree.erase("index.html"), 1u) << folder;
        return tree;
    };
    const auto plainFiles = stackTree(plain);
    EXPECT_FALSE(plainFiles.empty());
    EXPECT_EQ(stackTree(emptyVars), plainFiles);
    auto diffedFiles = stackTree(diffed);
    size_t added = 0;
    for (auto it = diffedFiles.begin(); it != diffedFiles.end();) {
        const bool diff = it->first.find(".diff.") != std::string::npos;
        added += diff;
        it = diff ? diffedFiles.erase(it) : std::next(it);
    }
    EXPECT_GT(added, 0u);
    EXPECT_EQ(diffedFiles, plainFiles);

    // Entries without their times, and without the output folder that differs.
    auto entries = [](const std::string& err, const std::string& folder) {
        std::vector<std::string> out;
        for (const LogLine& l : embertest::parseLogLines(err)) {
            std::string entry;
            for (const std::string& key : l.keys)
                if (key != "time") entry += key + "=" + l.raw.at(key) + " ";
            size_t at;
            while ((at = entry.find(folder)) != std::string::npos) entry.replace(at, folder.size(), "OUT");
            out.push_back(entry);
        }
        return out;
    };
    const std::vector<std::string> plainLog = entries(a.err, plain);
    EXPECT_EQ(entries(b.err, emptyVars), plainLog);
    std::vector<std::string> diffedLog = entries(c.err, diffed);
    ASSERT_EQ(diffedLog.size(), plainLog.size() + 1);
    EXPECT_NE(diffedLog[diffedLog.size() - 2].find("write .diff.txt files"), std::string::npos);
    diffedLog.erase(diffedLog.end() - 2);
    EXPECT_EQ(diffedLog, plainLog);
}
