// The sampling query and the stack files it is streamed into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "cli/settings.h"
#include "clickhouse/query.h"

namespace ember {

extern const char* const traceLogSQLTemplate;

struct StackFile {
    int fd = -1;
    std::string hostName;
    std::string queryId;
    std::string traceType;
    std::string buffer;  // pending bytes, written out in large blocks
};

// Stack-file path -> open file; owned by the run.
using StackFiles = std::map<std::string, StackFile>;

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

}  // namespace ember
