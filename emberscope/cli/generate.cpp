// The driver of one run.
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "base/date.h"
#include "base/log.h"
#include "base/status_line.h"
#include "base/stop_signal.h"
#include "cli/options.h"
#include "cli/run.h"
#include "clickhouse/query.h"
#include "clickhouse/server.h"
#include "stages/diff_files.h"
#include "stages/query_filter.h"
#include "stages/report.h"
#include "stages/run_warnings.h"
#include "stages/stack_files.h"
#include "stages/svg.h"

namespace ember {

void generate(const Settings& settings) {
    const std::string& pattern = settings.text("query-filter");
    const std::vector<std::string>& queryIds = settings.list("query-ids");
    const std::vector<std::string>& traceTypes = settings.list("trace-types");
    const std::string& dsn = settings.text("dsn");
    const int64_t startedAt = static_cast<int64_t>(time(nullptr));

    TimePoint from = parseDate(settings, "date-from");
    TimePoint to = parseDate(settings, "date-to");
    requireStartNotAfterEnd(settings, "date-from", "date-to", from, to);
    const std::optional<Baseline> baseline = parseBaseline(settings);

    // Before the first statement: a missing script would otherwise only show
    // after the sampling query, the longest part of a run.
    const std::string& format = settings.text("output-format");
    const bool render = format == "txt" || format == "svg";
    if (render) findFlameGraphScript(settings);
    warnIfFormatRendersNothing(format);

    prepareTLSConfig(dsn, settings);
    std::shared_ptr<Connection> conn = openDbConnection(dsn);
    checkClickHouseVersion(settings, *conn);
    flushSystemLog(*conn);

    createOutputDir(settings);
    // From here on files change: an earlier run's page would no longer match them.
    removeEarlierReport(settings);

    // Owned by the run: every file stays open until the last row is in.
    StackFiles stackFiles(stackFileOptions(settings));
    // A failure later in the run still leaves every row received so far in
    // the stack files.
    setBeforeFatalExit([](void* files) { static_cast<StackFiles*>(files)->flushPendingQuietly(); }, &stackFiles);

    WhereClause where;
    where.text = traceTypeCondition(traceTypes) + " AND event_time >= ? AND event_time <= ?";
    where.args = {from, to};

    // What the report page shows of each query's text, kept as the .sql
    // files are written.
    const bool report = settings.boolean("report");
    QueryTexts queryTexts;
    where = applyQueryFilter(*conn, settings, pattern, queryIds, from, to, where, report ? &queryTexts : nullptr);

    const std::string& cluster = settings.text("clickhouse-cluster");
    const std::string fromClause = systemTable(cluster, "system.trace_log") + " AS t ANY LEFT JOIN " +
                                   systemTable(cluster, "system.query_log") + " AS q ON q.query_id=t.query_id";
    // A sample of no logged query (the join leaves q.query_id empty) has no
    // shape: it goes to the global file only, as one without a query id does.
    std::string queryIdField = settings.boolean("normalize-query")
                                   ? "if(q.query_id = '', '', toString(normalizedQueryHash(q.query))) AS query_id"
                                   : "t.query_id AS query_id";

    std::string sql = formatSQLTemplate(traceLogSQLTemplate,
                                        {{"where", where.text}, {"from", fromClause}, {"queryIdField", queryIdField}});
    // Most of a long run is spent here, the larger part of it before the
    // first row: on a terminal the status line shows the server's progress.
    const bool status = beginStatusLine();
    if (status) askServerProgress(*conn, true);
    uint64_t rows = 0;
    fetchQuery(*conn, sql, where.args, [&](const Row& row) -> std::optional<std::string> {
        stackFiles.add(row);
        statusRows(++rows, stackFiles.openFiles());
        return std::nullopt;
    });
    if (status) {
        endStatusLine();
        askServerProgress(*conn, false);
    }

    const WrittenStackFiles written = stackFiles.close();
    if (render)
        for (const StackFileSummary& file : written) {
            stopIfRequested();
            writeSVG(settings, file.hostName, file.queryId, file.traceType, file.path);
        }

    stopIfRequested();
    setBeforeFatalExit(nullptr, nullptr);
    warnAboutEmptyResult(*conn, settings, written, from, to);

    std::set<std::string> diffFiles;
    if (baseline)
        diffFiles = writeDiffFiles(*conn, settings, written,
                                   buildDiffQuery(settings, from, to, *baseline, fromClause, queryIdField));

    // Last, so that a run that fails on the way leaves no page.
    if (report && !written.empty()) {
        const ReportHeader header{redactDsn(dsn),
                                  cluster,
                                  settings.text("date-from"),
                                  settings.text("date-to"),
                                  traceTypes,
                                  pattern,
                                  queryIds,
                                  settings.boolean("normalize-query"),
                                  format,
                                  programVersion,
                                  localDateText(startedAt),
                                  baseline ? settings.text("baseline-from") : std::string(),
                                  baseline ? settings.text("baseline-to") : std::string()};
        writeReport(settings, header, written, queryTexts, diffFiles);
    }
    logInfo().integer("processedFiles", static_cast<int64_t>(written.size())).msg("done processing");
}

}  // namespace ember
