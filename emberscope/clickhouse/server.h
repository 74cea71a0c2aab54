// Preparing the server side of a run.
#pragma once

#include <memory>
#include <string>

#include "base/settings.h"
#include "clickhouse/connection.h"

namespace ember {

void prepareTLSConfig(const std::string& dsn, const Settings& settings);
std::shared_ptr<Connection> openDbConnection(const std::string& dsn);
void checkClickHouseVersion(const Settings& settings, Connection& conn);
void flushSystemLog(Connection& conn);

// Dot-separated numeric components, missing ones count as 0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace ember
