// The sampling query and the stack files it is streamed into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_size.h"
#include "base/unique_fd.h"
#include "clickhouse/query.h"

namespace ember {

struct StackFile;

// Memory for pending stack-file bytes, shared by all files of a run: a fixed
// number of small blocks, so the total stays bounded however many files are
// open, while a file with much pending data still goes out in one large write.
// It also lists the files by the number of full blocks they hold, so that
// the one holding most is found at once when every block is in use.
class BufferPool {
  public:
    static constexpr size_t kBlockSize = 4096;
    explicit BufferPool(size_t budgetBytes);
    char* take();  // nullptr when every block is in use
    void give(char* block) { free_.push_back(block); }
    size_t blockCount() const { return count_; }

    // Puts the file in the list of its number of full blocks (none: in no
    // list, since writing it out would free nothing).
    void relist(StackFile& file);
    void unlist(StackFile& file);
    StackFile* holdingMost();  // nullptr when no file holds a full block

  private:
    std::unique_ptr<char[]> slab_;
    std::vector<char*> free_;
    size_t count_;
    std::vector<StackFile*> byFull_;  // heads of the lists
    size_t mostFull_ = 0;             // no list above it has files
};

struct StackFile {
    // The block that takes the next bytes (the last of `blocks`) and how
    // much of it is used: all a row touches while its line fits.
    char* tail = nullptr;
    size_t tailBytes = 0;
    UniqueFd fd;
    std::string hostName;
    std::string queryId;  // "global" for the host's file of all samples
    std::string traceType;
    bool global = false;  // the host's file of all samples, not a query's
    // Pending bytes, oldest first, in blocks of the run's pool.
    std::vector<char*> blocks;
    uint64_t written = 0;  // bytes already in the file
    // The sum of the record values, and of those whose stack starts with
    // "free": the report page's figures, kept as the rows come.
    WideCount total = 0;
    WideCount freed = 0;
    bool failed = false;   // a write failed: what is pending stays out
    BufferPool* pool = nullptr;
    const std::string* path = nullptr;  // the key of this entry
    // Links in the pool's lists of files by number of full blocks.
    StackFile* prevListed = nullptr;
    StackFile* nextListed = nullptr;
    size_t listedAt = 0;  // 0: in no list

    size_t fullBlocks() const {
        return blocks.empty() ? 0 : blocks.size() - (tailBytes < BufferPool::kBlockSize ? 1 : 0);
    }
};

// What the stack-file writer needs, fixed when it is made.
struct StackFileOptions {
    std::string outputDir;
    bool json = false;  // JSON arrays of records rather than folded lines
};

// Stack-file path -> open file; owned by the run. It is a plain map for the
// run; the extra members let a row find its file without rebuilding the path.
struct StackFiles : std::map<std::string, StackFile> {
    explicit StackFiles(StackFileOptions options);
    StackFiles(const StackFiles&) = delete;  // the lookup points into this map
    StackFiles& operator=(const StackFiles&) = delete;
    StackFiles(StackFiles&&) = default;

    // Open addressing over the raw names (host, query id, trace type), which
    // lie one after the other in `nameKeys`: a row's lookup touches a few
    // compact arrays rather than scattered nodes, which the streamed result
    // keeps pushing out of cache. A slot also keeps, once known, the host's
    // global file of that trace type, so that a row needs one lookup.
    struct NameSlot {
        uint64_t hash = 0;
        size_t keyAt = 0;
        size_t keySize = 0;
        StackFile* file = nullptr;  // nullptr: free slot
        StackFile* global = nullptr;
    };
    std::vector<NameSlot> nameSlots;
    std::string nameKeys;
    size_t nameCount = 0;
    std::vector<iterator> opened;  // in opening order
    size_t flushCursor = 0;        // where the search for a file to write out resumes
    std::string scratchKey, scratchLine;
    // Where handleStackRow finds its columns in rows named `rowNames`: every
    // row of a result has the same names, so they are looked up once.
    std::vector<std::string> rowNames;
    size_t rowColumns[6] = {};
    std::unique_ptr<BufferPool> pool;
    StackFileOptions options;
};

// Writes every file's pending bytes, ignoring write failures: used while
// another failure ends the run.
void flushPendingQuietly(StackFiles& files);

// A row goes to its query's file and to its host's global file, or to the
// global file alone when it has no query id.
void handleStackRow(StackFiles& files, const Row& row);
// One record for the file of that query (never the global file).
void writeStackLine(StackFiles& files, const std::string& hostName,
                    const std::string& queryId, const std::string& stack, const std::string& traceType,
                    uint64_t totalSize, uint64_t samples);

// Writes what is pending, the JSON closing bytes for JSON files, and closes
// the file; failures are fatal.
void closeStackFile(const StackFiles& files, const std::string& path, StackFile& file);

// The record lines of both formats, appended to `out`.
void appendFoldedLine(std::string& out, std::string_view stack, uint64_t value);
void appendJsonLine(std::string& out, std::string_view stack, uint64_t value);

}  // namespace ember
