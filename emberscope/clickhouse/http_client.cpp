#include "clickhouse/http_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cctype>
#include <random>

#include "base/log.h"
#include "base/percent_text.h"

namespace ember {

namespace {

void globalInit() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// The client's own diagnostic lines (connection-string parameter debug).
void debugLine(const Connection& conn, std::string_view text) {
    if (!conn.dsn || !conn.dsn->debug) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = "clickhouse: ";
    line += stamp;
    line += ' ';
    line += text;
    line += '\n';
    conn.observer->beforeDiagnostic();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string newQueryId() {
    static std::mt19937_64 gen{std::random_device{}()};
    uint64_t a = gen(), b = gen();
    a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
}

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

struct Transfer {
    Connection* conn = nullptr;
    ResultSink* sink = nullptr;
    long status = 0;
    bool headersDone = false;
    bool stoppedBySink = false;
    bool timedOut = false;
    bool cancelled = false;  // the observer asked for the end: it hears of it once libcurl has returned
    bool progressFlood = false;
    size_t headerBytes = 0;  // of this response, as libcurl counts them against its cap
    std::string errorBody;
    std::string exceptionCode;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastData;  // headers end or latest body bytes
    std::optional<std::chrono::milliseconds> readTimeout;
};

// The value of `"name":"123"` (or `"name":123`) in a progress header; 0
// when absent.
uint64_t progressField(std::string_view json, std::string_view name) {
    std::string key = "\"";
    key += name;
    key += "\":";
    size_t at = json.find(key);
    if (at == std::string_view::npos) return 0;
    at += key.size();
    if (at < json.size() && json[at] == '"') ++at;
    uint64_t value = 0;
    for (; at < json.size() && std::isdigit(static_cast<unsigned char>(json[at])); ++at)
        value = value * 10 + static_cast<uint64_t>(json[at] - '0');
    return value;
}

// Header names compare without case.
bool headerIs(std::string_view line, std::string_view lowerName) {
    if (line.size() <= lowerName.size()) return false;
    for (size_t i = 0; i < lowerName.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != lowerName[i]) return false;
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    t->headerBytes += n;
    if (line.substr(0, 5) == "HTTP/") {
        t->exceptionCode.clear();
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->conn->curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return n;  // interim answer: the real one follows
        // With progress headers the server sends its status before the query
        // has run; a failure before the first result byte then shows as an
        // exception code among the headers.
        if (status == 200 && !t->exceptionCode.empty()) status = 500;
        t->status = status;
        t->headersDone = true;
        t->lastData = std::chrono::steady_clock::now();
        if (status == 200 && t->sink) t->sink->started();
        return n;
    }
    constexpr std::string_view progressName = "x-clickhouse-progress:";
    if (headerIs(line, progressName)) {
        // Stopped here, before libcurl's own cap ends the transfer with an
        // error that could be anything.
        if (t->headerBytes > kProgressHeaderBudget) {
            t->progressFlood = true;
            return 0;
        }
        std::string_view json = line.substr(progressName.size());
        t->conn->observer->serverProgress(progressField(json, "read_rows"), progressField(json, "read_bytes"),
                                          progressField(json, "total_rows_to_read"));
        return n;
    }
    constexpr std::string_view codeName = "x-clickhouse-exception-code:";
    if (headerIs(line, codeName)) {
        std::string_view v = line.substr(codeName.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        t->exceptionCode = std::string(v);
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Checked before the rows of this data are handled, so that what the
    // stack files hold at the stop ends with a whole row.
    if (t->conn->observer->cancelRequested()) {
        t->cancelled = true;
        return 0;
    }
    t->lastData = std::chrono::steady_clock::now();
    if (t->status != 200) {
        constexpr size_t keep = 64 * 1024;
        if (t->errorBody.size() < keep) t->errorBody.append(data, std::min(n, keep - t->errorBody.size()));
        return n;
    }
    if (!t->sink) return n;
    t->conn->observer->received(n);
    if (!t->sink->data(data, n)) {
        t->stoppedBySink = true;
        return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Called while libcurl waits on the network too (at least about once a
    // second, at once when the signal interrupts its poll).
    if (t->conn->observer->cancelRequested()) {
        t->cancelled = true;
        return 1;
    }
    t->conn->observer->waiting();
    // libcurl has no limit for the wait until the response headers; the
    // progress callback runs while waiting, so the limit is kept here. The
    // same limit holds for every silence inside the body: a server that
    // stalls mid-result would otherwise hold the run forever.
    if (!t->readTimeout || t->readTimeout->count() <= 0) return 0;
    const auto since = t->headersDone ? t->lastData : t->start;
    if (std::chrono::steady_clock::now() - since > *t->readTimeout) {
        t->timedOut = true;
        return 1;
    }
    return 0;
}

int onSocket(void* user, curl_socket_t, curlsocktype purpose) {
    auto* conn = static_cast<Connection*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN)
        debugLine(*conn, "[connect] new connection to " + conn->dsn->host + ":" + std::to_string(conn->dsn->port));
    return CURL_SOCKOPT_OK;
}

// Connections are close-on-exec, so that the flame-graph script never holds
// the keep-alive connection to the server.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode onSslContext(CURL*, void* sslCtx, void* user) {
    auto* conn = static_cast<Connection*>(user);
    OpenSslPtr<X509_STORE> store(X509_STORE_new());
    if (!store) return CURLE_OUT_OF_MEMORY;
    // The store takes references of its own.
    for (const OpenSslPtr<X509>& cert : conn->tls.roots) X509_STORE_add_cert(store.get(), cert.get());
    // Only these roots, in place of the system's.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), store.release());
    return CURLE_OK;
}

struct Request {
    std::string_view body;
    bool isQuery = false;
    std::optional<std::string> queryId;
    std::optional<std::chrono::milliseconds> totalTimeout;
};

// The server's address with the statement's URL parameters.
std::string requestUrl(const Connection& conn, const Request& req) {
    const Dsn& dsn = *conn.dsn;
    std::string url = dsn.scheme + "://";
    url += dsn.host.find(':') != std::string::npos ? "[" + dsn.host + "]" : dsn.host;
    url += ":" + std::to_string(dsn.port) + "/";
    std::vector<std::pair<std::string, std::string>> params;
    // Also makes sure a query never reaches the server's health check, which
    // answers a bare GET of "/".
    if (req.isQuery) params.emplace_back("default_format", "TabSeparatedWithNamesAndTypes");
    if (!dsn.database.empty()) params.emplace_back("database", dsn.database);
    if (dsn.compression) params.emplace_back("enable_http_compression", "1");
    // While the program decides about progress headers, the connection
    // string's own values of these settings stay out.
    const bool ownProgress = conn.progressOff || (req.isQuery && conn.askProgress);
    for (const auto& s : dsn.serverSettings) {
        const bool progressSetting =
            s.first == "send_progress_in_http_headers" || s.first == "http_headers_progress_interval_ms";
        if (!ownProgress || !progressSetting) params.push_back(s);
    }
    if (req.queryId) params.emplace_back("query_id", *req.queryId);
    if (conn.progressOff) {
        params.emplace_back("send_progress_in_http_headers", "0");
    } else if (req.isQuery && conn.askProgress) {
        params.emplace_back("send_progress_in_http_headers", "1");
        params.emplace_back("http_headers_progress_interval_ms", std::to_string(kProgressIntervalMs));
    }
    for (size_t i = 0; i < params.size(); ++i) {
        url += i == 0 ? '?' : '&';
        url += percentEncode(params[i].first) + "=" + percentEncode(params[i].second);
    }
    return url;
}

// What the connection string asks of every request: credentials, time
// limits, keep-alive, compression.
void setConnectionOptions(CURL* curl, const Dsn& dsn) {
    if (!dsn.user.empty() || dsn.hasPassword) {
        // Credentials only as basic authentication, never in the URL, so
        // no error text of libcurl can carry them.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERNAME, dsn.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, dsn.password.c_str());
    }
    if (dsn.connectTimeout && dsn.connectTimeout->count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dsn.connectTimeout->count()));
    long idleSeconds = static_cast<long>(std::max<int64_t>(1, dsn.idleTimeout.count() / 1000));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, idleSeconds);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, idleSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, idleSeconds);
    if (dsn.compression) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    // A large result arrives faster than it is written out, so each read
    // fills the buffer: fewer, larger reads also mean fewer window updates
    // sent back, whose handling the reading side pays for.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1024L * 1024);
}

void setTlsOptions(CURL* curl, Connection& conn) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!conn.tls.roots.empty()) {
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);  // the system bundle is replaced anyway
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &conn);
    }
    if (!conn.tls.clientCertificateFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(curl, CURLOPT_SSLCERT, conn.tls.clientCertificateFile.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
        curl_easy_setopt(curl, CURLOPT_SSLKEY, conn.tls.clientKeyFile.c_str());
        // An empty pass phrase rather than none: without one OpenSSL
        // would prompt on the terminal (the key-pair check refuses such
        // keys first; this holds should the file change in between).
        curl_easy_setopt(curl, CURLOPT_KEYPASSWD, "");
    }
}

