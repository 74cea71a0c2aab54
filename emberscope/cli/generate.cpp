// The driver of one run.
#include <set>

#include "base/log.h"
#include "base/status_line.h"
#include "base/stop_signal.h"
#include "cli/generate.h"
#include "cli/output_dir.h"
#include "cli/run_observer.h"
#include "clickhouse/query.h"
#include "clickhouse/server_prep.h"
#include "clickhouse/tls_config.h"
#include "stages/diff_files.h"
#include "stages/query_filter.h"
#include "stages/report.h"
#include "stages/run_warnings.h"
#include "stages/script_lookup.h"
#include "stages/stack_files.h"
#include "stages/statements.h"
#include "stages/svg.h"

namespace ember {

void generate(const RunConfig& config) {
    const Selection& selection = config.selection;
    // Before the first statement: a missing script would otherwise only show
    // after the sampling query, the longest part of a run.
    if (config.render) findFlameGraphScript(config.render->script);
    warnIfFormatRendersNothing(config.format);

    // Outlives the connection, which reports to it.
    RunObserver observer;
    ConnectionHandle conn = openDbConnection(config.dsn, prepareTLSConfig(config.dsn, config.tls), &observer);
    checkClickHouseVersion(*conn, selection.normalize);
    flushSystemLog(*conn);

    createOutputDir(config.outputDir);
    // From here on files change: an earlier run's page would no longer match them.
    removeEarlierReport(config.outputDir);

    // Owned by the run: every file stays open until the last row is in.
    StackFiles stackFiles(config.stackFiles);
    // A failure later in the run still leaves every row received so far in
    // the stack files.
    setBeforeFatalExit([](void* files) { static_cast<StackFiles*>(files)->flushPendingQuietly(); }, &stackFiles);

    // What the report page shows of each query's text, kept as the .sql
    // files are written.
    QueryTexts queryTexts;
    applyQueryFilter(*conn, selection, config.outputDir, config.report ? &queryTexts : nullptr);

    const Statement sampling = samplingStatement(selection);
    // Most of a long run is spent here, the larger part of it before the
    // first row: on a terminal the status line shows the server's progress.
    const bool status = beginStatusLine();
    if (status) askServerProgress(*conn, true);
    uint64_t rows = 0;
    fetchQuery(*conn, sampling.sql, sampling.args, [&](const Row& row) -> std::optional<std::string> {
        stackFiles.add(row);
        statusRows(++rows, stackFiles.openFiles());
        return std::nullopt;
    });
    if (status) {
        endStatusLine();
        askServerProgress(*conn, false);
    }

    const WrittenStackFiles written = stackFiles.close();
    if (config.render) renderStackFiles(*config.render, written);

    stopIfRequested();
    setBeforeFatalExit(nullptr, nullptr);
    warnAboutEmptyResult(*conn, selection, written);

    std::set<std::string> diffFiles;
    if (selection.baseline) diffFiles = writeDiffFiles(*conn, differentialStatement(selection), written, config.render);

    // Last, so that a run that fails on the way leaves no page.
    if (config.report && !written.empty()) writeReport(*config.report, written, queryTexts, diffFiles);
    logInfo().integer("processedFiles", static_cast<int64_t>(written.size())).msg("done processing");
}

}  // namespace ember
