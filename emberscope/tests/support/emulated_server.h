// An in-process stand-in for a newer ClickHouse server (HTTP interface) that
// answers exactly the statements emberscope sends, from a fixture, and records
// every request so tests can check what went over the wire.
//
// A GET of "/" without URL parameters (whatever its body) and GET /ping answer
// "Ok.\n", as the real server does.
// Statements answered (whitespace and keyword case are free, tokens are not):
//   SELECT version() AS version
//   SYSTEM FLUSH LOGS                                  (POST only)
//   KILL QUERY WHERE query_id = '...' [SYNC|ASYNC]     (empty result)
//   the query selection over system.query_log and the sampling query over
//   system.trace_log joined with system.query_log, local or through
//   clusterAllReplicas('name', ...), with the where clause
//     [trace_type IN ('..', ...) AND] event_time >= T AND event_time <= T
//     (T: '..' in the server's zone, UTC, or toDateTime('..', 'UTC'))
//     [AND match(q.query, '..')] [AND query_id IN ('..', ...)]
//   the trace types of system.trace_log from system.columns, and the summary
//   of samples (count, count in a range, newest) of some trace types that a
//   run that found nothing asks for,
//   each optionally followed by FORMAT <name>.
// With send_progress_in_http_headers=1, a query held back by a Delay fault
// gets its status line at once and an X-ClickHouse-Progress header (of the
// size a modern server's has) every http_headers_progress_interval_ms (100 by
// default) of the delay, or of Fault::emulatedMs (read rows climbing to 1000
// per trace sample); a
// Status fault with a delay then fails the query with an exception code
// among the headers, as the server does once its status line has gone.
// Anything else, including a literal that ends early and leaves tokens
// behind, or a sampling query without its SETTINGS clause, is answered
// "Code: 62 ... Syntax error" with status 400. Time literals are compared as
// texts, not parsed: what the real engine makes of the statements (its
// parsing, symbols, hashes, clusters) is checked by the engine tests
// (engine_server.h), so this server stays for what no engine gives: faults,
// stalls, cut results, many hosts, hostile names and older versions.
//
// Name resolution follows the server: a select alias wins over a column of
// the same name, so with normalizeQuery(q.query) AS query the selection's
// match(query, ..) sees the normalized text (match(q.query, ..), what the
// program sends, the text as logged) and, with the hash as query_id,
// query_id IN (..) compares hashes; in the sampling query `query` is q.query
// (empty for samples without a query-log row, through the ANY LEFT JOIN).
// Without clusterAllReplicas only rows of Fixture::hostName are visible; with
// it the rows of hostName and clusterHosts, each reporting its own hostName().
// Results are TabSeparated by default, or the format of default_format or of
// the FORMAT clause (TabSeparated, TabSeparatedWithNames,
// TabSeparatedWithNamesAndTypes and their TSV* aliases), sent chunked;
// gzip-compressed when enable_http_compression=1 and the client accepts gzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace embertest {

struct QueryLogRow {
    std::string host;       // empty: Fixture::hostName
    std::string eventTime;  // "YYYY-MM-DD HH:MM:SS" in UTC
    std::string queryId;
    std::string query;
};

struct TraceSample {
    std::string host;  // empty: Fixture::hostName
    std::string eventTime;
    std::string queryId;
    std::string traceType;  // Real, CPU, Memory, MemorySample
    int64_t size = 0;
    // Innermost first, each "symbol#file:line" as symbolisation would give.
    std::vector<std::string> frames;
};

struct Fixture {
    std::string version = "21.8.3.44";
    std::string hostName = "ch-emulated-1";
    std::vector<std::string> clusterHosts;  // other hosts reachable through clusterAllReplicas
    std::string clusterName;                // empty: any cluster name is known
    std::vector<QueryLogRow> queryLog;
    std::vector<TraceSample> traceLog;
    // URL parameters answered as unknown settings (Code: 115), as an older
    // server or a restricted profile would.
    std::vector<std::string> refusedSettings;
};

