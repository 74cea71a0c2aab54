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
};

// One statement, one HTTP request. Queries go by GET and ask for
// TabSeparatedWithNamesAndTypes; other statements go by POST.
RequestResult sendStatement(Connection& conn, std::string_view sql, bool isQuery, ResultSink* sink);

// "Code: 81, e.displayText() = DB::Exception: ..." bodies as an error text.
std::string serverErrorText(long status, std::string_view body, std::string_view codeHeader);

// Every PEM certificate of the text; blocks that are not certificates, or
// do not decode, are skipped.
std::vector<X509*> parsePemCertificates(std::string_view pem);

}  // namespace ember
