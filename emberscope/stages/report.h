// The report page: <output-dir>/index.html, one self-contained page per run
// that shows, per host, every query's first line of text and its totals per
// trace type, each linking to that flame graph (or stack file).
//
// Nothing is read back: the totals are what the stack-file writer summed as
// the rows came (StackFileSummary::total), the texts what query selection kept while
// writing the .sql files, each bounded, so the page costs memory in
// proportion to the number of files, not to their size.
//
// Every text on the page comes from the server and may hold anything: all of
// it is escaped, links are relative and percent-encoded, and the page's own
// policy lets no script run but its one inline filter script.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stages/stack_files.h"

namespace ember {

// What the page shows of each query's text, keyed by the .sql file's path.
class QueryTexts {
  public:
    // A first line is cut at this many bytes, the text shown on demand at
    // kShownBytes; all shown texts together stay within kShownBudget (past
    // it a row links to its .sql file only).
    static constexpr size_t kFirstLineBytes = 200;
    static constexpr size_t kShownBytes = 4096;
    static constexpr size_t kShownBudget = 1024 * 1024;

    struct Entry {
        std::string firstLine;
        std::string shown;
        bool whole = false;  // `shown` is the whole text
    };

    // A second text for the same file replaces the first, as the file does.
    void add(const std::string& sqlPath, std::string_view text);
    const Entry* find(const std::string& sqlPath) const;

  private:
    std::unordered_map<std::string, Entry> byPath_;
    size_t shownBytes_ = 0;
};

// The run's settings as the page's header shows them.
struct ReportHeader {
    std::string server;  // connection string without password
    std::string cluster;
    std::string dateFrom, dateTo;
    std::vector<std::string> traceTypes;
    std::string queryFilter;
    std::vector<std::string> queryIds;
    bool normalize = false;
    std::string format;
    std::string version;
    std::string runTime;
    // Both empty unless the run compared against a baseline range.
    std::string baselineFrom, baselineTo;
};

// The page of a run: where it goes, what its links point at, what its
// header shows.
struct ReportOptions {
    std::string outputDir;
    bool rendered = false;  // the rows link to the SVG files rather than the stack files
    ReportHeader header;
};

// Writes <output-dir>/index.html from the closed stack files, replacing the
// page of an earlier run; a stack file whose .diff.txt partner is among
// `diffFiles` gets a link to its differential graph beside its own. When something other than a file holds that name
// (a host folder called index.html), the page is not written and an info
// entry says why. A failed write is fatal ("reportFile").
void writeReport(const ReportOptions& report, const WrittenStackFiles& files, const QueryTexts& texts,
                 const std::set<std::string>& diffFiles);

// Removes the page of an earlier run (a plain file only: a host folder of
// that name stays), so that a run that fails on the way leaves no page whose
// totals its files no longer hold. A failure to remove it is fatal
// ("reportFile").
void removeEarlierReport(const std::string& outputDir);

// The page itself, for tests.
std::string reportHtml(const ReportOptions& report, const WrittenStackFiles& files, const QueryTexts& texts,
                       const std::set<std::string>& diffFiles = {});

}  // namespace ember
