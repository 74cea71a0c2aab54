// The connection handle: one libcurl handle per connection string, reused
// for every statement so that connections are kept alive between them.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clickhouse/connection.h"
#include "clickhouse/dsn.h"

namespace ember {

struct CurlFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

struct Connection {
    // The string is parsed before the handle is opened, but an unusable one
    // only fails at the first statement: opening never contacts the server.
    std::optional<Dsn> dsn;
    std::string dsnError;
    TlsSettings tls;
    CurlPtr<CURL> curl;
    RequestObserver* observer = nullptr;  // never null once opened
    bool askProgress = false;             // send_progress_in_http_headers with queries
    // Progress headers outgrew what libcurl accepts before a result: every
    // request from then on asks for none, whatever the connection string says.
    bool progressOff = false;
};

// Receives the body of a successful (status 200) response as it arrives.
struct ResultSink {
    virtual ~ResultSink() = default;
    virtual void started() {}
    // false stops the transfer
    virtual bool data(const char* bytes, size_t size) = 0;
};

// What the server said of a statement it refused.
struct ServerError {
    // X-ClickHouse-Exception-Code, else the "Code: N" the body begins with;
    // none when the answer carries no code (a proxy's page).
    std::optional<int> code;
    std::string text;  // "code: 81, message: ..." as logged
};

struct RequestResult {
    std::optional<std::string> error;
    std::optional<int> serverCode;  // of a statement the server refused
    bool started = false;           // the 200 headers arrived before the failure
    bool stoppedBySink = false;     // the sink refused the data: its own error counts
    bool transportFailed = false;
    bool progressFlood = false;  // stopped before the result: too many progress headers
    bool cancelled = false;      // the observer asked for the end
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

// "Code: 81, e.displayText() = DB::Exception: ..." bodies as the error and
// its code.
ServerError serverError(long status, std::string_view body, std::string_view codeHeader);

}  // namespace ember
