// Against Debian's clickhouse-server 18.16: the real peer decides whether
// requests, literals and the result reader agree with a server.
#include <gtest/gtest.h>

#include "base/log.h"
#include "clickhouse/query.h"
#include "support/process.h"
#include "support/real_clickhouse.h"

using namespace ember;
using namespace embertest;

namespace {

#define REQUIRE_SERVER()                                                       \
    auto& ch = realClickHouse();                                               \
    if (!ch.available()) GTEST_SKIP() << "clickhouse-server is not installed"; \
    (void)ch

ConnectionHandle connect(const std::string& dsn) {
    std::string error;
    auto conn = openConnection(readDsn(dsn), {}, nullptr, error);
    EXPECT_TRUE(conn) << error;
    return conn;
}

std::vector<std::string> selectTexts(Connection& conn, const std::string& sql, const SqlArgs& args,
                                     const std::string& column = "x") {
    std::vector<std::string> got;
    fetchQuery(conn, sql, args, [&](const Row& row) -> std::optional<std::string> {
        got.emplace_back(row.text(column));
        return std::nullopt;
    });
    return got;
}

// The result points into entries, so callers keep the parsed lines in a variable for as long as
// they use it.
const LogLine* fatalOf(const std::vector<LogLine>& entries) {
    for (auto& e : entries)
        if (e.text("level") == "fatal") return &e;
    return nullptr;
}

}  // namespace

// The installed server is older than 20.5, so the expected outcome is a refusal. It still proves
// the exchange worked, since the logged version can only come from a query that was answered.
TEST(RealServer, VersionRefusedThroughTheBinary) {
    REQUIRE_SERVER();
    // Also without any database in the string: the query must still reach
    // the query handler, not the health check at "/".
    for (std::string params : {"?database=default", "", "system"}) {
        auto result = runEmberscope({"--dsn", ch.url() + params});
        EXPECT_EQ(result.status, 1);
        auto entries = parseLogLines(result.err);
        const LogLine* fatal = fatalOf(entries);
        ASSERT_TRUE(fatal) << result.err;
        EXPECT_EQ(fatal->text("message"), "system.trace_log with trace_type require ClickHouse server version 20.5+");
        EXPECT_EQ(fatal->text("version"), ch.version());
    }
}

TEST(RealServer, LiteralsRoundTrip) {
    REQUIRE_SERVER();
    auto conn = connect(ch.url() + "?database=default");
    const std::string texts[] = {"O'Brien",
                                 "ends\\",
                                 "\\'",
                                 "tab\there",
                                 "line\nend\r\n",
                                 "Grüße, 東京 🔥",
                                 "",
                                 "?",
                                 "'?'",
                                 "{from}",
                                 std::string("nul\0byte", 8),
                                 "\x01\x1f\x7f",
                                 "a\\nb"};
    for (const auto& text : texts)
        EXPECT_EQ(selectTexts(*conn, "SELECT ? AS x", {text}), std::vector<std::string>{text}) << text;

    // A "?" inside a literal of the statement is no placeholder.
    EXPECT_EQ(selectTexts(*conn, "SELECT concat('a?b', ?) AS x", {std::string("c")}), std::vector<std::string>{"a?bc"});

    // A point in time reaches the server as its instant, whatever zone it
    // was given in.
    TimePoint p;
    p.unixSeconds = 1589971200;  // 10:40 UTC
    p.offsetSeconds = 3 * 3600;
    EXPECT_EQ(selectTexts(*conn, "SELECT toString(toUnixTimestamp(?)) AS x", {p}),
              std::vector<std::string>{"1589971200"});
}

TEST(RealServer, StreamsManyRowsWithTypes) {
    REQUIRE_SERVER();
    auto conn = connect(ch.url());
    uint64_t rows = 0, sum = 0;
    bool textsMatch = true;
    fetchQuery(*conn,
               "SELECT number AS n, toString(number) AS s, CAST(number % 2 AS Enum8('even' = 0, 'odd' = 1)) AS e "
               "FROM system.numbers LIMIT 200000",
               {}, [&](const Row& row) -> std::optional<std::string> {
                   uint64_t n = row.u64("n");
                   textsMatch =
                       textsMatch && row.text("s") == std::to_string(n) && row.text("e") == (n % 2 ? "odd" : "even");
                   sum += n;
                   ++rows;
                   return std::nullopt;
               });
    EXPECT_EQ(rows, 200000u);
    EXPECT_EQ(sum, 200000ull * 199999 / 2);
    EXPECT_TRUE(textsMatch);
    // No rows: the callback is never called.
    EXPECT_TRUE(selectTexts(*conn, "SELECT 'x' AS x WHERE 0", {}).empty());
    // A database given by path or parameter is the one used, else the user's default.
    EXPECT_EQ(selectTexts(*conn, "SELECT currentDatabase() AS x", {}), std::vector<std::string>{"default"});
    EXPECT_EQ(selectTexts(*connect(ch.url() + "system"), "SELECT currentDatabase() AS x", {}),
              std::vector<std::string>{"system"});
    EXPECT_EQ(selectTexts(*connect(ch.url() + "?database=system"), "SELECT currentDatabase() AS x", {}),
              std::vector<std::string>{"system"});
}

