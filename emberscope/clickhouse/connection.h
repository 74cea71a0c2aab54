// The ClickHouse client: named TLS settings and the connection handle that
// runs statements over the HTTP interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

// TLS client settings registered by name before a connection uses them.
struct TlsSettings {
    bool customRoots = false;             // use caPem as the only trusted roots
    std::string caPem;                    // every PEM certificate of the tls-ca file
    std::string clientCertificateFile;   // empty: no client certificate
    std::string clientKeyFile;
};

void registerTlsConfig(const std::string& name, const TlsSettings& settings);
// A copy of the settings registered under the name (defaults when none).
TlsSettings lookupTlsConfig(const std::string& name);

struct Connection;  // opaque; owned by the run
std::shared_ptr<Connection> openConnection(const std::string& dsn, std::string& error);
// Queries from now on ask the server for X-ClickHouse-Progress headers (for
// the status line); a server that refuses the setting is asked no more.
void askServerProgress(Connection& conn, bool ask);

}  // namespace ember
