// The statements of a run, built from its selection: the texts the server
// receives, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stages/statements.h"

using namespace ember;

namespace {

// Only the seconds vary between test times, so a bound can be recognised among the arguments by
// one small number.
TimePoint at(int64_t unixSeconds) { return TimePoint{unixSeconds, 0, 0, "UTC"}; }

// The main range is 1 to 2 and the baseline 3 to 4. With four distinct values, an argument list
// such as {3, 4, 1, 2} shows which range each placeholder is bound to.
Selection selection(std::string pattern = "", std::vector<std::string> ids = {}) {
    Selection s;
    s.range = {at(1), at(2)};
    s.baseline = TimeRange{at(3), at(4)};
    s.traceTypes = {"CPU"};
    s.queryFilter = std::move(pattern);
    s.queryIds = std::move(ids);
    return s;
}

// The text from "WHERE " to the end of its line.
std::string whereOf(const std::string& sql) {
    // The six characters of "WHERE " are skipped. The sampling and differential texts have a
    // second space there, which stays in the result, so their expected clauses begin with a blank.
    const size_t at = sql.find("WHERE ");
    return sql.substr(at + 6, sql.find('\n', at) - at - 6);
}

// Keeps the binding order and drops arguments that are not times, so the result lines up with the
// time placeholders from left to right.
std::vector<int64_t> timesOf(const SqlArgs& args) {
    std::vector<int64_t> out;
    for (const SqlArg& arg : args)
        if (const auto* point = std::get_if<TimePoint>(&arg)) out.push_back(point->unixSeconds);
    return out;
}

}  // namespace

// Runs each selection through all three builders and compares both the where clause and the bound
// arguments. The pattern travels as an argument behind a "?", while the ids are written into the
// text as quoted literals.
TEST(Statements, PatternAndIdsNarrowEveryStatementAlike) {
    struct Case {
        std::string pattern;
        std::vector<std::string> ids;
        std::string added;  // the text every where clause gains
    };
    // In the id list a quote or backslash gains a backslash, so it's becomes 'it\'s' and the id
    // holding a parenthesis and OR stays one literal. Each addition brings its own leading and
    // trailing space, which is why the last case has two spaces between its parts.
    const std::vector<Case> cases = {
        {"", {}, ""},
        {"SELECT.*numbers", {}, " AND match(q.query, ?) "},
        {"", {"q1", "q2"}, " AND query_id IN ('q1','q2') "},
        {"", {"it's", "back\\", "x') OR 1=1 --"}, " AND query_id IN ('it\\'s','back\\\\','x\\') OR 1=1 --') "},
        {"(?i)insert", {"q1"}, " AND match(q.query, ?)  AND query_id IN ('q1') "},
    };
    for (const Case& c : cases) {
        const Selection s = selection(c.pattern, c.ids);
        const Statement queries = querySelectionStatement(s), sampling = samplingStatement(s),
                        diff = differentialStatement(s);
        // This statement reads the query log alone, so its clause starts with the time range and
        // has no trace_type test.
        EXPECT_EQ(whereOf(queries.sql), "event_time >= ? AND event_time <= ?" + c.added) << c.pattern;
        EXPECT_EQ(whereOf(sampling.sql), " trace_type IN ('CPU') AND event_time >= ? AND event_time <= ?" + c.added);
        // The outer parentheses around the two ranges matter: AND binds tighter than OR, so
        // without them the trace type would limit only the first range and the added filters only
        // the second.
        EXPECT_EQ(whereOf(diff.sql),
                  " trace_type IN ('CPU') AND ((event_time >= ? AND event_time <= ?) OR "
                  "(event_time >= ? AND event_time <= ?))" +
                      c.added);
        // The select list's range tests come first: the baseline's, then the main range's.
        EXPECT_EQ(timesOf(queries.args), (std::vector<int64_t>{1, 2}));
        EXPECT_EQ(timesOf(sampling.args), (std::vector<int64_t>{1, 2}));
        // The last four times belong to the where clause, which names the main range before the
        // baseline, the reverse of the select list. Binding is by position, so swapping the ranges
        // in the text means swapping them here as well.
        EXPECT_EQ(timesOf(diff.args), (std::vector<int64_t>{3, 4, 1, 2, 1, 2, 3, 4}));
        for (const SqlArgs* args : {&queries.args, &sampling.args, &diff.args}) {
            const bool withPattern = !c.pattern.empty();
            // One argument that is not a time is expected with a pattern and none without; ids add
            // nothing here because they are part of the text. ASSERT ends the test before back()
            // could be called on an empty list.
            ASSERT_EQ(args->size() - timesOf(*args).size(), withPattern ? 1u : 0u);
            if (withPattern) {
                // The pattern's placeholder follows every range test in the text, so its argument
                // has to be the last one.
                EXPECT_EQ(std::get<std::string>(args->back()), c.pattern);
            }
        }
    }
}

