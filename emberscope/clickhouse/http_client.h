// The connection handle: one libcurl handle per connection string, reused
// for every statement so that connections are kept alive between them.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/connection.h"
#include "clickhouse/dsn.h"

namespace ember {

struct Connection {
    std::string dsnText;
    // The string is parsed when the handle is opened, but an unusable one
    // only fails at the first statement: opening never contacts the server.
    std::optional<Dsn> dsn;
    std::string dsnError;
    TlsSettings tls;
    std::vector<X509*> roots;  // parsed from tls.caPem when tls.customRoots
    CURL* curl = nullptr;
    bool askProgress = false;  // send_progress_in_http_headers with queries
    // Progress headers outgrew what libcurl accepts before a result: every
    // request from then on asks for none, whatever the connection string says.
    bool progressOff = false;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
};

// Receives the body of a successful (status 200) response as it arrives.
struct ResultSink {
    virtual ~ResultSink() = default;
    virtual void started() {}
    // false stops the transfer
    virtual bool data(const char* bytes, size_t size) = 0;
};

struct RequestResult {
    std::optional<std::string> error;
    bool started = false;        // the 200 headers arrived before the failure
    bool stoppedBySink = false;  // the sink refused the data: its own error counts
    bool transportFailed = false;
    bool progressFlood = false;  // stopped before the result: too many progress headers
};

// libcurl (since 8.3, and Debian's 7.88.1 with its fix) ends a response whose
// headers pass 300 KiB; progress headers count until the result begins. A
// query is given up, and asked again without progress, once its headers pass
// this much, below that cap.
constexpr size_t kProgressHeaderBudget = 256 * 1024;
// One progress header every 10 s: an hour of aggregation before the first
// row sends 360 of about 220 bytes, a third of the budget.
constexpr int kProgressIntervalMs = 10000;

// One statement, one HTTP request. Queries go by GET and ask for
// TabSeparatedWithNamesAndTypes; other statements go by POST.
RequestResult sendStatement(Connection& conn, std::string_view sql, bool isQuery, ResultSink* sink);

// "Code: 81, e.displayText() = DB::Exception: ..." bodies as an error text.
std::string serverErrorText(long status, std::string_view body, std::string_view codeHeader);

// Every PEM certificate of the text; blocks that are not certificates, or
// do not decode, are skipped.
std::vector<X509*> parsePemCertificates(std::string_view pem);

}  // namespace ember
