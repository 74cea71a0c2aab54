// Preparing the server side of a run.
#pragma once

#include <memory>
#include <string>

#include "base/settings.h"
#include "clickhouse/connection.h"

namespace ember {

// The TLS settings from the options tls-ca, tls-certificate and tls-key when
// the connection string names TLS settings (the text "tls_config"), else the
// defaults. A string that names them is parsed first: an unusable one ends
// the run here.
TlsSettings prepareTLSConfig(const ParsedDsn& dsn, const Settings& settings);
// The connection of the run, with its TLS settings; `observer` hears from its
// requests (see RequestObserver) and outlives it.
ConnectionHandle openDbConnection(const ParsedDsn& dsn, TlsSettings tls, RequestObserver* observer);
void checkClickHouseVersion(const Settings& settings, Connection& conn);
void flushSystemLog(Connection& conn);

// Dot-separated numeric components, missing ones count as 0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace ember
