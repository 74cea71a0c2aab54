/*
 * Builds the static page index.html that links the stack files or graphs of a run. writeReport
 * opens the file and has reportHtml first arrange the written files into a PageModel of hosts,
 * rows and columns, then append the head, one section per host and the filter script to a single
 * string. The model points into the caller's file list, which must stay unchanged until the page
 * is finished. QueryTexts has to be filled beforehand and is looked up by the path of each .sql
 * file. Text from the server is escaped or percent-encoded at the point where it is appended.
 */
#include "stages/report.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/byte_size.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/markup_text.h"
#include "base/percent_text.h"
#include "stages/paths.h"
#include "stages/svg.h"
#include "stages/trace_types.h"

namespace ember {

namespace {

void appendNumber(std::string& out, WideCount n) {
    // Thin spaces between thousands keep long counts readable.
    const std::string digits = decimalText(n);
    // A separator goes in where the digits still to come are a multiple of three: in 1234567 that
    // is before index 1 (six left) and index 4 (three left). Index 0 is excluded, or 123456 would
    // start with a space.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += "\u2009";
        out += digits[i];
    }
}

// The page's only script: the filter box over query ids and texts.
constexpr std::string_view kScript =
    "(function(){var f=document.getElementById('filter'),n=document.getElementById('shown'),"
    "rows=document.querySelectorAll('tr.query');function update(){var q=f.value.toLowerCase(),c=0;"
    "for(var i=0;i<rows.length;i++){var r=rows[i],m=!q||r.getAttribute('data-search').toLowerCase()"
    ".indexOf(q)>=0;r.hidden=!m;if(m)c++;}n.textContent=c+' of '+rows.length+' rows';}"
    "f.addEventListener('input',update);update();})();";

// Goes inline into the page, because the policy in appendHead admits no outside style sheet. The
// table headings stick at 50px to stay below the filter bar, which sticks at 0.
constexpr std::string_view kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:0;color:#222;background:#fafafa}"
    "header{background:#3b1f0e;color:#fff;padding:14px 24px}"
    "header h1{margin:0 0 8px;font-size:20px;font-weight:600}"
    "dl{display:grid;grid-template-columns:max-content 1fr max-content 1fr;gap:2px 14px;margin:0}"
    "dt{color:#f3c89b}dd{margin:0;word-break:break-all}"
    ".tools{padding:12px 24px;position:sticky;top:0;background:#fafafa;border-bottom:1px solid #ddd}"
    "label{margin-right:8px;color:#444}"
    "#filter{width:360px;max-width:60%;padding:5px 8px;font:inherit}#shown{color:#666;margin-left:10px}"
    "section{padding:6px 24px 18px}h2{font-size:17px;margin:14px 0 8px}h2 small{color:#666;font-weight:400}"
    "table{border-collapse:collapse;width:100%;background:#fff;box-shadow:0 1px 2px #0002}"
    "th,td{padding:5px 10px;border-bottom:1px solid #eee;vertical-align:top;text-align:left}"
    "th{background:#f0e6dc;font-weight:600;position:sticky;top:50px}"
    "th.num,td.num{text-align:right;white-space:nowrap;width:1%}"
    "td.num a{font-variant-numeric:tabular-nums;text-decoration:none;color:#a0410d;font-weight:600}"
    "td.num a:hover{text-decoration:underline}.sub{color:#777;font-size:12px}.none{color:#bbb}"
    // The query column takes what the totals leave (max-width:0 lets it
    // shrink below its content): a long first line ends in an ellipsis and a
    // long id wraps, rather than the page scrolling sideways.
    ".q{width:100%;max-width:0}"
    "code{font:12px ui-monospace,monospace}.id{color:#555;overflow-wrap:anywhere}"
    ".first{font:12px ui-monospace,monospace;white-space:pre;overflow:hidden;text-overflow:ellipsis}"
    "details summary{cursor:pointer;color:#a0410d;font-size:12px}"
    "pre{white-space:pre-wrap;word-break:break-all;background:#f6f6f6;padding:8px;margin:4px 0;"
    "max-height:400px;overflow:auto;font:12px ui-monospace,monospace}"
    "tr.global td{background:#fdf5ec}tr.global .first{font-family:inherit;font-style:italic}";

// 'sha256-...' of the script, for the page's content policy.
std::string scriptHash() {
    // The browser hashes the exact text between the script tags. Hashing the same constant that
    // reportHtml writes keeps the two in step when the script is edited; with a different hash the
    // filter would not run.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(kScript.data(), kScript.size(), digest, &size, EVP_sha256(), nullptr);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL
    // that its return value leaves out. The 32-byte digest gives 44 characters.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n)) + "'";
}

// One trace type's file within a row. `file` points into the caller's list and is set by pageModel
// as soon as it creates a cell, so the code that reads a cell from the map does not test it for
// null.
struct Cell {
    const StackFileSummary* file = nullptr;
    std::string link;      // relative, percent-encoded
    std::string diffLink;  // its differential graph, when the run made one
};

// "<stem>.<trace type>.txt" -> "<stem>.<trace type>.diff.txt"
std::string diffPathFor(const std::string& stackFile) {
    // Only the last extension is replaced: "q.CPU.txt" becomes "q.CPU.diff.txt". The result is
    // looked up in the set of differential files and has to match an entry exactly.
    return stackFile.substr(0, stackFile.rfind('.')) + ".diff.txt";
}

// Relative to index.html, which lies one level above the host folders, so the output folder can be
// moved as a whole. Folder and file name are encoded separately to keep the "/" between them, and
// a stem such as "%global" needs its "%" encoded, or the browser would take it for an escape.
std::string relativeLink(const std::string& hostDir, const std::string& path) {
    return percentEncode(hostDir) + "/" + percentEncode(path.substr(path.rfind('/') + 1));
}

// One line of the table: the files that share a stem in one host folder, with a cell per trace
// type.
struct PageRow {
    std::string queryId;  // as the server gave it (of the first file seen)
    bool global = false;
    std::string sqlPath;
    std::map<std::string, Cell> cells;  // trace type -> cell
};

// The map keeps rows in stem order, which is also the order of rows with equal totals, since the
// later sort is stable.
struct PageHost {
    std::string name;
    std::map<std::string, PageRow> rows;  // file stem -> row
};

// A missing cell counts as 0, so a row without the type sorts together with rows whose total is 0.
WideCount cellValue(const PageRow& row, const std::string& traceType) {
    auto it = row.cells.find(traceType);
    return it == row.cells.end() ? 0 : it->second.file->total;
}

// Serves element content and quoted attribute values alike, so whatever takes its place must
// escape quotes as well as "<" and "&".
void appendText(std::string& out, std::string_view text) { appendMarkupEscaped(out, text); }

void appendListText(std::string& out, const std::vector<std::string>& list) {
    if (list.empty()) {
        out += "<span class=\"none\">none</span>";
        return;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += "<code>";
        appendText(out, list[i]);
        out += "</code>";
    }
}

// `name` is written as it is and must be plain literal text; only `value` is escaped. An empty
// value shows as "none", whatever `code` says.
void appendSetting(std::string& out, std::string_view name, std::string_view value, bool code = true) {
    out += "<dt>";
    out += name;
    out += "</dt><dd>";
    if (value.empty()) {
        out += "<span class=\"none\">none</span>";
    } else {
        if (code) out += "<code>";
        appendText(out, value);
        if (code) out += "</code>";
    }
    out += "</dd>";
}

// The page's model: hosts by folder, rows by file stem (exactly the files
// on disk, also when two raw names share one), and a column for each trace
// type that has a file.
struct PageModel {
    // Keyed by the cleaned folder name, so the raw names "a/b" and "a_b" share one entry.
    std::map<std::string, PageHost> hosts;
    // In the order the run's settings list them, then types found only among the files.
    std::vector<std::string> columns;
    std::vector<std::string> sortTypes;  // the rows' order: largest CPU first, then the other columns in turn
};

// The first pass sorts the files into hosts, rows and cells, the second picks the columns. With
// CPU and Real in the settings and files for CPU and Memory, the columns are CPU and Memory: Real
// has no file, and Memory was added on sight.
PageModel pageModel(const ReportOptions& report, const WrittenStackFiles& files,
                    const std::set<std::string>& diffFiles) {
    PageModel page;
    std::vector<std::string> traceTypes = report.header.traceTypes;
    for (const StackFileSummary& file : files) {
        const std::string& path = file.path;
        const std::string hostDir = safeHostName(file.hostName);
        const std::string stem = file.stem();
        PageHost& host = page.hosts[hostDir];
        if (host.name.empty()) host.name = file.hostName.empty() ? hostDir : file.hostName;
        PageRow& row = host.rows[stem];
        // A row without cells has just been created. The test has to come before the cell is
        // inserted below, or the row would never get its id and path.
        if (row.cells.empty()) {
            row.queryId = file.queryId;
            row.global = file.global;
            // Must equal the path that writeQueryFile passed to QueryTexts::add; both sides join
            // the same three parts with joinPath.
            row.sqlPath = joinPath({report.outputDir, hostDir, stem + ".sql"});
        }
        const std::string target = report.rendered ? svgPathFor(path) : path;
        Cell& cell = row.cells[file.traceType];
        // Points at the caller's element, not at a copy, which is why `files` is walked by
        // reference.
        cell.file = &file;
        cell.link = relativeLink(hostDir, target);
        const std::string diff = diffPathFor(path);
        if (diffFiles.count(diff)) cell.diffLink = relativeLink(hostDir, report.rendered ? svgPathFor(diff) : diff);
        if (std::find(traceTypes.begin(), traceTypes.end(), file.traceType) == traceTypes.end())
            traceTypes.push_back(file.traceType);
    }
    for (const std::string& type : traceTypes) {
        bool any = false;
        for (const auto& [dir, host] : page.hosts)
            for (const auto& [stem, row] : host.rows) any = any || row.cells.count(type);
        // The second condition drops a type that the settings name twice.
        if (any && std::find(page.columns.begin(), page.columns.end(), type) == page.columns.end())
            page.columns.push_back(type);
    }
    // CPU leads the order even without a column of its own: each row then counts 0 for it, and the
    // next type decides.
    page.sortTypes = {"CPU"};
    for (const std::string& type : page.columns)
        if (type != "CPU") page.sortTypes.push_back(type);
    return page;
}

// From the doctype to the filter box: the page's policy, style and the run's
// settings.
void appendHead(std::string& out, const ReportHeader& header) {
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // A policy in a meta element governs only what comes after it, so it has to precede the style
    // and the script. With default-src 'none' the page loads nothing beyond its inline style and
    // the one hashed script.
    out +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "script-src ";
    out += scriptHash();
    // default-src does not cover these two, so they are closed separately.
    out += "; base-uri 'none'; form-action 'none'\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>emberscope report ";
    appendText(out, header.dateFrom);
    out += " to ";
    appendText(out, header.dateTo);
    out += "</title>\n<style>";
    out += kStyle;
    out += "</style></head><body>\n<header><h1>emberscope report</h1><dl>";
    appendSetting(out, "Server", header.server);
    appendSetting(out, "Cluster", header.cluster);
    appendSetting(out, "From", header.dateFrom, false);
    appendSetting(out, "To", header.dateTo, false);
    // The two baseline lines appear together and depend on the start alone.
    if (!header.baselineFrom.empty()) {
        appendSetting(out, "Baseline from", header.baselineFrom, false);
        appendSetting(out, "Baseline to", header.baselineTo, false);
    }
    out += "<dt>Trace types</dt><dd>";
    appendListText(out, header.traceTypes);
    out += "</dd>";
    appendSetting(out, "Query filter", header.queryFilter);
    out += "<dt>Query ids</dt><dd>";
    appendListText(out, header.queryIds);
    out += "</dd>";
    appendSetting(out, "Normalized", header.normalize ? "on" : "off", false);
    appendSetting(out, "Format", header.format);
    appendSetting(out, "Version", "emberscope " + header.version, false);
    appendSetting(out, "Run at", header.runTime, false);
    // The script finds its elements by the ids "filter" and "shown", so a new name has to be
    // changed in kScript and kStyle too. The "shown" element stays empty until the script writes
    // the row count into it.
    out +=
        "</dl></header>\n<div class=\"tools\"><label for=\"filter\">Filter rows</label><input id=\"filter\" "
        "type=\"search\" placeholder=\"query id or text\" autocomplete=\"off\"><span id=\"shown\"></span></div>\n";
}

// The query column: its id, and its first line with the whole text on
// demand (or what the global file is).
void appendQueryCell(std::string& out, const std::string& hostDir, const PageRow& row, const QueryTexts::Entry* text) {
    // Below the id comes one of three things: a fixed phrase for the global file, the saved text,
    // or a note when `text` is null.
    out += "<td class=\"q\"><code class=\"id\">";
    appendText(out, row.queryId);
    out += "</code>";
    if (row.global) {
        out += "<div class=\"first\">every sample of the host</div>";
    } else if (text) {
        out += "<div class=\"first\">";
        appendText(out, text->firstLine);
        out += "</div><details><summary>whole text</summary><pre>";
        appendText(out, text->shown);
        out += "</pre>";
        // `shown` was cut short, so the reader is sent to the .sql file, which holds all of the
        // text.
        if (!text->whole) {
            const std::string sqlName = row.sqlPath.substr(row.sqlPath.rfind('/') + 1);
            out += "<a href=\"" + percentEncode(hostDir) + "/" + percentEncode(sqlName) + "\">the whole text is in ";
            appendText(out, sqlName);
            out += "</a>";
        }
        out += "</details>";
    } else {
        out += "<div class=\"first none\">no text in query_log</div>";
    }
    out += "</td>";
}

// A trace type's total, linking to its flame graph (and its differential
// graph), or a dash when the query has no file of that type.
void appendTotalCell(std::string& out, const std::string& type, const Cell* cell) {
    // Without a file there is no data-value either, so a missing total can be told from a total of
    // 0.
    if (!cell) {
        out += "<td class=\"num none\">&ndash;</td>";
        return;
    }
    const StackFileSummary& file = *cell->file;
    out += "<td class=\"num\" data-type=\"";
    appendText(out, type);
    // The same total appears in several forms: bare digits in data-value, grouped digits in the
    // title, and grouped digits or a byte size as the visible link text.
    out += "\" data-value=\"" + decimalText(file.total) + "\"><a href=\"" + cell->link + "\" title=\"";
    appendNumber(out, file.total);
    out += isMemoryTraceType(type) ? " bytes\">" : " samples\">";
    if (isMemoryTraceType(type)) {
        appendByteSize(out, file.total);
        out += "</a><div class=\"sub\">alloc ";
        // The allocated part is derived: a total of 100 with 30 freed shows as alloc 70.
        appendByteSize(out, file.total - file.freed);
        out += " &middot; freed ";
        appendByteSize(out, file.freed);
        out += "</div>";
    } else {
        appendNumber(out, file.total);
        out += "</a>";
    }
    if (!cell->diffLink.empty())
        out += "<div class=\"sub\"><a class=\"diff\" href=\"" + cell->diffLink +
               "\" title=\"against the baseline range\">diff</a></div>";
    out += "</td>";
}

// One host: its queries, largest first, in a table of their totals.
void appendHostSection(std::string& out, const std::string& hostDir, const PageHost& host, const PageModel& page,
                       const QueryTexts& texts) {
    // Pointers are sorted rather than rows; they stay valid because the map is not changed while
    // the page is written.
    std::vector<const PageRow*> rows;
    for (const auto& [stem, row] : host.rows) rows.push_back(&row);
    // The first type with different totals decides: with CPU equal at 5, a row with Real 12 comes
    // before one with Real 9. Full ties must return false, as the sort requires a strict order.
    std::stable_sort(rows.begin(), rows.end(), [&](const PageRow* a, const PageRow* b) {
        for (const std::string& type : page.sortTypes) {
            const WideCount x = cellValue(*a, type), y = cellValue(*b, type);
            if (x != y) return x > y;
        }
        return false;
    });
    out += "<section class=\"host\" data-host=\"";
    appendText(out, host.name);
    out += "\"><h2>";
    appendText(out, host.name);
    out += " <small>";
    // The global row is not a query: four rows including it show as 3 queries. A query whose id is
    // "global" is still counted, because queryFileStem stores it as "%global".
    out += std::to_string(rows.size() - (host.rows.count(std::string(kGlobalStem)) ? 1 : 0));
    out += " queries</small></h2>\n<table><thead><tr><th class=\"q\">Query</th>";
    for (const std::string& type : page.columns) {
        out += "<th class=\"num\">";
        appendText(out, type);
        out += isMemoryTraceType(type) ? "<div class=\"sub\">bytes</div>" : "<div class=\"sub\">samples</div>";
        out += "</th>";
    }
    out += "</tr></thead><tbody>\n";
    for (const PageRow* row : rows) {
        const QueryTexts::Entry* text = row->global ? nullptr : texts.find(row->sqlPath);
        // Both kinds of row carry the class "query", which the script selects by, so the global
        // row is filtered and counted as well.
        out += row->global ? "<tr class=\"query global\"" : "<tr class=\"query\"";
        out += " data-query-id=\"";
        appendText(out, row->queryId);
        // What the filter box searches: the id, then the text if there is one. The line break
        // between them keeps a match from running across both, as a search field cannot hold one.
        out += "\" data-search=\"";
        appendText(out, row->queryId);
        if (text) {
            // Both start the text: the longer holds the other. Past the
            // budget of shown texts that is the first line.
            out += '\n';
            appendText(out, text->shown.size() >= text->firstLine.size() ? text->shown : text->firstLine);
        }
        out += "\">";
        appendQueryCell(out, hostDir, *row, text);
        // Walks the same list as the heading row, which keeps each total under its type even where
        // a cell is missing.
        for (const std::string& type : page.columns) {
            auto it = row->cells.find(type);
            appendTotalCell(out, type, it == row->cells.end() ? nullptr : &it->second);
        }
        out += "</tr>\n";
    }
    out += "</tbody></table></section>\n";
}

}  // namespace

