#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "stages/diff_files.h"
#include "stages/paths.h"
#include "stages/svg.h"

namespace ember {

// The inner aggregation is the sampling query's, once per range a sample
// falls in (a sample in both ranges counts in both), so that every stack and
// its "allocate"/"free" prefix come out as a run over that range alone would
// write them. The outer one adds each query's stacks to its host's global
// file as well (kind "global", where a query called "global" is still a
// "query"), and pairs the two ranges per stack. Rows come grouped by file,
// those with baseline samples first, so that the first row of a file tells
// whether it has a baseline at all.
const char* const traceLogDiffSQLTemplate = R"SQL(
SELECT
	host_name,
	file_kind,
	if(file_kind = 'global', '', query_id) AS file_id,
	trace_type,
	stack,
	sumIf(value, diff_window = 1) AS baseline_value,
	sumIf(value, diff_window = 2) AS main_value,
	sumIf(samples, diff_window = 1) AS baseline_samples
FROM (
	SELECT
		hostName() AS host_name,
		{queryIdField},
		trace_type,
		arrayJoin(arrayFilter(w -> w != 0, [
			if(event_time >= ? AND event_time <= ?, 1, 0),
			if(event_time >= ? AND event_time <= ?, 2, 0)
		])) AS diff_window,
		if(position(toString(trace_type), 'Memory') > 0, sum(abs(size)), count()) AS value,
		count() AS samples,
		concat(
			multiIf(
				position( toString(trace_type), 'Memory') > 0 AND sum(size) >= 0, 'allocate;',
				position( toString(trace_type), 'Memory') > 0 AND sum(size) < 0, 'free;',
				concat( toString(trace_type), ';')
			),
			arrayStringConcat(arrayReverse(arrayMap(x -> concat( demangle(addressToSymbol(x)), '#', addressToLine(x) ), trace)), ';')
		) AS stack
	FROM {from}
	WHERE {where}
	GROUP BY host_name, query_id, trace_type, trace, diff_window
)
ARRAY JOIN if(query_id = '', ['global'], ['query', 'global']) AS file_kind
GROUP BY host_name, file_kind, file_id, trace_type, stack
ORDER BY host_name, file_kind, file_id, trace_type, baseline_samples = 0, stack
SETTINGS allow_introspection_functions=1
)SQL";

namespace {

// Each file goes out in writes of this size.
constexpr size_t kFlushBytes = 64 * 1024;

// The lines of a differential file that the script can draw, in a file
// without a name beside it, read from its start: those with samples in the
// main range. The script keys a frame by name, depth and end, and a stack of
// width 0 (one only in the baseline) ends where the stack before it ended:
// its frames would take the place of the frames of the same names there.
int drawnLines(const std::string& diffPath) {
    auto fail = [&](const std::string& error) { logFatal().withStack().str("stackFile", diffPath).err(error).msg(""); };
    std::string error;
    const int in = openFile(diffPath, O_RDONLY, 0, error);
    if (in < 0) fail(error);
    const int out = openUnnamedFile(diffPath.substr(0, diffPath.rfind('/') + 1), error);
    if (out < 0) fail(error);
    auto writeOut = [&](std::string& lines) {
        if (auto err = writeAll(out, lines, "the drawn lines of " + diffPath)) fail(*err);
        lines.clear();
    };
    std::string line, kept;
    char chunk[kFlushBytes];
    for (;;) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read " + diffPath + ": " + std::strerror(errno));
        if (n <= 0) break;
        for (std::string_view rest(chunk, static_cast<size_t>(n)); !rest.empty();) {
            const size_t end = rest.find('\n');
            line.append(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
            // "stack baseline main": the main value is the last word.
            if (!std::string_view(line).ends_with(" 0")) {
                kept += line;
                kept += '\n';
            }
            line.clear();
        }
        if (kept.size() >= kFlushBytes) writeOut(kept);
    }
    writeOut(kept);
    ::close(in);
    if (::lseek(out, 0, SEEK_SET) != 0) fail(std::string("lseek: ") + std::strerror(errno));
    return out;
}

}  // namespace

