// The differential-file writer in process: which groups of rows get a file,
// and what lands in it.
#include <gtest/gtest.h>

#include "stages/diff_files.h"
#include "stages/fixtures.h"
#include "stages/svg.h"
#include "support/temp_dir.h"

using namespace fgtest;

namespace {

ember::Row diffRow(const std::string& host, const std::string& fileId, const std::string& type,
                   const std::string& stack, uint64_t baseline, uint64_t main, uint64_t baselineSamples) {
    return ember::Row{
        {"host_name", "file_id", "trace_type", "stack", "baseline_value", "main_value", "baseline_samples"},
        {host, fileId, type, stack, baseline, main, baselineSamples}};
}

}  // namespace

TEST(DiffFiles, OnlyStackFilesWithABaselineGetOneAndNamesThatShareAFileShareItsPartner) {
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    ember::Settings settings = makeSettings(out, "xml");  // nothing rendered
    ember::StackFiles stackFiles(ember::StackFileOptions{out, false});
    for (const char* id : {"q1", "q2", "a_b"})
        stackFiles.emplace(ember::stackFilePath(out, "h", id, "CPU", ".txt"), ember::StackFile{});

    ember::DiffFiles files(settings, stackFiles);
    const std::vector<ember::Row> rows = {
        diffRow("h", "q1", "CPU", "CPU;a;b", 2, 5, 2),
        diffRow("h", "q1", "CPU", "CPU;a;c", 0, 3, 0),
        // the first row of a file has no baseline samples: none has
        diffRow("h", "q2", "CPU", "CPU;a", 0, 4, 0),
        // no stack file of the main range
        diffRow("h", "q3", "CPU", "CPU;a", 1, 0, 1),
        // "a/b" and "a_b" write the same stack file, so the same partner
        diffRow("h", "a/b", "CPU", "CPU;x", 1, 1, 1),
        diffRow("h", "a_b", "CPU", "CPU;y", 7, 0, 3),
    };
    for (const ember::Row& row : rows) files.handleRow(row);
    files.finish();

    EXPECT_EQ(filesUnder(out), (std::set<std::string>{"h/q1.CPU.diff.txt", "h/a_b.CPU.diff.txt"}));
    EXPECT_EQ(readFile(out + "/h/q1.CPU.diff.txt"), "CPU;a;b 2 5\nCPU;a;c 0 3\n");
    EXPECT_EQ(readFile(out + "/h/a_b.CPU.diff.txt"), "CPU;x 1 1\nCPU;y 7 0\n");
    EXPECT_EQ(files.fileCount(), 2);
    EXPECT_EQ(modeOf(out + "/h/q1.CPU.diff.txt") & 0600, 0600u);
}

TEST(DiffFiles, AFileOfAnEarlierRunIsReplaced) {
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    ember::Settings settings = makeSettings(out, "xml");
    ember::StackFiles stackFiles(ember::StackFileOptions{out, false});
    stackFiles.emplace(ember::stackFilePath(out, "h", "global", "Memory", ".txt"), ember::StackFile{});
    for (const char* stack : {"allocate;earlier", "free;later"}) {
        ember::DiffFiles files(settings, stackFiles);
        files.handleRow(diffRow("h", "global", "Memory", stack, 1, 0, 1));
        files.finish();
    }
    EXPECT_EQ(readFile(out + "/h/global.Memory.diff.txt"), "free;later 1 0\n");
}

TEST(DiffFiles, TheTitleNamesBothRanges) {
    ember::Settings settings = makeSettings("/tmp/x");
    for (auto [name, value] : {std::pair<std::string, std::string>{"baseline-from", "2020-05-20 12:00:00 +0300"},
                               {"baseline-to", "2020-05-20 12:05:00"}}) {
        settings.values[name] = value;
        settings.names[name] = name;
    }
    std::vector<std::string> args = ember::diffFlameGraphArgs(settings, "h1", "global", "Memory");
    std::vector<std::string> plain = ember::flameGraphArgs(settings, "h1", "global", "Memory");
    EXPECT_EQ(args[1],
              "hostName h1 queryId global (Memory) from 2020-05-20 13:35:00 +0300 to 2020-05-20 13:40:00 +0300 "
              "against baseline from 2020-05-20 12:00:00 +0300 to 2020-05-20 12:05:00");
    args[1] = plain[1];
    EXPECT_EQ(args, plain);  // width, height, count name and type as for the stack file
}
