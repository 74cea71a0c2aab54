/*
 * Checks how TsvStream turns a tab-separated body, with one line of column names and one of types
 * before the rows, into Row callbacks. Most tests go through read(), which cuts the body into
 * pieces, feeds them to consume(), calls finish() if they were accepted, and returns the rows with
 * the final error. Running the same body at several piece sizes shows that the result does not
 * depend on where the input is cut. The last two tests use the stream directly, to see how it
 * treats the callback's answer, the row object and repeated column names.
 */
#include <gtest/gtest.h>

#include "clickhouse/tsv_reader.h"

using namespace ember;

namespace {

struct Collected {
    std::vector<std::vector<std::string>> rows;  // values as texts, u64 in decimal with a "#" prefix
    std::string error;
    bool ok = false;
};

// The prefix keeps a number apart from a text with the same digits, so a comparison of rows also
// checks which type each column was given.
std::string show(const RowValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return "#" + std::to_string(std::get<uint64_t>(v));
}

// Feeds the body in pieces of `piece` bytes, as libcurl may cut it anywhere.
Collected read(const std::string& body, size_t piece = 0) {
    Collected c;
    RowCallback cb = [&](const Row& row) -> std::optional<std::string> {
        std::vector<std::string> values;
        for (auto& v : row.values) values.push_back(show(v));
        c.rows.push_back(values);
        return std::nullopt;
    };
    // A piece of 0 means the whole body in one call. Otherwise the last piece is shortened to what
    // remains: 10 bytes in pieces of 7 arrive as 7 and 3.
    TsvStream stream(cb);
    bool fed = true;
    if (piece == 0) {
        fed = stream.consume(body.data(), body.size());
    } else {
        for (size_t i = 0; i < body.size() && fed; i += piece)
            fed = stream.consume(body.data() + i, std::min(piece, body.size() - i));
    }
    // finish() is skipped once consume() has refused the input, so the error read next is the one
    // that stopped the feeding.
    c.ok = fed && stream.finish();
    c.error = stream.error();
    return c;
}

// The Enum8 type contains spaces, commas and quotes but no tab, so it still counts as one column;
// its values are expected as text, and only samples as a number.
const std::string header = "host_name\tquery_id\ttrace_type\tsamples\n"
                           "String\tString\tEnum8('Real' = 0, 'CPU' = 1, 'Memory' = 2, 'MemorySample' = 3)\tUInt64\n";

}  // namespace

TEST(TsvReader, EscapesAndTypes) {
    const std::string body = header +
                             "h1\tq\\t1\\n2\tCPU\t18446744073709551615\n"
                             "h\\\\2\t\\'\\b\\f\\r\\0\\a\\v\\x41\\N\\q\tReal\t0\n"
                             "\\N\t\tMemory\t7\n";
    // The length 9 is needed because the literal holds a NUL, which would otherwise end it. A
    // value that is just \N becomes empty, but \N inside a longer value gives the letter N, and an
    // unknown escape such as \q keeps its letter. The first count is the largest uint64_t.
    const std::vector<std::vector<std::string>> want = {
        {"h1", "q\t1\n2", "CPU", "#18446744073709551615"},
        {"h\\2", std::string("'\b\f\r\0\a\vAN", 9) + "q", "Real", "#0"},
        {"", "", "Memory", "#7"},
    };
    // Pieces of one byte split every escape sequence and line end; 64 lets several fields arrive
    // together.
    for (size_t piece : {0, 1, 2, 3, 7, 64}) {
        Collected c = read(body, piece);
        EXPECT_TRUE(c.ok) << piece << ": " << c.error;
        EXPECT_EQ(c.rows, want) << "piece " << piece;
    }
    // Other types stay text; no rows is a complete, empty result.
    Collected c = read("n\td\nNullable(UInt64)\tDateTime\n\\N\t2020-05-20 10:00:00\n");
    EXPECT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.rows, (std::vector<std::vector<std::string>>{{"", "2020-05-20 10:00:00"}}));
    c = read(header);
    EXPECT_TRUE(c.ok) << c.error;
    EXPECT_TRUE(c.rows.empty());
}

