// SQL text: literals, templates and the arguments bound into statements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/date.h"

namespace ember {

using SqlArg = std::variant<std::string, TimePoint>;
using SqlArgs = std::vector<SqlArg>;

// The SQL literal forms: texts, and points in time as
// toDateTime('<UTC wall clock>', 'UTC'), the same instant in every zone.
std::string sqlLiteral(std::string_view text);
std::string sqlLiteral(const TimePoint& point);

std::string formatSQLTemplate(std::string_view tmpl, const std::map<std::string, std::string>& vars);

// Writes the arguments into the SQL text (placeholders "?" outside quoted
// literals); nullopt with `error` "clickhouse: wrong placeholder count".
std::optional<std::string> bindArguments(std::string_view sql, const SqlArgs& args, std::string& error);

// "[a b 2020-05-20 13:40:00 +0300 +0300]": the "sqlArgs" field form.
std::string formatSqlArgs(const SqlArgs& args);

}  // namespace ember