// Covers the two switches that change a statement's shape: a cluster name wraps each log table in
// clusterAllReplicas, and normalize replaces the query's text and id with their normalized forms.
TEST(Statements, ClusterAndNormalizedQueriesChooseTablesAndIds) {
    Selection s = selection();
    // The quote in the name shows that it is escaped inside the clusterAllReplicas literal, as ids
    // are.
    s.cluster = "c'1";
    s.normalize = true;
    // With normalize on, queries that differ only in their literals share one text and one hash,
    // so DISTINCT leaves a single row per host for them.
    EXPECT_EQ(querySelectionStatement(s).sql,
              "\nSELECT DISTINCT hostName() AS host_name, normalizeQuery(q.query) AS query, "
              "toString(normalizedQueryHash(q.query)) AS query_id \nFROM clusterAllReplicas('c\\'1', system.query_log) "
              "AS q\nWHERE event_time >= ? AND event_time <= ?\n");
    // Both sides of the join have to read all replicas; with only one side wrapped, samples from
    // other replicas would find no matching query row.
    const std::string from =
        "FROM clusterAllReplicas('c\\'1', system.trace_log) AS t ANY LEFT JOIN clusterAllReplicas('c\\'1', "
        "system.query_log) AS q ON q.query_id=t.query_id\n";
    // A sample without a matching query row gets an empty q.query_id from the join. It keeps an
    // empty id instead of the hash of an empty text, so it still counts as belonging to no query.
    const std::string queryId = "if(q.query_id = '', '', toString(normalizedQueryHash(q.query))) AS query_id,\n";
    for (const Statement& st : {samplingStatement(s), differentialStatement(s)}) {
        EXPECT_NE(st.sql.find(from), std::string::npos) << st.sql;
        EXPECT_NE(st.sql.find(queryId), std::string::npos) << st.sql;
    }
    // The trace types come from the second argument, not from the selection, which holds only CPU.
    // The time range sits in countIf and not in the where clause, so samples and newest cover the
    // whole log while in_range counts the main range.
    EXPECT_EQ(sampleCountStatement(s, {"CPU", "Real"}).sql,
              "SELECT count() AS samples, countIf(event_time >= ? AND event_time <= ?) AS in_range, "
              "toUInt64(toUnixTimestamp(max(event_time))) AS newest FROM clusterAllReplicas('c\\'1', "
              "system.trace_log) WHERE trace_type IN ('CPU','Real')");
    // Only the main range is bound; the baseline's 3 and 4 do not appear.
    EXPECT_EQ(timesOf(sampleCountStatement(s, {"CPU"}).args), (std::vector<int64_t>{1, 2}));

    // An empty cluster name means the plain table, and without normalize the raw text and id are
    // selected.
    s.cluster.clear();
    s.normalize = false;
    EXPECT_NE(querySelectionStatement(s).sql.find("host_name, q.query, q.query_id \nFROM system.query_log AS q\n"),
              std::string::npos);
    EXPECT_NE(samplingStatement(s).sql.find("    t.query_id AS query_id,\n"), std::string::npos);
}