void setCallbacks(CURL* curl, Connection& conn, Transfer& t, char* errorBuffer) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &conn);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
}

// What the finished transfer amounts to.
RequestResult transferResult(const Transfer& t, CURLcode code, const char* curlError) {
    RequestResult result;
    result.started = t.headersDone && t.status == 200;
    result.progressFlood = t.progressFlood;
    if (t.stoppedBySink) {
        result.stoppedBySink = true;
        result.error = "clickhouse: result stopped by its reader";
        return result;
    }
    if (t.cancelled) {
        result.cancelled = true;
        result.error = "clickhouse: request cancelled";
        return result;
    }
    if (code != CURLE_OK) {
        result.transportFailed = true;
        if (t.progressFlood) {
            result.error = "clickhouse: more than " + std::to_string(kProgressHeaderBudget / 1024) +
                           " KiB of progress headers before the result";
        } else if (t.timedOut) {
            result.error = std::string("clickhouse: read timeout: ") +
                           (t.headersDone ? "no result data for " : "no response headers within ") +
                           durationText(*t.readTimeout);
        } else {
            std::string text = curlError[0] ? curlError : curl_easy_strerror(code);
            result.error = "clickhouse: " + text;
        }
        if (t.headersDone && t.status != 200 && !t.errorBody.empty())
            *result.error += " (after " + serverError(t.status, t.errorBody, t.exceptionCode).text + ")";
        return result;
    }
    if (t.status != 200) {
        ServerError refused = serverError(t.status, t.errorBody, t.exceptionCode);
        result.serverCode = refused.code;
        result.error = std::move(refused.text);
    }
    return result;
}

