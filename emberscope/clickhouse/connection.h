// The ClickHouse client: TLS settings, the request observer and the
// connection handle that runs statements over the HTTP interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/dsn.h"
#include "clickhouse/openssl_ptr.h"

namespace ember {

// TLS client settings of a connection, prepared before it is opened.
struct TlsSettings {
    std::vector<OpenSslPtr<X509>> roots;  // the only trusted roots; empty: the system's
    std::string clientCertificateFile;    // empty: no client certificate
    std::string clientKeyFile;
};

// What a request reports while the client waits on the server, and how its
// caller ends that wait. The driver supplies one (the status line, the stop
// signals), so the client itself knows neither; a test can pass a recorder.
// Every call comes from the one thread of control, inside the request.
class RequestObserver {
  public:
    virtual ~RequestObserver() = default;
    // The server's figures from a progress header (total 0: not known).
    virtual void serverProgress(uint64_t /*rows*/, uint64_t /*bytes*/, uint64_t /*totalRows*/) {}
    // They come no more: the query was sent again without progress headers.
    virtual void serverProgressLost() {}
    // Result bytes arrived.
    virtual void received(size_t /*bytes*/) {}
    // The request is waiting (called at least about once a second).
    virtual void waiting() {}
    // The client is about to write one of its own diagnostic lines to
    // standard error.
    virtual void beforeDiagnostic() {}
    // Asked before each statement and throughout its transfer: true ends it
    // at once.
    virtual bool cancelRequested() { return false; }
    // A statement was not sent, or its transfer was ended, because of
    // cancelRequested(). The run ends here; should this return, the
    // statement fails as cancelled.
    virtual void cancelled() {}
};

struct Connection;  // opaque; owned by the run
struct CloseConnection {
    void operator()(Connection* conn) const noexcept;
};
using ConnectionHandle = std::unique_ptr<Connection, CloseConnection>;

// Opening never contacts the server; it fails only when no HTTP client can
// be made. `observer` (none: nothing is reported, nothing cancels) hears
// from every request and must outlive the handle.
ConnectionHandle openConnection(const ParsedDsn& dsn, TlsSettings tls, RequestObserver* observer, std::string& error);
// Queries from now on ask the server for X-ClickHouse-Progress headers (for
// the status line); a server that refuses the setting is asked no more.
void askServerProgress(Connection& conn, bool ask);

}  // namespace ember
