// funnels called by the real ClickHouse engine as an executable user-defined
// function, both modes, as `executable` and as `executable_pool`.
//
// One engine serves the whole program (scripts/chdb-http over libchdb.so,
// installed by scripts/setup; a missing engine fails every test). The test
// makes an events table of a few thousand users, runs the queries a
// product-analytics tool would run (events grouped per user into a
// time-sorted array of tuples, the function, arrayJoin on its result, counts
// per reached step) and compares the engine's parsed answers with what the
// binary answers when the same requests, built here from the same events,
// are piped to it directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/engine_process.h"
#include "support/filter_process.h"
#include "support/json_tree.h"

namespace {

using funnels_test::Engine;
using funnels_test::Json;
using funnels_test::json_string;
using funnels_test::Reply;
using funnels_test::parse_json;
using funnels_test::run_filter;

// ---------------------------------------------------------------- events

constexpr int kUsers = 3000;
constexpr uint64_t kWindowSeconds = 3600;

struct Event {
    uint32_t user;
    int64_t ms;  // since the epoch, UTC
    std::string uuid;
    std::string name;  // visit, view, buy, cancel, other
    std::string browser;
    std::vector<std::string> flags;
    uint32_t cohort;
};

// Breakdown values with the characters writers disagree about: a solidus, a
// quotation mark, a tab, a backslash and a non-ASCII letter.
const std::vector<std::string> kBrowsers = {"Chrome", "Firefox", "Sa/fari \"\xc3\xa9\"\t", "Edge\\"};
const std::vector<std::vector<std::string>> kFlagSets = {{}, {"beta"}, {"beta", "dark"}, {"dark"}};
const std::vector<uint32_t> kCohorts = {0, 7, 4294967295u};

std::vector<Event> make_events() {
    std::mt19937_64 rng(14);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<Event> events;
    for (uint32_t user = 1; user <= kUsers; ++user) {
        int64_t t = 1700000000000 + static_cast<int64_t>(pick(86400000));
        const size_t n = 1 + pick(24);
        for (size_t i = 0; i < n; ++i) {
            // Ties, sub-second gaps and gaps that leave the one-hour window.
            static const int64_t gaps[] = {0, 0, 1, 250, 1000, 59000, 600000, 1800000, 3600000, 3601000, 7200000};
            t += gaps[pick(std::size(gaps))];
            static const char* names[] = {"visit", "visit", "view", "view", "view", "buy", "buy", "cancel", "other"};
            char uuid[64];
            std::snprintf(uuid, sizeof uuid, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(rng()),
                          static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xfff),
                          static_cast<unsigned>(0x8000 | (rng() & 0x3fff)),
                          static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
            events.push_back({user, t, uuid, names[pick(std::size(names))], kBrowsers[pick(kBrowsers.size())],
                              kFlagSets[pick(kFlagSets.size())], kCohorts[pick(kCohorts.size())]});
        }
    }
    return events;
}

std::string json_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + json_string(v[i]);
    return out + "]";
}

