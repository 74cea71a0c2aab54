// Selecting the queries of the time range and saving their texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/settings.h"
#include "clickhouse/query.h"

namespace ember {
class QueryTexts;
}

namespace ember {

struct WhereClause {
    std::string text;
    SqlArgs args;
};

extern const char* const queryLogSQLTemplate;

// A system table as the run reads it: local, or on every replica through
// clusterAllReplicas with the cluster name as a literal.
std::string systemTable(const std::string& cluster, const std::string& table);

// The trace types a run selects unless told otherwise.
inline const std::vector<std::string> defaultTraceTypes = {"Real", "CPU", "Memory", "MemorySample"};

// " trace_type IN ('CPU','Real')": how both sampling statements' where
// clauses begin, every trace type as a literal.
std::string traceTypeCondition(const std::vector<std::string>& traceTypes);

// Runs the selection query, writes one .sql file per selected row and returns
// the sampling where clause extended by the pattern and query-id conditions.
WhereClause applyQueryFilter(Connection& conn, const Settings& settings, const std::string& pattern,
                             const std::vector<std::string>& queryIds, const TimePoint& from,
                             const TimePoint& to, const WhereClause& samplingWhere, QueryTexts* texts = nullptr);

// The row callback of the selection query: saves the query text under the
// host's folder as <query id>.sql and counts the file; `texts`, when given,
// keeps what the report page shows of it.
void writeQueryFile(const Settings& settings, const Row& row, int64_t& fileCount, QueryTexts* texts = nullptr);

// The selection where clause and the two conditions both queries receive.
struct QueryConditions {
    WhereClause selection;
    WhereClause sampling;
};
QueryConditions buildQueryConditions(const std::string& pattern, const std::vector<std::string>& queryIds,
                                     const TimePoint& from, const TimePoint& to, const WhereClause& samplingWhere);

}  // namespace ember
