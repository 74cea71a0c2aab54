// The SQL of the README's walk-through "A funnel in SQL", read from the
// README as written there and run by the real engine through the function
// definitions the package installs: over the walk-through's own events and
// over generated ones (ties within a second, gaps at the window's edge and
// across midnight, browser names with quotes, backslashes and non-ASCII
// letters). Every count per browser and step, and per day, is checked
// against the engine's windowFunnel, which knows nothing of the function.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/engine_process.h"
#include "support/json_tree.h"

namespace {

using funnels_test::Engine;
using funnels_test::Json;
using funnels_test::json_string;
using funnels_test::parse_json;
using funnels_test::Reply;

std::string read_file(const char* path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Block {
    std::string lang;
    std::string text;
};

// The fenced blocks of the walk-through, in order; a block indented inside a
// list item loses the fence's indentation.
std::vector<Block> walkthrough_blocks() {
    const std::string readme = read_file(README_PATH);
    const size_t start = readme.find("## Walk-through: a funnel in SQL\n");
    if (start == std::string::npos) return {};
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream in(readme.substr(start, end == std::string::npos ? end : end - start));
    std::vector<Block> blocks;
    std::string line;
    size_t indent = 0;
    bool inside = false;
    while (std::getline(in, line)) {
        const size_t fence = line.find("```");
        if (fence != std::string::npos && line.find_first_not_of(' ') == fence) {
            if (!inside) blocks.push_back({line.substr(fence + 3), ""});
            inside = !inside;
            indent = fence;
            continue;
        }
        if (inside) blocks.back().text += (line.size() >= indent ? line.substr(indent) : line) + "\n";
    }
    return blocks;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a walk-through query is, from the function it calls and its literals.
struct Query {
    bool trends = false;
    std::string attribution;  // first_touch, all_events or step_<n>
    std::string sql;
};

std::string attribution_of(const std::string& sql) {
    for (const char* a : {"'first_touch'", "'all_events'", "'step_0'", "'step_1'", "'step_2'"})
        if (has(sql, a)) return std::string(a).substr(1, std::string(a).size() - 2);
    return "";
}

// Users per (browser, steps reached) or, in trends, (converted, not
// converted) per (day, browser).
using Counts = std::map<std::string, std::string>;

Counts counts_of(const std::string& jsonl, bool trends) {
    Counts counts;
    std::istringstream in(jsonl);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const Json row = parse_json(line);
        if (trends)
            counts[row.at("day").canonical() + " " + row.at("browser").canonical()] =
                row.at("converted").canonical() + " " + row.at("not_converted").canonical();
        else counts[row.at("browser").canonical() + " " + row.at("steps").canonical()] = row.at("users").canonical();
    }
    return counts;
}

// The funnel of the walk-through as windowFunnel counts it: visit, view, buy
// within 3600 s of the visit. With a "step_N" attribution the step N + 1 must
// be in the browser counted, with "all_events" every step; each user counts
// under each browser they used.
std::string reference_sql(const Query& q) {
    const char* const events[] = {"visit", "view", "buy"};
    if (q.trends) {
        // Per day with a visit: did a path that starts with a visit that day
        // reach the purchase? Counted under the user's first browser.
        return "SELECT d AS day, fb AS browser, countIf(level >= 3) AS converted, countIf(level < 3) AS not_converted "
               "FROM (SELECT user_id, d, any(first_browser) AS fb, "
               "windowFunnel(3600)(ts, event = 'visit' AND toDate(ts) = d, event = 'view', event = 'buy') AS level "
               "FROM events "
               "INNER JOIN (SELECT DISTINCT user_id, toDate(ts) AS d FROM events WHERE event = 'visit') AS ud "
               "USING user_id "
               "INNER JOIN (SELECT user_id, argMin(browser, (ts, uuid)) AS first_browser FROM events "
               "GROUP BY user_id) AS f USING user_id "
               "GROUP BY user_id, d) GROUP BY day, browser FORMAT JSONEachRow";
    }
    std::string conditions;
    for (int k = 0; k < 3; ++k) {
        const bool in_browser = q.attribution == "all_events" || q.attribution == "step_" + std::to_string(k);
        conditions +=
            std::string(k ? ", " : "") + "event = '" + events[k] + "'" + (in_browser ? " AND browser = b" : "");
    }
    if (q.attribution == "first_touch")
        return "SELECT b AS browser, level AS steps, count() AS users FROM (SELECT argMin(browser, (ts, uuid)) AS b, "
               "windowFunnel(3600)(ts, " +
               conditions + ") AS level FROM events GROUP BY user_id) GROUP BY browser, steps FORMAT JSONEachRow";
    return "SELECT b AS browser, level AS steps, count() AS users FROM (SELECT user_id, b, windowFunnel(3600)(ts, " +
           conditions +
           ") AS level FROM events INNER JOIN (SELECT DISTINCT user_id, browser AS b FROM events) AS ub "
           "USING user_id GROUP BY user_id, b) GROUP BY browser, steps FORMAT JSONEachRow";
}

// The table shown under a query: a header line, then browser, steps, users.
Counts shown_counts(const std::string& text) {
    Counts counts;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string browser, steps, users;
        if (!(fields >> browser >> steps >> users)) continue;
        Json b;
        b.kind = Json::String;
        b.text = browser;
        counts[b.canonical() + " " + parse_json(steps).canonical()] = parse_json(users).canonical();
    }
    return counts;
}

// ---------------------------------------------------------------- generated events

std::string generated_events_insert() {
    std::mt19937_64 rng(26);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    static const char* const names[] = {"visit", "visit", "view", "view", "buy", "other"};
    static const char* const browsers[] = {"Chrome", "Firefox", "Sa'fari \"\xc3\xa9\"", "Edge\\"};
    // Ties, a second, the window's last second and the first one past it,
    // and gaps that end every path.
    static const int64_t gaps[] = {0, 0, 1, 59, 1800, 3599, 3600, 3601, 7200, 40000};
    std::vector<std::string> rows;
    uint64_t id = 0;
    for (int user = 1; user <= 3000; ++user) {
        // Starts near midnight, so that paths cross into the next day.
        int64_t t =
            1709251200 + static_cast<int64_t>(pick(4)) * 86400 + 86400 - 7200 + static_cast<int64_t>(pick(14400));
        const size_t n = 1 + pick(12);
        for (size_t i = 0; i < n; ++i) {
            t += gaps[pick(std::size(gaps))];
            char uuid[40];
            std::snprintf(uuid, sizeof uuid, "%08llx-0000-4000-8000-%012llx",
                          static_cast<unsigned long long>(rng() & 0xffffffff), static_cast<unsigned long long>(++id));
            rows.push_back("{\"user_id\":" + std::to_string(user) + ",\"ts\":" + std::to_string(t) + ",\"uuid\":\"" +
                           uuid + "\",\"event\":\"" + names[pick(std::size(names))] +
                           "\",\"browser\":" + json_string(browsers[pick(std::size(browsers))]) + "}\n");
        }
    }
    // Stored out of time order, so that the engine collects each user's
    // events out of order too and only the query's sort puts them right.
    std::shuffle(rows.begin(), rows.end(), rng);
    std::string sql = "INSERT INTO events FORMAT JSONEachRow\n";
    for (const std::string& row : rows) sql += row;
    return sql;
}

// ---------------------------------------------------------------- the test

class ReadmeSql : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        engine_ = new Engine();
        problem_ = new std::string(engine_->start(read_file(FUNCTION_XML_PATH)));
    }

    static void TearDownTestSuite() {
        engine_->stop();
        delete engine_;
        delete problem_;
    }

    void SetUp() override {
        ASSERT_TRUE(problem_->empty()) << *problem_;
        blocks_ = walkthrough_blocks();
        for (const Block& b : blocks_) {
            if (b.lang != "sql") continue;
            if (has(b.text, "funnel_steps(") || has(b.text, "funnel_trends("))
                queries_.push_back({has(b.text, "funnel_trends("), attribution_of(b.text), b.text});
            else if (!has(b.text, "windowFunnel")) setup_.push_back(b.text);
        }
        // The walk-through shows each attribution once, and a trend.
        std::vector<std::string> kinds;
        for (const Query& q : queries_) kinds.push_back((q.trends ? "trends " : "steps ") + q.attribution);
        ASSERT_EQ(kinds, (std::vector<std::string>{"steps first_touch", "steps all_events", "steps step_0",
                                                   "trends first_touch"}));
        ASSERT_EQ(setup_.size(), 2u) << "the CREATE TABLE and the INSERT";
    }

    static Reply run(const std::string& sql, const std::string& database) {
        return engine_->post(sql, "database=" + database);
    }

    // Runs every walk-through query in `database` and checks it against the
    // reference; returns the first one's counts.
    Counts expect_references_hold(const std::string& database) {
        Counts first;
        for (const Query& q : queries_) {
            SCOPED_TRACE(database + ": " + q.sql);
            const Reply got = run(q.sql + "FORMAT JSONEachRow", database);
            EXPECT_EQ(got.status, 200) << got.body.substr(0, 2000);
            const Reply want = run(reference_sql(q), database);
            EXPECT_EQ(want.status, 200) << want.body.substr(0, 2000);
            const Counts counts = counts_of(got.body, q.trends);
            EXPECT_EQ(counts, counts_of(want.body, q.trends));
            EXPECT_GT(counts.size(), 3u);
            if (first.empty()) first = counts;
        }
        return first;
    }

    static Engine* engine_;
    static std::string* problem_;
    std::vector<Block> blocks_;
    std::vector<Query> queries_;
    std::vector<std::string> setup_;
};

