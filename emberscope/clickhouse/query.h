// Running statements: templates, arguments, streamed result rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/date.h"
#include "clickhouse/connection.h"
#include "clickhouse/result_row.h"

namespace ember {

using SqlArg = std::variant<std::string, TimePoint>;
using SqlArgs = std::vector<SqlArg>;

// Returns an error text to stop the row loop (logged as "fetch error").
using RowCallback = std::function<std::optional<std::string>(const Row&)>;

std::string formatSQLTemplate(std::string_view tmpl, const std::map<std::string, std::string>& vars);

// Writes the arguments into the SQL text (placeholders "?" outside quoted
// literals); nullopt with `error` "clickhouse: wrong placeholder count".
std::optional<std::string> bindArguments(std::string_view sql, const SqlArgs& args, std::string& error);

// "[a b 2020-05-20 13:40:00 +0300 +0300]": the "sqlArgs" field form.
std::string formatSqlArgs(const SqlArgs& args);

// Runs a query and hands every row to the callback; failures are fatal.
void fetchQuery(Connection& conn, const std::string& sql, const SqlArgs& args, const RowCallback& onRow);

// As fetchQuery, but a failing query returns its error text instead of
// ending the run: for queries whose answer only adds to a warning.
std::optional<std::string> tryFetchQuery(Connection& conn, const std::string& sql, const SqlArgs& args,
                                         const RowCallback& onRow);

// Runs a statement that returns no rows. Returns an error text on failure.
std::optional<std::string> execStatement(Connection& conn, const std::string& sql);

}  // namespace ember
