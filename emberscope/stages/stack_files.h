// The sampling query and the stack files it is streamed into.
//
// Each row goes to its query's file and to its host's global file, or to
// the global file alone when it has no query id; rows are appended in the
// order received and nothing is read back. The pending bytes of all files
// share one fixed pool (BufferPool), so memory stays flat however many files
// are open, and what is pending always ends with a whole row: a failure or a
// stop that writes it out leaves no row cut.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_size.h"
#include "clickhouse/query.h"

namespace ember {

// What the stack-file writer needs, fixed when it is made.
struct StackFileOptions {
    std::string outputDir;
    bool json = false;  // JSON arrays of records rather than folded lines
};

// One stack file as the stages after the sampling query know it.
struct StackFileSummary {
    std::string path;
    std::string hostName;
    std::string queryId;  // as the server gave it; "global" for the host's file of all samples
    std::string traceType;
    bool global = false;  // the host's file of all samples, not a query's
    // The sum of the record values, and of those whose stack starts with
    // "free": the report page's figures, kept as the rows came.
    WideCount total = 0;
    WideCount freed = 0;

    std::string stem() const;  // stackFileStem
};

// The run's stack files once written and closed, by path: what warnings,
// differential files and the report page read.
class WrittenStackFiles {
  public:
    WrittenStackFiles(StackFileOptions options, std::vector<StackFileSummary> files);

    const StackFileOptions& options() const { return options_; }
    std::vector<StackFileSummary>::const_iterator begin() const { return files_.begin(); }
    std::vector<StackFileSummary>::const_iterator end() const { return files_.end(); }
    size_t size() const { return files_.size(); }
    bool empty() const { return files_.empty(); }
    bool contains(std::string_view path) const;

  private:
    StackFileOptions options_;
    std::vector<StackFileSummary> files_;  // by path
};

// The writer of the sampling result.
class StackFiles {
  public:
    explicit StackFiles(StackFileOptions options);
    ~StackFiles();
    StackFiles(const StackFiles&) = delete;
    StackFiles& operator=(const StackFiles&) = delete;

    // A row of the sampling result (host_name, query_id, stack, trace_type,
    // total_size, samples, found by name once per result); a file that cannot
    // be created or written is fatal.
    void add(const Row& row);
    size_t openFiles() const;
    // The bytes all files may hold pending together.
    size_t pendingBudget() const;

    // Writes every file's pending bytes, ignoring write failures: used while
    // another failure ends the run.
    void flushPendingQuietly();
    // Writes what is pending, the JSON closing bytes for JSON files, and
    // closes every file; failures are fatal.
    WrittenStackFiles close();

    struct State;  // the files, their buffers and the name table: stack_files.cpp

  private:
    std::unique_ptr<State> state_;
};

}  // namespace ember