std::string datetime_text(int64_t ms) {
    const time_t secs = static_cast<time_t>(ms / 1000);
    tm parts{};
    gmtime_r(&secs, &parts);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::string insert_statement(const std::vector<Event>& events) {
    std::string sql = "INSERT INTO events FORMAT JSONEachRow\n";
    for (const Event& e : events) {
        sql += "{\"user_id\":" + std::to_string(e.user) + ",\"ts\":\"" + datetime_text(e.ms) + "\",\"uuid\":\"" +
               e.uuid + "\",\"event\":" + json_string(e.name) + ",\"browser\":" + json_string(e.browser) +
               ",\"flags\":" + json_list(e.flags) + ",\"cohort\":" + std::to_string(e.cohort) + "}\n";
    }
    return sql;
}

// The funnel: step 1 is a visit, step 2 a view or a visit (one event can
// serve two steps), step 3 a purchase; a cancellation excludes step 3.
const char* const kStepsSql =
    "CAST(arrayFilter(s -> s != 0, [if(event = 'visit', 1, 0), if(event IN ('visit', 'view'), 2, 0), "
    "if(event = 'buy', 3, 0), if(event = 'cancel', -3, 0)]), 'Array(Int8)')";

std::vector<int> steps_of(const std::string& name) {
    std::vector<int> s;
    if (name == "visit") s.push_back(1);
    if (name == "visit" || name == "view") s.push_back(2);
    if (name == "buy") s.push_back(3);
    if (name == "cancel") s.push_back(-3);
    return s;
}

// ---------------------------------------------------------------- breakdowns

struct Breakdown {
    const char* kind;       // suffix of the function names
    const char* type;       // ClickHouse type of one value
    const char* column;     // the events column
    const char* prop_vals;  // SQL
    std::string prop_vals_json;
    std::string (*of)(const Event&);
};

const std::vector<Breakdown>& breakdowns() {
    static const std::vector<Breakdown> all = {
        {"text", "String", "browser", "['Chrome', 'Sa/fari \"\xc3\xa9\"\\t', 'Opera', 'Edge\\\\']",
         "[\"Chrome\",\"Sa/fari \\\"\xc3\xa9\\\"\\t\",\"Opera\",\"Edge\\\\\"]",
         [](const Event& e) { return json_string(e.browser); }},
        {"list", "Array(String)", "flags", "CAST([[], ['beta'], ['beta', 'dark']], 'Array(Array(String))')",
         "[[],[\"beta\"],[\"beta\",\"dark\"]]", [](const Event& e) { return json_list(e.flags); }},
        {"int", "UInt32", "cohort", "CAST([7, 4294967295, 0, 5], 'Array(UInt32)')", "[7,4294967295,0,5]",
         [](const Event& e) { return std::to_string(e.cohort); }},
    };
    return all;
}

// ---------------------------------------------------------------- function definitions

std::string argument(const std::string& name, const std::string& type) {
    return "    <argument><name>" + name + "</name><type>" + type + "</type></argument>\n";
}

std::string definition(const std::string& type, const std::string& name, const std::string& command,
                       const std::string& return_type, const std::vector<std::pair<std::string, std::string>>& args,
                       const std::string& extra = "") {
    std::string xml = "  <function>\n    <type>" + type + "</type>\n    <name>" + name + "</name>\n    <command>" +
                      command + "</command>\n    <format>JSONEachRow</format>\n" + extra +
                      "    <return_name>result</return_name>\n    <return_type>" + return_type + "</return_type>\n";
    for (const auto& [n, t] : args) xml += argument(n, t);
    return xml + "  </function>\n";
}

std::vector<std::pair<std::string, std::string>> steps_arguments(const std::string& b) {
    return {{"num_steps", "UInt8"},
            {"conversion_window_limit", "UInt64"},
            {"breakdown_attribution_type", "String"},
            {"funnel_order_type", "String"},
            {"prop_vals", "Array(" + b + ")"},
            {"value", "Array(Tuple(Float64, UUID, " + b + ", Array(Int8)))"}};
}

std::vector<std::pair<std::string, std::string>> trends_arguments(const std::string& b) {
    return {{"from_step", "UInt8"},
            {"to_step", "UInt8"},
            {"num_steps", "UInt8"},
            {"conversion_window_limit", "UInt64"},
            {"breakdown_attribution_type", "String"},
            {"funnel_order_type", "String"},
            {"prop_vals", "Array(" + b + ")"},
            {"value", "Array(Tuple(Float64, String, UUID, " + b + ", Array(Int8)))"}};
}

std::string steps_return(const std::string& b) {
    return "Array(Tuple(Int8, " + b + ", Array(Float64), Array(Array(UUID))))";
}
std::string trends_return(const std::string& b) { return "Array(Tuple(UInt64, Int8, " + b + ", UUID))"; }

// The function name for a mode, breakdown and kind; the text breakdown's pool
// functions carry the plain names the README shows.
std::string function_name(bool trends, const Breakdown& b, bool pool) {
    std::string name = trends ? "funnel_trends" : "funnel_steps";
    if (std::string(b.kind) == "text" && pool) return name;
    return name + "_" + b.kind + (pool ? "_pool" : "_exec");
}

// The engine's limits as the installed definitions raise them: a request or
// an answer that takes the engine longer than its default 10 s to write or
// to read fails the query otherwise.
const char* const kRaisedLimits =
    "    <command_read_timeout>600000</command_read_timeout>\n"
    "    <command_write_timeout>600000</command_write_timeout>\n"
    "    <max_command_execution_time>600</max_command_execution_time>\n";

std::string all_definitions() {
    std::string xml = "<functions>\n";
    for (const Breakdown& b : breakdowns()) {
        for (bool pool : {true, false}) {
            const std::string type = pool ? "executable_pool" : "executable";
            const std::string limits = std::string(b.kind) == "text" && pool ? kRaisedLimits : "";
            xml += definition(type, function_name(false, b, pool), "funnels", steps_return(b.type),
                              steps_arguments(b.type), limits);
            xml += definition(type, function_name(true, b, pool), "funnels trends", trends_return(b.type),
                              trends_arguments(b.type), limits);
        }
    }
    // A pool of its own, under a command name of its own, so that its
    // processes can be told apart from the other pools'.
    xml += definition("executable_pool", "funnel_steps_survivor", "funnels-survivor", steps_return("String"),
                      steps_arguments("String"), "    <pool_size>2</pool_size>\n");
    // Named tuples in the return type.
    xml += definition("executable_pool", "funnel_steps_named", "funnels",
                      "Array(Tuple(reached_step Int8, breakdown String, step_times Array(Float64), "
                      "step_uuids Array(Array(UUID))))",
                      steps_arguments("String"));
    // An argument named otherwise than the request's field.
    auto misnamed = steps_arguments("String");
    misnamed[1].first = "window";
    xml += definition("executable_pool", "funnel_steps_misnamed", "funnels", steps_return("String"), misnamed);
    return xml + "</functions>\n";
}

// ---------------------------------------------------------------- the queries and the direct requests

struct Funnel {
    bool trends;
    const char* order;
    const char* attribution;
};

std::string events_array_sql(const Funnel& f, const Breakdown& b, const std::string& time_sql = "",
                             const std::string& interval_sql = "") {
    const std::string t = time_sql.empty() ? "toFloat64(toUnixTimestamp64Milli(ts)) / 1000" : time_sql;
    const std::string interval = interval_sql.empty() ? "toString(toUnixTimestamp(toStartOfHour(ts)))" : interval_sql;
    const std::string tuple = f.trends ? "(" + t + ", " + interval + ", uuid, " + b.column + ", " + kStepsSql + ")"
                                       : "(" + t + ", uuid, " + b.column + ", " + kStepsSql + ")";
    // Ties in time are broken by the event id, so the order is the same in
    // every run and here.
    const std::string uuid_pos = f.trends ? "e.3" : "e.2";
    return "arraySort(e -> (e.1, toString(" + uuid_pos + ")), groupArray(" + tuple + "))";
}

std::string call_sql(const std::string& fn, const Funnel& f, const Breakdown& b, const std::string& window_sql = "",
                     const std::string& time_sql = "", const std::string& interval_sql = "") {
    const std::string window = window_sql.empty() ? "toUInt64(" + std::to_string(kWindowSeconds) + ")" : window_sql;
    const std::string head = f.trends ? "toUInt8(0), toUInt8(2), toUInt8(3), " : "toUInt8(3), ";
    return fn + "(" + head + window + ", '" + f.attribution + "', '" + f.order + "', " + b.prop_vals + ", " +
           events_array_sql(f, b, time_sql, interval_sql) + ")";
}

// One result per user, in user order.
std::string per_user_sql(const std::string& call, const std::string& settings = "", const std::string& where = "") {
    return "SELECT user_id, " + call + " AS result FROM events" + (where.empty() ? "" : " WHERE " + where) +
           " GROUP BY user_id ORDER BY user_id" + (settings.empty() ? "" : " SETTINGS " + settings) +
           " FORMAT JSONEachRow";
}

// Few enough users for one block that fits in a pipe: an `executable`
// function's process then stops after the engine has written all of it.
const char* const kFewUsers = "user_id <= 20";

// What a product-analytics tool reports: users per breakdown value and
// reached step (steps), or per interval and outcome (trends).
std::string counts_sql(const std::string& call, bool trends) {
    const std::string keys =
        trends ? "r.1 AS interval_start, r.2 AS outcome, r.3 AS breakdown" : "r.1 AS reached_step, r.2 AS breakdown";
    return "SELECT " + keys + ", count() AS users FROM (SELECT arrayJoin(" + call +
           ") AS r FROM events GROUP BY user_id) GROUP BY ALL FORMAT JSONEachRow";
}

std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The requests the engine is expected to send, one line per user in user
// order, built from the generated events alone.
std::string direct_requests(const std::vector<Event>& events, const Funnel& f, const Breakdown& b) {
    std::map<uint32_t, std::vector<const Event*>> by_user;
    for (const Event& e : events) by_user[e.user].push_back(&e);
    std::string lines;
    for (auto& [user, list] : by_user) {
        std::stable_sort(list.begin(), list.end(), [](const Event* x, const Event* y) {
            const double tx = static_cast<double>(x->ms) / 1000, ty = static_cast<double>(y->ms) / 1000;
            return tx != ty ? tx < ty : x->uuid < y->uuid;
        });
        std::string line = f.trends ? "{\"from_step\":0,\"to_step\":2,\"num_steps\":3," : "{\"num_steps\":3,";
        line += "\"conversion_window_limit\":" + std::to_string(kWindowSeconds) + ",\"breakdown_attribution_type\":\"" +
                f.attribution + "\",\"funnel_order_type\":\"" + f.order + "\",\"prop_vals\":" + b.prop_vals_json +
                ",\"value\":[";
        for (size_t i = 0; i < list.size(); ++i) {
            const Event& e = *list[i];
            line += i ? ",[" : "[";
            line += number(static_cast<double>(e.ms) / 1000) + ",";
            if (f.trends) line += "\"" + std::to_string(e.ms / 3600000 * 3600) + "\",";
            line += "\"" + e.uuid + "\"," + b.of(e) + ",[";
            const std::vector<int> s = steps_of(e.name);
            for (size_t k = 0; k < s.size(); ++k) line += (k ? "," : "") + std::to_string(s[k]);
            line += "]]";
        }
        lines += line + "]}\n";
    }
    return lines;
}

std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(parse_json(line));
    return out;
}

