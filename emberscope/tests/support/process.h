// Running programs from tests and reading the JSON log lines they write.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace embertest {

struct ProcessResult {
    int status = -1;  // exit code, or 128 + signal number
    std::string out, err;
};

// Starts argv[0] (looked up on PATH when it has no "/") with the parent's
// environment minus every EMBR_* variable, plus extraEnv (which wins). Feeds
// stdinText, collects both outputs without deadlocking on large ones. A child
// still running after processTimeoutSeconds() is killed (status 137) and the
// current test fails.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv = {},
                         const std::string& stdinText = "", const std::string& cwd = "");

// flamegraph.pl as installed from libdevel-nytprof-perl.
inline const std::string kRealScript = "/usr/share/perl5/Devel/NYTProf/flamegraph.pl";

// The argument and environment vectors of a child, prepared before fork so
// that the child needs no allocation: argv as given; the parent's
// environment minus every EMBR_* variable, plus extraEnv (which wins). Not
// copyable: the pointers point into its own strings.
class ExecArgs {
  public:
    explicit ExecArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv = {});
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    char* const* argv() const { return argv_.data(); }  // null-terminated
    char* const* envp() const { return envp_.data(); }  // null-terminated

  private:
    std::vector<std::string> argStore_, envStore_;
    std::vector<char*> argv_, envp_;
};

// fork() for a server a test starts: the child is in a process group of its
// own, so the whole server can be killed, and is gone with us if the test
// program dies without cleaning up. Throws when fork fails.
pid_t forkServerProcess();

// The emberscope binary of this build followed by args.
std::vector<std::string> emberscopeCommand(const std::vector<std::string>& args);

// runProcess with the emberscope binary of this build as argv[0].
ProcessResult runEmberscope(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& extraEnv = {}, const std::string& cwd = "");

// 60 unless EMBERSCOPE_TEST_PROCESS_TIMEOUT (seconds) is set.
int processTimeoutSeconds();

// Lines without their line ends; a final line without "\n" counts too.
std::vector<std::string> splitLines(const std::string& text);

// One JSON object, keys in their order of appearance; each value kept as its
// raw JSON text. Also used for nested objects (e.g. frames of "stack").
struct LogLine {
    std::string line;                        // the input line as it stands
    bool valid = false;                      // false: not a JSON object
    std::vector<std::string> keys;           // in order; duplicates repeated
    std::map<std::string, std::string> raw;  // last value of each key

    bool has(const std::string& key) const { return raw.count(key) != 0; }
    // The decoded value of a JSON string; other values as their raw text;
    // "" when absent.
    std::string text(const std::string& key) const;
};

// nullopt when the text is not exactly one JSON object (spaces around allowed).
std::optional<LogLine> parseLogLine(const std::string& line);

// Every non-empty line of a program's log output. Lines that are not JSON
// objects come back with valid == false so a test can assert there are none.
std::vector<LogLine> parseLogLines(const std::string& stderrText);

// One run of the binary: how it ended and its log lines.
struct RunLog {
    ProcessResult result;
    std::vector<LogLine> entries;  // parseLogLines of result.err

    // The first entry with this message; nullptr when there is none.
    const LogLine* entry(const std::string& message) const;
    // The first fatal entry; nullptr when there is none.
    const LogLine* fatal() const;
    // Every fatal entry, in order.
    std::vector<const LogLine*> fatals() const;
    const LogLine& last() const { return entries.back(); }
};

// runEmberscope, with its log lines parsed.
RunLog runEmberscopeLog(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {},
                        const std::string& cwd = "");

// The elements of a raw JSON array as raw JSON texts; nullopt if not an array.
std::optional<std::vector<std::string>> parseJsonArray(const std::string& raw);

// The decoded content of a raw JSON string; nullopt if not a string.
std::optional<std::string> decodeJsonString(const std::string& raw);

}  // namespace embertest
