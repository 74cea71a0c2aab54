// The ClickHouse client: connection strings, named TLS settings and the
// connection handle that runs statements over the HTTP interface.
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

// A parsed connection string. `error` is set when the string is unusable.
struct Dsn {
    std::string scheme;  // "http" or "https"
    std::string user;
    std::string password;
    bool hasPassword = false;
    std::string host;    // without brackets for IPv6
    int port = 8123;
    std::string database;
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::chrono::milliseconds idleTimeout{3600 * 1000};
    std::optional<std::chrono::milliseconds> readTimeout;
    std::string location = "UTC";
    bool debug = false;
    bool killQuery = false;
    std::optional<std::chrono::milliseconds> killQueryTimeout;
    std::optional<std::string> tlsConfig;
    bool compression = false;
    std::vector<std::pair<std::string, std::string>> serverSettings;  // passed as URL parameters
};

std::optional<Dsn> parseDsn(std::string_view text, std::string& error);

// The value forms of connection-string parameters: durations like "30s",
// "1m30s", "500ms"; booleans 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);
std::optional<bool> parseBool(std::string_view text);

// The connection string with the password removed from its user part.
std::string redactDsn(std::string_view text);

struct Connection;  // opaque; owned by the run
std::shared_ptr<Connection> openConnection(const std::string& dsn, std::string& error);
// Queries from now on ask the server for X-ClickHouse-Progress headers (for
// the status line); a server that refuses the setting is asked no more.
void askServerProgress(Connection& conn, bool ask);

// The SQL literal forms: texts, and points in time as
// toDateTime('<UTC wall clock>', 'UTC'), the same instant in every zone.
struct TimePoint;
std::string sqlLiteral(std::string_view text);
std::string sqlLiteral(const TimePoint& point);

}  // namespace ember