// Users per (breakdown, reached step) or (interval, outcome, breakdown), from
// per-user results.
std::map<std::string, uint64_t> tally(const std::vector<Json>& per_user, bool trends) {
    std::map<std::string, uint64_t> counts;
    for (const Json& row : per_user)
        for (const Json& r : row.at("result").items) {
            const std::string key =
                trends ? r.items[0].canonical() + " " + r.items[1].canonical() + " " + r.items[2].canonical()
                       : r.items[0].canonical() + " " + r.items[1].canonical();
            ++counts[key];
        }
    return counts;
}

std::map<std::string, uint64_t> tally_rows(const std::vector<Json>& rows, bool trends) {
    std::map<std::string, uint64_t> counts;
    for (const Json& r : rows) {
        const std::string key = trends ? r.at("interval_start").canonical() + " " + r.at("outcome").canonical() + " " +
                                             r.at("breakdown").canonical()
                                       : r.at("reached_step").canonical() + " " + r.at("breakdown").canonical();
        counts[key] += static_cast<uint64_t>(r.at("users").number);
    }
    return counts;
}

class EngineUdf : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        events_ = new std::vector<Event>(make_events());
        engine_ = new Engine();
        problem_ = new std::string(engine_->start(all_definitions(), {"funnels", "funnels-survivor"}));
        if (!problem_->empty()) return;
        Reply r = engine_->post(
            "CREATE TABLE events (user_id UInt32, ts DateTime64(3, 'UTC'), uuid UUID, event String, "
            "browser String, flags Array(String), cohort UInt32) ENGINE = MergeTree ORDER BY (user_id, ts)");
        if (r.status == 200) r = engine_->post(insert_statement(*events_));
        if (r.status == 200) r = engine_->post("SELECT count() FROM events");
        if (r.status != 200 || std::stoul(r.body) != events_->size())
            *problem_ = "loading the events failed: " + std::to_string(r.status) + " " + r.body.substr(0, 2000);
    }

    static void TearDownTestSuite() {
        engine_->stop();
        delete engine_;
        delete events_;
        delete problem_;
    }

    void SetUp() override { ASSERT_TRUE(problem_->empty()) << *problem_; }

    // The direct run's answers, one per user in user order, keyed like the
    // engine's rows.
    static std::vector<Json> direct_answers(const Funnel& f, const Breakdown& b) {
        const std::string requests = direct_requests(*events_, f, b);
        const auto run =
            run_filter(f.trends ? std::vector<std::string>{"trends"} : std::vector<std::string>{}, requests);
        EXPECT_EQ(run.status, 0) << run.err;
        return json_lines(run.out);
    }

    // Runs the per-user query and the counting query and compares both with
    // the direct answers.
    static void expect_same_as_direct(const std::string& fn, const Funnel& f, const Breakdown& b,
                                      const std::vector<Json>& direct, const std::string& settings = "") {
        const Reply r = engine_->post(per_user_sql(call_sql(fn, f, b), settings));
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 3000);
        const std::vector<Json> rows = json_lines(r.body);
        ASSERT_EQ(rows.size(), direct.size());
        size_t nonempty = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].at("user_id").number, static_cast<double>(i + 1));
            ASSERT_EQ(rows[i].at("result").canonical(), direct[i].at("result").canonical()) << "user " << i + 1;
            nonempty += !rows[i].at("result").items.empty();
        }
        EXPECT_GT(nonempty, 0u);
    }

    static std::vector<Event>* events_;
    static Engine* engine_;
    static std::string* problem_;
};