RequestResult perform(Connection& conn, const Request& req, ResultSink* sink) {
    CURL* curl = conn.curl.get();
    curl_easy_reset(curl);

    const std::string url = requestUrl(conn, req);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.isQuery) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Expect:"));
    headers.reset(curl_slist_append(headers.release(), "Content-Type: text/plain; charset=utf-8"));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (req.totalTimeout && req.totalTimeout->count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.totalTimeout->count()));
    setConnectionOptions(curl, *conn.dsn);
    if (conn.dsn->scheme == "https") setTlsOptions(curl, conn);

    Transfer t;
    t.conn = &conn;
    t.sink = sink;
    t.readTimeout = conn.dsn->readTimeout;
    t.start = std::chrono::steady_clock::now();
    char curlError[CURL_ERROR_SIZE] = {};
    setCallbacks(curl, conn, t, curlError);

    const CURLcode code = curl_easy_perform(curl);
    // The handle keeps pointers to this frame's buffers until the next reset.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (t.cancelled) conn.observer->cancelled();
    // A server that refuses a statement may leave the rest of its body unread
    // and still keep the connection (18.16 does): the next request there
    // would be read from that rest. A new handle starts on a new connection.
    if (t.headersDone && t.status != 200) {
        if (CURL* fresh = curl_easy_init()) conn.curl.reset(fresh);
    }
    return transferResult(t, code, curlError);
}

// The codes of a server that refuses a setting of the request: one it does
// not know (UNKNOWN_SETTING), one a read-only user may not change (READONLY),
// or one the user's profile holds (SETTING_CONSTRAINT_VIOLATION). The code
// decides, not the message, whose wording changes between versions. Every
// other setting of the request went with the statements before it, so such
// a refusal of a query that asks for progress is one of the progress
// settings; should it be one of the query's own SETTINGS clause, the query
// asked again fails with the same error.
bool refusesSettings(const RequestResult& result) {
    constexpr int kUnknownSetting = 115, kReadonly = 164, kSettingConstraintViolation = 452;
    return result.serverCode == kUnknownSetting || result.serverCode == kReadonly ||
           result.serverCode == kSettingConstraintViolation;
}

