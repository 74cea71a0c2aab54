// Differential stack files: the main time range against a baseline range.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/date.h"
#include "base/settings.h"
#include "clickhouse/query.h"
#include "stages/query_filter.h"
#include "stages/stack_files.h"

namespace ember {

extern const char* const traceLogDiffSQLTemplate;

struct Baseline {
    TimePoint from, to;
};

// Reads baseline-from and baseline-to: nullopt when both are empty; one
// alone or a text that does not parse is fatal, in the style of the dates.
std::optional<Baseline> parseBaseline(const Settings& settings);

// The filled differential statement and its arguments: the same trace types,
// pattern, query ids, tables and query id field as the sampling query, over
// both ranges at once.
struct DiffQuery {
    std::string sql;
    SqlArgs args;
};
DiffQuery buildDiffQuery(const Settings& settings, const TimePoint& from, const TimePoint& to,
                         const Baseline& baseline, const std::string& fromClause, const std::string& queryIdField);

// Streams the rows of the differential statement into <stem>.diff.txt files,
// one file at a time: the rows come ordered by host, query id and trace type,
// and a file whose first row has no baseline samples gets none. The script
// draws each from its lines with samples in the main range only.
class DiffFiles {
  public:
    // `stackFiles`: the run's stack files of the main range; only they get a
    // differential file.
    DiffFiles(const Settings& settings, const WrittenStackFiles& stackFiles);
    DiffFiles(const DiffFiles&) = delete;
    DiffFiles& operator=(const DiffFiles&) = delete;

    void handleRow(const Row& row);
    // Closes (and, for svg and txt, renders) the last file.
    void finish();
    int64_t fileCount() const { return static_cast<int64_t>(written_.size()); }
    const std::set<std::string>& written() const { return written_; }

    // Writes what is pending, ignoring failures: used while another failure
    // ends the run.
    void flushQuietly();

  private:
    // The columns of the differential statement, in the order a missing one
    // is reported (their names: diff_files.cpp).
    enum class Column : uint8_t {
        HostName, FileKind, FileId, TraceType, BaselineSamples, Stack, BaselineValue, MainValue
    };

    void startGroup(const Row& row);
    void closeFile();
    void flush();

    const Settings& settings_;
    const WrittenStackFiles& stackFiles_;
    ColumnMap<Column, 8> columns_;
    std::string ordinaryExtension_;
    bool render_;
    bool inGroup_ = false;
    std::string host_, fileKind_, fileId_, traceType_;
    std::string queryId_;  // as the title names it: "global" for the global file
    int fd_ = -1;
    std::string path_;
    std::string pending_;
    std::set<std::string> written_;
};

// Runs the differential statement into differential files and logs their
// number ("write .diff.txt files"); returns their paths.
std::set<std::string> writeDiffFiles(Connection& conn, const Settings& settings,
                                     const WrittenStackFiles& stackFiles, const DiffQuery& query);

// The script arguments of a differential file: those of its stack file, with
// a title that also names the baseline range.
std::vector<std::string> diffFlameGraphArgs(const Settings& settings, const std::string& hostName,
                                            const std::string& queryId, const std::string& traceType);

}  // namespace ember
