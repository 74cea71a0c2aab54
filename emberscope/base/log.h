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

// The fields of an entry in the order they are added, and writing it.
class EntryFields {
  public:
    bool enabled() const { return enabled_; }

  protected:
    explicit EntryFields(Level level);
    EntryFields(EntryFields&&) = default;

    void addStr(std::string_view key, std::string_view value);
    void addInteger(std::string_view key, int64_t value);
    void addStrs(std::string_view key, const std::vector<std::string>& values);
    void addRawJson(std::string_view key, std::string_view json);
    // Captures the call stack of whoever called withStack().
    void captureStackOfCaller();
    void addErr(std::string_view errorText);
    // Writes the entry (when its level is enabled).
    void write(std::string_view message);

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

// The builder calls every entry has; each returns the entry itself, so that
// the chain ends in that entry's own msg().
template <class Entry>
class EntryBuilder : public EntryFields {
  public:
    Entry& str(std::string_view key, std::string_view value) {
        addStr(key, value);
        return self();
    }
    Entry& integer(std::string_view key, int64_t value) {
        addInteger(key, value);
        return self();
    }
    Entry& strs(std::string_view key, const std::vector<std::string>& values) {
        addStrs(key, values);
        return self();
    }
    // A value that is already JSON text, written as it stands (e.g. "{}").
    Entry& rawJson(std::string_view key, std::string_view json) {
        addRawJson(key, json);
        return self();
    }
    // Wraps the next err() with the call stack captured here: the error text
    // becomes ": " + cause and a "stack" list of frames is added. Always
    // inlined, so that the stack begins in the caller, not in the logger.
    [[gnu::always_inline]] Entry& withStack() {
        captureStackOfCaller();
        return self();
    }
    // The error under "error" (with withStack(): the "stack" field first).
    Entry& err(std::string_view errorText) {
        addErr(errorText);
        return self();
    }

  protected:
    using EntryFields::EntryFields;

  private:
    Entry& self() { return static_cast<Entry&>(*this); }
};

// An entry of any level but fatal.
class LogEntry : public EntryBuilder<LogEntry> {
  public:
    LogEntry(LogEntry&&) = default;
    void msg(std::string_view message) { write(message); }

  private:
    friend LogEntry logDebug();
    friend LogEntry logInfo();
    friend LogEntry logWarn();
    friend LogEntry logPlain();
    explicit LogEntry(Level level) : EntryBuilder(level) {}
};

// The entry that ends the process: its msg() writes it and exits with
// status 1 (after the hook set by setBeforeFatalExit), so the compiler, and
// the reader, know that nothing after it runs.
class FatalEntry : public EntryBuilder<FatalEntry> {
  public:
    FatalEntry(FatalEntry&&) = default;
    [[noreturn]] void msg(std::string_view message);

  private:
    friend FatalEntry logFatal();
    FatalEntry() : EntryBuilder(Level::Fatal) {}
};

LogEntry logDebug();
LogEntry logInfo();
// Something the user should know: the run goes on, its result stands.
LogEntry logWarn();
FatalEntry logFatal();
// An entry without a level, as the plain logging facility writes them.
LogEntry logPlain();

// Called once, right after a fatal entry is written and before it ends the
// process (status 1, no clean-up): the run uses it to write out rows it
// still holds in memory, so files keep every row received. The hook must not
// log; a second fatal entry skips it.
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
