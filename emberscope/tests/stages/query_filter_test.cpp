/*
 * Sends made-up rows of host, query id and text through the row reader into writeQueryFile and
 * reads back what lands on disk. One test checks contents, file names, modes and the row count.
 * The other checks that a host or an id with a NUL byte ends the process with status 1.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "stages/fixtures.h"
#include "stages/query_filter.h"
#include "support/temp_dir.h"

using namespace ember;
using namespace fgtest;

namespace {

// Rows of the selection query (host, query id, text) through the real reader
// into the query files.
void writeQueryFiles(const std::string& out, const std::vector<std::vector<std::string>>& rows, int64_t& count) {
    embertest::ResultText result{{"host_name", "query_id", "query"}, {"String", "String", "String"}, rows};
    feedRows(result.body(), [&](const Row& row) { writeQueryFile(out, row, count); });
}

}  // namespace

TEST(QueryFiles, HoldTheTextAsReceivedUnderSafeNames) {
    // With a umask of 0 the modes checked at the end are those the writer asks for, not what the
    // caller's mask left of them.
    ScopedUmask mask(0);
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    int64_t count = 0;
    const std::string text = "SELECT 1\n  FROM t -- trailing spaces   ";
    writeQueryFiles(out,
                    {{"h1", "q1", text},
                     {"h1", "dup", "first text, longer than the second"},
                     {"h1", "dup", "second"},
                     {"h1", "", "no id"},
                     {"a/b", "../../escape", "x"},
                     {"..", "q", "y"}},
                    count);
    // Rows are counted, not files: the two dup rows share one path, so six rows leave five files.
    EXPECT_EQ(count, 6);

    EXPECT_EQ(readFile(out + "/h1/q1.sql"), text);
    EXPECT_EQ(readFile(out + "/h1/dup.sql"), "second");
    EXPECT_EQ(readFile(out + "/h1/.sql"), "no id");
    // Slashes turn into underscores while the dots stay, so the id cannot climb out of its host's
    // folder.
    EXPECT_EQ(readFile(out + "/a_b/.._.._escape.sql"), "x");
    EXPECT_EQ(readFile(out + "/_/q.sql"), "y");
    EXPECT_EQ(modeOf(out + "/h1/q1.sql"), 0644u);
    EXPECT_EQ(modeOf(out + "/h1"), 0755u);
}

TEST(QueryFilesDeathTest, UnwritableNamesAreFatal) {
    embertest::TempDir dir;
    const std::string out = dir.path();
    int64_t count = 0;
    EXPECT_EXIT(writeQueryFiles(out, {{std::string("h\0x", 3), "q", "t"}}, count), testing::ExitedWithCode(1),
                "\"sqlDir\"");
    EXPECT_EXIT(writeQueryFiles(out, {{"h", std::string("q\0x", 3), "t"}}, count), testing::ExitedWithCode(1),
                "\"sqlFile\"");
    // The child process of EXPECT_EXIT writes to the same disk, so a name cut at the NUL would
    // show here.
    EXPECT_FALSE(exists(out + "/h/q.sql"));
}
