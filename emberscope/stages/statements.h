// The statements a run sends about the server's logs, all built here from
// what the run selects: the query selection, the sampling query, the
// differential query and the diagnostic queries behind the warnings.
//
// Every statement reads the same tables (local, or on every replica through
// clusterAllReplicas) and narrows them alike: trace types, time range,
// query-text pattern, query ids. Texts of the selection go in as literals or
// "?" arguments, never as SQL of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "clickhouse/sql_text.h"

namespace ember {

// What a run selects, the same in every statement it sends.
struct Selection {
    TimeRange range;
    std::optional<TimeRange> baseline;  // the differential statement's second range
    std::vector<std::string> traceTypes;
    std::string queryFilter;            // a regular expression over the query text; empty: every query
    std::vector<std::string> queryIds;  // empty: every query
    std::string cluster;                // empty: the addressed server only
    bool normalize = false;             // queries go by their normalized text and its hash, not by id
};

// A statement and the arguments of its "?" placeholders, in order.
struct Statement {
    std::string sql;
    SqlArgs args;
};

// The sampling query with the placeholders {queryIdField}, {from} and
// {where}: one row per host, query, trace type and distinct trace, its frames
// symbolised and folded outermost first.
extern const std::string traceLogSQLTemplate;

// The queries of the range: host_name, query (its text) and query_id.
Statement querySelectionStatement(const Selection& selection);
// The stack rows of the range: host_name, query_id, trace_type, total_size,
// samples and stack.
Statement samplingStatement(const Selection& selection);
// The stack rows of both ranges at once, grouped by file (needs a baseline):
// host_name, file_kind, file_id, trace_type, stack, baseline_value,
// main_value and baseline_samples.
Statement differentialStatement(const Selection& selection);
// The trace types the addressed server knows: one row, the enum type of
// system.trace_log's trace_type column.
Statement traceTypeEnumStatement();
// Of these trace types: all samples, those in the range, and the newest's
// time in Unix seconds (samples, in_range, newest).
Statement sampleCountStatement(const Selection& selection, const std::vector<std::string>& traceTypes);

}  // namespace ember
