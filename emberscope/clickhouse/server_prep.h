// Preparing the server side of a run: the connection handle, the version
// check and the flush of the system logs, before any data is read.
#pragma once

#include <string>
#include <string_view>

#include "clickhouse/connection.h"

namespace ember {

// The connection of the run, with its TLS settings; `observer` hears from its
// requests (see RequestObserver) and outlives it.
ConnectionHandle openDbConnection(const ParsedDsn& dsn, TlsSettings tls, RequestObserver* observer);
// 20.5 or later; with normalized queries (normalizedQueryHash) 20.6 or later.
void checkClickHouseVersion(Connection& conn, bool normalizedQueries);
void flushSystemLog(Connection& conn);

// Dot-separated numeric components, missing ones count as 0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace ember