// Stores what the page may show of one query under a byte budget shared by all of them. With 10
// bytes of budget left, a 50-byte text keeps at most 10 in `shown`, and `whole` becomes false.
void QueryTexts::add(const std::string& sqlPath, std::string_view text) {
    Entry& entry = byPath_[sqlPath];
    // A second text for the same path replaces the first, so the old bytes go back to the budget.
    // For a new entry this subtracts 0.
    shownBytes_ -= entry.shown.size();
    const size_t lineEnd = text.find_first_of("\r\n");
    // The first line has its own limit and does not draw on the budget, so a row can still show it
    // once the budget is spent. A text without a line break is taken from start to limit.
    entry.firstLine = std::string(utf8Prefix(text.substr(0, lineEnd), kFirstLineBytes));
    // The sizes are unsigned: subtracting without this test could wrap round to a huge room.
    const size_t room = shownBytes_ < kShownBudget ? kShownBudget - shownBytes_ : 0;
    entry.shown = std::string(utf8Prefix(text, std::min(kShownBytes, room)));
    // An empty text counts as whole even when no budget is left.
    entry.whole = entry.shown.size() == text.size();
    shownBytes_ += entry.shown.size();
}

// Null means that no text was added for this path; the query cell then says so.
const QueryTexts::Entry* QueryTexts::find(const std::string& sqlPath) const {
    auto it = byPath_.find(sqlPath);
    return it == byPath_.end() ? nullptr : &it->second;
}

