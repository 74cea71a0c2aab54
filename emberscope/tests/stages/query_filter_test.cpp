#include <gtest/gtest.h>

#include <filesystem>

#include "stages/fixtures.h"
#include "stages/query_filter.h"
#include "support/temp_dir.h"

using namespace ember;
using namespace fgtest;

namespace {

TimePoint at(int64_t unixSeconds) { return TimePoint{unixSeconds, 0, 0, "UTC"}; }

// Rows of the selection query (host, query id, text) through the real reader
// into the query files.
void writeQueryFiles(const Settings& s, const std::vector<std::vector<std::string>>& rows, int64_t& count) {
    embertest::ResultText result{{"host_name", "query_id", "query"}, {"String", "String", "String"}, rows};
    feedRows(result.body(), [&](const Row& row) { writeQueryFile(s, row, count); });
}

}  // namespace

TEST(QueryConditions, PatternAndIdsExtendBothClausesAlike) {
    const WhereClause sampling{" trace_type IN ('CPU') AND event_time >= ? AND event_time <= ?", {at(1), at(2)}};
    struct Case {
        std::string pattern;
        std::vector<std::string> ids;
        std::string added;  // the text both clauses gain
    };
    const std::vector<Case> cases = {
        {"", {}, ""},
        {"SELECT.*numbers", {}, " AND match(q.query, ?) "},
        {"", {"q1", "q2"}, " AND query_id IN ('q1','q2') "},
        {"", {"it's", "back\\", "x') OR 1=1 --"}, " AND query_id IN ('it\\'s','back\\\\','x\\') OR 1=1 --') "},
        {"(?i)insert", {"q1"}, " AND match(q.query, ?)  AND query_id IN ('q1') "},
    };
    for (const Case& c : cases) {
        QueryConditions got = buildQueryConditions(c.pattern, c.ids, at(1), at(2), sampling);
        EXPECT_EQ(got.selection.text, "event_time >= ? AND event_time <= ?" + c.added) << c.pattern;
        EXPECT_EQ(got.sampling.text, sampling.text + c.added) << c.pattern;
        const size_t argCount = c.pattern.empty() ? 2 : 3;
        ASSERT_EQ(got.selection.args.size(), argCount);
        ASSERT_EQ(got.sampling.args.size(), argCount);
        EXPECT_EQ(std::get<TimePoint>(got.selection.args[0]).unixSeconds, 1);
        EXPECT_EQ(std::get<TimePoint>(got.selection.args[1]).unixSeconds, 2);
        if (!c.pattern.empty()) {
            EXPECT_EQ(std::get<std::string>(got.selection.args[2]), c.pattern);
            EXPECT_EQ(std::get<std::string>(got.sampling.args[2]), c.pattern);
        }
    }
}

TEST(QueryFiles, HoldTheTextAsReceivedUnderSafeNames) {
    ScopedUmask mask(0);
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    Settings s = makeSettings(out);
    int64_t count = 0;
    const std::string text = "SELECT 1\n  FROM t -- trailing spaces   ";
    writeQueryFiles(s,
                    {{"h1", "q1", text},
                     {"h1", "dup", "first text, longer than the second"},
                     {"h1", "dup", "second"},
                     {"h1", "", "no id"},
                     {"a/b", "../../escape", "x"},
                     {"..", "q", "y"}},
                    count);
    EXPECT_EQ(count, 6);

    EXPECT_EQ(readFile(out + "/h1/q1.sql"), text);
    EXPECT_EQ(readFile(out + "/h1/dup.sql"), "second");
    EXPECT_EQ(readFile(out + "/h1/.sql"), "no id");
    EXPECT_EQ(readFile(out + "/a_b/.._.._escape.sql"), "x");
    EXPECT_EQ(readFile(out + "/_/q.sql"), "y");
    EXPECT_EQ(modeOf(out + "/h1/q1.sql"), 0644u);
    EXPECT_EQ(modeOf(out + "/h1"), 0755u);
}

TEST(QueryFilesDeathTest, UnwritableNamesAreFatal) {
    embertest::TempDir dir;
    Settings s = makeSettings(dir.path());
    int64_t count = 0;
    EXPECT_EXIT(writeQueryFiles(s, {{std::string("h\0x", 3), "q", "t"}}, count), testing::ExitedWithCode(1),
                "\"sqlDir\"");
    EXPECT_EXIT(writeQueryFiles(s, {{"h", std::string("q\0x", 3), "t"}}, count), testing::ExitedWithCode(1),
                "\"sqlFile\"");
    EXPECT_FALSE(exists(dir.path() + "/h/q.sql"));
}