// Fixture file: one record per line, fields separated by tabs, with the TSV
// escapes \t \n \\ inside fields; empty lines and lines starting with "#" are
// skipped.
//   version <TAB> 21.8.3.44
//   host <TAB> ch-1
//   cluster <TAB> name                  (optional; see Fixture::clusterName)
//   cluster_host <TAB> ch-2             (repeatable)
//   query <TAB> host <TAB> event_time <TAB> query_id <TAB> query text
//   sample <TAB> host <TAB> event_time <TAB> query_id <TAB> trace_type <TAB> size <TAB> frame... (innermost first)
// An empty host field means the fixture's own host. An event time "now-N"
// means N seconds before loading, in UTC (for runs with the default dates).
// Throws std::runtime_error naming the line on a malformed record.
Fixture loadFixture(const std::string& path);
Fixture parseFixture(const std::string& text);

struct TlsOptions {
    std::string certFile, keyFile;
    std::string clientCaFile;  // when set, a client certificate signed by it is required
};

struct RecordedRequest {
    std::string method, target, path;
    std::map<std::string, std::string> params;   // decoded URL parameters
    std::string authorization, user, password;   // user/password decoded from basic auth
    std::string body;                            // decoded (de-chunked) body
    std::map<std::string, std::string> headers;  // lower-case names
    std::string statement;                       // the query param, "\n", the body, as executed
};

struct Fault {
    std::string match;  // substring of the statement; empty matches every statement
    enum class Kind {
        Status,           // answer `status` with "Code: <code>, e.displayText() = DB::Exception: <message> ..."
        Delay,            // sleep delayMs before the headers, then answer normally
        CloseMidResult,   // headers and the first afterBytes bytes of the body, then close
        AppendException,  // the normal body, then "Code: <code>, e.displayText() = DB::Exception: <message>\n"
        Stall,            // headers and afterBytes bytes of the body, then wait until the client gives up
        ReplaceBody,      // status 200 and the normal headers, then `message` as the whole body
        ProgressFlood     // with progress asked for: afterBytes of progress headers, whatever the
                          // interval, then the answer
    } kind = Kind::Status;
    int status = 500;
    int code = 60;
    std::string message;
    int delayMs = 0;  // Delay; also Status, with progress headers asked for
    size_t afterBytes = 0;
    int times = -1;  // matching requests it hits; -1 = all
    // Delay: the server time the query takes, when longer than the delay;
    // its progress headers (one per interval asked for) go out within the delay.
    int64_t emulatedMs = 0;
};

class EmulatedServer {
  public:
    // port 0: a free one.
    explicit EmulatedServer(Fixture f = {}, std::optional<TlsOptions> tls = {}, int port = 0);
    ~EmulatedServer();
    EmulatedServer(const EmulatedServer&) = delete;
    EmulatedServer& operator=(const EmulatedServer&) = delete;

    int port() const;
    std::string url() const;       // "http://127.0.0.1:PORT/" or "https://localhost:PORT/"
    std::string hostPort() const;  // "127.0.0.1:PORT" or "localhost:PORT"
    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    void addFault(Fault fault);
    void clearFaults();
    // From now on requests need basic auth with exactly these credentials;
    // others get 401 with Code: 516 "Authentication failed".
    void requireCredentials(std::string user, std::string password);
    // Replaces the data served from now on.
    void setFixture(Fixture f);
    // Number of TCP connections accepted so far (keep-alive reuse shows here).
    int connectionsAccepted() const;

    // Stops accepting and serving; wait() returns. Any thread may call it.
    void stop();
    void wait();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The statement answering, exposed for tests of the emulator itself.
namespace emu {

struct Answer {
    int httpStatus = 200;
    int code = 0;         // ClickHouse error code when httpStatus != 200
    std::string message;  // error message
    std::string body;     // formatted result (success)
    std::string format;   // output format used
};

// Runs one statement against the fixture. `isGet` applies the read-only rule
// of GET requests; `defaultFormat` is the default_format URL parameter.
Answer execute(const Fixture& fixture, const std::string& statement, bool isGet, const std::string& defaultFormat);

std::string normalizeQuery(const std::string& query);
uint64_t normalizedQueryHash(const std::string& query);
// "Code: N, e.displayText() = DB::Exception: message (version V (official build))\n"
std::string errorBody(int code, const std::string& message, const std::string& version);

}  // namespace emu

}  // namespace embertest