std::vector<Event>* EngineUdf::events_ = nullptr;
Engine* EngineUdf::engine_ = nullptr;
std::string* EngineUdf::problem_ = nullptr;

const std::vector<Funnel> kSteps = {
    {false, "ordered", "first_touch"}, {false, "strict", "all_events"},    {false, "unordered", "step_1"},
    {false, "ordered", "step_2"},      {false, "unordered", "all_events"},
};
const std::vector<Funnel> kTrends = {
    {true, "ordered", "first_touch"}, {true, "strict", "step_1"},    {true, "unordered", "all_events"},
    {true, "ordered", "all_events"},  {true, "unordered", "step_0"},
};

}  // namespace

// Every funnel, every breakdown kind, both function types: the engine's
// per-user answers and its counts per reached step equal the direct run's.
TEST_F(EngineUdf, StepsAnswersEqualTheDirectRun) {
    for (const Funnel& f : kSteps)
        for (const Breakdown& b : breakdowns()) {
            SCOPED_TRACE(std::string(f.order) + " " + f.attribution + " " + b.kind);
            const std::vector<Json> direct = direct_answers(f, b);
            for (bool pool : {true, false}) {
                SCOPED_TRACE(pool ? "executable_pool" : "executable");
                const std::string fn = function_name(false, b, pool);
                expect_same_as_direct(fn, f, b, direct);
                const Reply counts = engine_->post(counts_sql(call_sql(fn, f, b), false));
                ASSERT_EQ(counts.status, 200) << counts.body.substr(0, 3000);
                EXPECT_EQ(tally_rows(json_lines(counts.body), false), tally(direct, false));
            }
        }
}

