// The differential-file writer in process: which groups of rows get a file,
// and what lands in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "stages/diff_files.h"
#include "stages/fixtures.h"
#include "stages/paths.h"
#include "stages/svg.h"
#include "support/emulated_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace fgtest;
using embertest::LogLine;

namespace {

// A row of a query's differential file; "global" names the host's file of
// all samples (not a query called so, which `kind` "query" gives).
struct DiffRow {
    std::string host, queryId, type, stack;
    uint64_t baseline = 0, main = 0, baselineSamples = 0;
    std::string kind = "";
};

// The rows through the real reader into the writer, as one result.
void addRows(ember::DiffFiles& files, const std::vector<DiffRow>& rows) {
    embertest::ResultText result{{"host_name", "file_kind", "file_id", "trace_type", "stack", "baseline_value",
                                  "main_value", "baseline_samples"},
                                 {"String", "String", "String", "String", "String", "UInt64", "UInt64", "UInt64"},
                                 {}};
    for (const DiffRow& r : rows) {
        const bool global = r.kind.empty() ? r.queryId == "global" : r.kind == "global";
        result.rows.push_back({r.host, global ? "global" : "query", global ? "" : r.queryId, r.type, r.stack,
                               std::to_string(r.baseline), std::to_string(r.main), std::to_string(r.baselineSamples)});
    }
    feedRows(result.body(), [&files](const ember::Row& row) { files.handleRow(row); });
}

// The run's stack files of the main range, as the writer hands them on.
ember::WrittenStackFiles stackFilesAt(const std::string& out, const std::vector<std::string>& paths) {
    std::vector<ember::StackFileSummary> files;
    for (const std::string& path : paths) files.push_back({path, "h", "", "", false});
    return ember::WrittenStackFiles(ember::StackFileOptions{out, false}, files);
}

ember::RenderOptions withBaseline(ember::RenderOptions render) {
    render.baselineFrom = "2020-05-20 12:00:00 +0300";
    render.baselineTo = "2020-05-20 12:05:00";
    return render;
}

}  // namespace

TEST(DiffFiles, OnlyStackFilesWithABaselineGetOneAndNamesThatShareAFileShareItsPartner) {
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    std::vector<std::string> paths;
    for (const char* id : {"q1", "q2", "a_b"})
        paths.push_back(ember::stackFilePath(out, "h", ember::queryFileStem(id), "CPU", ".txt"));
    const ember::WrittenStackFiles stackFiles = stackFilesAt(out, paths);

    ember::DiffFiles files(stackFiles, std::nullopt);  // nothing rendered
    addRows(files, {
                       {"h", "q1", "CPU", "CPU;a;b", 2, 5, 2},
                       {"h", "q1", "CPU", "CPU;a;c", 0, 3, 0},
                       // the first row of a file has no baseline samples: none has
                       {"h", "q2", "CPU", "CPU;a", 0, 4, 0},
                       // no stack file of the main range
                       {"h", "q3", "CPU", "CPU;a", 1, 0, 1},
                       // "a/b" and "a_b" write the same stack file, so the same partner
                       {"h", "a/b", "CPU", "CPU;x", 1, 1, 1},
                       {"h", "a_b", "CPU", "CPU;y", 7, 0, 3},
                   });
    files.finish();

    EXPECT_EQ(filesUnder(out), (std::set<std::string>{"h/q1.CPU.diff.txt", "h/a_b.CPU.diff.txt"}));
    EXPECT_EQ(readFile(out + "/h/q1.CPU.diff.txt"), "CPU;a;b 2 5\nCPU;a;c 0 3\n");
    EXPECT_EQ(readFile(out + "/h/a_b.CPU.diff.txt"), "CPU;x 1 1\nCPU;y 7 0\n");
    EXPECT_EQ(files.fileCount(), 2);
    EXPECT_EQ(modeOf(out + "/h/q1.CPU.diff.txt") & 0600, 0600u);
}