std::optional<Baseline> parseBaseline(const Settings& settings) {
    const std::string& fromText = settings.text("baseline-from");
    const std::string& toText = settings.text("baseline-to");
    if (fromText.empty() && toText.empty()) return std::nullopt;
    // An empty text means "not given": name the one that is missing.
    if (fromText.empty() || toText.empty()) {
        const char* missing = fromText.empty() ? "baseline-from" : "baseline-to";
        const char* given = fromText.empty() ? "baseline-to" : "baseline-from";
        logFatal()
            .err(std::string(given) + " needs " + missing + ": give both or neither")
            .msg("invalid " + std::string(missing) + " parameter = ");
        fatalExit();
    }
    Baseline baseline{parseDate(settings, "baseline-from"), parseDate(settings, "baseline-to")};
    requireStartNotAfterEnd(settings, "baseline-from", "baseline-to", baseline.from, baseline.to);
    return baseline;
}

DiffQuery buildDiffQuery(const Settings& settings, const TimePoint& from, const TimePoint& to,
                         const Baseline& baseline, const std::string& fromClause, const std::string& queryIdField) {
    const std::vector<std::string>& traceTypes = settings.list("trace-types");
    WhereClause where;
    where.text = traceTypeCondition(traceTypes) +
                 " AND ((event_time >= ? AND event_time <= ?) OR (event_time >= ? AND event_time <= ?))";
    where.args = {from, to, baseline.from, baseline.to};
    // The pattern and the query ids narrow it as they narrow the sampling query.
    where = buildQueryConditions(settings.text("query-filter"), settings.list("query-ids"), from, to, where).sampling;

    DiffQuery query;
    query.sql = formatSQLTemplate(traceLogDiffSQLTemplate,
                                  {{"where", where.text}, {"from", fromClause}, {"queryIdField", queryIdField}});
    // The range tests of the select list come before the where clause.
    query.args = {baseline.from, baseline.to, from, to};
    query.args.insert(query.args.end(), where.args.begin(), where.args.end());
    return query;
}

std::vector<std::string> diffFlameGraphArgs(const Settings& settings, const std::string& hostName,
                                            const std::string& queryId, const std::string& traceType) {
    return flameGraphArgs(settings,
                          flameGraphTitle(settings, hostName, queryId, traceType) + " against baseline from " +
                              settings.text("baseline-from") + " to " + settings.text("baseline-to"),
                          traceType);
}

namespace {

// By DiffFiles::Column.
constexpr std::array<WantedColumn, 8> kDiffColumns = {{
    {"host_name", ColumnKind::Text},
    {"file_kind", ColumnKind::Text},
    {"file_id", ColumnKind::Text},
    {"trace_type", ColumnKind::Text},
    {"baseline_samples", ColumnKind::UInt64},
    {"stack", ColumnKind::Text},
    {"baseline_value", ColumnKind::UInt64},
    {"main_value", ColumnKind::UInt64},
}};

}  // namespace

DiffFiles::DiffFiles(const Settings& settings, const WrittenStackFiles& stackFiles)
    : settings_(settings),
      stackFiles_(stackFiles),
      columns_(kDiffColumns),
      ordinaryExtension_(stackFiles.options().json ? ".json" : ".txt"),
      render_(settings.text("output-format") == "txt" || settings.text("output-format") == "svg") {}

void DiffFiles::handleRow(const Row& row) {
    columns_.follow(row);
    const std::string_view host = columns_.text(row, Column::HostName);
    const std::string_view kind = columns_.text(row, Column::FileKind);
    const std::string_view fileId = columns_.text(row, Column::FileId);
    const std::string_view traceType = columns_.text(row, Column::TraceType);
    if (!inGroup_ || host != host_ || kind != fileKind_ || fileId != fileId_ || traceType != traceType_)
        startGroup(row);
    if (fd_ < 0) return;
    pending_ += columns_.text(row, Column::Stack);
    pending_ += ' ';
    pending_ += std::to_string(columns_.u64(row, Column::BaselineValue));
    pending_ += ' ';
    pending_ += std::to_string(columns_.u64(row, Column::MainValue));
    pending_ += '\n';
    if (pending_.size() >= kFlushBytes) flush();
}

