// Temporary: replaced by the real units of the flame-graph subsystem.
#include <stdexcept>
#include "flamegraph/query_filter.h"
#include "flamegraph/stack_files.h"
#include "flamegraph/svg.h"
namespace ember {
// Throws std::logic_error, so a call to one of the stub functions below ends in an exception, not
// in a made-up result. Because it is [[noreturn]], stubs with a return type can end in this call
// without a return statement.
[[noreturn]] static void notYet() { throw std::logic_error("not built yet"); }
const char* const queryLogSQLTemplate = "";
const char* const traceLogSQLTemplate = "";
// The parameters are unnamed because the body reads none of them; no query is sent before the
// exception.
WhereClause applyQueryFilter(Connection&, const Settings&, const std::string&, const std::vector<std::string>&,
                             const TimePoint&, const TimePoint&, const WhereClause&) { notYet(); }
std::string stackFilePath(const Settings&, const std::string&, const std::string&, const std::string&, const std::string&) { notYet(); }
std::string cleanPath(const std::string&) { notYet(); }
void handleStackRow(const Settings&, StackFiles&, const Row&) { notYet(); }
void writeStackLine(const Settings&, StackFiles&, const std::string&, const std::string&, const std::string&,
                    const std::string&, uint64_t, uint64_t) { notYet(); }
void closeStackFile(const Settings&, const std::string&, StackFile&) { notYet(); }
std::string findFlameGraphScript(const Settings&) { notYet(); }
// Throws before a script is started or a file is written.
void writeSVG(const Settings&, const std::string&, const std::string&, const std::string&, const std::string&) { notYet(); }
}  // namespace ember
