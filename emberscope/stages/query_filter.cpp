#include <re2/re2.h>

#include "base/log.h"
#include "stages/paths.h"
#include "stages/query_filter.h"
#include "stages/report.h"

namespace ember {

const char* const queryLogSQLTemplate =
    "\nSELECT DISTINCT hostName() AS host_name, {queryField}, {queryIdField} \nFROM {from}\nWHERE {where}\n";

std::string systemTable(const std::string& cluster, const std::string& table) {
    if (cluster.empty()) return table;
    return "clusterAllReplicas(" + sqlLiteral(cluster) + ", " + table + ")";
}

std::string traceTypeCondition(const std::vector<std::string>& traceTypes) {
    std::string text = " trace_type IN (";
    for (size_t i = 0; i < traceTypes.size(); ++i) {
        if (i) text += ',';
        text += sqlLiteral(traceTypes[i]);
    }
    return text + ")";
}

QueryConditions buildQueryConditions(const std::string& pattern, const std::vector<std::string>& queryIds,
                                     const TimePoint& from, const TimePoint& to, const WhereClause& samplingWhere) {
    QueryConditions c{{"event_time >= ? AND event_time <= ?", {from, to}}, samplingWhere};
    if (!pattern.empty()) {
        // q.query, not query: with normalized queries the selection names its
        // normalized text "query", and an alias wins over a column in WHERE;
        // the pattern is meant for the text as the query was sent, in both
        // queries.
        static const char matchCondition[] = " AND match(q.query, ?) ";
        c.selection.text += matchCondition;
        c.selection.args.emplace_back(pattern);
        c.sampling.text += matchCondition;
        c.sampling.args.emplace_back(pattern);
    }
    if (!queryIds.empty()) {
        // Ids go in as literals: a quote or backslash in one cannot end the literal.
        std::string condition = " AND query_id IN (";
        for (size_t i = 0; i < queryIds.size(); ++i) {
            if (i) condition += ',';
            condition += sqlLiteral(queryIds[i]);
        }
        condition += ") ";
        c.selection.text += condition;
        c.sampling.text += condition;
    }
    return c;
}

void writeQueryFile(const Settings& settings, const Row& row, int64_t& fileCount, QueryTexts* texts) {
    const std::string& outputDir = settings.text("output-dir");
    const std::string host = safeHostName(row.text("host_name"));
    const std::string hostDir = joinPath({outputDir, host});
    if (auto err = makeDirs(hostDir)) logFatal().withStack().str("sqlDir", hostDir).err(*err).msg("");

    const std::string path = joinPath({outputDir, host, queryFileStem(row.text("query_id")) + ".sql"});
    if (auto err = writeWholeFile(path, row.text("query"), 0644))
        logFatal().withStack().str("sqlFile", path).err(*err).msg("");
    if (texts) texts->add(path, row.text("query"));
    ++fileCount;
}

WhereClause applyQueryFilter(Connection& conn, const Settings& settings, const std::string& pattern,
                             const std::vector<std::string>& queryIds, const TimePoint& from,
                             const TimePoint& to, const WhereClause& samplingWhere, QueryTexts* texts) {
    const std::string& cluster = settings.text("clickhouse-cluster");
    const std::string fromClause = systemTable(cluster, "system.query_log") + " AS q";

    if (!pattern.empty()) {
        // Only validated here: the server does the matching.
        RE2::Options options;
        options.set_log_errors(false);
        RE2 compiled(pattern, options);
        if (!compiled.ok()) logFatal().err(compiled.error()).str("queryFilter", pattern).msg("Invalid regexp");
    }
    QueryConditions conditions = buildQueryConditions(pattern, queryIds, from, to, samplingWhere);

    const bool normalize = settings.boolean("normalize-query");
    const std::string sql = formatSQLTemplate(
        queryLogSQLTemplate,
        {{"queryField", normalize ? "normalizeQuery(q.query) AS query" : "q.query"},
         {"queryIdField", normalize ? "toString(normalizedQueryHash(q.query)) AS query_id" : "q.query_id"},
         {"from", fromClause},
         {"where", conditions.selection.text}});

    int64_t fileCount = 0;
    fetchQuery(conn, sql, conditions.selection.args, [&](const Row& row) -> std::optional<std::string> {
        writeQueryFile(settings, row, fileCount, texts);
        return std::nullopt;
    });
    logInfo().integer("sqlFiles", fileCount).msg("write .sql files");
    return conditions.sampling;
}

}  // namespace ember