TEST(TsvReader, ResultsThatEndEarlyOrBreakTheLayout) {
    const std::string row = "h1\tq1\tCPU\t3\n";
    // Each body is paired with a fragment of the error it must cause. The twenty nines exceed the
    // largest uint64_t, 18446744073709551615, so overflow is an error like a sign or an empty
    // number. A server exception is reported as such even when its line is cut off or stands where
    // the column names belong.
    const std::pair<std::string, const char*> cases[] = {
        {"", "before its column names"},
        {"host_name\tquery_id\n", "before its column names"},
        {"a\tb\nString\n", "2 column names but 1 types"},
        {header + row + "h1\tq1\tCP", "ended inside a row"},
        {header + row + "h1\tq1\tCPU\t3", "ended inside a row"},
        {header + row + "h1\tq1\tCPU\n", "3 columns instead of 4"},
        {header + row + "h1\tq1\tCPU\t3\textra\n", "5 columns instead of 4"},
        {header + "h1\tq1\tCPU\t-3\n", "'-3' as UInt64 in column samples"},
        {header + "h1\tq1\tCPU\t\n", "'' as UInt64"},
        {header + "h1\tq1\tCPU\t99999999999999999999\n", "as UInt64"},
        {header + row + "Code: 241, e.displayText() = DB::Exception: Memory limit (for query) exceeded\n",
         "server failed during the result: Code: 241"},
        {header + row + "Code: 241, e.displayText() = DB::Exception: cut", "server failed during the result"},
        {"Code: 241, e.displayText() = DB::Exception: Memory limit\n", "server failed during the result"},
        // with one text column the exception line fits the layout of a row
        {"version\nString\n21.8.3.44\nCode: 60, e.displayText() = DB::Exception: gone\n",
         "server failed during the result: Code: 60"},
    };
    for (auto& [body, part] : cases) {
        for (size_t piece : {0, 5}) {
            Collected c = read(body, piece);
            EXPECT_FALSE(c.ok) << body;
            EXPECT_NE(c.error.find(part), std::string::npos) << body << "\n -> " << c.error;
        }
    }
    // Rows before the fault have been handed on, one by one.
    EXPECT_EQ(read(header + row + row + "h1\tq1\tCPU\t3").rows.size(), 2u);
}

// An error text returned by the callback makes consume() fail with exactly that text, and the
// third row is never delivered. The address of the host_name string must stay the same between
// calls, so a callback that wants to keep a value has to copy it.
TEST(TsvReader, CallbackErrorStopsAndRowIsReused) {
    int calls = 0;
    const std::string* firstSlot = nullptr;
    bool sameSlot = true;
    RowCallback cb = [&](const Row& row) -> std::optional<std::string> {
        const std::string* slot = &row.text("host_name");
        if (!firstSlot) firstSlot = slot;
        sameSlot = sameSlot && slot == firstSlot;
        EXPECT_EQ(row.u64("samples"), static_cast<uint64_t>(calls + 1));
        if (++calls == 2) return std::string("disk full");
        return std::nullopt;
    };
    TsvStream stream(cb);
    std::string body = header + "a\t\tCPU\t1\nb\t\tCPU\t2\nc\t\tCPU\t3\n";
    EXPECT_FALSE(stream.consume(body.data(), body.size()));
    EXPECT_EQ(stream.error(), "disk full");
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(sameSlot);
}

TEST(TsvReader, LaterColumnOfTheSameNameWins) {
    std::string got;
    RowCallback cb = [&](const Row& row) -> std::optional<std::string> {
        got = row.text("x");
        return std::nullopt;
    };
    TsvStream stream(cb);
    std::string body = "x\tx\nString\tString\nfirst\tsecond\n";
    ASSERT_TRUE(stream.consume(body.data(), body.size()) && stream.finish());
    EXPECT_EQ(got, "second");
}
