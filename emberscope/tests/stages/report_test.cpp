// The report page: escaping and links in-process, then the real binary
// against the emulated server with the page loaded by headless Chromium from
// file://, read back from the rendered DOM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "stages/fixtures.h"
#include "stages/report.h"
#include "support/emulated_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace fgtest;
using embertest::EmulatedServer;
using embertest::Fixture;
using embertest::LogLine;
namespace fs = std::filesystem;

namespace {

// Works on QueryTexts alone, without server or browser. It covers the cut of the first line, the
// cut of the shown text, a second text for the same file, and the budget shared by the shown
// texts.
TEST(ReportText, QueryTextsStayBounded) {
    ember::QueryTexts texts;
    const std::string longLine(1000, 'x');
    texts.add("h/a.sql", longLine + "\nsecond line");
    const auto* a = texts.find("h/a.sql");
    ASSERT_NE(a, nullptr);
    // The first line is cut although the text as a whole fits, so whole stays true: it speaks of
    // the shown text, not of the first line.
    EXPECT_EQ(a->firstLine, std::string(ember::QueryTexts::kFirstLineBytes, 'x'));
    EXPECT_TRUE(a->whole);

    // A cut never splits a UTF-8 sequence.
    std::string euros;
    while (euros.size() < ember::QueryTexts::kShownBytes + 10) euros += "\xe2\x82\xac";
    // The euro sign takes 3 bytes in UTF-8, so a kept length that is no multiple of 3 would mean a
    // cut inside one. Stepping back to a whole character may leave the result a byte or two below
    // the limit, hence the checks with "at most".
    texts.add("h/b.sql", euros);
    const auto* b = texts.find("h/b.sql");
    EXPECT_FALSE(b->whole);
    EXPECT_LE(b->shown.size(), ember::QueryTexts::kShownBytes);
    EXPECT_EQ(b->shown.size() % 3, 0u);
    EXPECT_LE(b->firstLine.size(), ember::QueryTexts::kFirstLineBytes);
    EXPECT_EQ(b->firstLine.size() % 3, 0u);

    // The last text of a file wins, as in the file.
    texts.add("h/a.sql", "SELECT 2");
    // Looked up again rather than read through a, which was fetched before further texts were
    // added.
    EXPECT_EQ(texts.find("h/a.sql")->firstLine, "SELECT 2");

    // Past the budget only first lines are kept.
    const std::string big(ember::QueryTexts::kShownBytes, 'y');
    // Adds up what is kept of these 600 texts, each read right after it went in. The check says
    // something only while 600 times kShownBytes is more than kShownBudget; if either constant
    // changes, the count may have to grow with it.
    size_t shown = 0;
    for (int i = 0; i < 600; ++i) {
        texts.add("h/q" + std::to_string(i) + ".sql", big);
        shown += texts.find("h/q" + std::to_string(i) + ".sql")->shown.size();
    }
    EXPECT_LE(shown, ember::QueryTexts::kShownBudget);
    // The last text added comes after the budget is used up and must still have its first line.
    // The text has no line break, so that line is its beginning up to the limit.
    EXPECT_EQ(texts.find("h/q599.sql")->firstLine, std::string(ember::QueryTexts::kFirstLineBytes, 'y'));
    EXPECT_EQ(texts.find("nowhere.sql"), nullptr);
}

// --- the page in a browser ---------------------------------------------------

const char* const kFakeScript = "#!/bin/sh\nprintf '<svg>'; cat; printf '</svg>'\n";

// Both texts would set an attribute on the body if they ever ran, and its value tells which of
// them did. The browser test looks for it by comparing the whole body tag.
const std::string kScriptText = "<script>document.body.setAttribute('data-pwned','1')</script>";
// An image that cannot be loaded runs its onerror code, so this one needs no script element.
const std::string kImgText = "<img src=x onerror=\"document.body.setAttribute('data-pwned','2')\">";

Fixture hostileFixture() {
    Fixture f;
    f.hostName = "ch-1";
    // The space, #, ? and % each have a meaning in a URL. The %41 catches a wrong number of
    // decodings, as it would turn into an A.
    f.clusterHosts = {"ch #2?x%41 y"};
    f.queryLog = {
        {"", "2020-05-20 10:01:00", "q1", "SELECT sum(x) FROM big\nWHERE y > 1"},
        {"", "2020-05-20 10:01:00", "q#2?a=%41 b", kScriptText + "\nsecond line"},
        {"ch #2?x%41 y", "2020-05-20 10:01:00", "q3", kImgText},
    };
    // Adds the same stack several times, so a count of samples is the sum of the times given for
    // it.
    auto add = [&](const std::string& host, const std::string& id, const std::string& type, int64_t size,
                   std::vector<std::string> frames, int times) {
        for (int i = 0; i < times; ++i) f.traceLog.push_back(sample(host, id, type, size, frames));
    };
    // CPU samples on ch-1: q1 has 3 + 2 = 5, the second query 7 and the background 1. The host's
    // global row sums them to 13, which fixes the order of rows expected later.
    add("", "q1", "CPU", 0, {"scan#s.cpp:1", "main#m.cpp:1"}, 3);
    add("", "q1", "CPU", 0, {"agg#a.cpp:2", "main#m.cpp:1"}, 2);
    add("", "q1", "Real", 0, {"poll#p.cpp:3"}, 4);
    add("", "q#2?a=%41 b", "CPU", 0, {"parse#p.cpp:9"}, 7);
    add("", "q#2?a=%41 b", "Memory", 4096, {"alloc#m.cpp:5"}, 2);
    // Negative sizes are freed memory. The stack file counts magnitudes, so this query's Memory
    // total is 2 * 4096 + 3 * 1000 = 11192.
    add("", "q#2?a=%41 b", "Memory", -1000, {"dealloc#m.cpp:6"}, 3);
    add("", "", "CPU", 0, {"merge#bg.cpp:3"}, 1);
    add("ch #2?x%41 y", "q3", "CPU", 0, {"remote#r.cpp:4"}, 2);
    add("ch #2?x%41 y", "q3", "MemorySample", 300, {"alloc#m.cpp:5"}, 1);
    // This id has samples but no row in the query log, so the page must show a row for which it
    // has no text.
    add("ch #2?x%41 y", "nosql", "Real", 0, {"sleep#s.cpp:1"}, 1);
    return f;
}

// The sum of a stack file's record values, read back by the test.
uint64_t sumOfValues(const fs::path& file) {
    const std::string text = readFile(file);
    uint64_t sum = 0;
    // A JSON file names each value by its key; in the other formats the value is the last word of
    // the line.
    if (file.extension() == ".json") {
        const std::string key = "\"Value\": ";
        // Twenty characters hold the largest 64-bit number, and stoull stops by itself at the
        // first character that is no digit.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
            sum += std::stoull(text.substr(at + key.size(), 20));
        return sum;
    }
    // Searched from the end because frames may contain spaces: a line "a;b c 3" adds 3.
    for (const std::string& line : embertest::splitLines(text))
        if (!line.empty()) sum += std::stoull(line.substr(line.rfind(' ') + 1));
    return sum;
}

// The profile lies in the test's own folder, so no state of a user's browser gets in. The switches
// keep the browser from starting network work of its own.
std::vector<std::string> browserCommand(const std::string& profile) {
    std::vector<std::string> argv = {"chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile};
    // Chromium refuses to start as root while its sandbox is on, as happens in containers.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    return argv;
}

// The page's DOM after load, as Chromium serialises it.
std::string renderedDom(const fs::path& page, const std::string& profile, const std::string& windowSize = "") {
    std::vector<std::string> argv = browserCommand(profile);
    if (!windowSize.empty()) argv.push_back("--window-size=" + windowSize);
    argv.push_back("--dump-dom");
    // A file URL needs the absolute path; a relative one would be read as a host name.
    argv.push_back("file://" + fs::absolute(page).string());
    embertest::ProcessResult r = embertest::runProcess(argv);
    // ASSERT macros work only in functions that return void, so a failure is just recorded here.
    // The callers check that what they got back is usable.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// One total of a row. The href has its character references decoded but is still percent-encoded,
// as a browser would follow it.
struct DomCell {
    std::string type, value, href;
};
// The two texts stay empty when the page has none for the row.
struct DomRow {
    std::string host, queryId, firstLine, wholeText;
    std::vector<DomCell> cells;
};

// The text between `open` and the next `close` from `at` on; `at` moves past
// it. nullopt when `open` does not occur.
std::optional<std::string> between(const std::string& text, size_t& at, const std::string& open,
                                   const std::string& close, size_t limit = std::string::npos) {
    const size_t from = text.find(open, at);
    // The limit applies to where the opening mark starts, not to where the closing one ends. On
    // failure the position is left as it was, so the caller can go on searching from there.
    if (from == std::string::npos || from >= limit) return std::nullopt;
    const size_t to = text.find(close, from + open.size());
    if (to == std::string::npos) return std::nullopt;
    at = to + close.size();
    return text.substr(from + open.size(), to - from - open.size());
}

// Rows of the rendered page: the page's own markup, as the browser wrote it
// back after parsing, taken apart at its fixed marks.
std::vector<DomRow> domRows(const std::string& dom) {
    std::vector<DomRow> rows;
    size_t at = 0;
    while (auto host = between(dom, at, "<section class=\"host\" data-host=\"", "\">")) {
        // Bounds the rows of this host. Without it the inner loop would run on into the next
        // section and give its rows to the wrong host.
        const size_t sectionEnd = dom.find("</section>", at);
        while (true) {
            // The closing quote is left out of the mark so that rows with further classes match as
            // well.
            size_t rowAt = dom.find("<tr class=\"query", at);
            if (rowAt == std::string::npos || rowAt >= sectionEnd) break;
            at = rowAt;
            DomRow out;
            out.host = decodeReferences(*host);
            out.queryId = decodeReferences(*between(dom, at, "data-query-id=\"", "\""));
            const size_t rowEnd = dom.find("</tr>", at);
            const std::string inner = dom.substr(at, rowEnd - at);
            // Each lookup inside the row starts again from its beginning, so none depends on the
            // order in which the parts appear or on an optional part being there.
            size_t i = 0;
            // The mark stops inside the opening tag, so the match still begins with the rest of
            // that tag. From a match of "\">SELECT 1" the text after the first > is kept: "SELECT
            // 1".
            if (auto first = between(inner, i, "<div class=\"first", "</div>"))
                out.firstLine = decodeReferences(first->substr(first->find('>') + 1));
            i = 0;
            if (auto pre = between(inner, i, "<pre>", "</pre>")) out.wholeText = decodeReferences(*pre);
            i = 0;
            // Here the position moves on from one lookup to the next: type, value and link are
            // read in that order, which keeps the three from the same cell together. A page that
            // writes them in another order needs a change here.
            while (auto type = between(inner, i, "<td class=\"num\" data-type=\"", "\"")) {
                DomCell cell{decodeReferences(*type), *between(inner, i, "data-value=\"", "\""), ""};
                cell.href = decodeReferences(*between(inner, i, "<a href=\"", "\""));
                out.cells.push_back(cell);
            }
            rows.push_back(out);
            at = rowEnd;
        }
        // Continues after this host's section, also when it held no row.
        at = sectionEnd;
    }
    return rows;
}

// Runs the binary into one folder per test and hands the pages to a browser whose profile is kept
// beside it. Tests that run several times clear the output folder themselves where leftovers
// matter.
class ReportPage : public testing::Test {
  protected:
    embertest::TempDir tmp;
    std::string out = tmp.path() + "/out";
    std::string script = tmp.path() + "/fake-flamegraph.sh";
    std::string profile = tmp.path() + "/browser";

    void SetUp() override { writeFile(script, kFakeScript, 0755); }

    // The extra arguments come after the fixed ones, so a case can give --to or
    // --flamegraph-script a second time with another value.
    embertest::ProcessResult run(EmulatedServer& server, std::vector<std::string> extra,
                                 const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> args = {
            "--dsn", server.url(),          "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 10:05:00 +0000", "-o",
            out,     "--flamegraph-script", script,   "--cluster",           "main"};
        args.insert(args.end(), extra.begin(), extra.end());
        return embertest::runEmberscope(args, env);
    }
};

TEST_F(ReportPage, BrowserShowsEveryRowWithItsTotalsLinksAndInertTexts) {
    EmulatedServer server(hostileFixture());
    for (const std::string format : {"svg", "json", "xml"}) {
        SCOPED_TRACE(format);
        // Files of the format before could otherwise stand in for ones that this run failed to
        // write.
        fs::remove_all(out);
        embertest::ProcessResult r = run(server, {"--format", format});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(fs::is_regular_file(out + "/index.html"));

        const std::string dom = renderedDom(out + "/index.html", profile);
        ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
        // The texts from the server stayed text: no element came of them, no
        // script of theirs ran, and the page's own filter script did run.
        EXPECT_EQ(dom.find("<img"), std::string::npos);
        const size_t body = dom.find("<body");
        ASSERT_NE(body, std::string::npos);
        // A script from the texts would have left its attribute in this tag, so the tag must be
        // exactly the bare one.
        EXPECT_EQ(dom.substr(body, dom.find('>', body) - body + 1), "<body>");
        size_t scripts = 0;
        for (size_t at = dom.find("<script"); at != std::string::npos; at = dom.find("<script", at + 1)) ++scripts;
        EXPECT_EQ(scripts, 1u);
        EXPECT_NE(dom.find("<span id=\"shown\">6 of 6 rows</span>"), std::string::npos);

        std::vector<DomRow> rows = domRows(dom);
        // Every stack file on disk is one cell of one row, with its sum.
        const std::string ext = format == "json" ? ".json" : ".txt";
        // Host folder and query id, then trace type, then sum, all taken from the disk and
        // independent of the page. The file ch-1/q1.CPU.txt becomes the key ch-1 and q1 with CPU =
        // 5.
        std::map<std::pair<std::string, std::string>, std::map<std::string, uint64_t>> expected;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || e.path().extension() != ext) continue;
            const std::string stem = name.substr(0, name.size() - ext.size());
            // The last dot separates the type, so dots in an id do no harm.
            const size_t dot = stem.rfind('.');
            expected[{e.path().parent_path().filename().string(), stem.substr(0, dot)}][stem.substr(dot + 1)] =
                sumOfValues(e.path());
        }
        ASSERT_EQ(rows.size(), expected.size());
        ASSERT_EQ(rows.size(), 6u);  // each host's global row; q1, q#2 and q3, nosql
        std::set<std::string> seenHosts;
        for (const DomRow& row : rows) {
            SCOPED_TRACE(row.host + " " + row.queryId);
            seenHosts.insert(row.host);
            std::map<std::string, uint64_t> totals;
            for (const DomCell& c : row.cells) {
                totals[c.type] = std::stoull(c.value);
                // Relative links that name the file shown, percent-decoded.
                EXPECT_EQ(c.href.find(':'), std::string::npos) << c.href;
                // A bare # would start a fragment, and the browser would look for a file whose
                // name ends there.
                EXPECT_EQ(c.href.find('#'), std::string::npos) << c.href;
                // Decoded exactly once, as a browser does. A name with %41 must have been written
                // as %2541; left as it was, it would decode to an A and name no file.
                const fs::path target = fs::path(out) / fgtest::percentDecode(c.href);
                EXPECT_TRUE(fs::is_regular_file(target)) << c.href;
                EXPECT_EQ(target.extension(), format == "svg" ? ".svg" : ext) << c.href;
                EXPECT_EQ(target.parent_path().filename().string(), row.host);
                EXPECT_EQ(target.filename().string(), row.queryId + "." + c.type + (format == "svg" ? ".svg" : ext));
            }
            // The extra parentheses keep the macro from taking the comma inside the braces for one
            // between its arguments. The whole maps are compared, so a missing type fails as well
            // as a wrong sum.
            EXPECT_EQ(totals, (expected[{row.host, row.queryId}]));
        }
        EXPECT_EQ(seenHosts, (std::set<std::string>{"ch-1", "ch #2?x%41 y"}));

        auto find = [&](const std::string& host, const std::string& id) -> const DomRow& {
            for (const DomRow& row : rows)
                if (row.host == host && row.queryId == id) return row;
            // Static because the function returns a reference, which must still be valid after a
            // failed lookup.
            static DomRow none;
            ADD_FAILURE() << "no row " << host << " " << id;
            return none;
        };
        EXPECT_EQ(find("ch-1", "q1").firstLine, "SELECT sum(x) FROM big");
        EXPECT_EQ(find("ch-1", "q1").wholeText, "SELECT sum(x) FROM big\nWHERE y > 1");
        EXPECT_EQ(find("ch-1", "q#2?a=%41 b").firstLine, kScriptText);
        EXPECT_EQ(find("ch-1", "q#2?a=%41 b").wholeText, kScriptText + "\nsecond line");
        EXPECT_EQ(find("ch #2?x%41 y", "q3").firstLine, kImgText);
        // Memory: bytes allocated and freed together, as in the stack file.
        EXPECT_EQ((expected[{"ch-1", "q#2?a=%41 b"}]["Memory"]), 2u * 4096u + 3u * 1000u);

        // Sorted by CPU samples, largest first, within each host.
        std::vector<std::string> ch1;
        for (const DomRow& row : rows)
            if (row.host == "ch-1") ch1.push_back(row.queryId);
        // The CPU totals are 13, 7 and 5: the global row counts the samples of both queries and
        // the background.
        EXPECT_EQ(ch1, (std::vector<std::string>{"global", "q#2?a=%41 b", "q1"}));
    }
}

TEST_F(ReportPage, EveryRowIsFoundByItsFirstLineAndLongLinesFitTheWidth) {
    // More query text than the page shows in full: past the budget the
    // filter still finds a row by its first line. First lines longer than
    // the page is wide and a long id neither make it scroll sideways.
    Fixture f;
    f.hostName = "h";
    // As many texts as fill the budget, and 40 more. Each text is longer than kShownBytes, so the
    // last ones are past the budget and can be found by their first line alone.
    const int queries = static_cast<int>(ember::QueryTexts::kShownBudget / ember::QueryTexts::kShownBytes) + 40;
    for (int i = 0; i < queries; ++i) {
        const std::string n = std::to_string(i);
        // The first query gets an id of 150 letters without a place to break, the hardest case for
        // the width of the page.
        const std::string id = i == 0 ? std::string(150, 'i') : "q" + n;
        // The z after the number ends the marker: m1z matches one query, while m1 would match m10
        // and m11 too. The 300 letters make the first line too long for the window, and the second
        // line uses up the budget.
        f.queryLog.push_back({"", "2020-05-20 10:01:00", id,
                              "SELECT count() FROM t WHERE marker = 'm" + n + "z' AND " + std::string(300, 'c') + "\n" +
                                  std::string(ember::QueryTexts::kShownBytes, 'r')});
        f.traceLog.push_back(sample("", id, "CPU", 0, {"f#a.cpp:1"}));
        f.traceLog.push_back(sample("", id, "MemorySample", 4096, {"f#a.cpp:1"}));
    }
    EmulatedServer server(f);
    ASSERT_EQ(run(server, {"--format", "svg"}).status, 0);
    const std::string page = readFile(out + "/index.html");
    EXPECT_NE(page.find("<label for=\"filter\">"), std::string::npos);

    // The page as it is, with a script that measures it and types into the
    // filter box (its content policy would refuse that script).
    const std::string probe =
        "<script>(function(){var d=document.documentElement,f=document.getElementById('filter'),r=[];"
        "r.push(d.scrollWidth<=d.clientWidth?'fits':'scrolls '+d.scrollWidth+'>'+d.clientWidth);"
        "r.push('labels '+f.labels.length);"
        "['m" +
        std::to_string(queries - 1) +
        "z','m0z','M1Z','no such text'].forEach(function(q){f.value=q;"
        "f.dispatchEvent(new Event('input'));r.push(document.getElementById('shown').textContent);});"
        "document.body.setAttribute('data-probe',r.join('|'));})();</script>";
    std::string probed = page;
    const size_t policy = probed.find("<meta http-equiv=\"Content-Security-Policy\"");
    // Without the policy's tag the erase below would throw, and the probe would have nothing to
    // get past.
    ASSERT_NE(policy, std::string::npos);
    probed.erase(policy, probed.find('>', policy) + 1 - policy);
    // Put at the very end of the body, so the elements it looks up have been parsed when it runs.
    probed.insert(probed.rfind("</body>"), probe);
    writeFile(out + "/probed.html", probed);
    const std::string dom = renderedDom(out + "/probed.html", profile, "1366,768");
    size_t at = 0;
    const std::optional<std::string> result = between(dom, at, "data-probe=\"", "\"");
    ASSERT_TRUE(result) << dom.substr(0, 2000);
    // One row more than there are queries: the host's global row.
    const std::string rows = " of " + std::to_string(queries + 1) + " rows";
    // The first search finds the last query, whose full text is past the budget, the second the
    // one with the long id. M1Z shows that case does not matter, and the last search leaves no
    // row.
    EXPECT_EQ(*result, "fits|labels 1|1" + rows + "|1" + rows + "|1" + rows + "|0" + rows);
}

TEST_F(ReportPage, HeaderShowsTheRunsSettingsWithoutPassword) {
    EmulatedServer server(hostileFixture());
    std::string dsn = server.url();
    // Puts user and password right after the scheme's slashes. The binary is then called directly,
    // because run() passes the server's plain address.
    dsn.insert(dsn.find("//") + 2, "tester:s3cret@");
    embertest::ProcessResult r = embertest::runEmberscope(
        {"--dsn", dsn, "--from", "2020-05-20 10:00:00", "--to", "2020-05-20 10:05:00 +0000", "-o", out, "--format",
         "json", "--query-filter", "SELECT|<b>", "--query-id", "q1", "--query-id", "q3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = readFile(out + "/index.html");
    EXPECT_EQ(page.find("s3cret"), std::string::npos);
    // The user and the host stay visible; just the password is left out.
    EXPECT_NE(page.find("tester@127.0.0.1"), std::string::npos);
    // The filter is the user's own text and must be escaped like those from the server.
    EXPECT_NE(page.find("<code>SELECT|&lt;b&gt;</code>"), std::string::npos);
    EXPECT_NE(page.find("<code>q1</code>, <code>q3</code>"), std::string::npos);
    EXPECT_NE(page.find("<dt>Normalized</dt><dd>off</dd>"), std::string::npos);
    EXPECT_NE(page.find("emberscope 2020.5.0"), std::string::npos);
    EXPECT_NE(page.find("2020-05-20 10:05:00 +0000"), std::string::npos);
    // Self-contained: nothing is fetched from anywhere.
    EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos);
    // Searched in the raw page, where a query text with one of these strings would be found too.
    // Texts added to this run must avoid them.
    for (const char* remote : {"src=", "@import", "url(", "<link"})
        EXPECT_EQ(page.find(remote), std::string::npos) << remote;
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
}

TEST_F(ReportPage, WrittenOnlyBySuccessfulRunsWithStackFilesAndTheOptionOn) {
    EmulatedServer server(hostileFixture());
    // An earlier run's page is replaced.
    fs::create_directories(out);
    writeFile(out + "/index.html", "old page");
    ASSERT_EQ(run(server, {"--format", "txt"}).status, 0);
    EXPECT_NE(readFile(out + "/index.html"), "old page");
    EXPECT_NE(readFile(out + "/index.html").find("ch #2?x%41 y"), std::string::npos);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
    };
    // None of these writes a page, and an earlier run's is gone: its totals
    // would not match the files any more.
    for (const Case& c : std::vector<Case>{
             {"option off", {"--report=false"}, {}, 0},
             {"environment off", {}, {{"EMBR_REPORT", "false"}}, 0},
             {"no samples", {"--to", "2020-05-20 10:00:01"}, {}, 0},
             {"failed rendering", {"--format", "svg", "--flamegraph-script", "/bin/false"}, {}, 1},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directories(out);
        // Each case starts with a page in place, so its absence afterwards is the run's own doing.
        // That includes the failed run, which must have removed it although it ends with status 1.
        writeFile(out + "/index.html", "old page");
        embertest::ProcessResult r = run(server, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_FALSE(fs::exists(out + "/index.html"));
    }
    // The environment cannot be read as anything but a boolean.
    embertest::ProcessResult bad = run(server, {}, {{"EMBR_REPORT", "maybe"}});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("generation failed"), std::string::npos);
}

TEST_F(ReportPage, TotalsPastTheRangeOf64BitsStayExact) {
    // A hostile server's sizes: three stacks of 2^63 - 1 bytes each, whose
    // sum a 64-bit total wraps.
    Fixture f;
    f.hostName = "h";
    f.queryLog = {{"", "2020-05-20 10:01:00", "q", "SELECT 1"}};
    // Three different frames make three stacks, each with a value that still fits into 64 bits;
    // the overflow comes with adding them up. The sizes are negative, so they count as freed.
    for (const char* frame : {"a#a.cpp:1", "b#a.cpp:1", "c#a.cpp:1"})
        f.traceLog.push_back(sample("", "q", "MemorySample", -INT64_MAX, {frame}));
    EmulatedServer server(f);
    ASSERT_EQ(run(server, {"--format", "txt"}).status, 0);
    const std::string page = readFile(out + "/index.html");
    // More than the largest unsigned 64-bit number, 18446744073709551615. A wrapped sum would show
    // 9223372036854775805 instead, which looks just as plausible.
    const std::string total = "27670116110564327421";  // 3 * (2^63 - 1)
    size_t cells = 0;
    for (size_t at = page.find("data-value=\"" + total + "\""); at != std::string::npos;
         at = page.find("data-value=\"" + total + "\"", at + 1))
        ++cells;
    EXPECT_EQ(cells, 2u);  // the query's and the host's
    EXPECT_NE(page.find("title=\"27\u2009670\u2009116\u2009110\u2009564\u2009327\u2009421 bytes\">24.0 EiB</a>"
                        "<div class=\"sub\">alloc 0 B &middot; freed 24.0 EiB</div>"),
              std::string::npos);
}

TEST_F(ReportPage, HostFolderNamedIndexHtmlIsNeverOverwritten) {
    Fixture f = hostileFixture();
    f.clusterHosts = {"index.html"};
    // Only entries that name a host are moved to the new one. Those with an empty host stay with
    // ch-1, so the run still has an ordinary host beside the odd one.
    for (auto& s : f.traceLog)
        if (!s.host.empty()) s.host = "index.html";
    for (auto& q : f.queryLog)
        if (!q.host.empty()) q.host = "index.html";
    EmulatedServer server(f);
    embertest::ProcessResult r = run(server, {"--format", "txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The host's folder has taken the path of the page. The folder and its files must win, and the
    // run still succeeds with an info entry in place of the page.
    EXPECT_TRUE(fs::is_directory(out + "/index.html"));
    EXPECT_TRUE(fs::is_regular_file(out + "/index.html/q3.CPU.txt"));
    std::vector<LogLine> log = embertest::parseLogLines(r.err);
    // Guards the index below: with fewer than two entries the subtraction would wrap around.
    ASSERT_GE(log.size(), 2u);
    const LogLine& info = log[log.size() - 2];
    EXPECT_EQ(info.text("message"), "report page not written");
    EXPECT_EQ(info.text("level"), "info");
    EXPECT_EQ(info.text("reportFile"), out + "/index.html");
    EXPECT_EQ(log.back().text("message"), "done processing");
}

}  // namespace
