#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "stages/fixtures.h"
#include "stages/paths.h"
#include "stages/stack_files.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace ember;
using namespace fgtest;
namespace fs = std::filesystem;

namespace {

void closeAll(StackFiles& files) {
    for (auto& [path, file] : files) closeStackFile(files, path, file);
}

// A JSON stack file as Python's strict parser reads it: one line a record,
// the stack as hex of its UTF-8, then the value; the closing empty object
// must be there.
embertest::ProcessResult readBackJson(const std::string& path) {
    const char* script =
        "import json,sys\n"
        "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "assert doc[-1] == {}, doc[-1]\n"
        "for e in doc[:-1]: print(e['stack'].encode('utf-8').hex(), e['Value'])\n";
    return embertest::runProcess({"python3", "-c", script, path});
}

// What readBackJson gives for these stacks written with the values 1, 2, ...
std::string readBackLines(const std::vector<std::string>& stacks) {
    static const char hex[] = "0123456789abcdef";
    std::string expected;
    for (size_t i = 0; i < stacks.size(); ++i) {
        for (unsigned char c : stacks[i]) {
            expected += hex[c >> 4];
            expected += hex[c & 15];
        }
        expected += " " + std::to_string(i + 1) + "\n";
    }
    return expected;
}

}  // namespace

TEST(StackFilePath, JoinsCleansAndKeepsNamesInsideTheOutputFolder) {
    struct Case {
        std::string outputDir, host, queryId, traceType, extension, expected;
    };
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
    EXPECT_EQ(stackFilePath("out", "h1", stackFileStem("global", true), "CPU", ".txt"), "out/h1/global.CPU.txt");
}

TEST(QueryFileStem, OneStemPerIdThatNamesNoOtherFileAndFits) {
    const std::string fits(kQueryStemBytes, 'q'), over(kQueryStemBytes + 1, 'q');
    std::string euros;
    while (euros.size() < 300) euros += "\xe2\x82\xac";
    struct Case {
        std::string id, stem;  // empty stem: shortened, checked below
    };
    const std::vector<Case> cases = {
        {"q1", "q1"},       {"", ""},           {"a/b", "a_b"},        {"globals", "globals"},
        {"global", "%global"}, {"%global", "%%global"}, {"@x", "%@x"},     {"%", "%%"},
        {"x%@", "x%@"},     {fits, fits},       {over, ""},            {"%" + fits.substr(1), ""},
        {euros, ""},        {over + "a", ""},   {"@" + over, ""},
    };
    std::set<std::string> stems;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.size() > 40 ? std::to_string(c.id.size()) + " bytes" : c.id);
        const std::string stem = queryFileStem(c.id);
        EXPECT_TRUE(stems.insert(stem).second) << stem;
        if (!c.stem.empty() || c.id.empty()) {
            EXPECT_EQ(stem, c.stem);
            continue;
        }
        // "@", the id's first bytes, "@", 32 hex digits: 215 bytes at most,
        // whole UTF-8 sequences.
        EXPECT_LE(stem.size(), kQueryStemBytes);
        ASSERT_GE(stem.size(), 34u);
        EXPECT_EQ(stem[0], '@');
        EXPECT_EQ(stem[stem.size() - 33], '@');
        EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", stem.size() - 32), std::string::npos);
        const std::string prefix = stem.substr(1, stem.size() - 34);
        EXPECT_EQ(c.id.rfind(prefix, 0), 0u);
        EXPECT_GE(prefix.size(), kQueryStemBytes - 34 - 3);
        EXPECT_EQ(queryFileStem(c.id), stem);  // the same for every file of the query
    }
    EXPECT_EQ((queryFileStem(euros).size() - 34) % 3, 0u);  // whole euros
}