TEST_F(EngineUdf, TrendsAnswersEqualTheDirectRun) {
    for (const Funnel& f : kTrends)
        for (const Breakdown& b : breakdowns()) {
            SCOPED_TRACE(std::string(f.order) + " " + f.attribution + " " + b.kind);
            const std::vector<Json> direct = direct_answers(f, b);
            for (bool pool : {true, false}) {
                SCOPED_TRACE(pool ? "executable_pool" : "executable");
                const std::string fn = function_name(true, b, pool);
                expect_same_as_direct(fn, f, b, direct);
                const Reply counts = engine_->post(counts_sql(call_sql(fn, f, b), true));
                ASSERT_EQ(counts.status, 200) << counts.body.substr(0, 3000);
                EXPECT_EQ(tally_rows(json_lines(counts.body), true), tally(direct, true));
            }
        }
}

// A pool of two processes answers many blocks of many queries, and the same
// processes are still the ones answering at the end.
TEST_F(EngineUdf, PoolSurvivesManyBlocksAndQueries) {
    const Funnel f{false, "ordered", "first_touch"};
    const Breakdown& b = breakdowns()[0];
    const std::vector<Json> direct = direct_answers(f, b);
    // 50 users per block: 60 blocks per query.
    expect_same_as_direct("funnel_steps_survivor", f, b, direct, "max_block_size = 50");
    const std::set<pid_t> first = engine_->children("funnels-survivor");
    ASSERT_FALSE(first.empty());
    EXPECT_LE(first.size(), 2u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("query " + std::to_string(i + 2));
        expect_same_as_direct("funnel_steps_survivor", f, b, direct, "max_block_size = " + std::to_string(17 + 13 * i));
    }
    EXPECT_EQ(engine_->children("funnels-survivor"), first);
}