// Unlike fetchQuery, execStatement hands a failure back to the caller: an empty optional means
// success, otherwise it holds the error text and the process goes on.
TEST(RealServer, Statements) {
    REQUIRE_SERVER();
    auto conn = connect(ch.url());
    EXPECT_EQ(execStatement(*conn, "SYSTEM FLUSH LOGS"), std::nullopt);
    auto error = execStatement(*conn, "SYSTEM FLUSH NOTHING");
    ASSERT_TRUE(error);
    // rfind with position 0 tests for a prefix, so the server is free to add details after it.
    EXPECT_EQ(error->rfind("code: 62, message: Syntax error", 0), 0u) << *error;
}

TEST(RealServer, ReadOnlyUserRefusingProgressIsAskedAgainWithout) {
    REQUIRE_SERVER();
    const std::string reader = "http://reader@127.0.0.1:" + std::to_string(ch.port()) + "/";
    // The refusal itself: 18.16 gives its code in the body only.
    auto given = connect(reader + "?send_progress_in_http_headers=1");
    auto refused = tryFetchQuery(*given, "SELECT 1 AS x", {}, [](const Row&) { return std::optional<std::string>(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("code: 164, message: ", 0), 0u) << *refused;
    // Asked for by the program: refused, then answered without.
    auto conn = connect(reader);
    askServerProgress(*conn, true);
    EXPECT_EQ(selectTexts(*conn, "SELECT 1 AS x", {}), std::vector<std::string>{"1"});
}

TEST(RealServer, Credentials) {
    REQUIRE_SERVER();
    const std::string hostPort = "127.0.0.1:" + std::to_string(ch.port());
    auto good = runEmberscope({"--dsn", "http://tester:s3cret-pass@" + hostPort + "/?debug=1", "--debug"});
    auto goodEntries = parseLogLines(good.err);
    const LogLine* fatal = fatalOf(goodEntries);
    ASSERT_TRUE(fatal) << good.err;
    // A fatal entry with a version means the login worked: the run got its answer and was then
    // refused for the server's age. A failed login has the version query's sql instead, as checked
    // below.
    EXPECT_EQ(fatal->text("version"), ch.version());

    // The wrong password contains the right one, so the single search at the end covers both.
    auto bad = runEmberscope({"--dsn", "http://tester:s3cret-passX@" + hostPort + "/?debug=1", "--debug"});
    EXPECT_EQ(bad.status, 1);
    auto entries = parseLogLines(bad.err);
    fatal = fatalOf(entries);
    ASSERT_TRUE(fatal) << bad.err;
    EXPECT_EQ(fatal->text("sql"), "SELECT version() AS version");
    EXPECT_NE(fatal->text("error").find("Wrong password for user tester"), std::string::npos) << fatal->line;
    for (const auto* r : {&good, &bad}) {
        EXPECT_EQ(r->err.find("s3cret-pass"), std::string::npos) << r->err;
        EXPECT_EQ(r->out.find("s3cret-pass"), std::string::npos);
    }
}

using RealServerDeathTest = ::testing::Test;

TEST(RealServerDeathTest, QueryFailuresCarryTheServersText) {
    REQUIRE_SERVER();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto conn = connect(ch.url());
            selectTexts(*conn, "SELECT noSuchFunction(?) AS x", {std::string("a")});
        },
        ::testing::ExitedWithCode(1),
        R"re("sql":"SELECT noSuchFunction\(\?\) AS x","sqlArgs":"\[a\]","stack":.*"error":": code: 46, message: Unknown function noSuchFunction)re");
    EXPECT_EXIT(
        {
            auto conn = connect(ch.url() + "?database=nosuch");
            selectTexts(*conn, "SELECT 1 AS x", {});
        },
        ::testing::ExitedWithCode(1), R"re("error":": code: 81, message: Database nosuch doesn't exist)re");
    // A bad argument count fails before anything is sent.
    EXPECT_EXIT(
        {
            auto conn = connect(ch.url());
            selectTexts(*conn, "SELECT ? AS x", {std::string("a"), std::string("b")});
        },
        ::testing::ExitedWithCode(1), R"re("error":": clickhouse: wrong placeholder count")re");
    // A callback's error ends the run as a fetch error.
    EXPECT_EXIT(
        {
            auto conn = connect(ch.url());
            fetchQuery(*conn, "SELECT 1 AS x", {},
                       [](const Row&) { return std::optional<std::string>("no space left"); });
        },
        ::testing::ExitedWithCode(1), R"re("error":": no space left".*"message":"fetch error")re");
    // So does asking a row for a column it lacks, or for the wrong type.
    EXPECT_EXIT(
        {
            auto conn = connect(ch.url());
            fetchQuery(*conn, "SELECT 'a' AS x", {}, [](const Row& row) {
                row.u64("x");
                return std::optional<std::string>();
            });
        },
        ::testing::ExitedWithCode(1),
        R"re("error":": clickhouse: the result has no UInt64 column x".*"message":"fetch error")re");
}
