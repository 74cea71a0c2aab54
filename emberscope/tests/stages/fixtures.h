// Small helpers shared by the flame-graph tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "clickhouse/query.h"
#include "stages/svg.h"
#include "support/emulated_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/result_text.h"

namespace fgtest {

// A relative link of the report page back to the path it names.
inline std::string percentDecode(const std::string& s) {
    // The cast matters because isxdigit() is undefined for negative values, which a plain char can
    // hold for bytes above 0x7F, as in UTF-8 names.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist and be hexadecimal; otherwise the percent sign is copied as it
        // stands. "%4" at the end of the text has no second digit and stays "%4".
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
            // "%2F" gives 47, which is a slash. The digit check above keeps stoi() from throwing,
            // and the loop's own increment steps over the last of the three characters.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// How the stage tests draw: the default sizes, the script and the ranges'
// texts set directly.
inline ember::RenderOptions renderOptions(const std::string& script = "flamegraph.pl") {
    ember::RenderOptions r;
    r.script = script;
    r.dateFrom = "2020-05-20 13:35:00 +0300";
    r.dateTo = "2020-05-20 13:40:00 +0300";
    r.jobs = 4;  // several at once, as runs render by default
    return r;
}

// A row of the sampling result, and the result of such rows as the server
// writes it.
struct StackRow {
    std::string host, queryId, traceType, stack;
    uint64_t totalSize = 0, samples = 0;
};
inline embertest::ResultText stackResult(const std::vector<StackRow>& rows) {
    embertest::ResultText result{{"host_name", "query_id", "trace_type", "total_size", "samples", "stack"},
                                 {"String", "String", "String", "UInt64", "UInt64", "String"},
                                 {}};
    for (const StackRow& r : rows)
        result.rows.push_back(
            {r.host, r.queryId, r.traceType, std::to_string(r.totalSize), std::to_string(r.samples), r.stack});
    return result;
}

// The result's rows through the real reader, in pieces of `piece` bytes (0:
// at once), each to `each`; a result the reader refuses fails the test.
template <class Each>
void feedRows(const std::string& body, Each each, size_t piece = 0) {
    const std::string error = embertest::feedResult(
        body,
        [&each](const ember::Row& row) -> std::optional<std::string> {
            each(row);
            return std::nullopt;
        },
        piece);
    ASSERT_EQ(error, "");
}

// A trace_log row at 10:01:30 of the test day.
inline embertest::TraceSample sample(const std::string& host, const std::string& queryId, const std::string& traceType,
                                     int64_t size, std::vector<std::string> frames) {
    // Frames are given innermost first, the reverse of the written stack: {"inner", "outer"} ends
    // up as "CPU;outer;inner".
    return {host, "2020-05-20 10:01:30", queryId, traceType, size, std::move(frames)};
}

using embertest::filesUnder;
using embertest::readFile;

// The inner block closes the stream, so the content is on disk before the mode is set and before a
// caller runs the file as a script. chmod() then applies the mode exactly, whatever the umask. The
// folder must already exist.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    { std::ofstream(path, std::ios::binary) << content; }
    ::chmod(path.c_str(), mode);
}

// Holds for folders as well as files. stat() follows links, so a link whose target is gone counts
// as absent.
inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Strips the file-type bits and keeps the permissions with the setuid, setgid and sticky bits. A
// missing file gives 0, so a test that expects certain bits fails instead of passing by chance.
inline mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the umask for one test and puts it back.
class ScopedUmask {
  public:
    // umask() returns the mask it replaces, which is what the destructor restores. The mask
    // belongs to the whole process and is inherited by programs started while the object lives.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

// The differential graphs (or files) that a report page links, as paths
// below its folder.
inline std::set<std::string> reportDiffLinks(const std::string& pagePath) {
    const std::string page = readFile(pagePath);
    const std::string marker = "<a class=\"diff\" href=\"";
    std::set<std::string> links;
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        // The link runs up to its closing quote and is decoded before it is stored, so it can be
        // compared with paths on disk. Links that decode to the same path count once.
        links.insert(percentDecode(page.substr(start, page.find('"', start) - start)));
    }
    return links;
}

// What xmllint finds at an XPath in a file, as text without its line end.
inline std::string xmlText(const std::string& file, const std::string& xpath) {
    embertest::ProcessResult r = embertest::runProcess({"xmllint", "--xpath", xpath, file});
    if (r.status != 0) return "xmllint failed: " + r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// Text with the references the report page and the flame-graph script
// write turned back into characters.
inline std::string decodeReferences(const std::string& s) {
    static const std::pair<std::string, std::string> refs[] = {{"&lt;", "<"},  {"&gt;", ">"},          {"&quot;", "\""},
                                                               {"&#39;", "'"}, {"&nbsp;", "\xc2\xa0"}, {"&amp;", "&"}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        if (s[i] == '&')
            for (const auto& [ref, text] : refs)
                if (s.compare(i, ref.size(), ref) == 0) {
                    out += text;
                    i += ref.size();
                    done = true;
                    break;
                }
        if (!done) out += s[i++];
    }
    return out;
}

// The <title> texts of an SVG, decoded.
inline std::vector<std::string> svgTitles(const std::string& svg) {
    std::vector<std::string> titles;
    const std::string open = "<title>", close = "</title>";
    for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
        const size_t end = svg.find(close, at);
        titles.push_back(decodeReferences(svg.substr(at + open.size(), end - at - open.size())));
    }
    return titles;
}

// 1234567 as "1,234,567", the script's form of counts.
inline std::string withThousands(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Every file of an output folder but the report page, which names the time
// of its run; the colours flamegraph.pl picks at random (differential
// graphs have none) are left out. For runs whose scripts got
// PERL_HASH_SEED=0 and PERL_PERTURB_KEYS=0, so that they draw in one order.
inline std::map<std::string, std::string> renderedTree(const std::string& out) {
    std::map<std::string, std::string> files = embertest::fileTree(out);
    files.erase("index.html");
    for (auto& [name, content] : files) {
        if (!name.ends_with(".svg") || name.ends_with(".diff.svg")) continue;
        for (size_t at = content.find("rgb("); at != std::string::npos; at = content.find("rgb(", at + 4)) {
            const size_t end = content.find(')', at);
            if (end != std::string::npos) content.erase(at + 4, end - at - 4);
        }
    }
    return files;
}
inline const std::map<std::string, std::string> kPerlInOneOrder = {{"PERL_HASH_SEED", "0"}, {"PERL_PERTURB_KEYS", "0"}};

// Stands in for flamegraph.pl and keeps a diary in `dir`: each run counts
// itself in while it runs (under a lock, a folder made by one run at a
// time), writes "start <title>" and "end <title>" to `dir`/diary and how
// many ran at its start to `dir`/at-once. The first `barrier` runs wait
// until that many run at once, which the first to see it marks for all (a
// run that waits in vain fails the run after 30 s).
inline std::string diaryScript(const std::string& dir, int barrier) {
    const std::string n = std::to_string(barrier);
    return "#!/bin/sh\n"
           "d='" +
           dir +
           "'\n"
           "lock() { while ! mkdir \"$d/lock\" 2>/dev/null; do sleep 0.001; done; }\n"
           "count() { lock; c=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + $1 ))\n"
           "  echo $c > \"$d/count.new\"; mv \"$d/count.new\" \"$d/count\"; rmdir \"$d/lock\"; }\n"
           "lock; i=$(( $(cat \"$d/tickets\" 2>/dev/null || echo 0) + 1 )); echo $i > \"$d/tickets\"\n"
           "rmdir \"$d/lock\"\n"
           "count 1; echo $c >> \"$d/at-once\"\n"
           "echo \"start $2\" >> \"$d/diary\"\n"
           "if [ $i -le " +
           n +
           " ]; then\n"
           "  w=0\n"
           "  while [ ! -e \"$d/reached\" ]; do\n"
           "    if [ $(cat \"$d/count\") -ge " +
           n +
           " ]; then : > \"$d/reached\"; break; fi\n"
           "    w=$((w+1)); if [ $w -gt 3000 ]; then echo 'never " +
           n +
           " at once' >&2; exit 9; fi\n"
           "    sleep 0.01\n"
           "  done\n"
           "fi\n"
           "printf '<svg>'; cat; printf '</svg>'\n"
           "echo \"end $2\" >> \"$d/diary\"\n"
           "count -1\n";
}

}  // namespace fgtest