TEST(DiffFiles, TheScriptDrawsTheLinesWithSamplesInTheMainRange) {
    // Lines only in the baseline stay in the file but are not drawn, also
    // when a second name adds its lines to a shared file later; the input
    // of the script leaves nothing behind in the folder.
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out", script = dir.path() + "/cat.sh";
    writeFile(script, "#!/bin/sh\ncat\n", 0755);
    std::vector<std::string> paths;
    for (const char* id : {"a_b", "q"})
        paths.push_back(ember::stackFilePath(out, "h", ember::queryFileStem(id), "CPU", ".txt"));
    const ember::WrittenStackFiles stackFiles = stackFilesAt(out, paths);
    ember::DiffFiles files(stackFiles, withBaseline(renderOptions(script)));
    addRows(files, {{"h", "a/b", "CPU", "CPU;p;X", 3, 8, 3},
                    {"h", "a/b", "CPU", "CPU;s;X", 2, 0, 2},
                    {"h", "a0", "CPU", "CPU;x", 1, 1, 1},  // no stack file: none
                    {"h", "a_b", "CPU", "CPU;t;Y", 1, 1, 1},
                    {"h", "a_b", "CPU", "CPU;u", 10, 0, 1},
                    {"h", "q", "CPU", "CPU;v", 0, 20, 0}});  // no baseline: none
    files.finish();
    EXPECT_EQ(filesUnder(out), (std::set<std::string>{"h/a_b.CPU.diff.txt", "h/a_b.CPU.diff.svg"}));
    EXPECT_EQ(readFile(out + "/h/a_b.CPU.diff.txt"), "CPU;p;X 3 8\nCPU;s;X 2 0\nCPU;t;Y 1 1\nCPU;u 10 0\n");
    EXPECT_EQ(readFile(out + "/h/a_b.CPU.diff.svg"), "CPU;p;X 3 8\nCPU;t;Y 1 1\n");
}

TEST(DiffFiles, UpToJobsFilesRenderAtOnceWhileTheNextAreWritten) {
    // The first three scripts wait until three run at once, so the files
    // after them are written while those render.
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out", diary = dir.path() + "/diary", script = dir.path() + "/fg.sh";
    std::filesystem::create_directories(diary);
    writeFile(script, diaryScript(diary, 3), 0755);
    ember::RenderOptions render = withBaseline(renderOptions(script));
    render.jobs = 3;
    const std::vector<std::string> ids = {"q1", "q2", "q3", "q4", "q5"};
    std::vector<std::string> paths;
    std::vector<DiffRow> rows;
    for (const std::string& id : ids) {
        paths.push_back(ember::stackFilePath(out, "h", id, "CPU", ".txt"));
        rows.push_back({"h", id, "CPU", "CPU;" + id, 1, 2, 1});
    }
    const ember::WrittenStackFiles stackFiles = stackFilesAt(out, paths);
    ember::DiffFiles files(stackFiles, render);
    addRows(files, rows);
    files.finish();
    std::vector<std::string> atOnce = embertest::splitLines(readFile(diary + "/at-once"));
    ASSERT_EQ(atOnce.size(), ids.size());
    EXPECT_EQ(*std::max_element(atOnce.begin(), atOnce.end()), "3");
    for (const std::string& id : ids)
        EXPECT_EQ(readFile(out + "/h/" + id + ".CPU.diff.svg"), "<svg>CPU;" + id + " 1 2\n</svg>") << id;
}

TEST(DiffFiles, AFileOfAnEarlierRunIsReplaced) {
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    const ember::WrittenStackFiles stackFiles =
        stackFilesAt(out, {ember::stackFilePath(out, "h", "global", "Memory", ".txt")});
    for (const char* stack : {"allocate;earlier", "free;later"}) {
        ember::DiffFiles files(stackFiles, std::nullopt);
        addRows(files, {{"h", "global", "Memory", stack, 1, 0, 1}});
        files.finish();
    }
    EXPECT_EQ(readFile(out + "/h/global.Memory.diff.txt"), "free;later 1 0\n");
}

