// Temporary: replaced by the real units of the ClickHouse access subsystem.
#include <stdexcept>
#include "clickhouse/query.h"
#include "clickhouse/server.h"
namespace ember {
// Because this is [[noreturn]], the functions below that have a return type need no return
// statement: control leaves through the std::logic_error, so no value is produced, not even the
// reference Row::text promises.
[[noreturn]] static void notYet() { throw std::logic_error("not built yet"); }
// These definitions have external linkage, so a unit that really defines one of them cannot be
// linked together with its stub: registerTlsConfig, for one, would then be defined twice.
void registerTlsConfig(const std::string&, const TlsSettings&) { notYet(); }
std::optional<Dsn> parseDsn(std::string_view, std::string&) { notYet(); }
std::string redactDsn(std::string_view) { notYet(); }
std::shared_ptr<Connection> openConnection(const std::string&, std::string&) { notYet(); }
std::string sqlLiteral(std::string_view) { notYet(); }
std::string sqlLiteral(const TimePoint&) { notYet(); }
const std::string& Row::text(std::string_view) const { notYet(); }
uint64_t Row::u64(std::string_view) const { notYet(); }
std::string formatSQLTemplate(std::string_view, const std::map<std::string, std::string>&) { notYet(); }
// Callers see the exception here, not an empty optional with text in the error parameter.
std::optional<std::string> bindArguments(std::string_view, const SqlArgs&, std::string&) { notYet(); }
std::string formatSqlArgs(const SqlArgs&) { notYet(); }
void fetchQuery(Connection&, const std::string&, const SqlArgs&, const RowCallback&) { notYet(); }
std::optional<std::string> execStatement(Connection&, const std::string&) { notYet(); }
void prepareTLSConfig(const std::string&, const Settings&) { notYet(); }
std::shared_ptr<Connection> openDbConnection(const std::string&) { notYet(); }
void checkClickHouseVersion(const Settings&, Connection&) { notYet(); }
void flushSystemLog(Connection&) { notYet(); }
int compareVersions(std::string_view, std::string_view) { notYet(); }
}  // namespace ember
