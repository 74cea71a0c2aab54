// Opening the handle and preparing the server before any data is read.
#include <charconv>

#include "base/log.h"
#include "clickhouse/dsn.h"
#include "clickhouse/query.h"
#include "clickhouse/server_prep.h"

namespace ember {

// Compares by number, not by text: "20.10" against "20.6" gives 1, since 10 is above 6. The first
// differing component decides.
int compareVersions(std::string_view a, std::string_view b) {
    // Cuts the first component off v and returns its value; an exhausted v yields 0 again.
    auto next = [](std::string_view& v) -> uint64_t {
        auto dot = v.find('.');
        std::string_view part = v.substr(0, dot);
        v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
        // Leading digits count; a component without any counts as 0.
        uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') break;
            // Saturates instead of wrapping, so an overlong component still compares as huge.
            n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
        }
        return n;
    };
    // Runs until both are used up: "20.5" equals "20.5.0", but is below "20.5.1".
    while (!a.empty() || !b.empty()) {
        uint64_t x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

ConnectionHandle openDbConnection(const ParsedDsn& dsn, TlsSettings tls, RequestObserver* observer) {
    std::string error;
    ConnectionHandle conn = openConnection(dsn, std::move(tls), observer, error);
    // The fatal entry ends the run, so callers never receive a null handle.
    if (!conn) logFatal().str("dsn", redactDsn(dsn.text)).err(error).msg("Can't establishment ClickHouse connection");
    logInfo().str("dsn", redactDsn(dsn.text)).msg("connected to ClickHouse");
    return conn;
}

void checkClickHouseVersion(Connection& conn, bool normalize) {
    const std::string sql = "SELECT version() AS version";
    bool answered = false;
    fetchQuery(conn, sql, {}, [normalize, &answered](const Row& row) -> std::optional<std::string> {
        answered = true;
        const std::string_view version = row.text("version");
        // The stricter bound goes first, so that with normalize a 20.4 server is told of 20.6 and
        // not of 20.5. Version 20.5.2 passes only without normalize.
        if (normalize && compareVersions(version, "20.6") < 0)
            logFatal().str("version", version).msg("normalize-query require ClickHouse server version 20.6+");
        if (compareVersions(version, "20.5") < 0)
            logFatal()
                .str("version", version)
                .msg("system.trace_log with trace_type require ClickHouse server version 20.5+");
        return std::nullopt;
    });
    // A result without a row (a proxy's page, a cut answer) must not pass
    // for a checked version.
    if (!answered) {
        logFatal()
            .withStack()
            .str("sql", sql)
            .str("sqlArgs", "[]")
            .err("clickhouse: the version query returned no row")
            .msg("");
    }
}

void flushSystemLog(Connection& conn) {
    // A set optional means failure. It ends the run, so the caller goes on only after the server
    // has accepted the flush.
    if (auto error = execStatement(conn, "SYSTEM FLUSH LOGS")) {
        logFatal().withStack().err(*error).msg("SYSTEM FLUSH LOGS failed");
    }
}

}  // namespace ember
