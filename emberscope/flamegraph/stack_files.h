// The sampling query and the stack files it is streamed into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>

#include "cli/settings.h"
#include "clickhouse/query.h"

namespace ember {

extern const char* const traceLogSQLTemplate;

struct StackFile {
    int fd = -1;
    std::string hostName;
    std::string queryId;
    std::string traceType;
    std::string buffer;       // pending bytes, written out in large blocks
    size_t bufferLimit = 0;   // bytes reserved for `buffer`; it is written out before growing past it
};

// Stack-file path -> open file; owned by the run. It is a plain map for the
// run; the extra members let a row find its file without rebuilding the path.
struct StackFiles : std::map<std::string, StackFile> {
    StackFiles() = default;
    StackFiles(const StackFiles&) = delete;  // the lookup holds iterators into this map
    StackFiles& operator=(const StackFiles&) = delete;
    StackFiles(StackFiles&&) = default;

    // raw (host, query id, trace type) -> entry
    std::unordered_map<std::string, iterator> byKey;
    std::string scratchKey;
    size_t reservedBytes = 0;  // sum of bufferLimit over open files
    // output-format read once per run rather than once per row
    const Settings* formatOf = nullptr;
    bool json = false;
};

// output-dir / host / name, joined and cleaned lexically, with "/" in host and
// query id replaced by "_" and "", ".", ".." hosts replaced by "_".
std::string stackFilePath(const Settings& settings, const std::string& hostName, const std::string& queryId,
                          const std::string& traceType, const std::string& extension);
std::string cleanPath(const std::string& path);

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