std::string reportHtml(const ReportOptions& report, const WrittenStackFiles& files, const QueryTexts& texts,
                       const std::set<std::string>& diffFiles) {
    const PageModel page = pageModel(report, files, diffFiles);
    std::string out;
    out.reserve(64 * 1024);
    appendHead(out, report.header);
    for (const auto& [hostDir, host] : page.hosts) appendHostSection(out, hostDir, host, page, texts);
    // The script stands after the tables because it collects the rows and counts them as soon as
    // it runs. Nothing may be put between the tags and kScript, not even a line break, or the hash
    // in the policy no longer matches.
    out += "<script>";
    out += kScript;
    out += "</script>\n</body></html>\n";
    return out;
}

namespace {

// Shared by the removal and the writing, so both act on the same name.
std::string reportPath(const std::string& outputDir) { return joinPath({outputDir, "index.html"}); }

}  // namespace

void removeEarlierReport(const std::string& outputDir) {
    const std::string path = reportPath(outputDir);
    struct stat st;
    // lstat does not follow links, so a link called index.html is left alone like a folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // ENOENT means the page vanished after the check, which is the wanted result anyway.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        logFatal().withStack().str("reportFile", path).err("unlink " + path + ": " + std::strerror(errno)).msg("");
}

void writeReport(const ReportOptions& report, const WrittenStackFiles& files, const QueryTexts& texts,
                 const std::set<std::string>& diffFiles) {
    const std::string path = reportPath(report.outputDir);
    // A host may be called index.html: its folder, or anything else that is
    // not a plain file, stays as it is.
    struct stat st;
    // When lstat fails, usually because nothing is there yet, the code goes on and lets openFile
    // create the file or report the reason.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        logInfo()
            .str("reportFile", path)
            .str("reason", S_ISDIR(st.st_mode) ? "a folder of that name exists (a host called index.html)"
                                               : "something other than a file has that name")
            .msg("report page not written");
        return;
    }
    std::string error;
    // O_NOFOLLOW makes the open fail if a link takes the name after the check above, instead of
    // truncating the link's target.
    UniqueFd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, error);
    if (!fd.valid()) logFatal().withStack().str("reportFile", path).err(error).msg("");
    auto err = writeAll(fd.get(), reportHtml(report, files, texts, diffFiles), path);
    // The descriptor is closed in either case, but a failing close is reported only when the write
    // itself succeeded.
    if (fd.close() != 0 && !err) err = "close " + path + ": failed";
    if (err) logFatal().withStack().str("reportFile", path).err(*err).msg("");
}

}  // namespace ember
