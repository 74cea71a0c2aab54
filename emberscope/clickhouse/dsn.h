// Connection strings: scheme://[user[:password]@]host[:port][/database][?params],
// read once into a Dsn, and their redacted form for logs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ember {

// A parsed connection string. `error` is set when the string is unusable.
struct Dsn {
    std::string scheme;  // "http" or "https"
    std::string user;
    std::string password;
    bool hasPassword = false;
    std::string host;  // without brackets for IPv6
    int port = 8123;
    std::string database;
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::chrono::milliseconds idleTimeout{3600 * 1000};
    std::optional<std::chrono::milliseconds> readTimeout;
    std::string location = "UTC";
    bool debug = false;
    bool killQuery = false;
    std::optional<std::chrono::milliseconds> killQueryTimeout;
    std::optional<std::string> tlsConfig;  // names the run's TLS settings; any name gives the same
    bool compression = false;
    std::vector<std::pair<std::string, std::string>> serverSettings;  // passed as URL parameters
};

std::optional<Dsn> parseDsn(std::string_view text, std::string& error);

// A connection string as given and what parsing it made of it: read once,
// with the run's configuration, for the TLS settings and the connection
// alike. An unusable
// one keeps why; opening never contacts the server, so it fails at the first
// statement.
struct ParsedDsn {
    std::string text;
    std::optional<Dsn> dsn;
    std::string error;  // why `dsn` is empty
};
ParsedDsn readDsn(std::string_view text);

// Durations of connection-string parameters: "30s", "1m30s", "500ms"
// (booleans are read by parseBool).
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// The connection string with the password removed from its user part.
std::string redactDsn(std::string_view text);

}  // namespace ember