void DiffFiles::startGroup(const Row& row) {
    closeFile();
    inGroup_ = true;
    host_ = columns_.text(row, Column::HostName);
    fileKind_ = columns_.text(row, Column::FileKind);
    fileId_ = columns_.text(row, Column::FileId);
    traceType_ = columns_.text(row, Column::TraceType);
    const bool global = fileKind_ == "global";
    queryId_ = global ? "global" : fileId_;
    // Rows with baseline samples come first: without one here the file has
    // none. And only a stack file of the main range gets a partner.
    if (columns_.u64(row, Column::BaselineSamples) == 0) return;
    const std::string stem = stackFileStem(queryId_, global);
    const std::string& outputDir = stackFiles_.options().outputDir;
    if (!stackFiles_.contains(stackFilePath(outputDir, host_, stem, traceType_, ordinaryExtension_))) return;

    path_ = stackFilePath(outputDir, host_, stem, traceType_, ".diff.txt");
    // Two raw names that share a stack file share its differential file too:
    // the second adds its lines instead of replacing the first's.
    const bool again = written_.count(path_) != 0;
    const std::string hostDir = joinPath({outputDir, safeHostName(host_)});
    std::string error;
    if (auto err = makeDirs(hostDir)) logFatal().withStack().str("stackFile", path_).err(*err).msg("");
    fd_ = openFile(path_, O_RDWR | O_CREAT | (again ? O_APPEND : O_TRUNC), 0666, error);
    // Query stems leave room for the longest names of the known trace types;
    // a longer one from the server costs this file, not the run's work.
    if (fd_ < 0 && errno == ENAMETOOLONG) {
        logWarn().str("stackFile", path_).err(error).msg("differential file not written: its name is too long");
        return;
    }
    if (fd_ < 0) logFatal().withStack().str("stackFile", path_).err(error).msg("");
    written_.insert(path_);
}

void DiffFiles::flush() {
    if (pending_.empty()) return;
    if (auto err = writeAll(fd_, pending_, path_)) logFatal().withStack().err(*err).msg("");
    pending_.clear();
}

void DiffFiles::flushQuietly() {
    if (fd_ >= 0 && !pending_.empty()) (void)writeAll(fd_, pending_, path_);
    pending_.clear();
}

void DiffFiles::closeFile() {
    if (fd_ < 0) return;
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        std::string error = "close " + path_ + ": " + std::strerror(errno);
        logFatal().err(error).str("stackFile", path_).msg("");
    }
    if (!render_) return;
    const int drawn = drawnLines(path_);
    renderSVG(settings_, diffFlameGraphArgs(settings_, host_, queryId_, traceType_), drawn, svgPathFor(path_));
    ::close(drawn);
}

void DiffFiles::finish() {
    closeFile();
    inGroup_ = false;
}

std::set<std::string> writeDiffFiles(Connection& conn, const Settings& settings,
                                     const WrittenStackFiles& stackFiles, const DiffQuery& query) {
    DiffFiles files(settings, stackFiles);
    setBeforeFatalExit([](void* files) { static_cast<DiffFiles*>(files)->flushQuietly(); }, &files);
    fetchQuery(conn, query.sql, query.args, [&](const Row& row) -> std::optional<std::string> {
        files.handleRow(row);
        return std::nullopt;
    });
    files.finish();
    setBeforeFatalExit(nullptr, nullptr);
    logInfo().integer("diffFiles", files.fileCount()).msg("write .diff.txt files");
    return files.written();
}

}  // namespace ember
