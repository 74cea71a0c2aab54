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
#include "clickhouse/sql_text.h"

namespace ember {

// One result row: column name -> value (text, or unsigned 64-bit).
using RowValue = std::variant<std::string, uint64_t>;
struct Row {
    std::vector<std::string> names;
    std::vector<RowValue> values;

    // The value of the last column of that name; the process ends through a
    // fatal "fetch error" entry when it is missing or of another type.
    const std::string& text(std::string_view name) const;
    uint64_t u64(std::string_view name) const;
};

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
