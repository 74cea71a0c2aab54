#include "stages/statements.h"

namespace ember {

namespace {

// The folded stack of a group of samples: "allocate" or "free" by the sign
// of the sizes for a memory trace type, else the trace type, then the frames
// from the outermost caller in, each symbol with its source line. Written as
// the sampling query holds it.
constexpr std::string_view kStackColumn =
    "\tconcat(\n"
    "\t\tmultiIf( \n"
    "\t\t\tposition( toString(trace_type), 'Memory') > 0 AND sum(size) >= 0, 'allocate;',\n"
    "\t\t\tposition( toString(trace_type), 'Memory') > 0 AND sum(size) < 0, 'free;',\n"
    "\t\t\tconcat( toString(trace_type), ';')\n"
    "\t\t),\n"
    "\t\tarrayStringConcat(arrayReverse(arrayMap(x -> concat( demangle(addressToSymbol(x)), '#', addressToLine(x) "
    "), trace)), ';')\n"
    "\t) AS stack\n";

constexpr std::string_view kSamplingLayout = R"SQL(
SELECT 
	hostName() AS host_name,
    {queryIdField},
	trace_type,
	sum(abs(size)) AS total_size,
	count() AS samples, 
{stack}FROM {from}
WHERE {where}
GROUP BY host_name, query_id, trace_type, trace
SETTINGS allow_introspection_functions=1
)SQL";

constexpr std::string_view kQuerySelectionTemplate =
    "\nSELECT DISTINCT hostName() AS host_name, {queryField}, {queryIdField} \nFROM {from}\nWHERE {where}\n";

// The inner aggregation is the sampling query's, once per range a sample
// falls in (a sample in both ranges counts in both), so that every stack and
// its "allocate"/"free" prefix come out as a run over that range alone would
// write them. The outer one adds each query's stacks to its host's global
// file as well (kind "global", where a query called "global" is still a
// "query"), and pairs the two ranges per stack. Rows come grouped by file,
// those with baseline samples first, so that the first row of a file tells
// whether it has a baseline at all.
constexpr std::string_view kDifferentialTemplate = R"SQL(
SELECT
	host_name,
	file_kind,
	if(file_kind = 'global', '', query_id) AS file_id,
	trace_type,
	stack,
	sumIf(value, diff_window = 1) AS baseline_value,
	sumIf(value, diff_window = 2) AS main_value,
	sumIf(samples, diff_window = 1) AS baseline_samples
FROM (
	SELECT
		hostName() AS host_name,
		{queryIdField},
		trace_type,
		arrayJoin(arrayFilter(w -> w != 0, [
			if(event_time >= ? AND event_time <= ?, 1, 0),
			if(event_time >= ? AND event_time <= ?, 2, 0)
		])) AS diff_window,
		if(position(toString(trace_type), 'Memory') > 0, sum(abs(size)), count()) AS value,
		count() AS samples,
{stack}	FROM {from}
	WHERE {where}
	GROUP BY host_name, query_id, trace_type, trace, diff_window
)
ARRAY JOIN if(query_id = '', ['global'], ['query', 'global']) AS file_kind
GROUP BY host_name, file_kind, file_id, trace_type, stack
ORDER BY host_name, file_kind, file_id, trace_type, baseline_samples = 0, stack
SETTINGS allow_introspection_functions=1
)SQL";

constexpr std::string_view kInRange = "event_time >= ? AND event_time <= ?";

