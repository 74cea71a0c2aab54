// Query selection: the pattern checked, the selected queries' texts saved.
#include <re2/re2.h>

#include "base/log.h"
#include "stages/paths.h"
#include "stages/query_filter.h"
#include "stages/report.h"

namespace ember {

// A failure at any step ends the run, so `fileCount` grows only after a complete write. It counts
// rows: ids that share a stem write the same path, and the last text stays.
void writeQueryFile(const std::string& outputDir, const Row& row, int64_t& fileCount, QueryTexts* texts) {
    const std::string host = safeHostName(row.text("host_name"));
    const std::string hostDir = joinPath({outputDir, host});
    if (auto err = makeDirs(hostDir)) logFatal().withStack().str("sqlDir", hostDir).err(*err).msg("");

    const std::string path = joinPath({outputDir, host, queryFileStem(row.text("query_id")) + ".sql"});
    if (auto err = writeWholeFile(path, row.text("query"), 0644))
        logFatal().withStack().str("sqlFile", path).err(*err).msg("");
    // `path` is also the key under which the report page looks the text up, so pageModel has to
    // build the same string.
    if (texts) texts->add(path, row.text("query"));
    ++fileCount;
}

// The pattern is compiled before anything is sent, so an invalid one ends the run before the
// selection query starts. An empty pattern skips the check.
void applyQueryFilter(Connection& conn, const Selection& selection, const std::string& outputDir, QueryTexts* texts) {
    const std::string& pattern = selection.queryFilter;
    if (!pattern.empty()) {
        // Only validated here: the server does the matching.
        RE2::Options options;
        // Keeps RE2 from logging the error itself; the fatal entry below carries it.
        options.set_log_errors(false);
        RE2 compiled(pattern, options);
        if (!compiled.ok()) logFatal().err(compiled.error()).str("queryFilter", pattern).msg("Invalid regexp");
    }
    const Statement statement = querySelectionStatement(selection);
    int64_t fileCount = 0;
    fetchQuery(conn, statement.sql, statement.args, [&](const Row& row) -> std::optional<std::string> {
        writeQueryFile(outputDir, row, fileCount, texts);
        return std::nullopt;
    });
    logInfo().integer("sqlFiles", fileCount).msg("write .sql files");
}

}  // namespace ember
