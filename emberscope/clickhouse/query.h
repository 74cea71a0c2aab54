// Running statements: queries whose result rows stream into a callback, and
// statements without rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clickhouse/connection.h"
#include "clickhouse/result_row.h"
#include "clickhouse/sql_text.h"

namespace ember {

// Returns an error text to stop the row loop (logged as "fetch error").
using RowCallback = std::function<std::optional<std::string>(const Row&)>;

// Runs a query and hands every row to the callback; failures are fatal.
void fetchQuery(Connection& conn, const std::string& sql, const SqlArgs& args, const RowCallback& onRow);

// As fetchQuery, but a failing query returns its error text instead of
// ending the run: for queries whose answer only adds to a warning.
std::optional<std::string> tryFetchQuery(Connection& conn, const std::string& sql, const SqlArgs& args,
                                         const RowCallback& onRow);

// Runs a statement that returns no rows. Returns an error text on failure.
std::optional<std::string> execStatement(Connection& conn, const std::string& sql);

}  // namespace ember
