#include <gtest/gtest.h>

#include "clickhouse/tsv_reader.h"
#include "support/result_text.h"

using namespace ember;
using embertest::feedResult;
using embertest::feedResultCut;

namespace {

struct Collected {
    std::vector<std::vector<std::string>> rows;  // values as texts, u64 in decimal with a "#" prefix
    std::string error;
    bool ok = false;
};

ember::RowCallback collectInto(Collected& c) {
    return [&c](const Row& row) -> std::optional<std::string> {
        std::vector<std::string> values;
        for (size_t i = 0; i < row.columns().kinds.size(); ++i)
            values.push_back(row.columns().kinds[i] == ColumnKind::UInt64 ? "#" + std::to_string(row.u64At(i))
                                                                          : std::string(row.textAt(i)));
        c.rows.push_back(values);
        return std::nullopt;
    };
}

// Feeds the body in pieces of `piece` bytes, as libcurl may cut it anywhere.
Collected read(const std::string& body, size_t piece = 0) {
    Collected c;
    c.error = feedResult(body, collectInto(c), piece);
    c.ok = c.error.empty();
    return c;
}

Collected readCut(const std::string& body, size_t cutAt) {
    Collected c;
    c.error = feedResultCut(body, collectInto(c), cutAt);
    c.ok = c.error.empty();
    return c;
}

const std::string header =
    "host_name\tquery_id\ttrace_type\tsamples\n"
    "String\tString\tEnum8('Real' = 0, 'CPU' = 1, 'Memory' = 2, 'MemorySample' = 3)\tUInt64\n";

// Every way a body can arrive: whole, cut once at every byte, and in pieces
// of 1 to 3 bytes and around the 64 bytes the reader looks at together.
std::vector<Collected> everyDelivery(const std::string& body) {
    std::vector<Collected> all;
    for (size_t piece : {0, 1, 2, 3, 63, 64, 65}) all.push_back(read(body, piece));
    for (size_t cut = 1; cut < body.size(); ++cut) all.push_back(readCut(body, cut));
    return all;
}

}  // namespace

// The reader keeps a row's fields as views of the piece they came in and
// undoes escapes only in fields that hold a backslash; rows cut by a piece's
// end are completed from the next. Each case is delivered every way it can
// arrive and must read the same: the values, the error, the rows before it.
TEST(TsvReader, EveryDeliveryOfAResultReadsTheSame) {
    struct Case {
        std::string what, body;
        std::vector<std::vector<std::string>> rows;
        std::string error;  // a part of it; empty: the result is complete
    };
    // Fields of 0 to 130 bytes, so that tabs, line ends and escapes fall on
    // every place of a 64-byte block and at its edges.
    embertest::ResultText lengths{{"host_name", "stack", "samples"}, {"String", "String", "UInt64"}, {}};
    std::vector<std::vector<std::string>> lengthRows;
    for (size_t n = 0; n <= 130; n += 7) {
        std::string escaped(n, 'a');
        if (n > 0) escaped[n / 2] = n % 2 ? '\t' : '\\';
        lengths.rows.push_back({std::string(n % 65, 'h'), escaped, std::to_string(n)});
        lengthRows.push_back({std::string(n % 65, 'h'), escaped, "#" + std::to_string(n)});
    }
    const std::string invalid = "CPU;\xff\xfe;caf\xc3;\xe2\x82;\xc0\xaf;\xed\xa0\x80";
    const std::vector<Case> cases = {
        {"escapes the server writes",
         header + "h1\tq\\t1\\n2\tCPU\t18446744073709551615\n"
                  "h\\\\2\t\\'\\b\\f\\r\\0\\a\\v\\x41\\N\\q\tReal\t0\n"
                  "\\N\t\tMemory\t7\n"
                  "trail\\\tx\\\\\\\\\tCPU\t1\n",
         {{"h1", "q\t1\n2", "CPU", "#18446744073709551615"},
          {"h\\2", std::string("'\b\f\r\0\a\vAN", 9) + "q", "Real", "#0"},
          {"", "", "Memory", "#7"},
          {"trail\\", "x\\\\", "CPU", "#1"}},
         ""},
        {"fields on every place of a block", lengths.body(), lengthRows, ""},
        {"bytes that are not UTF-8 pass as they are",
         header + "h\t" + embertest::tsvEscape(invalid) + "\tCPU\t1\n",
         {{"h", invalid, "CPU", "#1"}},
         ""},
        {"other types stay text",
         "n\td\nNullable(UInt64)\tDateTime\n\\N\t2020-05-20 10:00:00\n",
         {{"", "2020-05-20 10:00:00"}},
         ""},
        {"no rows", header, {}, ""},
        {"cut inside a row",
         header + "h1\tq1\tCPU\t3\nh2\tq\\\\2\tCP",
         {{"h1", "q1", "CPU", "#3"}},
         "the result ended inside a row: h2\tq\\\\2\tCP"},
        {"cut after an escape's backslash",
         header + "h1\tq1\tCPU\t3\nh2\tq\\",
         {{"h1", "q1", "CPU", "#3"}},
         "ended inside a row"},
        {"cut before the last line end", header + "h1\tq1\tCPU\t3", {}, "ended inside a row"},
        {"cut in the header", "host_name\tquery_id\nString", {}, "the result ended inside a row: String"},
        {"an exception after rows",
         header + "h1\tq1\tCPU\t3\nCode: 241, e.displayText() = DB::Exception: Memory limit (for query) exceeded\n",
         {{"h1", "q1", "CPU", "#3"}},
         "server failed during the result: Code: 241"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t delivery = 0;
        for (const Collected& got : everyDelivery(c.body)) {
            SCOPED_TRACE("delivery " + std::to_string(delivery++));
            EXPECT_EQ(got.rows, c.rows);
            if (c.error.empty()) {
                EXPECT_TRUE(got.ok) << got.error;
            } else {
                EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
            }
            if (testing::Test::HasFailure()) return;  // one report, not thousands
        }
    }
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

TEST(TsvReader, CallbackErrorStops) {
    int calls = 0;
    RowCallback cb = [&](const Row& row) -> std::optional<std::string> {
        EXPECT_EQ(row.u64("samples"), static_cast<uint64_t>(calls + 1));
        if (++calls == 2) return std::string("disk full");
        return std::nullopt;
    };
    TsvStream stream(cb);
    std::string body = header + "a\t\tCPU\t1\nb\t\tCPU\t2\nc\t\tCPU\t3\n";
    EXPECT_FALSE(stream.consume(body.data(), body.size()));
    EXPECT_EQ(stream.error(), "disk full");
    EXPECT_EQ(calls, 2);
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
