/*
 * Feeds rows to StackFiles and compares the files it leaves on disk with expected text, and checks
 * the helpers that turn host, query id and trace type into a path. Rows are built as result text
 * and parsed by the reader before they reach add(), so column lookup and unescaping are exercised
 * too. A row with a query id goes to that query's file and to its host's global file; one with an
 * empty id goes to the global file alone. Contents are compared after close(), because add() may
 * leave output in memory. Fatal errors are checked in child processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "stages/buffer_pool.h"
#include "stages/fixtures.h"
#include "stages/paths.h"
#include "stages/stack_files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace ember;
using namespace fgtest;
namespace fs = std::filesystem;

namespace {

// Rows through the real reader into the writer.
void addRows(StackFiles& files, const std::vector<StackRow>& rows, size_t piece = 0) {
    // The result text is a temporary that lives until feedRows returns, so it outlasts every call
    // of the callback. The files stay open afterwards: a test may call addRows several times
    // before it closes them.
    feedRows(
        stackResult(rows).body(), [&files](const Row& row) { files.add(row); }, piece);
}

// A JSON stack file as Python's strict parser reads it: one line a record,
// the stack as hex of its UTF-8, then the value; the closing empty object
// must be there.
embertest::ProcessResult readBackJson(const std::string& path) {
    // Hex keeps a newline or control character inside a stack from breaking the one-line-a-record
    // output. A parse error or a failed assert gives a non-zero exit status, so callers check the
    // status before they compare the output.
    const char* script =
        "import json,sys\n"
        "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "assert doc[-1] == {}, doc[-1]\n"
        "for e in doc[:-1]: print(e['stack'].encode('utf-8').hex(), e['Value'])\n";
    return embertest::runProcess({"python3", "-c", script, path});
}

// What readBackJson gives for these stacks written with the values 1, 2, ...
std::string readBackLines(const std::vector<std::string>& stacks) {
    // Lower case, as Python's hex() prints it; the two sides are compared as plain text.
    static const char hex[] = "0123456789abcdef";
    std::string expected;
    for (size_t i = 0; i < stacks.size(); ++i) {
        // The byte must be unsigned: 0xc3 as a negative char would shift to a negative index. Here
        // it gives 12 and 3, so "c3".
        for (unsigned char c : stacks[i]) {
            expected += hex[c >> 4];
            expected += hex[c & 15];
        }
        // The value is the position plus one, so callers must write their stacks in this order
        // with samples of i + 1.
        expected += " " + std::to_string(i + 1) + "\n";
    }
    return expected;
}

}  // namespace

TEST(StackFilePath, JoinsCleansAndKeepsNamesInsideTheOutputFolder) {
    struct Case {
        std::string outputDir, host, queryId, traceType, extension, expected;
    };
    // The output folder is cleaned as a path and may keep a leading "..", while host and trace
    // type are single name parts in which "/" becomes "_". A host of "", "." or ".." would name no
    // folder of its own and becomes "_"; "..." is an ordinary name. An empty or ".." query id can
    // stay, since the trace type and extension always follow it: ".." gives "...CPU.txt".
    const std::vector<Case> cases = {
        {"out", "h1", "q1", "CPU", ".txt", "out/h1/q1.CPU.txt"},
        {"./emberscopes/", "h1", "global", "Real", ".txt", "emberscopes/h1/%global.Real.txt"},
        {"/abs//x/", "h1", "q1", "Memory", ".json", "/abs/x/h1/q1.Memory.json"},
        {"a/./b/../c", "h1", "q1", "CPU", ".txt", "a/c/h1/q1.CPU.txt"},
        {"../up", "h1", "q1", "CPU", ".txt", "../up/h1/q1.CPU.txt"},
        {"out", "a/b", "q1", "CPU", ".txt", "out/a_b/q1.CPU.txt"},
        {"out", "", "q1", "CPU", ".txt", "out/_/q1.CPU.txt"},
        {"out", ".", "q1", "CPU", ".txt", "out/_/q1.CPU.txt"},
        {"out", "..", "q1", "CPU", ".txt", "out/_/q1.CPU.txt"},
        {"out", "...", "q1", "CPU", ".txt", "out/.../q1.CPU.txt"},
        {"out", "/", "q1", "CPU", ".txt", "out/_/q1.CPU.txt"},
        {"out", "h1", "../../etc/passwd", "CPU", ".txt", "out/h1/.._.._etc_passwd.CPU.txt"},
        {"out", "h1", "", "CPU", ".txt", "out/h1/.CPU.txt"},
        {"out", "h1", "..", "CPU", ".txt", "out/h1/...CPU.txt"},
        {"out", "h1", "q", "../../x", ".txt", "out/h1/q..._.._x.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stackFilePath(c.outputDir, c.host, queryFileStem(c.queryId), c.traceType, c.extension), c.expected)
            << "host=" << c.host << " queryId=" << c.queryId;
    }
    // With the global flag set the stem stays a bare "global". A query with that id gets "%global"
    // above, so the two never share a file.
    EXPECT_EQ(stackFilePath("out", "h1", stackFileStem("global", true), "CPU", ".txt"), "out/h1/global.CPU.txt");
}

TEST(QueryFileStem, OneStemPerIdThatNamesNoOtherFileAndFits) {
    // The longest id that is kept as it is, and one a single byte longer that has to be shortened.
    const std::string fits(kQueryStemBytes, 'q'), over(kQueryStemBytes + 1, 'q');
    // A hundred three-byte characters, 300 bytes in all, so that shortening can fall inside a
    // character.
    std::string euros;
    while (euros.size() < 300) euros += "\xe2\x82\xac";
    struct Case {
        std::string id, stem;  // empty stem: shortened, checked below
    };
    // A leading "%" or "@" and the exact id "global" get a "%" in front, which keeps them apart
    // from shortened stems and the global file; "x%@" shows that later bytes don't matter. The id
    // made of "%" and fits.substr(1) has the allowed length itself, but the added "%" would take
    // it one byte over, so it is shortened.
    const std::vector<Case> cases = {
        {"q1", "q1"},
        {"", ""},
        {"a/b", "a_b"},
        {"globals", "globals"},
        {"global", "%global"},
        {"%global", "%%global"},
        {"@x", "%@x"},
        {"%", "%%"},
        {"x%@", "x%@"},
        {fits, fits},
        {over, ""},
        {"%" + fits.substr(1), ""},
        {euros, ""},
        {over + "a", ""},
        {"@" + over, ""},
    };
    std::set<std::string> stems;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.size() > 40 ? std::to_string(c.id.size()) + " bytes" : c.id);
        const std::string stem = queryFileStem(c.id);
        // No two ids in the table may share a stem. The ids over and over + "a" begin with the
        // same bytes, so their shortened stems can differ only in the hex digits.
        EXPECT_TRUE(stems.insert(stem).second) << stem;
        // An empty expected stem marks a shortened id, except for the empty id, whose stem really
        // is empty.
        if (!c.stem.empty() || c.id.empty()) {
            EXPECT_EQ(stem, c.stem);
            continue;
        }
        // "@", the id's first bytes, "@", 32 hex digits: 215 bytes at most,
        // whole UTF-8 sequences.
        EXPECT_LE(stem.size(), kQueryStemBytes);
        // An assertion that stops the test, because the offsets below subtract 33 and 34 from the
        // size and would wrap around on a shorter stem.
        ASSERT_GE(stem.size(), 34u);
        EXPECT_EQ(stem[0], '@');
        EXPECT_EQ(stem[stem.size() - 33], '@');
        EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", stem.size() - 32), std::string::npos);
        const std::string prefix = stem.substr(1, stem.size() - 34);
        // rfind from position 0 is a starts-with test. The prefix comes from the raw id with no
        // "%" added, so the id that starts with "@" gives a stem that starts with "@@".
        EXPECT_EQ(c.id.rfind(prefix, 0), 0u);
        // The two "@" and 32 digits take 34 bytes. Backing up to a whole UTF-8 sequence may cost 3
        // more, since a cut four-byte sequence leaves at most three bytes behind.
        EXPECT_GE(prefix.size(), kQueryStemBytes - 34 - 3);
        EXPECT_EQ(queryFileStem(c.id), stem);  // the same for every file of the query
    }
    // With 215 bytes, 181 are left for the prefix; 60 euros take 180 of them and the last byte
    // stays unused.
    EXPECT_EQ((queryFileStem(euros).size() - 34) % 3, 0u);  // whole euros
}

TEST(StackFilePath, CleanPathIsLexical) {
    // A ".." removes the name before it and is kept when there is none: "a/b/../../.." uses up b,
    // then a, and leaves "..". At the root it is dropped, so "/../a" is "/a". None of these paths
    // has to exist.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},         {"/", "/"},      {"//a//b/", "/a/b"},    {"./a", "a"},
        {"a/../..", ".."}, {"/../a", "/a"}, {"a/b/../../..", ".."}, {"a/.", "a"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// Files that cannot be created end the run through the "stackFile" entry;
// a NUL byte must not cut the name short and so merge two queries' files.
TEST(StackFileDeathTest, UncreatableFilesAreFatal) {
    embertest::TempDir dir;
    // A regular file where the last case wants its output folder, so no host folder can be made
    // below it.
    writeFile(dir.path() + "/plainfile", "x");
    struct Case {
        std::string outputDir, host, queryId, traceType = "CPU";
    };
    // The explicit lengths 7 and 8 carry the bytes after the NUL into the string; without them it
    // would end at "h1" or "q1". The trace type of 300 bytes is over the 255 that common file
    // systems allow for one name.
    const std::vector<Case> cases = {
        {dir.path(), std::string("h1\0evil", 7), "q1"},
        {dir.path(), "h1", std::string("q1\0other", 8)},
        {dir.path(), "h1", "q1", std::string(300, 't')},
        {dir.path() + "/plainfile", "h1", "q1"},
    };
    for (const Case& c : cases) {
        const StackFileOptions s{c.outputDir, false};
        // The block runs in a child process. Reaching exit(0) means that nothing was fatal, which
        // fails the expected code 1. The child works in the same folder on disk, so the parent can
        // check afterwards what it left there.
        EXPECT_EXIT(
            {
                StackFiles files(s);
                addRows(files, {{c.host, c.queryId, c.traceType, "CPU;f", 0, 1}});
                std::exit(0);
            },
            testing::ExitedWithCode(1), "\"stackFile\"")
            << "queryId size " << c.queryId.size();
    }
    // Nothing was created under a shortened name.
    EXPECT_EQ(filesUnder(dir.path()), (std::set<std::string>{"plainfile"}));
}

TEST(StackFiles, RowsGoToTheirQueryFileAndTheHostGlobalFile) {
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    const StackFileOptions s{out, false};
    StackFiles files(s);
    // The last two fields are total size and samples. Memory and MemorySample files take the size
    // as their value, the others the samples: the allocate row is written with 4096, not 2.
    addRows(files, {
                       {"h1", "q1", "CPU", "CPU;main#a.cpp:1;work#b.cpp:2", 0, 3},
                       {"h1", "", "CPU", "CPU;idle#c.cpp:9", 0, 1},
                       {"h1", "q1", "Memory", "allocate;malloc#m.c:5", 4096, 2},
                       {"h1", "q1", "MemorySample", "free;free#m.c:7", 100, 9},
                       {"h1", "global", "Real", "Real;poll#p.c:1", 0, 5},
                       {"h2", "q1", "CPU", "CPU;other#o.cpp:3", 0, 7},
                   });
    // Eight files for h1, a query file and a global file for each of CPU, Memory, MemorySample and
    // Real, and two for h2. The row without a query id adds none, as h1's global CPU file is open
    // already.
    EXPECT_EQ(files.openFiles(), 10u);
    const WrittenStackFiles written = files.close();
    ASSERT_EQ(written.size(), 10u);
    // Holds pointers into written, which must therefore outlive this map and stay unchanged.
    std::map<std::string, const StackFileSummary*> byPath;
    for (const StackFileSummary& file : written) byPath[file.path] = &file;
    const StackFileSummary& entry = *byPath.at(out + "/h1/q1.Memory.txt");
    EXPECT_EQ(entry.hostName, "h1");
    EXPECT_EQ(entry.queryId, "q1");
    EXPECT_EQ(entry.traceType, "Memory");
    EXPECT_FALSE(entry.global);
    EXPECT_EQ(entry.total, 4096u);
    EXPECT_EQ(byPath.at(out + "/h1/q1.MemorySample.txt")->freed, 100u);
    // 3 samples from q1 and 1 from the row without a query id.
    EXPECT_EQ(byPath.at(out + "/h1/global.CPU.txt")->total, 4u);
    // A query called "global" has its own file; the host's counts each sample once.
    EXPECT_TRUE(byPath.at(out + "/h1/global.Real.txt")->global);
    EXPECT_FALSE(byPath.at(out + "/h1/%global.Real.txt")->global);
    EXPECT_EQ(byPath.at(out + "/h1/%global.Real.txt")->queryId, "global");
    EXPECT_TRUE(written.contains(out + "/h2/q1.CPU.txt"));
    EXPECT_FALSE(written.contains(out + "/h2/q1.Memory.txt"));

    const std::map<std::string, std::string> expected = {
        {"h1/q1.CPU.txt", "CPU;main#a.cpp:1;work#b.cpp:2 3\n"},
        {"h1/global.CPU.txt", "CPU;main#a.cpp:1;work#b.cpp:2 3\nCPU;idle#c.cpp:9 1\n"},
        {"h1/q1.Memory.txt", "allocate;malloc#m.c:5 4096\n"},
        {"h1/global.Memory.txt", "allocate;malloc#m.c:5 4096\n"},
        {"h1/q1.MemorySample.txt", "free;free#m.c:7 100\n"},
        {"h1/global.MemorySample.txt", "free;free#m.c:7 100\n"},
        {"h1/global.Real.txt", "Real;poll#p.c:1 5\n"},
        {"h1/%global.Real.txt", "Real;poll#p.c:1 5\n"},
        {"h2/q1.CPU.txt", "CPU;other#o.cpp:3 7\n"},
        {"h2/global.CPU.txt", "CPU;other#o.cpp:3 7\n"},
    };
    std::set<std::string> names;
    for (auto& [name, content] : expected) {
        names.insert(name);
        EXPECT_EQ(readFile(out + "/" + name), content) << name;
    }
    // Compares the whole set of names, so a file that nobody expected fails the test as well.
    EXPECT_EQ(filesUnder(out), names);
}

TEST(StackFiles, ModesAndTruncationOfEarlierRuns) {
    // With a umask of 0 the modes checked below are the ones the writer asks for; a usual 022
    // would turn 0666 into 0644.
    ScopedUmask mask(0);
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    fs::create_directories(out + "/h1");
    // Far longer than the 8 bytes of the new content, so a file opened without truncation would
    // keep a tail of x.
    writeFile(out + "/h1/q1.CPU.txt", std::string(5000, 'x') + "\n");
    writeFile(out + "/h1/unrelated.txt", "keep");

    const StackFileOptions s{out, false};
    StackFiles files(s);
    // The folder h1 exists already while new-host has to be made by the writer, which is why the
    // folder mode is checked on the latter.
    addRows(files, {{"h1", "q1", "CPU", "CPU;f", 0, 1}, {"new-host", "q1", "CPU", "CPU;f", 0, 1}});
    files.close();

    EXPECT_EQ(readFile(out + "/h1/q1.CPU.txt"), "CPU;f 1\n");
    EXPECT_EQ(readFile(out + "/h1/unrelated.txt"), "keep");
    EXPECT_EQ(modeOf(out + "/new-host"), 0755u);
    EXPECT_EQ(modeOf(out + "/new-host/q1.CPU.txt"), 0666u);
}

// Stacks with characters that JSON must escape are read back by an outside
// JSON parser, byte for byte.
TEST(StackFiles, JsonFilesParseBackToTheStacks) {
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    const StackFileOptions s{out, true};
    // The control characters string is 18 bytes long, so the length 19 takes in the literal's
    // closing NUL and the stack ends in a NUL byte, which JSON must escape too. The last stack
    // holds text that looks like the file's own syntax and must stay inside its string.
    const std::vector<std::string> stacks = {
        "CPU;DB::f(std::string const&)#a.cpp:1",
        "CPU;say \"hi\";C:\\path\\x",
        std::string("CPU;ctl\x01\x1f\t\n\r\b\f;end", 19),
        "CPU;caf\xc3\xa9;{}];,\"Value\": 3",
    };
    StackFiles files(s);
    std::vector<StackRow> rows;
    for (size_t i = 0; i < stacks.size(); ++i) rows.push_back({"h1", "q1", "CPU", stacks[i], 0, i + 1});
    addRows(files, rows);
    files.close();

    const std::string path = out + "/h1/q1.CPU.json";
    const std::string content = readFile(path);
    EXPECT_EQ(content.substr(0, 2), "[\n");
    EXPECT_EQ(content.substr(content.size() - 4), "{}]\n");

    auto r = readBackJson(path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readBackLines(stacks));
}

// Stacks that are not UTF-8 (symbol names are bytes to the server) still
// make a valid JSON file: each ill-formed byte reads back as U+FFFD.
TEST(StackFiles, JsonFilesReplaceBytesThatAreNotUtf8) {
    embertest::TempDir dir;
    const StackFileOptions s{dir.path(), true};
    // In order: a lead byte UTF-8 doesn't have, an overlong form, a surrogate, a code point above
    // U+10FFFF, a sequence cut off by the end, and single stray bytes next to characters JSON
    // escapes. The first literal is split because "\x80b" would be read as one hex escape.
    const std::vector<std::string> stacks = {
        "CPU;a\xf8\x80\x80"
        "b",
        "CPU;\xc0\xaf;\xed\xa0\x80;\xf4\x90\x80\x80",
        "CPU;caf\xc3\xa9;\xe2\x82",
        "CPU;\xff\"\x80\\",
    };
    // U+FFFD as UTF-8. It stands once for each byte, not once for each sequence: the surrogate's
    // three bytes give three of them.
    const std::string r = "\xef\xbf\xbd";
    const std::vector<std::string> readBack = {
        "CPU;a" + r + r + r + "b",
        "CPU;" + r + r + ";" + r + r + r + ";" + r + r + r + r,
        "CPU;caf\xc3\xa9;" + r + r,
        "CPU;" + r + "\"" + r + "\\",
    };
    StackFiles files(s);
    std::vector<StackRow> rows;
    for (size_t i = 0; i < stacks.size(); ++i) rows.push_back({"h1", "q1", "CPU", stacks[i], 0, i + 1});
    addRows(files, rows);
    files.close();

    const std::string path = dir.path() + "/h1/q1.CPU.json";
    const std::string content = readFile(path);
    // The file holds the replacement as the six ASCII characters of a JSON escape, not as the
    // three raw bytes; the parser turns it back into the character.
    const std::string firstLine = "[\n {\"stack\":\"CPU;a\\ufffd\\ufffd\\ufffdb\", \"Value\": 1},\n";
    EXPECT_EQ(content.substr(0, firstLine.size()), firstLine);
    auto parsed = readBackJson(path);
    ASSERT_EQ(parsed.status, 0) << parsed.err << content;
    EXPECT_EQ(parsed.out, readBackLines(readBack));
}

TEST(StackFiles, JsonFileWithOneRowIsExact) {
    embertest::TempDir dir;
    const StackFileOptions s{dir.path(), true};
    StackFiles files(s);
    // With no query id there is just the global file, and a Memory row writes its size 512 rather
    // than its 3 samples.
    addRows(files, {{"h1", "", "Memory", "allocate;f", 512, 3}});
    ASSERT_EQ(files.openFiles(), 1u);
    files.close();
    // Each record ends in a comma, so a record can be written without knowing whether it is the
    // last; the empty object after the final comma keeps the array valid.
    EXPECT_EQ(readFile(dir.path() + "/h1/global.Memory.json"),
              "[\n {\"stack\":\"allocate;f\", \"Value\": 512},\n{}]\n");
}

// Each result's columns are found by name once, at its first row: results
// of another layout (columns reordered, a repeated name whose last column
// counts) are read all the same; a missing or mistyped column ends the run
// as a fetch error, also after a good result.
TEST(StackFiles, RowsAreReadByColumnNameWhateverTheLayout) {
    embertest::TempDir dir;
    const StackFileOptions s{dir.path(), false};
    // Builds a result with a single row, whose columns may have any names, order and types.
    const auto result = [](std::vector<std::string> names, std::vector<std::string> types,
                           std::vector<std::string> values) {
        return embertest::ResultText{std::move(names), std::move(types), {std::move(values)}}.body();
    };
    const std::string first = stackResult({{"h1", "q1", "CPU", "CPU;a", 0, 1}}).body();
    // One writer takes all four results, so column positions remembered from one layout must not
    // be used for the next.
    StackFiles files(s);
    const auto add = [&files](const Row& row) { files.add(row); };
    feedRows(first, add);
    feedRows(result({"stack", "samples", "total_size", "trace_type", "query_id", "host_name"},
                    {"String", "UInt64", "UInt64", "String", "String", "String"},
                    {"CPU;b", "2", "0", "CPU", "q1", "h1"}),
             add);
    // Both samples and stack occur twice. The later ones win, so the line is "CPU;c 3" and not
    // "CPU;old 5".
    feedRows(result({"host_name", "query_id", "trace_type", "total_size", "samples", "stack", "samples", "stack"},
                    {"String", "String", "String", "UInt64", "UInt64", "String", "UInt64", "String"},
                    {"h1", "q1", "CPU", "0", "5", "CPU;old", "3", "CPU;c"}),
             add);
    feedRows(stackResult({{"h1", "q1", "CPU", "CPU;d", 0, 4}}).body(), add);
    files.close();
    // Has to be read before the child processes below run, since they open the same path again.
    EXPECT_EQ(readFile(dir.path() + "/h1/q1.CPU.txt"), "CPU;a 1\nCPU;b 2\nCPU;c 3\nCPU;d 4\n");

    // A column that is missing and one of another type give the same message. In the last case the
    // first query_id is text, but the later one counts and is a number.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {result({"host_name", "query_id", "trace_type", "total_size", "stack"},
                {"String", "String", "String", "UInt64", "String"}, {"h1", "q1", "CPU", "0", "CPU;x"}),
         "no UInt64 column samples"},
        {result({"host_name", "query_id", "trace_type", "total_size", "samples", "stack"},
                {"String", "String", "String", "UInt64", "String", "String"}, {"h1", "q1", "CPU", "0", "7", "CPU;x"}),
         "no UInt64 column samples"},
        {result({"host_name", "query_id", "trace_type", "total_size", "samples", "stack", "query_id"},
                {"String", "String", "String", "UInt64", "UInt64", "String", "UInt64"},
                {"h1", "q1", "CPU", "0", "1", "CPU;x", "1"}),
         "no text column query_id"},
    };
    for (const auto& [body, error] : broken) {
        // The good result goes first, so the child has working column positions when the broken
        // one arrives and must still reject it.
        EXPECT_EXIT(
            {
                StackFiles more(s);
                const auto addMore = [&more](const Row& row) { more.add(row); };
                feedRows(first, addMore);
                feedRows(body, addMore);
                std::exit(0);
            },
            testing::ExitedWithCode(1), error + ".*fetch error")
            << error;
    }
}

// The writer takes each stack straight from the piece of the result it
// arrived in, escapes undone only where there are any: however the result is
// cut into pieces, inside an escape, a UTF-8 sequence or between a row's
// stack and its line end, the files come out the same, in both formats.
TEST(StackFiles, FilesAreTheSameHoweverTheResultArrives) {
    // Tabs, newlines, backslashes and a NUL make the result text carry escapes in the host and
    // query id as well as in the stack. The length 23 keeps the part after the NUL.
    const std::vector<StackRow> rows = {
        {"h1", "q1", "CPU", "CPU;main#a.cpp:1;work\tab\there#b.cpp:2", 0, 3},
        {"h1", "", "CPU", std::string("CPU;new\nline\\;nul\0;ctl\x01", 23), 0, 1},
        {"h\t2", "q1", "Memory", "allocate;caf\xc3\xa9;\xff\xfe;\xe2\x82", 4096, 2},
        {"h1", "q\\2", "MemorySample", "free;free#m.c:7", 100, 9},
        {"h1", "q1", "CPU", std::string(200, 'f'), 0, 12},
    };
    for (const std::string format : {"txt", "json"}) {
        SCOPED_TRACE(format);
        embertest::TempDir dir;
        const std::string body = stackResult(rows).body();
        // Writes the rows to a folder of their own with the result cut at the given offset, and
        // returns the resulting files for comparison.
        const auto write = [&](const std::string& out, size_t cutAt) {
            StackFiles files(StackFileOptions{out, format == "json"});
            const std::string error = embertest::feedResultCut(
                body,
                [&files](const Row& row) -> std::optional<std::string> {
                    files.add(row);
                    return std::nullopt;
                },
                cutAt);
            EXPECT_EQ(error, "");
            files.close();
            return embertest::fileTree(out);
        };
        const auto whole = write(dir.path() + "/whole", body.size());
        // Three query files and three global files. The count also ensures that the comparisons
        // below are not between empty trees.
        ASSERT_EQ(whole.size(), 6u);
        // Tries every offset inside the text, so no kind of split has to be picked by hand.
        for (size_t cut = 1; cut < body.size(); ++cut) {
            const std::string out = dir.path() + "/cut-" + std::to_string(cut);
            ASSERT_EQ(write(out, cut), whole) << "cut at " << cut;
            fs::remove_all(out);
        }
    }
}

// Buffered output must come out complete and in row order when more files are
// open than the shared buffer has blocks, and when one line is longer than
// the whole buffer.
TEST(StackFiles, BufferedWritesAreCompleteWithManyFilesAndLongLines) {
    embertest::TempDir dir;
    const StackFileOptions s{dir.path(), false};
    StackFiles files(s);
    const size_t budget = files.pendingBudget();
    // One query for each block the budget holds and 500 more, so the files can't all have a block
    // at the same time.
    const int queries = static_cast<int>(budget / BufferPool::kBlockSize) + 500;
    const std::string longStack = "CPU;" + std::string(100 * 1024, 'f');
    const std::string hugeStack = "CPU;" + std::string(budget + 1024 * 1024, 'h');
    std::vector<std::string> expected(queries);
    std::string global;
    // All rounds go to the same open files: short lines, then some of medium length, then some of
    // 100 KiB, then one that is larger than the whole budget. A long line must not overtake
    // shorter ones still waiting for the same file.
    for (int round = 0; round < 4; ++round) {
        std::vector<StackRow> rows;
        for (int q = 0; q < queries; ++q) {
            std::string stack = "CPU;q" + std::to_string(q) + ";r" + std::to_string(round);
            if (round == 2 && q % 500 == 0) stack = longStack;
            if (round == 3 && q == queries / 2) stack = hugeStack;
            if (round == 1 && q % 7 == 0) stack += std::string(600 + 4 * q, 'x');  // spans blocks
            // Differs for every query and round, so a line in another file or out of order shows
            // up: query 2 in round 3 has 2000009.
            uint64_t samples = uint64_t(q) * 1000003u + round;
            rows.push_back({"h1", "q" + std::to_string(q), "CPU", stack, 0, samples});
            std::string line = stack + " " + std::to_string(samples) + "\n";
            expected[q] += line;
            global += line;
        }
        addRows(files, rows, 64 * 1024);
    }
    // One file for each query, and the host's global file.
    ASSERT_EQ(files.openFiles(), size_t(queries) + 1);
    files.close();
    for (int q = 0; q < queries; ++q)
        ASSERT_EQ(readFile(dir.path() + "/h1/q" + std::to_string(q) + ".CPU.txt"), expected[q]) << q;
    EXPECT_EQ(readFile(dir.path() + "/h1/global.CPU.txt"), global);
}

// What goes out before a file is closed ends on a page boundary (a write that
// ends inside a page makes the next one start there, which costs the page
// cache far more than the bytes); closing adds the rest.
TEST(StackFiles, WritesBeforeTheCloseEndOnPageBoundaries) {
    embertest::TempDir dir;
    const StackFileOptions s{dir.path(), false};
    StackFiles files(s);
    const int queries = 300;
    const size_t budget = files.pendingBudget();
    std::vector<std::string> expected(queries);
    std::string global;
    size_t total = 0;  // of the query files and the global file together
    std::vector<StackRow> rows;
    for (uint64_t row = 0; total < 6 * budget; ++row) {
        // 7919 and 300 have no common factor, so every 300 rows in a row reach each query once, in
        // scattered order: 0, 119, 238, 57. Blocks of many files are thus partly filled at the
        // same time.
        const int q = static_cast<int>(row * 7919 % queries);
        // Between 50 and 749 filler bytes, so line ends seldom fall on a block boundary by
        // themselves.
        const std::string stack = "CPU;q" + std::to_string(q) + ";" + std::string(50 + row * 31 % 700, 'f');
        rows.push_back({"h1", "q" + std::to_string(q), "CPU", stack, 0, row});
        expected[q] += stack + " " + std::to_string(row) + "\n";
        global += stack + " " + std::to_string(row) + "\n";
        // Counts the stack alone, once for each of its two files, and leaves out the value and
        // line end. The real output is therefore somewhat larger than total.
        total += 2 * stack.size();
    }
    addRows(files, rows, 64 * 1024);
    size_t written = 0;
    // Looks at the sizes while the files are still open, when just the early writes have reached
    // the disk.
    for (const auto& entry : fs::directory_iterator(dir.path() + "/h1")) {
        const auto size = fs::file_size(entry.path());
        EXPECT_EQ(size % BufferPool::kBlockSize, 0u) << entry.path();
        written += size;
    }
    // Empty files would pass the boundary check, so this requires that much of the output is
    // already out. The rows amount to at least six budgets; with no more than one of them pending,
    // the bound of half leaves ample room.
    EXPECT_GT(written, total / 2);
    files.close();
    for (int q = 0; q < queries; ++q)
        ASSERT_EQ(readFile(dir.path() + "/h1/q" + std::to_string(q) + ".CPU.txt"), expected[q]) << q;
    EXPECT_EQ(readFile(dir.path() + "/h1/global.CPU.txt"), global);
}
