// Selecting the queries of the time range and saving their texts.
#pragma once

#include <cstdint>
#include <string>

#include "clickhouse/query.h"
#include "stages/statements.h"

namespace ember {

class QueryTexts;

// Checks the pattern, runs the query selection and writes one .sql file per
// selected row; `texts`, when given, keeps what the report page shows of
// them. The sampling statement narrows its samples by the same selection.
void applyQueryFilter(Connection& conn, const Selection& selection, const std::string& outputDir,
                      QueryTexts* texts = nullptr);

// The row callback of the selection query: saves the query text under the
// host's folder of `outputDir` as <query id>.sql and counts the file;
// `texts`, when given, keeps what the report page shows of it.
void writeQueryFile(const std::string& outputDir, const Row& row, int64_t& fileCount, QueryTexts* texts = nullptr);

}  // namespace ember
