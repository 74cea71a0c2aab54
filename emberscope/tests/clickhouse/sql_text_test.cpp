/*
 * Checks the steps that build SQL text on the client: filling named template fields, writing texts
 * and times as literals, and putting arguments in place of question marks. Bound arguments come
 * out in the same quoted form as single literals, while the log form prints them bare. The time
 * cases vary offset, zone and fraction around one shared instant, which shows what each form keeps
 * of them.
 */
#include <gtest/gtest.h>

#include "clickhouse/sql_text.h"

using namespace ember;

namespace {

// The instant is unixSeconds alone; offset and zone describe how it is shown. With an empty zone
// the log form repeats the offset where the name would stand, as in "+0300 +0300".
TimePoint at(int64_t unixSeconds, int32_t offset, std::string zone, int32_t nanos = 0) {
    TimePoint p;
    p.unixSeconds = unixSeconds;
    p.offsetSeconds = offset;
    p.zoneName = std::move(zone);
    p.nanos = nanos;
    return p;
}

// 2020-05-20 10:40:00 UTC
constexpr int64_t may20 = 1589971200;

}  // namespace

TEST(SqlTemplate, OnePassLeftToRight) {
    // The value of "where" itself holds {from}, which must survive in the result. Replacing one
    // name after another over the whole text would expand it too.
    const std::map<std::string, std::string> vars = {{"from", "system.trace_log"}, {"where", "x = '{from}'"}};
    const std::pair<const char*, const char*> cases[] = {
        {"FROM {from}\nWHERE {where}", "FROM system.trace_log\nWHERE x = '{from}'"},
        {"{from}{from} {unknown} {where", "system.trace_logsystem.trace_log {unknown} {where"},
        {"{{from}} } {", "{system.trace_log} } {"},
        {"", ""},
    };
    for (auto& [tmpl, want] : cases) EXPECT_EQ(formatSQLTemplate(tmpl, vars), want) << tmpl;
    EXPECT_EQ(formatSQLTemplate("a {from} b", {}), "a {from} b");
}

TEST(SqlLiteral, TextsAndPointsInTime) {
    EXPECT_EQ(sqlLiteral("O'Brien"), "'O\\'Brien'");
    EXPECT_EQ(sqlLiteral("ends\\"), "'ends\\\\'");
    EXPECT_EQ(sqlLiteral(""), "''");
    EXPECT_EQ(sqlLiteral("tab\there"), "'tab\there'");
    // The instant in UTC, whatever zone the point was given in.
    EXPECT_EQ(sqlLiteral(at(may20, 3 * 3600, "")), "toDateTime('2020-05-20 10:40:00', 'UTC')");
    // The fraction is dropped, not rounded: 999999999 ns still gives second 00.
    EXPECT_EQ(sqlLiteral(at(may20, 0, "UTC", 999999999)), "toDateTime('2020-05-20 10:40:00', 'UTC')");
    EXPECT_EQ(sqlLiteral(at(may20 - 11 * 3600, -5 * 3600 - 30 * 60, "")), "toDateTime('2020-05-19 23:40:00', 'UTC')");
    EXPECT_EQ(sqlLiteral(at(may20 + 14 * 3600, 14 * 3600, "")), "toDateTime('2020-05-21 00:40:00', 'UTC')");
    // Before 1970 the division into days has to round down: -1 is second 86399 of the day before
    // the epoch, not a negative time on 1970-01-01.
    EXPECT_EQ(sqlLiteral(at(-1, 0, "UTC")), "toDateTime('1969-12-31 23:59:59', 'UTC')");
    EXPECT_EQ(sqlLiteral(at(951782400, 0, "UTC")), "toDateTime('2000-02-29 00:00:00', 'UTC')");
}

TEST(SqlArgs, LogForm) {
    EXPECT_EQ(formatSqlArgs({}), "[]");
    SqlArgs args = {at(may20 - 40 * 60, 0, "UTC"), at(may20, 3 * 3600, ""), std::string("a.*b")};
    EXPECT_EQ(formatSqlArgs(args), "[2020-05-20 10:00:00 +0000 UTC 2020-05-20 13:40:00 +0300 +0300 a.*b]");
    // 10:40 UTC at one hour west is 09:40, and 120000000 ns prints as .12 without its trailing
    // zeros.
    EXPECT_EQ(formatSqlArgs({at(may20, -3600, "", 120000000)}), "[2020-05-20 09:40:00.12 -0100 -0100]");
}

// Inserted text is not scanned again: the arguments "?" and "'?" add question marks of their own,
// yet the two placeholders still match two arguments.
TEST(SqlBinding, PlaceholdersOutsideLiterals) {
    const TimePoint from = at(may20, 3 * 3600, "");
    struct Case {
        const char* sql;
        SqlArgs args;
        const char* want;  // nullptr: wrong placeholder count
    } cases[] = {
        {"SELECT ? AS x", {std::string("O'Brien\\")}, "SELECT 'O\\'Brien\\\\' AS x"},
        {"t >= ? AND match(query, 'a?b') AND q = ?",
         {from, std::string("?")},
         "t >= toDateTime('2020-05-20 10:40:00', 'UTC') AND match(query, 'a?b') AND q = '?'"},
        // inside a literal a backslash makes the quote after it ordinary
        {"x = 'it\\'s ?' AND y = ?", {std::string("v")}, "x = 'it\\'s ?' AND y = 'v'"},
        {"a = ? AND b = ?", {std::string("?"), std::string("'?")}, "a = '?' AND b = '\\'?'"},
        {"a = ?", {std::string("1"), std::string("2")}, nullptr},
        {"a = '?'", {std::string("1")}, nullptr},
        {"a = ? AND b = ?", {std::string("1")}, nullptr},
    };
    for (auto& c : cases) {
        std::string error;
        auto got = bindArguments(c.sql, c.args, error);
        if (c.want) {
            EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.sql << " " << error;
        } else {
            EXPECT_FALSE(got) << c.sql;
            EXPECT_EQ(error, "clickhouse: wrong placeholder count");
        }
    }
    // Without arguments the text goes out unchanged, "?" and all.
    std::string error;
    EXPECT_EQ(bindArguments("SELECT '?', ?", {}, error), std::optional<std::string>("SELECT '?', ?"));
}
