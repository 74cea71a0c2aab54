// Differential stack files: the main time range against a baseline range.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "clickhouse/query.h"
#include "stages/render_jobs.h"
#include "stages/stack_files.h"
#include "stages/statements.h"
#include "stages/svg.h"

namespace ember {

// Streams the rows of the differential statement into <stem>.diff.txt files,
// one file at a time: the rows come ordered by host, query id and trace type,
// and a file whose first row has no baseline samples gets none. The script
// draws each from its lines with samples in the main range only, up to
// `render.jobs` files at once while the next ones are written.
class DiffFiles {
  public:
    // `stackFiles`: the run's stack files of the main range; only they get a
    // differential file. Without `render` nothing is drawn.
    DiffFiles(const WrittenStackFiles& stackFiles, std::optional<RenderOptions> render);
    DiffFiles(const DiffFiles&) = delete;
    DiffFiles& operator=(const DiffFiles&) = delete;

    void handleRow(const Row& row);
    // Closes (and, for svg and txt, renders) the last file, and waits for
    // every rendering.
    void finish();
    int64_t fileCount() const { return static_cast<int64_t>(written_.size()); }
    const std::set<std::string>& written() const { return written_; }

    // Writes what is pending, ignoring failures, and stops the renderings:
    // used while another failure ends the run.
    void flushQuietly();

  private:
    // The columns of the differential statement, in the order a missing one
    // is reported (their names: diff_files.cpp).
    enum class Column : uint8_t {
        HostName,
        FileKind,
        FileId,
        TraceType,
        BaselineSamples,
        Stack,
        BaselineValue,
        MainValue
    };

    void startGroup(const Row& row);
    void closeFile();
    void flush();

    const WrittenStackFiles& stackFiles_;
    ColumnMap<Column, 8> columns_;
    std::optional<RenderOptions> render_;
    std::string ordinaryExtension_;
    bool inGroup_ = false;
    std::string host_, fileKind_, fileId_, traceType_;
    std::string queryId_;  // as the title names it: "global" for the global file
    UniqueFd fd_;
    std::string path_;
    std::string pending_;
    std::set<std::string> written_;
    RenderJobs renderJobs_;
};

// Runs the differential statement into differential files and logs their
// number ("write .diff.txt files"); returns their paths.
std::set<std::string> writeDiffFiles(Connection& conn, const Statement& statement, const WrittenStackFiles& stackFiles,
                                     const std::optional<RenderOptions>& render);

// The script arguments of a differential file: those of its stack file, with
// a title that also names the baseline range.
std::vector<std::string> diffFlameGraphArgs(const RenderOptions& render, const std::string& hostName,
                                            const std::string& queryId, const std::string& traceType);

}  // namespace ember
