// The process-wide structured logger.
//
// An entry is built field by field and written when its message is given:
//   logInfo().str("dsn", dsn).msg("connected to ClickHouse");
//   logFatal().withStack().str("sql", sql).err(e).msg("");   // exits with 1
// JSON entries: {"level":..., fields in the order added, "time":..., "message":...}
// on standard error; the console writer (option `console`) writes readable
// lines to standard output instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

enum class Level { Debug, Info, Warn, Fatal, None };

class LogEntry {
  public:
    explicit LogEntry(Level level);
    LogEntry(LogEntry&&) = default;

    LogEntry& str(std::string_view key, std::string_view value);
    LogEntry& integer(std::string_view key, int64_t value);
    LogEntry& strs(std::string_view key, const std::vector<std::string>& values);
    // A value that is already JSON text, written as it stands (e.g. "{}").
    LogEntry& rawJson(std::string_view key, std::string_view json);
    // Wraps the next err() with the call stack captured here: the error text
    // becomes ": " + cause and a "stack" list of frames is added.
    LogEntry& withStack();
    // The error under "error" (with withStack(): the "stack" field first).
    LogEntry& err(std::string_view errorText);

    // Writes the entry. A fatal entry ends the process with status 1.
    void msg(std::string_view message);

    bool enabled() const { return enabled_; }

  private:
    struct Field {
        std::string key;
        std::string json;     // the value as JSON text
        std::string console;  // the value as the console writer shows it
    };
    void add(std::string_view key, std::string json, std::string console);
    void addStack();

    Level level_;
    bool enabled_;
    bool stack_ = false;
    std::vector<const void*> frames_;  // captured by withStack(), resolved when written
    std::vector<Field> fields_;
};

LogEntry logDebug();
LogEntry logInfo();
// Something the user should know: the run goes on, its result stands.
LogEntry logWarn();
LogEntry logFatal();
// An entry without a level, as the plain logging facility writes them.
LogEntry logPlain();

// Ends the process through a fatal entry: helper for call sites that must not
// continue (the compiler knows it does not return).
[[noreturn]] void fatalExit();

// Called once, right before a fatal entry ends the process: the run uses it to
// write out rows it still holds in memory, so files keep every row received.
// The hook must not log; a second fatal entry skips it.
void setBeforeFatalExit(void (*hook)(void* context), void* context);

// Logging set-up of `run`.
void setLogLevel(Level minimum);
void useConsoleWriter();  // entries go to standard output as readable lines
// Sends plain lines into the structured logger as JSON on standard error;
// before this they are written to standard error as they stand.
void routePlainLog();
// Lines written through the plain facility (plainLog) stay JSON on standard
// error whatever the writer of the logger is.
void plainLog(std::string_view line);

}  // namespace ember