// Ends a query the server may still run after a broken transfer.
void killQuery(Connection& conn, const std::optional<std::string>& queryId) {
    if (!queryId) return;
    std::string killSql = "KILL QUERY WHERE query_id='" + *queryId + "'";
    Request kill;
    kill.body = killSql;
    kill.totalTimeout = conn.dsn->killQueryTimeout;
    debugLine(conn, "[exec] " + killSql);
    RequestResult killed = perform(conn, kill, nullptr);
    if (killed.error) debugLine(conn, "[exec] kill failed: " + *killed.error);
}

}  // namespace

ServerError serverError(long status, std::string_view body, std::string_view codeHeader) {
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
    std::string code(codeHeader);
    std::string_view message = body;
    if (body.substr(0, 6) == "Code: ") {
        size_t i = 6;
        std::string digits;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) digits.push_back(body[i++]);
        if (code.empty()) code = digits;
        constexpr std::string_view marker = "DB::Exception: ";
        auto at = body.find(marker);
        message = at != std::string_view::npos ? body.substr(at + marker.size()) : body.substr(i);
        constexpr std::string_view what = ", e.what() = DB::Exception";
        if (message.size() >= what.size() && message.substr(message.size() - what.size()) == what)
            message.remove_suffix(what.size());
    }
    ServerError error;
    if (code.empty()) {
        error.text = "clickhouse: HTTP status " + std::to_string(status);
        if (!message.empty()) error.text += ": " + std::string(message);
        return error;
    }
    int number = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), number);
    if (ec == std::errc() && end == code.data() + code.size()) error.code = number;
    error.text = "code: " + code + ", message: " + std::string(message);
    return error;
}

void CloseConnection::operator()(Connection* conn) const noexcept { delete conn; }

ConnectionHandle openConnection(const ParsedDsn& dsn, TlsSettings tls, RequestObserver* observer, std::string& error) {
    globalInit();
    // Nothing to report to, nothing that cancels.
    static RequestObserver unobserved;
    ConnectionHandle conn(new Connection);
    conn->dsn = dsn.dsn;
    conn->dsnError = dsn.error;
    conn->tls = std::move(tls);
    conn->observer = observer ? observer : &unobserved;
    conn->curl.reset(curl_easy_init());
    if (!conn->curl) {
        error = "clickhouse: cannot create an HTTP client handle";
        return nullptr;
    }
    return conn;
}

RequestResult sendStatement(Connection& conn, std::string_view sql, bool isQuery, ResultSink* sink) {
    RequestResult result;
    if (!conn.dsn) {
        result.error = conn.dsnError;
        return result;
    }
    if (conn.observer->cancelRequested()) {
        conn.observer->cancelled();
        result.cancelled = true;
        result.error = "clickhouse: request cancelled";
        return result;
    }
    Request req;
    req.body = sql;
    req.isQuery = isQuery;
    if (conn.dsn->killQuery) req.queryId = newQueryId();
    debugLine(conn, std::string(isQuery ? "[query] " : "[exec] ") + std::string(sql));
    result = perform(conn, req, sink);
    // Progress is only a nicety: a server (or user profile) that refuses the
    // settings answers the statement without them from then on.
    if (conn.askProgress && isQuery && !result.started && !result.transportFailed && refusesSettings(result)) {
        conn.askProgress = false;
        if (conn.dsn->killQuery) req.queryId = newQueryId();
        result = perform(conn, req, sink);
    }
    // Nor may it fail a run: a server that sends more progress headers than
    // asked for (or a query longer than hours) gets the query again without.
    if (result.progressFlood && !conn.progressOff && !result.cancelled) {
        killQuery(conn, req.queryId);
        conn.progressOff = true;
        conn.observer->serverProgressLost();
        logWarn().msg(
            "the server's progress headers outgrew what the HTTP client accepts before a result: the query is sent "
            "again without progress reporting");
        if (conn.dsn->killQuery) req.queryId = newQueryId();
        result = perform(conn, req, sink);
    }
    // A status other than 200 means the server has ended the query itself;
    // only a broken transfer can leave it running there.
    if (result.transportFailed) killQuery(conn, req.queryId);
    return result;
}

void askServerProgress(Connection& conn, bool ask) { conn.askProgress = ask; }

}  // namespace ember