Engine* ReadmeSql::engine_ = nullptr;
std::string* ReadmeSql::problem_ = nullptr;

}  // namespace

// The walk-through as a user copies it: its table, its events, its queries;
// the counts it shows and those of its windowFunnel check are the first
// query's.
TEST_F(ReadmeSql, WalkthroughCountsAreWindowFunnelsOnItsOwnEvents) {
    ASSERT_EQ(run("CREATE DATABASE walkthrough", "default").status, 200);
    for (const std::string& sql : setup_) {
        const Reply r = run(sql, "walkthrough");
        ASSERT_EQ(r.status, 200) << sql << r.body.substr(0, 2000);
    }
    const Counts first_touch = expect_references_hold("walkthrough");

    size_t shown = 0, checks = 0;
    for (size_t i = 0; i < blocks_.size(); ++i) {
        const Block& b = blocks_[i];
        if (b.lang == "text" && i > 0 && has(blocks_[i - 1].text, "'first_touch'")) {
            EXPECT_EQ(shown_counts(b.text), first_touch) << b.text;
            ++shown;
        }
        if (b.lang == "sql" && has(b.text, "windowFunnel")) {
            const Reply r = run(b.text + "FORMAT JSONEachRow", "walkthrough");
            ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
            EXPECT_EQ(counts_of(r.body, false), first_touch);
            ++checks;
        }
    }
    EXPECT_EQ(shown, 1u);
    EXPECT_EQ(checks, 1u);
}

TEST_F(ReadmeSql, WalkthroughCountsAreWindowFunnelsOnGeneratedEvents) {
    ASSERT_EQ(run("CREATE DATABASE generated", "default").status, 200);
    // The walk-through's columns in a table that keeps the insertion order.
    const Reply table =
        run("CREATE TABLE events (user_id UInt64, ts DateTime, uuid UUID, event LowCardinality(String), "
            "browser LowCardinality(String)) ENGINE = Memory",
            "generated");
    ASSERT_EQ(table.status, 200) << table.body.substr(0, 2000);
    const Reply insert = run(generated_events_insert(), "generated");
    ASSERT_EQ(insert.status, 200) << insert.body.substr(0, 2000);
    expect_references_hold("generated");
}