// The stack column inside a subquery: one tab deeper, without the blanks
// that end some of the sampling query's lines.
std::string nestedOnce(std::string_view lines) {
    std::string out;
    while (!lines.empty()) {
        const size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        while (line.ends_with(' ')) line.remove_suffix(1);
        out += '\t';
        out += line;
        out += '\n';
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
    return out;
}

// A system table as the run reads it: local, or on every replica through
// clusterAllReplicas with the cluster name as a literal.
std::string systemTable(const Selection& selection, std::string_view table) {
    if (selection.cluster.empty()) return std::string(table);
    return "clusterAllReplicas(" + sqlLiteral(selection.cluster) + ", " + std::string(table) + ")";
}

// The samples with the query each was taken for.
std::string sampledTables(const Selection& selection) {
    return systemTable(selection, "system.trace_log") + " AS t ANY LEFT JOIN " +
           systemTable(selection, "system.query_log") + " AS q ON q.query_id=t.query_id";
}

// A sample of no logged query (the join leaves q.query_id empty) has no
// shape: it goes to the global file only, as one without a query id does.
std::string sampleQueryIdField(const Selection& selection) {
    return selection.normalize ? "if(q.query_id = '', '', toString(normalizedQueryHash(q.query))) AS query_id"
                               : "t.query_id AS query_id";
}

// " trace_type IN ('CPU','Real')": every trace type as a literal.
std::string traceTypeCondition(const std::vector<std::string>& traceTypes) {
    std::string text = " trace_type IN (";
    for (size_t i = 0; i < traceTypes.size(); ++i) {
        if (i) text += ',';
        text += sqlLiteral(traceTypes[i]);
    }
    return text + ")";
}

// The pattern and the query ids narrow every statement about queries alike.
void appendQueryConditions(const Selection& selection, Statement& where) {
    if (!selection.queryFilter.empty()) {
        // q.query, not query: with normalized queries the selection names its
        // normalized text "query", and an alias wins over a column in WHERE;
        // the pattern is meant for the text as the query was sent, in every
        // statement.
        where.sql += " AND match(q.query, ?) ";
        where.args.emplace_back(selection.queryFilter);
    }
    if (!selection.queryIds.empty()) {
        // Ids go in as literals: a quote or backslash in one cannot end the literal.
        where.sql += " AND query_id IN (";
        for (size_t i = 0; i < selection.queryIds.size(); ++i) {
            if (i) where.sql += ',';
            where.sql += sqlLiteral(selection.queryIds[i]);
        }
        where.sql += ") ";
    }
}

}  // namespace

const std::string traceLogSQLTemplate = formatSQLTemplate(kSamplingLayout, {{"stack", std::string(kStackColumn)}});

Statement querySelectionStatement(const Selection& selection) {
    Statement where{std::string(kInRange), {selection.range.from, selection.range.to}};
    appendQueryConditions(selection, where);
    const bool normalize = selection.normalize;
    return {formatSQLTemplate(
                kQuerySelectionTemplate,
                {{"queryField", normalize ? "normalizeQuery(q.query) AS query" : "q.query"},
                 {"queryIdField", normalize ? "toString(normalizedQueryHash(q.query)) AS query_id" : "q.query_id"},
                 {"from", systemTable(selection, "system.query_log") + " AS q"},
                 {"where", where.sql}}),
            where.args};
}

Statement samplingStatement(const Selection& selection) {
    Statement where{traceTypeCondition(selection.traceTypes) + " AND " + std::string(kInRange),
                    {selection.range.from, selection.range.to}};
    appendQueryConditions(selection, where);
    return {formatSQLTemplate(traceLogSQLTemplate, {{"where", where.sql},
                                                    {"from", sampledTables(selection)},
                                                    {"queryIdField", sampleQueryIdField(selection)}}),
            where.args};
}

Statement differentialStatement(const Selection& selection) {
    const TimeRange& main = selection.range;
    const TimeRange& baseline = selection.baseline.value();
    Statement where{traceTypeCondition(selection.traceTypes) + " AND ((" + std::string(kInRange) + ") OR (" +
                        std::string(kInRange) + "))",
                    {main.from, main.to, baseline.from, baseline.to}};
    appendQueryConditions(selection, where);
    // The range tests of the select list come before the where clause.
    Statement statement{formatSQLTemplate(kDifferentialTemplate, {{"where", where.sql},
                                                                  {"from", sampledTables(selection)},
                                                                  {"queryIdField", sampleQueryIdField(selection)},
                                                                  {"stack", nestedOnce(kStackColumn)}}),
                        {baseline.from, baseline.to, main.from, main.to}};
    statement.args.insert(statement.args.end(), where.args.begin(), where.args.end());
    return statement;
}

Statement traceTypeEnumStatement() {
    return {
        "SELECT type FROM system.columns WHERE database = 'system' AND table = 'trace_log' AND name = "
        "'trace_type'",
        {}};
}

// Count and max read two small columns, no symbols.
Statement sampleCountStatement(const Selection& selection, const std::vector<std::string>& traceTypes) {
    return {"SELECT count() AS samples, countIf(" + std::string(kInRange) +
                ") AS in_range, toUInt64(toUnixTimestamp(max(event_time))) AS newest FROM " +
                systemTable(selection, "system.trace_log") + " WHERE" + traceTypeCondition(traceTypes),
            {selection.range.from, selection.range.to}};
}

}  // namespace ember
