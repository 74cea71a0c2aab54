// The sampling query and the stack files it is streamed into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/settings.h"
#include "clickhouse/query.h"

namespace ember {

extern const char* const traceLogSQLTemplate;

// Memory for pending stack-file bytes, shared by all files of a run: a fixed
// number of small blocks, so the total stays bounded however many files are
// open, while a file with much pending data still goes out in one large write.
class BufferPool {
  public:
    static constexpr size_t kBlockSize = 4096;
    explicit BufferPool(size_t budgetBytes);
    char* take();  // nullptr when every block is in use
    void give(char* block) { free_.push_back(block); }
    size_t blockCount() const { return count_; }

  private:
    std::unique_ptr<char[]> slab_;
    std::vector<char*> free_;
    size_t count_;
};

struct StackFile {
    int fd = -1;
    std::string hostName;
    std::string queryId;
    std::string traceType;
    // Pending bytes, oldest first, in blocks of the run's pool; the last
    // block holds `tailBytes`.
    std::vector<char*> blocks;
    size_t tailBytes = 0;
    BufferPool* pool = nullptr;

    size_t pendingBytes() const {
        return blocks.empty() ? 0 : (blocks.size() - 1) * BufferPool::kBlockSize + tailBytes;
    }
};

// Stack-file path -> open file; owned by the run. It is a plain map for the
// run; the extra members let a row find its file without rebuilding the path.
struct StackFiles : std::map<std::string, StackFile> {
    StackFiles();
    StackFiles(const StackFiles&) = delete;  // the lookup holds iterators into this map
    StackFiles& operator=(const StackFiles&) = delete;
    StackFiles(StackFiles&&) = default;

    // raw (host, query id, trace type) -> entry
    std::unordered_map<std::string, iterator> byKey;
    std::vector<iterator> opened;  // in opening order, to pick a file to write out
    size_t flushCursor = 0;
    std::string scratchKey, scratchLine;
    std::unique_ptr<BufferPool> pool;
    // output-format read once per run rather than once per row
    const Settings* formatOf = nullptr;
    bool json = false;
};

// output-dir / host / name, joined and cleaned lexically, with "/" in host and
// query id replaced by "_" and "", ".", ".." hosts replaced by "_".
std::string stackFilePath(const Settings& settings, const std::string& hostName, const std::string& queryId,
                          const std::string& traceType, const std::string& extension);
std::string cleanPath(const std::string& path);

// Writes every file's pending bytes, ignoring write failures: used while
// another failure ends the run.
void flushPendingQuietly(StackFiles& files);

void handleStackRow(const Settings& settings, StackFiles& files, const Row& row);
void writeStackLine(const Settings& settings, StackFiles& files, const std::string& hostName,
                    const std::string& queryId, const std::string& stack, const std::string& traceType,
                    uint64_t totalSize, uint64_t samples);

// Writes what is pending, the JSON closing bytes when the format is "json",
// and closes the file; failures are fatal.
void closeStackFile(const Settings& settings, const std::string& path, StackFile& file);

// The record lines of both formats, appended to `out`.
void appendFoldedLine(std::string& out, std::string_view stack, uint64_t value);
void appendJsonLine(std::string& out, std::string_view stack, uint64_t value);

}  // namespace ember
