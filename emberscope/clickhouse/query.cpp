// Running queries and statements, and reading values from result rows.
#include "base/log.h"
#include "clickhouse/http_client.h"
#include "clickhouse/query.h"
#include "clickhouse/tsv_reader.h"

namespace ember {

namespace {

// msg() on a fatal entry ends the process, so callers need no return after this.
[[noreturn]] void fetchError(std::string_view error) { logFatal().withStack().err(error).msg("fetch error"); }

// Passes the response body to the row stream. It keeps references to the query text and arguments,
// so it must not outlive the runQuery call that owns it.
class RowSink : public ResultSink {
  public:
    RowSink(const std::string& sql, const SqlArgs& args, const RowCallback& onRow)
        : sql_(sql), args_(args), stream_(onRow) {}
    void started() override {
        auto entry = logDebug();
        // The arguments are formatted only when debug entries are enabled.
        if (entry.enabled()) entry.str("sql", sql_).str("sqlArgs", formatSqlArgs(args_)).msg("query OK");
    }
    bool data(const char* bytes, size_t size) override { return stream_.consume(bytes, size); }
    TsvStream& stream() { return stream_; }

  private:
    const std::string& sql_;
    const SqlArgs& args_;
    TsvStream stream_;
};

}  // namespace

size_t ResultColumns::findLast(std::string_view name) const {
    // The decrement sits in the test, so index 0 is still checked and an empty list ends at once.
    // For names a, b, a a search for "a" gives 2.
    for (size_t i = names.size(); i-- > 0;)
        if (names[i] == name) return i;
    return npos;
}

size_t placeOfColumn(const ResultColumns& columns, const WantedColumn& wanted) {
    const size_t at = columns.findLast(wanted.name);
    // npos is the largest size_t, so a missing name fails the bounds test before kinds is read and
    // ends in the same error as a wrong kind.
    if (at < columns.kinds.size() && columns.kinds[at] == wanted.kind) return at;
    fetchError(std::string("clickhouse: the result has no ") + (wanted.kind == ColumnKind::Text ? "text" : "UInt64") +
               " column " + std::string(wanted.name));
}

std::string_view Row::text(std::string_view name) const {
    return textAt(placeOfColumn(*columns_, {name, ColumnKind::Text}));
}

uint64_t Row::u64(std::string_view name) const { return u64At(placeOfColumn(*columns_, {name, ColumnKind::UInt64})); }

namespace {

enum class Failure { None, Statement, Result };

// Runs the query into the callback; `error` tells what failed. Once the
// result has begun, a broken transfer is a result that ended early, never a
// short success.
Failure runQuery(Connection& conn, const std::string& sql, const SqlArgs& args, const RowCallback& onRow,
                 std::string& error) {
    auto bound = bindArguments(sql, args, error);
    // Nothing has been sent yet, so this counts as a failure of the statement.
    if (!bound) return Failure::Statement;

    RowSink sink(sql, args, onRow);
    RequestResult result = sendStatement(conn, *bound, true, &sink);
    // Checked before result.error, because the reason for the stop is held by the stream.
    if (result.stoppedBySink) {
        error = sink.stream().error();
        return Failure::Result;
    }
    if (result.error) {
        error = *result.error;
        // The 200 headers mark the border: a failure before them is logged with the SQL, one after
        // them as a fetch error.
        return result.started ? Failure::Result : Failure::Statement;
    }
    // A transfer without error is not enough: the stream must also accept that its input ends
    // here.
    if (!sink.stream().finish()) {
        error = sink.stream().error();
        return Failure::Result;
    }
    // Closing the result cannot fail: the response is complete and the
    // connection goes back to the handle for the next statement.
    return Failure::None;
}

}  // namespace

void fetchQuery(Connection& conn, const std::string& sql, const SqlArgs& args, const RowCallback& onRow) {
    std::string error;
    switch (runQuery(conn, sql, args, onRow, error)) {
        case Failure::None: return;
        // Does not fall through, as fetchError never returns.
        case Failure::Result: fetchError(error);
        case Failure::Statement:
            logFatal().withStack().str("sql", sql).str("sqlArgs", formatSqlArgs(args)).err(error).msg("");
    }
}

std::optional<std::string> tryFetchQuery(Connection& conn, const std::string& sql, const SqlArgs& args,
                                         const RowCallback& onRow) {
    std::string error;
    // Rows may have reached the callback before the failure, so a caller that gets an error text
    // must not take what it gathered as complete.
    if (runQuery(conn, sql, args, onRow, error) == Failure::None) return std::nullopt;
    return error;
}

std::optional<std::string> execStatement(Connection& conn, const std::string& sql) {
    // The text skips bindArguments, so a "?" in it is sent unchanged, and without a sink a
    // response body has no receiver here.
    return sendStatement(conn, sql, false, nullptr).error;
}

}  // namespace ember
