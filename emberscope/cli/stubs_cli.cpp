// Temporary: replaced by the real units of the command line subsystem.
#include <stdexcept>
#include "cli/date.h"
#include "cli/log.h"
#include "cli/run.h"
namespace ember {
// Gives the command-line, settings, date and log functions bodies that do none of the real work.
// Functions that have to hand back a computed result end in notYet, which throws std::logic_error,
// as do run, generate, createOutputDir and fatalExit. The log side stays usable: entries can be
// created and chained, and the set-up calls do nothing. A Fatal entry is the exception, since its
// msg throws.
[[noreturn]] static void notYet() { throw std::logic_error("not built yet"); }
// Because notYet is declared noreturn, these bodies need no return statement in spite of their
// result types.
int emberscopeMain(int, char**) { notYet(); }
void run(const Settings&) { notYet(); }
void generate(const Settings&) { notYet(); }
void createOutputDir(const Settings&) { notYet(); }
std::optional<TimePoint> parseDateText(std::string_view, std::string&) { notYet(); }
std::string defaultDateText(int64_t) { notYet(); }
TimePoint parseDate(const Settings&, std::string_view) { notYet(); }
const std::string& Settings::text(std::string_view) const { notYet(); }
int64_t Settings::integer(std::string_view) const { notYet(); }
bool Settings::boolean(std::string_view) const { notYet(); }
const std::vector<std::string>& Settings::list(std::string_view) const { notYet(); }
LogEntry::LogEntry(Level l) : level_(l), enabled_(true) {}
LogEntry& LogEntry::str(std::string_view, std::string_view) { return *this; }
LogEntry& LogEntry::integer(std::string_view, int64_t) { return *this; }
LogEntry& LogEntry::strs(std::string_view, const std::vector<std::string>&) { return *this; }
LogEntry& LogEntry::rawJson(std::string_view, std::string_view) { return *this; }
LogEntry& LogEntry::withStack() { return *this; }
LogEntry& LogEntry::err(std::string_view) { return *this; }
// For a Fatal entry the chain ends in the exception here, so a fatalExit call placed after it is
// not reached.
void LogEntry::msg(std::string_view) { if (level_ == Level::Fatal) notYet(); }
LogEntry logDebug() { return LogEntry(Level::Debug); }
LogEntry logInfo() { return LogEntry(Level::Info); }
LogEntry logFatal() { return LogEntry(Level::Fatal); }
LogEntry logPlain() { return LogEntry(Level::None); }
void fatalExit() { notYet(); }
void setLogLevel(Level) {}
void useConsoleWriter() {}
void plainLog(std::string_view) {}
std::string jsonQuote(std::string_view) { notYet(); }
}  // namespace ember
