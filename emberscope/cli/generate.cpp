// The driver of one run.
#include <map>
#include <memory>

#include "base/date.h"
#include "base/log.h"
#include "cli/run.h"
#include "clickhouse/query.h"
#include "clickhouse/server.h"
#include "stages/diff_files.h"
#include "stages/query_filter.h"
#include "stages/stack_files.h"
#include "stages/svg.h"

namespace ember {

void generate(const Settings& settings) {
    const std::string& pattern = settings.text("query-filter");
    const std::vector<std::string>& queryIds = settings.list("query-ids");
    const std::vector<std::string>& traceTypes = settings.list("trace-types");
    const std::string& dsn = settings.text("dsn");

    TimePoint from = parseDate(settings, "date-from");
    TimePoint to = parseDate(settings, "date-to");
    const std::optional<Baseline> baseline = parseBaseline(settings);

    prepareTLSConfig(dsn, settings);
    std::shared_ptr<Connection> conn = openDbConnection(dsn);
    checkClickHouseVersion(settings, *conn);
    flushSystemLog(*conn);

    createOutputDir(settings);

    // Owned by the run: every file stays open until the last row is in.
    StackFiles stackFiles(stackFileOptions(settings));
    // A failure later in the run still leaves every row received so far in
    // the stack files.
    setBeforeFatalExit([](void* files) { flushPendingQuietly(*static_cast<StackFiles*>(files)); }, &stackFiles);

    WhereClause where;
    where.text = " trace_type IN (";
    for (size_t i = 0; i < traceTypes.size(); ++i) {
        if (i) where.text += ',';
        where.text += sqlLiteral(traceTypes[i]);
    }
    where.text += ") AND event_time >= ? AND event_time <= ?";
    where.args = {from, to};

    where = applyQueryFilter(*conn, settings, pattern, queryIds, from, to, where);

    const std::string& cluster = settings.text("clickhouse-cluster");
    std::string fromClause;
    if (cluster.empty()) {
        fromClause = "system.trace_log AS t ANY LEFT JOIN system.query_log AS q ON q.query_id=t.query_id";
    } else {
        std::string name = sqlLiteral(cluster);
        fromClause = "clusterAllReplicas(" + name + ", system.trace_log) AS t ANY LEFT JOIN clusterAllReplicas(" +
                     name + ", system.query_log) AS q ON q.query_id=t.query_id";
    }
    std::string queryIdField = settings.boolean("normalize-query")
                                   ? "toString(normalizedQueryHash(q.query)) AS query_id"
                                   : "t.query_id AS query_id";

    std::string sql = formatSQLTemplate(traceLogSQLTemplate,
                                        {{"where", where.text}, {"from", fromClause}, {"queryIdField", queryIdField}});
    fetchQuery(*conn, sql, where.args, [&](const Row& row) -> std::optional<std::string> {
        handleStackRow(stackFiles, row);
        return std::nullopt;
    });

    const std::string& format = settings.text("output-format");
    bool render = format == "txt" || format == "svg";
    for (auto& [path, file] : stackFiles) {
        closeStackFile(stackFiles, path, file);
        if (render) writeSVG(settings, file.hostName, file.queryId, file.traceType, path);
    }

    setBeforeFatalExit(nullptr, nullptr);

    if (baseline)
        writeDiffFiles(*conn, settings, stackFiles,
                       buildDiffQuery(settings, from, to, *baseline, fromClause, queryIdField));
    logInfo().integer("processedFiles", static_cast<int64_t>(stackFiles.size())).msg("done processing");
}

}  // namespace ember