// A request the program refuses fails the query with the engine's error,
// which carries the program's diagnostic; a pool then answers again.
// Here the refused number is the window quoted by
// output_format_json_quote_64bit_integers, set for the query or for the
// session (the HTTP interface's URL parameter).
TEST_F(EngineUdf, RefusedLineReachesTheCallerWithTheDiagnostic) {
    const Breakdown& b = breakdowns()[0];
    const std::string quoted = "output_format_json_quote_64bit_integers = 1";
    auto expect_diagnostic = [](const Reply& r, const std::string& fn) {
        EXPECT_NE(r.status, 200);
        EXPECT_NE(r.body.find("Invalid JSON input: invalid type: string \"3600\""), std::string::npos)
            << r.body.substr(0, 2000);
        EXPECT_NE(r.body.find("UDF_EXECUTION_FAILED"), std::string::npos);
        EXPECT_NE(r.body.find("Child process was exited with return code 101: Stderr: Invalid JSON input"),
                  std::string::npos);
        EXPECT_NE(r.body.find(fn), std::string::npos);
    };
    for (const Funnel& f : {kSteps[0], kTrends[0]}) {
        const std::vector<Json> direct = direct_answers(f, b);
        for (bool pool : {true, false}) {
            const std::string fn = function_name(f.trends, b, pool);
            SCOPED_TRACE(fn);
            // A pool's process gets the whole table in one block; an
            // `executable` one a block that fits in its pipe.
            const std::string where = pool ? "" : kFewUsers;
            for (const auto& [settings, params] :
                 {std::pair<std::string, std::string>{quoted, ""}, {"", "output_format_json_quote_64bit_integers=1"}}) {
                const Reply r = engine_->post(per_user_sql(call_sql(fn, f, b), settings, where), params);
                expect_diagnostic(r, fn);
                std::printf("refused line through %s (%s, %s) answered in %.3f s\n", fn.c_str(),
                            settings.empty() ? "session setting" : "query setting", pool ? "3000 users" : "20 users",
                            r.seconds);
            }
            expect_same_as_direct(fn, f, b, direct);
        }
        // An `executable` process that stops while the engine is still
        // writing a block larger than its pipe: the engine reports either the
        // diagnostic or its own failed write.
        const std::string fn = function_name(f.trends, b, false);
        const Reply r = engine_->post(per_user_sql(call_sql(fn, f, b), quoted));
        EXPECT_NE(r.status, 200);
        const bool diagnostic = r.body.find("Invalid JSON input: invalid type: string") != std::string::npos;
        const bool broken_pipe = r.body.find("Cannot write into pipe") != std::string::npos;
        EXPECT_TRUE(diagnostic || broken_pipe) << r.body.substr(0, 2000);
        std::printf("refused line through %s (3000 users) answered in %.3f s with %s\n", fn.c_str(), r.seconds,
                    diagnostic ? "the diagnostic" : "a broken pipe");
    }
}