TEST(StackFilePath, CleanPathIsLexical) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},         {"/", "/"},          {"//a//b/", "/a/b"}, {"./a", "a"},
        {"a/../..", ".."}, {"/../a", "/a"},     {"a/b/../../..", ".."}, {"a/.", "a"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// Files that cannot be created end the run through the "stackFile" entry;
// a NUL byte must not cut the name short and so merge two queries' files.
TEST(StackFileDeathTest, UncreatableFilesAreFatal) {
    embertest::TempDir dir;
    writeFile(dir.path() + "/plainfile", "x");
    struct Case {
        std::string outputDir, host, queryId, traceType = "CPU";
    };
    const std::vector<Case> cases = {
        {dir.path(), std::string("h1\0evil", 7), "q1"},
        {dir.path(), "h1", std::string("q1\0other", 8)},
        {dir.path(), "h1", "q1", std::string(300, 't')},
        {dir.path() + "/plainfile", "h1", "q1"},
    };
    for (const Case& c : cases) {
        const StackFileOptions s{c.outputDir, false};
        EXPECT_EXIT(
            {
                StackFiles files(s);
                writeStackLine(files, c.host, c.queryId, "CPU;f", c.traceType, 0, 1);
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
    const std::vector<Row> rows = {
        stackRow("h1", "q1", "CPU", "CPU;main#a.cpp:1;work#b.cpp:2", 0, 3),
        stackRow("h1", "", "CPU", "CPU;idle#c.cpp:9", 0, 1),
        stackRow("h1", "q1", "Memory", "allocate;malloc#m.c:5", 4096, 2),
        stackRow("h1", "q1", "MemorySample", "free;free#m.c:7", 100, 9),
        stackRow("h1", "global", "Real", "Real;poll#p.c:1", 0, 5),
        stackRow("h2", "q1", "CPU", "CPU;other#o.cpp:3", 0, 7),
    };
    for (const Row& r : rows) handleStackRow(files, r);
    EXPECT_EQ(files.size(), 10u);
    const StackFile& entry = files.at(out + "/h1/q1.Memory.txt");
    EXPECT_EQ(entry.hostName, "h1");
    EXPECT_EQ(entry.queryId, "q1");
    EXPECT_EQ(entry.traceType, "Memory");
    EXPECT_FALSE(entry.global);
    // A query called "global" has its own file; the host's counts each sample once.
    EXPECT_TRUE(files.at(out + "/h1/global.Real.txt").global);
    EXPECT_FALSE(files.at(out + "/h1/%global.Real.txt").global);
    EXPECT_EQ(files.at(out + "/h1/%global.Real.txt").queryId, "global");
    closeAll(files);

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
    EXPECT_EQ(filesUnder(out), names);
}

TEST(StackFiles, ModesAndTruncationOfEarlierRuns) {
    ScopedUmask mask(0);
    embertest::TempDir dir;
    const std::string out = dir.path() + "/out";
    fs::create_directories(out + "/h1");
    writeFile(out + "/h1/q1.CPU.txt", std::string(5000, 'x') + "\n");
    writeFile(out + "/h1/unrelated.txt", "keep");

    const StackFileOptions s{out, false};
    StackFiles files(s);
    writeStackLine(files, "h1", "q1", "CPU;f", "CPU", 0, 1);
    writeStackLine(files, "new-host", "q1", "CPU;f", "CPU", 0, 1);
    closeAll(files);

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
    const std::vector<std::string> stacks = {
        "CPU;DB::f(std::string const&)#a.cpp:1",
        "CPU;say \"hi\";C:\\path\\x",
        std::string("CPU;ctl\x01\x1f\t\n\r\b\f;end", 19),
        "CPU;caf\xc3\xa9;{}];,\"Value\": 3",
    };
    StackFiles files(s);
    for (size_t i = 0; i < stacks.size(); ++i) writeStackLine(files, "h1", "q1", stacks[i], "CPU", 0, i + 1);
    closeAll(files);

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
    const std::vector<std::string> stacks = {
        "CPU;a\xf8\x80\x80" "b",
        "CPU;\xc0\xaf;\xed\xa0\x80;\xf4\x90\x80\x80",
        "CPU;caf\xc3\xa9;\xe2\x82",
        "CPU;\xff\"\x80\\",
    };
    const std::string r = "\xef\xbf\xbd";
    const std::vector<std::string> readBack = {
        "CPU;a" + r + r + r + "b",
        "CPU;" + r + r + ";" + r + r + r + ";" + r + r + r + r,
        "CPU;caf\xc3\xa9;" + r + r,
        "CPU;" + r + "\"" + r + "\\",
    };
    StackFiles files(s);
    for (size_t i = 0; i < stacks.size(); ++i) writeStackLine(files, "h1", "q1", stacks[i], "CPU", 0, i + 1);
    closeAll(files);

    const std::string path = dir.path() + "/h1/q1.CPU.json";
    const std::string content = readFile(path);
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
    handleStackRow(files, stackRow("h1", "", "Memory", "allocate;f", 512, 3));
    ASSERT_EQ(files.size(), 1u);
    closeAll(files);
    EXPECT_EQ(readFile(dir.path() + "/h1/global.Memory.json"), "[\n {\"stack\":\"allocate;f\", \"Value\": 512},\n{}]\n");
}

// Rows of another layout after the first one (columns reordered, a repeated
// name whose last column counts) are read by name all the same; a missing or
// mistyped column after a good row still ends the run as a fetch error.
TEST(StackFiles, RowsAreReadByColumnNameWhateverTheLayout) {
    embertest::TempDir dir;
    const StackFileOptions s{dir.path(), false};
    StackFiles files(s);
    handleStackRow(files, stackRow("h1", "q1", "CPU", "CPU;a", 0, 1));
    handleStackRow(files,
                   Row{{"stack", "samples", "total_size", "trace_type", "query_id", "host_name"},
                       {std::string("CPU;b"), uint64_t{2}, uint64_t{0}, std::string("CPU"), std::string("q1"),
                        std::string("h1")}});
    handleStackRow(files,
                   Row{{"host_name", "query_id", "trace_type", "total_size", "samples", "stack", "samples", "stack"},
                       {std::string("h1"), std::string("q1"), std::string("CPU"), uint64_t{0}, uint64_t{5},
                        std::string("CPU;old"), uint64_t{3}, std::string("CPU;c")}});
    handleStackRow(files, stackRow("h1", "q1", "CPU", "CPU;d", 0, 4));
    closeAll(files);
    EXPECT_EQ(readFile(dir.path() + "/h1/q1.CPU.txt"), "CPU;a 1\nCPU;b 2\nCPU;c 3\nCPU;d 4\n");

    const std::vector<std::pair<Row, std::string>> broken = {
        {Row{{"host_name", "query_id", "trace_type", "total_size", "stack"},
             {std::string("h1"), std::string("q1"), std::string("CPU"), uint64_t{0}, std::string("CPU;x")}},
         "no UInt64 column samples"},
        {Row{{"host_name", "query_id", "trace_type", "total_size", "samples", "stack"},
             {std::string("h1"), std::string("q1"), std::string("CPU"), uint64_t{0}, std::string("7"),
              std::string("CPU;x")}},
         "no UInt64 column samples"},
        {Row{{"host_name", "query_id", "trace_type", "total_size", "samples", "stack"},
             {std::string("h1"), uint64_t{1}, std::string("CPU"), uint64_t{0}, uint64_t{1}, std::string("CPU;x")}},
         "no text column query_id"},
    };
    for (const auto& [row, error] : broken) {
        EXPECT_EXIT(
            {
                StackFiles more(s);
                handleStackRow(more, stackRow("h1", "q1", "CPU", "CPU;a", 0, 1));
                handleStackRow(more, row);
                std::exit(0);
            },
            testing::ExitedWithCode(1), error + ".*fetch error")
            << error;
    }
}

// Buffered output must come out complete and in row order when more files are
// open than the shared buffer has blocks, and when one line is longer than
// the whole buffer.
TEST(StackFiles, BufferedWritesAreCompleteWithManyFilesAndLongLines) {
    embertest::TempDir dir;
    const StackFileOptions s{dir.path(), false};
    StackFiles files(s);
    const int queries = static_cast<int>(files.pool->blockCount()) + 500;
    const std::string longStack = "CPU;" + std::string(100 * 1024, 'f');
    const std::string hugeStack =
        "CPU;" + std::string(files.pool->blockCount() * BufferPool::kBlockSize + 1024 * 1024, 'h');
    std::vector<std::string> expected(queries);
    std::string global;
    for (int round = 0; round < 4; ++round) {
        for (int q = 0; q < queries; ++q) {
            std::string stack = "CPU;q" + std::to_string(q) + ";r" + std::to_string(round);
            if (round == 2 && q % 500 == 0) stack = longStack;
            if (round == 3 && q == queries / 2) stack = hugeStack;
            if (round == 1 && q % 7 == 0) stack += std::string(600 + 4 * q, 'x');  // spans blocks
            uint64_t samples = uint64_t(q) * 1000003u + round;
            writeStackLine(files, "h1", "q" + std::to_string(q), stack, "CPU", 0, samples);
            std::string line = stack + " " + std::to_string(samples) + "\n";
            expected[q] += line;
            global += line;
            writeStackLine(files, "h1", "all", stack, "CPU", 0, samples);
        }
    }
    ASSERT_EQ(files.size(), size_t(queries) + 1);
    closeAll(files);
    for (int q = 0; q < queries; ++q)
        ASSERT_EQ(readFile(dir.path() + "/h1/q" + std::to_string(q) + ".CPU.txt"), expected[q]) << q;
    EXPECT_EQ(readFile(dir.path() + "/h1/all.CPU.txt"), global);
}

// What goes out before a file is closed ends on a page boundary (a write that
// ends inside a page makes the next one start there, which costs the page
// cache far more than the bytes); closing adds the rest.
TEST(StackFiles, WritesBeforeTheCloseEndOnPageBoundaries) {
    embertest::TempDir dir;
    const StackFileOptions s{dir.path(), false};
    StackFiles files(s);
    const int queries = 300;
    const size_t budget = files.pool->blockCount() * BufferPool::kBlockSize;
    std::vector<std::string> expected(queries);
    size_t total = 0;
    for (uint64_t row = 0; total < 3 * budget; ++row) {
        const int q = static_cast<int>(row * 7919 % queries);
        const std::string stack = "CPU;q" + std::to_string(q) + ";" + std::string(50 + row * 31 % 700, 'f');
        writeStackLine(files, "h1", "q" + std::to_string(q), stack, "CPU", 0, row);
        expected[q] += stack + " " + std::to_string(row) + "\n";
        total += stack.size();
    }
    size_t written = 0;
    for (int q = 0; q < queries; ++q) {
        const auto size = fs::file_size(dir.path() + "/h1/q" + std::to_string(q) + ".CPU.txt");
        EXPECT_EQ(size % BufferPool::kBlockSize, 0u) << q;
        written += size;
    }
    EXPECT_GT(written, total / 2);
    closeAll(files);
    for (int q = 0; q < queries; ++q)
        ASSERT_EQ(readFile(dir.path() + "/h1/q" + std::to_string(q) + ".CPU.txt"), expected[q]) << q;
}
