// Small helpers shared by the flame-graph tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "clickhouse/query.h"
#include "support/files.h"

namespace fgtest {

// Settings with the options the flame-graph code reads, set directly.
inline ember::Settings makeSettings(const std::string& outputDir, const std::string& format = "txt") {
    ember::Settings s;
    auto put = [&](const std::string& name, ember::SettingValue v) {
        s.values[name] = std::move(v);
        s.names[name] = name;
    };
    put("output-dir", outputDir);
    s.names["o"] = "output-dir";
    put("output-format", format);
    put("width", int64_t{1200});
    put("height", int64_t{16});
    put("date-from", std::string("2020-05-20 13:35:00 +0300"));
    put("date-to", std::string("2020-05-20 13:40:00 +0300"));
    put("flamegraph-script", std::string("flamegraph.pl"));
    put("clickhouse-cluster", std::string());
    put("normalize-query", false);
    return s;
}

inline void setText(ember::Settings& s, const std::string& name, const std::string& value) { s.values[name] = value; }

inline ember::Row stackRow(const std::string& host, const std::string& queryId, const std::string& traceType,
                           const std::string& stack, uint64_t totalSize, uint64_t samples) {
    return ember::Row{{"host_name", "query_id", "trace_type", "total_size", "samples", "stack"},
                      {host, queryId, traceType, totalSize, samples, stack}};
}

using embertest::filesUnder;
using embertest::readFile;

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    { std::ofstream(path, std::ios::binary) << content; }
    ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the umask for one test and puts it back.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

}  // namespace fgtest
