// The structured logger: JSON lines on standard error, or readable lines on
// standard output with the console writer.
#include "base/log.h"
#include "base/status_line.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/json_text.h"
#include "base/stacktrace.h"

namespace ember {
namespace {

// Settings shared by all entries of the process. They are read and written without a lock.
struct LoggerState {
    Level minimum = Level::Info;
    bool console = false;
    bool plainRouted = false;
};

// Created on first use, so an entry logged during static initialisation still finds it ready.
LoggerState& state() {
    static LoggerState s;
    return s;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Fatal: return "fatal";
        case Level::None: break;
    }
    return "";
}

const char* consoleLevel(Level level) {
    switch (level) {
        case Level::Debug: return "DBG";
        case Level::Info: return "INF";
        case Level::Warn: return "WRN";
        case Level::Fatal: return "FTL";
        case Level::None: break;
    }
    return "???";
}

struct tm localNow() {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    return tm;
}

// RFC 3339 with the local offset, whole seconds.
std::string rfc3339(const struct tm& tm) {
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that the division works on a positive value: -12600 becomes
    // '-', 3 and 210 % 60 = 30, giving "-03:30".
    if (off < 0) off = -off;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    return out + buf;
}

// A console value stands bare unless it would be ambiguous on the line.
std::string consoleText(std::string_view text) {
    bool bare = !text.empty();
    for (unsigned char c : text) {
        // Control characters, spaces, quotes and '=' would blur where a value ends. Bytes from
        // 0x80 up do not count, so non-ASCII text stands bare.
        if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
            bare = false;
            break;
        }
    }
    return bare ? std::string(text) : jsonQuote(text);
}

void writeOut(FILE* stream, const std::string& line) {
    // Standard output may be the same terminal as the status line.
    eraseStatusLine();
    // One write per entry, so that lines of entries never interleave.
    fwrite(line.data(), 1, line.size(), stream);
    fflush(stream);
}

}  // namespace

EntryFields::EntryFields(Level level) : level_(level), enabled_(level == Level::None || level >= state().minimum) {}

void EntryFields::add(std::string_view key, std::string json, std::string console) {
    fields_.push_back({std::string(key), std::move(json), std::move(console)});
}

void EntryFields::addStr(std::string_view key, std::string_view value) {
    if (enabled_) add(key, jsonQuote(value), consoleText(value));
}

void EntryFields::addInteger(std::string_view key, int64_t value) {
    if (enabled_) add(key, std::to_string(value), std::to_string(value));
}

void EntryFields::addStrs(std::string_view key, const std::vector<std::string>& values) {
    if (!enabled_) return;
    std::string json = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) json += ',';
        json += jsonQuote(values[i]);
    }
    json += ']';
    add(key, json, json);
}

void EntryFields::addRawJson(std::string_view key, std::string_view json) {
    if (enabled_) add(key, std::string(json), std::string(json));
}

// Not inlined, so that skipping its own frame leaves the caller of
// withStack() (which is always inlined) on top.
[[gnu::noinline]] void EntryFields::captureStackOfCaller() {
    if (enabled_) {
        stack_ = true;
        frames_ = captureStack(1);
    }
}

void EntryFields::addStack() {
    std::string json = renderStackJson(frames_);
    add("stack", json, json);
    stack_ = false;
}

void EntryFields::addErr(std::string_view errorText) {
    if (!enabled_) return;
    if (stack_) {
        addStack();
        std::string wrapped = ": " + std::string(errorText);
        add("error", jsonQuote(wrapped), consoleText(wrapped));
    } else {
        add("error", jsonQuote(errorText), consoleText(errorText));
    }
}

void EntryFields::write(std::string_view message) {
    if (enabled_) {
        // A stack asked for without an error still shows where it happened.
        if (stack_) addStack();
        struct tm now = localNow();
        if (state().console && level_ != Level::None) {
            char buf[16];
            strftime(buf, sizeof buf, "%H:%M:%S", &now);
            std::string line = buf;
            line += ' ';
            line += consoleLevel(level_);
            if (!message.empty()) {
                line += ' ';
                line += message;
            }
            for (const Field& f : fields_) {
                line += ' ';
                line += f.key;
                line += '=';
                line += f.console;
            }
            line += '\n';
            writeOut(stdout, line);
        } else {
            std::string line = "{";
            bool first = true;
            auto put = [&](std::string_view key, const std::string& json) {
                if (!first) line += ',';
                first = false;
                line += jsonQuote(key);
                line += ':';
                line += json;
            };
            if (level_ != Level::None) put("level", jsonQuote(levelName(level_)));
            for (const Field& f : fields_) put(f.key, f.json);
            put("time", jsonQuote(rfc3339(now)));
            if (!message.empty()) put("message", jsonQuote(message));
            line += "}\n";
            writeOut(stderr, line);
        }
    }
}

namespace {

void (*beforeFatalExit)(void*) = nullptr;
void* beforeFatalExitContext = nullptr;

[[noreturn]] void fatalExit() {
    if (auto hook = beforeFatalExit) {
        beforeFatalExit = nullptr;
        hook(beforeFatalExitContext);
    }
    // No clean-up: destructors and atexit handlers must not run after a
    // failure, only what is already buffered is written out.
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

}  // namespace

void FatalEntry::msg(std::string_view message) {
    write(message);
    fatalExit();
}

LogEntry logDebug() { return LogEntry(Level::Debug); }
LogEntry logInfo() { return LogEntry(Level::Info); }
LogEntry logWarn() { return LogEntry(Level::Warn); }
FatalEntry logFatal() { return FatalEntry(); }
LogEntry logPlain() { return LogEntry(Level::None); }

// There is one slot, so a later call replaces the earlier hook. The context pointer is kept as
// given and must stay valid until the process ends.
void setBeforeFatalExit(void (*hook)(void* context), void* context) {
    beforeFatalExit = hook;
    beforeFatalExitContext = context;
}

// Affects entries created from now on; one already under construction keeps its earlier decision.
void setLogLevel(Level minimum) { state().minimum = minimum; }
void useConsoleWriter() { state().console = true; }
void routePlainLog() { state().plainRouted = true; }

void plainLog(std::string_view line) {
    // The plain facility ends its lines with a line end; the entry's message
    // is the text without it.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Until routing is switched on, the text goes out raw with exactly one line end: "x\r\n\n" is
    // written as "x\n".
    if (!state().plainRouted) {
        std::string out(line);
        out += '\n';
        writeOut(stderr, out);
        return;
    }
    // Entries without a level bypass the console writer (see msg()).
    logPlain().msg(line);
}

}  // namespace ember