TEST(DiffFiles, AQueryCalledGlobalKeepsItsOwnPartnerAndTooLongNamesCostOnlyTheirFile) {
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    std::vector<std::string> paths;
    // 215 bytes of stem and a trace type of 33: the stack file's name fits
    // 255 bytes, its partner's does not.
    const std::string longId(ember::kQueryStemBytes, 'q'), longType = "T" + std::string(32, 't');
    for (const auto& [stem, type] : std::vector<std::pair<std::string, std::string>>{
             {"global", "CPU"}, {ember::queryFileStem("global"), "CPU"}, {longId, longType}, {"q1", longType}})
        paths.push_back(ember::stackFilePath(out, "h", stem, type, ".txt"));
    const ember::WrittenStackFiles stackFiles = stackFilesAt(out, paths);
    ember::DiffFiles files(stackFiles, std::nullopt);
    testing::internal::CaptureStderr();
    addRows(files, {{"h", "global", "CPU", "CPU;all", 1, 2, 1},
                    {"h", longId, longType, "T;x", 1, 2, 1},
                    {"h", "q1", longType, "T;y", 3, 4, 1},
                    {"h", "global", "CPU", "CPU;own", 5, 6, 1, "query"}});
    files.finish();
    const std::vector<LogLine> log = embertest::parseLogLines(testing::internal::GetCapturedStderr());

    EXPECT_EQ(filesUnder(out), (std::set<std::string>{"h/global.CPU.diff.txt", "h/%global.CPU.diff.txt",
                                                      "h/q1." + longType + ".diff.txt"}));
    EXPECT_EQ(readFile(out + "/h/global.CPU.diff.txt"), "CPU;all 1 2\n");
    EXPECT_EQ(readFile(out + "/h/%global.CPU.diff.txt"), "CPU;own 5 6\n");
    EXPECT_EQ(files.fileCount(), 3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text("level"), "warn");
    EXPECT_EQ(log[0].text("message"), "differential file not written: its name is too long");
    EXPECT_EQ(log[0].text("stackFile"), out + "/h/" + longId + "." + longType + ".diff.txt");
}

TEST(DiffFiles, TheTitleNamesBothRanges) {
    const ember::RenderOptions render = withBaseline(renderOptions());
    std::vector<std::string> args = ember::diffFlameGraphArgs(render, "h1", "global", "Memory");
    std::vector<std::string> plain =
        ember::flameGraphArgs(render, ember::flameGraphTitle(render, "h1", "global", "Memory"), "Memory");
    EXPECT_EQ(args[1],
              "hostName h1 queryId global (Memory) from 2020-05-20 13:35:00 +0300 to 2020-05-20 13:40:00 +0300 "
              "against baseline from 2020-05-20 12:00:00 +0300 to 2020-05-20 12:05:00");
    args[1] = plain[1];
    EXPECT_EQ(args, plain);  // width, height, count name and type as for the stack file
}

TEST(DiffStatements, ABaselineAddsOneStatementAfterTheUnchangedOnes) {
    // The emulated server records what it is sent: a run without a baseline
    // sends the four statements it always sent, and one with a baseline sends
    // the same four, byte for byte, before its differential statement.
    embertest::Fixture f;
    f.hostName = "ch-1";
    f.queryLog = {{"", "2020-05-20 10:01:00", "q1", "SELECT 1"}};
    f.traceLog = {{"", "2020-05-20 10:01:30", "q1", "CPU", 0, {"inner#a.cpp:2", "outer#a.cpp:1"}}};
    embertest::TempDir dir;
    auto statementsOf = [&](std::vector<std::string> extra) {
        embertest::EmulatedServer server(f);
        std::vector<std::string> a = {"--dsn",
                                      server.url(),
                                      "-o",
                                      dir.path() + "/out",
                                      "--from",
                                      "2020-05-20 10:00:00",
                                      "--to",
                                      "2020-05-20 10:05:00",
                                      "--format",
                                      "xml",
                                      "--query-filter",
                                      "SELECT",
                                      "--query-id",
                                      "q1"};
        a.insert(a.end(), extra.begin(), extra.end());
        embertest::ProcessResult r = embertest::runEmberscope(a);
        std::vector<std::string> statements;
        for (const auto& request : server.requests()) statements.push_back(request.statement);
        return std::make_pair(r, statements);
    };
    auto [plain, plainStatements] = statementsOf({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(plainStatements.size(), 4u);
    EXPECT_NE(plainStatements[3].find("FROM system.trace_log AS t"), std::string::npos);
    for (const std::string& s : plainStatements) EXPECT_EQ(s.find("diff_window"), std::string::npos);

    auto [diffed, diffedStatements] =
        statementsOf({"--baseline-from", "2020-05-20 09:00:00", "--baseline-to", "2020-05-20 09:05:00"});
    ASSERT_EQ(diffedStatements.size(), 5u) << diffed.err;
    EXPECT_EQ(std::vector<std::string>(diffedStatements.begin(), diffedStatements.begin() + 4), plainStatements);
    EXPECT_NE(diffedStatements[4].find("diff_window"), std::string::npos);
}