// A step time beyond what a double holds (events out of time order near the
// ends of the double range) has no number to be written as; the engine would
// store the JSON null of such a time as 0, so the program refuses the request
// and the query fails with its diagnostic, in both function types.
TEST_F(EngineUdf, StepTimesThatAreNotFiniteFailTheQuery) {
    const std::string events =
        "[(1.7e308, toUUID('00000000-0000-0000-0000-000000000001'), 'a', [1]), "
        "(-1.7e308, toUUID('00000000-0000-0000-0000-000000000002'), 'a', [2])]";
    for (bool pool : {true, false}) {
        const std::string fn = function_name(false, breakdowns()[0], pool);
        for (const char* order : {"ordered", "unordered"}) {
            SCOPED_TRACE(fn + " " + order);
            const Reply r = engine_->post("SELECT " + fn + "(2, 100, 'first_touch', '" + order + "', ['a'], " + events +
                                          ") AS result FORMAT JSONEachRow");
            EXPECT_NE(r.status, 200) << r.body.substr(0, 2000);
            EXPECT_NE(r.body.find("UDF_EXECUTION_FAILED"), std::string::npos) << r.body.substr(0, 2000);
            EXPECT_NE(r.body.find("Invalid JSON input: step_times[0] of the result for prop_vals[0] is not finite"),
                      std::string::npos)
                << r.body.substr(0, 2000);
        }
    }
    // Far apart but in order, the events are simply out of the window.
    const Reply r = engine_->post(
        "SELECT funnel_steps(2, 100, 'first_touch', 'ordered', ['a'], [(-1.7e308, "
        "toUUID('00000000-0000-0000-0000-000000000001'), 'a', [1]), (1.7e308, "
        "toUUID('00000000-0000-0000-0000-000000000002'), 'a', [2])]) AS result "
        "FORMAT JSONEachRow");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
    EXPECT_NE(r.body.find("\"result\":[[0,\"a\",[],"), std::string::npos) << r.body;
}

// The engine sends every value as the type of the expression passed, not as
// the declared type: a number for a declared String is sent as a number, a
// DateTime as its text, a small literal window unquoted even with 64-bit
// integers quoted. It only checks that the value would convert.
TEST_F(EngineUdf, ArgumentsTravelAsTheTypeOfTheExpressionPassed) {
    const Breakdown& b = breakdowns()[0];
    const Funnel steps = kSteps[0], trends = kTrends[0];
    for (bool pool : {true, false}) {
        const std::string steps_fn = function_name(false, b, pool), trends_fn = function_name(true, b, pool);
        SCOPED_TRACE(steps_fn);

        Reply r = engine_->post(
            per_user_sql(call_sql(trends_fn, trends, b, "", "", "toUnixTimestamp(toStartOfHour(ts))"), "", kFewUsers));
        EXPECT_NE(r.status, 200);
        EXPECT_NE(r.body.find("Invalid JSON input: invalid type: integer"), std::string::npos)
            << r.body.substr(0, 2000);

        r = engine_->post(per_user_sql(call_sql(steps_fn, steps, b, "", "ts"), "", kFewUsers));
        EXPECT_NE(r.status, 200);
        EXPECT_NE(r.body.find("Invalid JSON input: invalid type: string"), std::string::npos) << r.body.substr(0, 2000);

        r = engine_->post(per_user_sql(call_sql(steps_fn, steps, b, "toInt64(-1)")));
        EXPECT_NE(r.status, 200);
        EXPECT_NE(r.body.find("CANNOT_CONVERT_TYPE"), std::string::npos) << r.body.substr(0, 2000);
        EXPECT_EQ(r.body.find("Invalid JSON input"), std::string::npos);
    }
    const std::vector<Json> direct = direct_answers(steps, b);
    expect_same_as_direct("funnel_steps", steps, b, direct);
    const Reply r = engine_->post(per_user_sql(call_sql("funnel_steps", steps, b, std::to_string(kWindowSeconds)),
                                               "output_format_json_quote_64bit_integers = 1"));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
}

