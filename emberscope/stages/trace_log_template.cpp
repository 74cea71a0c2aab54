#include "stages/stack_files.h"

namespace ember {

// The server aggregates the samples: one row per host, query, trace type and
// distinct trace, its frames symbolised and folded outermost first.
const char* const traceLogSQLTemplate = R"SQL(
SELECT 
	hostName() AS host_name,
    {queryIdField},
	trace_type,
	sum(abs(size)) AS total_size,
	count() AS samples, 
	concat(
		multiIf( 
			position( toString(trace_type), 'Memory') > 0 AND sum(size) >= 0, 'allocate;',
			position( toString(trace_type), 'Memory') > 0 AND sum(size) < 0, 'free;',
			concat( toString(trace_type), ';')
		),
		arrayStringConcat(arrayReverse(arrayMap(x -> concat( demangle(addressToSymbol(x)), '#', addressToLine(x) ), trace)), ';')
	) AS stack
FROM {from}
WHERE {where}
GROUP BY host_name, query_id, trace_type, trace
SETTINGS allow_introspection_functions=1
)SQL";

}  // namespace ember
