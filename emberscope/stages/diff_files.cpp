#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "base/status_line.h"
#include "stages/diff_files.h"
#include "stages/paths.h"
#include "stages/svg.h"

namespace ember {

namespace {

// Each file goes out in writes of this size.
constexpr size_t kFlushBytes = 64 * 1024;

// The lines of a differential file that the script can draw, in a file
// without a name beside it, read from its start: those with samples in the
// main range. The script keys a frame by name, depth and end, and a stack of
// width 0 (one only in the baseline) ends where the stack before it ended:
// its frames would take the place of the frames of the same names there.
UniqueFd drawnLines(const std::string& diffPath) {
    auto fail = [&](const std::string& error) { logFatal().withStack().str("stackFile", diffPath).err(error).msg(""); };
    std::string error;
    const UniqueFd in = openFile(diffPath, O_RDONLY, 0, error);
    if (!in.valid()) fail(error);
    UniqueFd out = openUnnamedFile(diffPath.substr(0, diffPath.rfind('/') + 1), error);
    if (!out.valid()) fail(error);
    auto writeOut = [&](std::string& lines) {
        if (auto err = writeAll(out.get(), lines, "the drawn lines of " + diffPath)) fail(*err);
        lines.clear();
    };
    std::string line, kept;
    char chunk[kFlushBytes];
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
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
    if (::lseek(out.get(), 0, SEEK_SET) != 0) fail(std::string("lseek: ") + std::strerror(errno));
    return out;
}

}  // namespace

std::vector<std::string> diffFlameGraphArgs(const RenderOptions& render, const std::string& hostName,
                                            const std::string& queryId, const std::string& traceType) {
    return flameGraphArgs(render,
                          flameGraphTitle(render, hostName, queryId, traceType) + " against baseline from " +
                              render.baselineFrom + " to " + render.baselineTo,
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

DiffFiles::DiffFiles(const WrittenStackFiles& stackFiles, std::optional<RenderOptions> render)
    : stackFiles_(stackFiles), columns_(kDiffColumns), render_(std::move(render)),
      ordinaryExtension_(stackFiles.options().json ? ".json" : ".txt"), renderJobs_(render_ ? render_->jobs : 1) {}

void DiffFiles::handleRow(const Row& row) {
    columns_.follow(row);
    const std::string_view host = columns_.text(row, Column::HostName);
    const std::string_view kind = columns_.text(row, Column::FileKind);
    const std::string_view fileId = columns_.text(row, Column::FileId);
    const std::string_view traceType = columns_.text(row, Column::TraceType);
    if (!inGroup_ || host != host_ || kind != fileKind_ || fileId != fileId_ || traceType != traceType_)
        startGroup(row);
    if (!fd_.valid()) return;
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
    queryId_ = global ? std::string(kGlobalStem) : fileId_;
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
    if (!fd_.valid() && errno == ENAMETOOLONG) {
        logWarn().str("stackFile", path_).err(error).msg("differential file not written: its name is too long");
        return;
    }
    if (!fd_.valid()) logFatal().withStack().str("stackFile", path_).err(error).msg("");
    written_.insert(path_);
}

void DiffFiles::flush() {
    if (pending_.empty()) return;
    if (auto err = writeAll(fd_.get(), pending_, path_)) logFatal().withStack().err(*err).msg("");
    pending_.clear();
}

void DiffFiles::flushQuietly() {
    if (fd_.valid() && !pending_.empty()) (void)writeAll(fd_.get(), pending_, path_);
    pending_.clear();
    renderJobs_.stopQuietly();
}

void DiffFiles::closeFile() {
    if (!fd_.valid()) return;
    flush();
    if (const int closeErrno = fd_.close()) {
        std::string error = "close " + path_ + ": " + std::strerror(closeErrno);
        logFatal().err(error).str("stackFile", path_).msg("");
    }
    if (!render_) return;
    renderSVG(*render_, renderJobs_, diffFlameGraphArgs(*render_, host_, queryId_, traceType_), drawnLines(path_),
              svgPathFor(path_));
}

void DiffFiles::finish() {
    closeFile();
    renderJobs_.finish();
    inGroup_ = false;
}

std::set<std::string> writeDiffFiles(Connection& conn, const Statement& statement, const WrittenStackFiles& stackFiles,
                                     const std::optional<RenderOptions>& render) {
    DiffFiles files(stackFiles, render);
    setBeforeFatalExit([](void* context) { static_cast<DiffFiles*>(context)->flushQuietly(); }, &files);
    const bool status = render && beginRenderingStatusLine();
    fetchQuery(conn, statement.sql, statement.args, [&](const Row& row) -> std::optional<std::string> {
        files.handleRow(row);
        return std::nullopt;
    });
    files.finish();
    if (status) endStatusLine();
    setBeforeFatalExit(nullptr, nullptr);
    logInfo().integer("diffFiles", files.fileCount()).msg("write .diff.txt files");
    return files.written();
}

}  // namespace ember