// The program writes each result as a JSON array; a named tuple in the
// return type makes the engine expect an object there.
TEST_F(EngineUdf, NamedTuplesInTheReturnTypeDoNotParse) {
    // A few users only: a refused answer the program is still writing would
    // keep the engine waiting for the process to end.
    const Reply r = engine_->post("SELECT user_id, " + call_sql("funnel_steps_named", kSteps[0], breakdowns()[0]) +
                                  " FROM events WHERE user_id <= 5 GROUP BY user_id FORMAT JSONEachRow");
    EXPECT_NE(r.status, 200);
    EXPECT_NE(r.body.find("Cannot parse input: expected '{'"), std::string::npos) << r.body.substr(0, 2000);
}

// Rows travel as objects keyed by the argument names, which must be the
// request's field names.
TEST_F(EngineUdf, ArgumentNamesAreTheRequestKeys) {
    const Reply r = engine_->post(per_user_sql(call_sql("funnel_steps_misnamed", kSteps[0], breakdowns()[0])));
    EXPECT_NE(r.status, 200);
    EXPECT_NE(r.body.find("Invalid JSON input: missing field `conversion_window_limit`"), std::string::npos)
        << r.body.substr(0, 2000);
}

// The first block of `lang` in the README's section on the engine.
std::string readme_block(const std::string& lang) {
    std::ifstream f(README_PATH);
    const std::string readme(std::istreambuf_iterator<char>(f), {});
    const size_t section = readme.find("### As a ClickHouse executable function");
    const std::string fence = "```" + lang + "\n";
    const size_t start = section == std::string::npos ? section : readme.find(fence, section);
    if (start == std::string::npos) return {};
    const size_t end = readme.find("```", start + fence.size());
    return readme.substr(start + fence.size(), end - start - fence.size());
}

// The definitions the README shows, and the package installs, are the ones
// these tests register.
TEST_F(EngineUdf, ReadmeDefinitionsAreTheTestedOnes) {
    const Breakdown& b = breakdowns()[0];
    const std::string tested = "<functions>\n" +
                               definition("executable_pool", "funnel_steps", "funnels", steps_return(b.type),
                                          steps_arguments(b.type), kRaisedLimits) +
                               definition("executable_pool", "funnel_trends", "funnels trends", trends_return(b.type),
                                          trends_arguments(b.type), kRaisedLimits) +
                               "</functions>\n";
    EXPECT_EQ(readme_block("xml"), tested);
    std::ifstream installed(FUNCTION_XML_PATH);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), tested);
}

// A String holding bytes that are not UTF-8 reaches the program as it is
// stored and is refused; the engine's own check replaces such bytes, in the
// events and in prop_vals alike, so they still match.
TEST_F(EngineUdf, TextThatIsNotUtf8NeedsTheEnginesCheck) {
    const std::string call =
        "SELECT funnel_steps(toUInt8(1), toUInt64(10), 'all_events', 'ordered', ['a\\xffb'], "
        "[(1.0, toUUID('018c0a4e-1f00-7000-8000-000000000001'), 'a\\xffb', CAST([1], 'Array(Int8)'))]) AS result";
    const Reply refused = engine_->post(call + " FORMAT JSONEachRow");
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find("Invalid JSON input: invalid UTF-8"), std::string::npos)
        << refused.body.substr(0, 2000);
    const Reply r = engine_->post(call + " SETTINGS output_format_json_validate_utf8 = 1 FORMAT JSONEachRow");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
    const Json result = parse_json(r.body).at("result");
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items[0].items[0].number, 0);
    EXPECT_EQ(result.items[0].items[1].text,
              "a\xef\xbf\xbd"
              "b");
}