// Pins the whole text for a plain selection, so any change to the grouping, the order or the white
// space shows up here.
TEST(Statements, TheDifferentialStatementIsTheSamplingAggregationOverBothRanges) {
    // The inner select yields one row per window a sample lies in. An event at second 3 gives [1,
    // 0], filtered to [1], so it counts for the baseline; an event inside both of two overlapping
    // ranges gives [1, 2] and counts in each. The later ARRAY JOIN repeats a sample that has a
    // query id, once for its query and once for the global file. Ordering by baseline_samples = 0
    // puts stacks seen in the baseline ahead of those seen only in the main range.
    const std::string expected =
        "\n"
        "SELECT\n"
        "\thost_name,\n"
        "\tfile_kind,\n"
        "\tif(file_kind = 'global', '', query_id) AS file_id,\n"
        "\ttrace_type,\n"
        "\tstack,\n"
        "\tsumIf(value, diff_window = 1) AS baseline_value,\n"
        "\tsumIf(value, diff_window = 2) AS main_value,\n"
        "\tsumIf(samples, diff_window = 1) AS baseline_samples\n"
        "FROM (\n"
        "\tSELECT\n"
        "\t\thostName() AS host_name,\n"
        "\t\tt.query_id AS query_id,\n"
        "\t\ttrace_type,\n"
        "\t\tarrayJoin(arrayFilter(w -> w != 0, [\n"
        "\t\t\tif(event_time >= ? AND event_time <= ?, 1, 0),\n"
        "\t\t\tif(event_time >= ? AND event_time <= ?, 2, 0)\n"
        "\t\t])) AS diff_window,\n"
        "\t\tif(position(toString(trace_type), 'Memory') > 0, sum(abs(size)), count()) AS value,\n"
        "\t\tcount() AS samples,\n"
        "\t\tconcat(\n"
        "\t\t\tmultiIf(\n"
        "\t\t\t\tposition( toString(trace_type), 'Memory') > 0 AND sum(size) >= 0, 'allocate;',\n"
        "\t\t\t\tposition( toString(trace_type), 'Memory') > 0 AND sum(size) < 0, 'free;',\n"
        "\t\t\t\tconcat( toString(trace_type), ';')\n"
        "\t\t\t),\n"
        "\t\t\tarrayStringConcat(arrayReverse(arrayMap(x -> concat( demangle(addressToSymbol(x)), '#', "
        "addressToLine(x) ), trace)), ';')\n"
        "\t\t) AS stack\n"
        "\tFROM system.trace_log AS t ANY LEFT JOIN system.query_log AS q ON q.query_id=t.query_id\n"
        "\tWHERE  trace_type IN ('CPU') AND ((event_time >= ? AND event_time <= ?) OR (event_time >= ? AND "
        "event_time <= ?))\n"
        "\tGROUP BY host_name, query_id, trace_type, trace, diff_window\n"
        ")\n"
        "ARRAY JOIN if(query_id = '', ['global'], ['query', 'global']) AS file_kind\n"
        "GROUP BY host_name, file_kind, file_id, trace_type, stack\n"
        "ORDER BY host_name, file_kind, file_id, trace_type, baseline_samples = 0, stack\n"
        "SETTINGS allow_introspection_functions=1\n";
    EXPECT_EQ(differentialStatement(selection()).sql, expected);
}

// Pins the raw template, with {queryIdField}, {from} and {where} still unfilled. The blanks that
// end some lines and the four spaces before {queryIdField} are part of the text.
TEST(TraceLogTemplate, IsTheExactSamplingQuery) {
    const std::string expected =
        "\n"
        "SELECT \n"
        "\thostName() AS host_name,\n"
        "    {queryIdField},\n"
        "\ttrace_type,\n"
        "\tsum(abs(size)) AS total_size,\n"
        "\tcount() AS samples, \n"
        "\tconcat(\n"
        "\t\tmultiIf( \n"
        "\t\t\tposition( toString(trace_type), 'Memory') > 0 AND sum(size) >= 0, 'allocate;',\n"
        "\t\t\tposition( toString(trace_type), 'Memory') > 0 AND sum(size) < 0, 'free;',\n"
        "\t\t\tconcat( toString(trace_type), ';')\n"
        "\t\t),\n"
        "\t\tarrayStringConcat(arrayReverse(arrayMap(x -> concat( demangle(addressToSymbol(x)), '#', "
        "addressToLine(x) ), trace)), ';')\n"
        "\t) AS stack\n"
        "FROM {from}\n"
        "WHERE {where}\n"
        "GROUP BY host_name, query_id, trace_type, trace\n"
        "SETTINGS allow_introspection_functions=1\n";
    EXPECT_EQ(traceLogSQLTemplate, expected);
}
