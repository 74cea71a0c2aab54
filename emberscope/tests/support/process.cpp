/*
 * Runs programs as child processes for the tests and turns the JSON log lines they print into
 * entries that can be looked up. runEmberscopeLog shows the whole path: the command goes through
 * runProcess, and the captured error output is split into lines and parsed one by one. The JSON
 * part moves one Cursor over the text to check syntax and find where a value ends; values stay raw
 * text until a caller decodes a string. Failed system calls throw, a child that outlives the
 * deadline is killed and recorded as a test failure, and malformed JSON comes back as an empty
 * optional or as an entry holding just its line.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace embertest {

namespace {

// Resetting to -1 makes a second call harmless, and it is how the poll loop in runProcess knows
// that a stream is finished.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Text that is not a number, zero and negative values fall back to 60, since atoi gives 0 for text
// without leading digits.
int processTimeoutSeconds() {
    if (const char* v = std::getenv("EMBERSCOPE_TEST_PROCESS_TIMEOUT")) {
        int n = std::atoi(v);
        if (n > 0) return n;
    }
    return 60;
}

// Builds the argument and environment arrays for execve. Inherited EMBR_ variables are dropped so
// that the developer's own settings cannot change a test; such a variable reaches the child just
// when extraEnv names it. Inherited entries that extraEnv also names are skipped, so no name
// appears twice with different values.
ExecArgs::ExecArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv)
    : argStore_(argv) {
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name.rfind("EMBR_", 0) == 0 || extraEnv.count(name)) continue;
        envStore_.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extraEnv) envStore_.push_back(k + "=" + v);
    // Pointers are taken once both stores are complete: a later push_back could move the strings
    // and leave these pointers dangling. The nullptr at the end of each array is what execve stops
    // at.
    for (auto& s : argStore_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    for (auto& s : envStore_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
}

// Returns twice, as fork does: 0 in the child, which then has to exec or exit, and the child's pid
// in the parent. Both sides call setpgid, so the child's own process group exists whichever of
// them runs first. The child restores SIGPIPE because an ignored signal stays ignored across exec,
// and runProcess ignores it in the parent.
pid_t forkServerProcess() {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no death signal any more; the changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(1);
        ::signal(SIGPIPE, SIG_DFL);
        return 0;
    }
    ::setpgid(pid, pid);
    return pid;
}

std::vector<std::string> emberscopeCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv{EMBERSCOPE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Feeds stdinText to the child while collecting both outputs, then reaps it. All three streams are
// served by one poll loop, because a child blocked on a full output pipe would stop reading its
// input and both sides would wait forever.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
                         const std::string& stdinText, const std::string& cwd) {
    if (argv.empty()) throw std::invalid_argument("runProcess: empty argv");

    // Everything the child needs is prepared before fork: the parent may run
    // server threads, so the child only calls async-signal-safe functions.
    const ExecArgs exec(argv, extraEnv);

    // execvpe searches the PATH of the calling process; honour a PATH given in
    // extraEnv by resolving here.
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        std::string path;
        if (auto it = extraEnv.find("PATH"); it != extraEnv.end()) path = it->second;
        else if (const char* p = std::getenv("PATH")) path = p;
        size_t start = 0;
        // An empty PATH entry means the current directory: "/usr/bin::/bin" tries /usr/bin, then
        // ".", then /bin. The <= lets a trailing colon count as such an entry too. Without a match
        // the bare name goes to execve as it is.
        while (start <= path.size()) {
            size_t end = path.find(':', start);
            if (end == std::string::npos) end = path.size();
            std::string dir = path.substr(start, end - start);
            if (dir.empty()) dir = ".";
            std::string candidate = dir + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
            start = end + 1;
        }
    }

    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of programs started by other forks, which would
    // otherwise hold a pipe open and delay its end of file. The copies dup2 makes on 0, 1 and 2 do
    // not carry the flag, so they survive the exec.
    if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    // Writing to a child that has already closed its input must not kill us.
    ::signal(SIGPIPE, SIG_IGN);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask is inherited through fork and exec, so signals blocked in the calling
        // thread would stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            const char msg[] = "runProcess: chdir failed\n";
            (void)!::write(2, msg, sizeof msg - 1);
            ::_exit(127);
        }
        ::execve(program.c_str(), exec.argv(), exec.envp());
        // Reached when execve has failed, as it does not return on success. _exit leaves out the
        // exit handlers and stdio buffers copied from the parent.
        const char msg[] = "runProcess: exec failed\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's copies of the child's ends are closed by now; while it held a write end open,
    // reading would never reach end of file. An empty stdinText closes the input at once, so the
    // child sees end of file instead of waiting. Otherwise the pipe is non-blocking, so a large
    // text is written in pieces between reads.
    int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
    if (stdinText.empty()) closeFd(inFd);
    else ::fcntl(inFd, F_SETFL, O_NONBLOCK);

    ProcessResult result;
    size_t written = 0;
    // One deadline on a clock that never jumps covers both the pipe traffic and the wait for the
    // exit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(processTimeoutSeconds());
    bool timedOut = false;
    char buf[65536];
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        pollfd fds[3];
        int n = 0;
        // Open streams are packed at the front of fds, so each one's slot is recorded per pass; -1
        // marks a stream that is already closed.
        int idxIn = -1, idxOut = -1, idxErr = -1;
        if (inFd >= 0) {
            idxIn = n;
            fds[n++] = {inFd, POLLOUT, 0};
        }
        if (outFd >= 0) {
            idxOut = n;
            fds[n++] = {outFd, POLLIN, 0};
        }
        if (errFd >= 0) {
            idxErr = n;
            fds[n++] = {errFd, POLLIN, 0};
        }
        // The cast cuts off fractions, so less than a millisecond left counts as expired and poll
        // never gets a negative timeout, which would mean waiting without limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        int r = ::poll(fds, n, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        // Any event leads to a write, including the error reported when the child closed its
        // input. That write fails with EPIPE and closes inFd, so unread input does not keep the
        // loop going.
        if (idxIn >= 0 && fds[idxIn].revents) {
            ssize_t w = ::write(inFd, stdinText.data() + written, stdinText.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdinText.size()) closeFd(inFd);
        }
        // Takes at most one buffer per pass; poll reports the rest next time. Hang-up counts as an
        // event as well, so the read returning 0 is what closes the stream.
        auto drain = [&](int idx, int& fd, std::string& into) {
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) into.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) closeFd(fd);
        };
        drain(idxOut, outFd, result.out);
        drain(idxErr, errFd, result.err);
    }
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);

    if (timedOut) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "process did not end within " << processTimeoutSeconds() << " s and was killed: " << argv[0];
    }
    int wstatus = 0;
    // With the pipes closed the child may still be running (it closed its
    // outputs early); waiting is bounded by the same deadline.
    while (true) {
        // Before the deadline the child is checked every 2 ms without blocking. After a SIGKILL
        // the call may block, since the child is bound to end.
        pid_t w = ::waitpid(pid, &wstatus, timedOut ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                timedOut = true;
                ::kill(pid, SIGKILL);
                ADD_FAILURE() << "process did not end within " << processTimeoutSeconds()
                              << " s and was killed: " << argv[0];
                continue;
            }
            ::usleep(2000);
        }
    }
    // Follows the shell convention: exit code 3 stays 3, while death by SIGKILL (9) becomes 137.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}

ProcessResult runEmberscope(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv,
                            const std::string& cwd) {
    return runProcess(emberscopeCommand(args), extraEnv, "", cwd);
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// ---- a small JSON reader: enough to split objects and arrays into raw values

namespace {

// Read position in a text it merely refers to, so the string has to outlive it. eat skips leading
// white space even when the character does not match.
struct Cursor {
    const std::string& s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

// Declared ahead because containers and values call each other.
bool skipValue(Cursor& c, int depth);

// Checks a string literal without decoding it and leaves the cursor just past the closing quote.
// As with the other skip functions, the position means nothing after false, and callers give up
// then.
bool skipString(Cursor& c) {
    if (c.i >= c.s.size() || c.s[c.i] != '"') return false;
    ++c.i;
    while (c.i < c.s.size()) {
        unsigned char ch = static_cast<unsigned char>(c.s[c.i]);
        if (ch == '"') {
            ++c.i;
            return true;
        }
        if (ch < 0x20) return false;
        if (ch == '\\') {
            ++c.i;
            if (c.i >= c.s.size()) return false;
            char e = c.s[c.i];
            if (e == 'u') {
                for (int k = 1; k <= 4; ++k)
                    if (c.i + k >= c.s.size() || !std::isxdigit(static_cast<unsigned char>(c.s[c.i + k]))) return false;
                // Moves from the u to the last hex digit; the common increment below steps past
                // it.
                c.i += 4;
            } else if (!std::strchr("\"\\/bfnrt", e)) {
                return false;
            }
        }
        ++c.i;
    }
    return false;
}

bool skipNumber(Cursor& c) {
    size_t start = c.i;
    if (c.i < c.s.size() && c.s[c.i] == '-') ++c.i;
    size_t digits = c.i;
    while (c.i < c.s.size() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) ++c.i;
    if (c.i == digits) return false;
    // A leading zero must stand alone: "0" and "-0.5" pass, "01" and "-01" do not. digits points
    // behind the minus sign.
    if (c.s[digits] == '0' && c.i - digits > 1) return false;
    if (c.i < c.s.size() && c.s[c.i] == '.') {
        ++c.i;
        size_t f = c.i;
        while (c.i < c.s.size() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) ++c.i;
        if (c.i == f) return false;
    }
    if (c.i < c.s.size() && (c.s[c.i] == 'e' || c.s[c.i] == 'E')) {
        ++c.i;
        if (c.i < c.s.size() && (c.s[c.i] == '+' || c.s[c.i] == '-')) ++c.i;
        size_t f = c.i;
        while (c.i < c.s.size() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) ++c.i;
        if (c.i == f) return false;
    }
    return c.i > start;
}

bool skipContainer(Cursor& c, int depth, char close, bool object) {
    // Bounds the recursion so that deeply nested input fails instead of exhausting the stack.
    if (depth > 128) return false;
    ++c.i;
    if (c.eat(close)) return true;
    while (true) {
        c.ws();
        if (object) {
            if (!skipString(c) || !c.eat(':')) return false;
            c.ws();
        }
        if (!skipValue(c, depth + 1)) return false;
        if (c.eat(close)) return true;
        // After a comma the loop demands another member, so a trailing comma as in [1,] fails: the
        // bracket starts no value.
        if (!c.eat(',')) return false;
    }
}

bool skipValue(Cursor& c, int depth) {
    c.ws();
    if (c.i >= c.s.size()) return false;
    char ch = c.s[c.i];
    if (ch == '"') return skipString(c);
    if (ch == '{') return skipContainer(c, depth, '}', true);
    if (ch == '[') return skipContainer(c, depth, ']', false);
    // Compares just the prefix, so "trueish" is skipped as far as "true"; the caller then rejects
    // it, finding neither a comma nor a closing bracket.
    for (const char* lit : {"true", "false", "null"}) {
        size_t n = std::strlen(lit);
        if (c.s.compare(c.i, n, lit) == 0) {
            c.i += n;
            return true;
        }
    }
    return skipNumber(c);
}

// Each further byte carries six bits of the code point: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Accepts raw when it is one string literal, with white space around it at most; numbers, objects
// and trailing text give nullopt.
std::optional<std::string> decodeJsonString(const std::string& raw) {
    Cursor c{raw};
    c.ws();
    size_t start = c.i;
    if (!skipString(c)) return std::nullopt;
    size_t end = c.i;
    c.ws();
    if (c.i != raw.size()) return std::nullopt;
    std::string out;
    // skipString has already verified the escapes, so the loop may read past a backslash and call
    // stoul without checks of its own. The bound stops before the closing quote.
    for (size_t i = start + 1; i + 1 < end; ++i) {
        char ch = raw[i];
        if (ch != '\\') {
            out += ch;
            continue;
        }
        char e = raw[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = static_cast<uint32_t>(std::stoul(raw.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < end && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
                    uint32_t lo = static_cast<uint32_t>(std::stoul(raw.substr(i + 3, 4), nullptr, 16));
                    if (lo >= 0xDC00 && lo < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        i += 6;
                    }
                }
                appendUtf8(out, cp);
                break;
            }
            default: out += e;  // " \ /
        }
    }
    return out;
}

// Strings come back decoded, other values as their raw JSON text, so 42 gives "42". A missing key
// and an empty string look the same here.
std::string LogLine::text(const std::string& key) const {
    auto it = raw.find(key);
    if (it == raw.end()) return "";
    if (auto s = decodeJsonString(it->second)) return *s;
    return it->second;
}

// The whole line has to be a single JSON object; anything after its closing brace makes it
// invalid.
std::optional<LogLine> parseLogLine(const std::string& line) {
    LogLine out;
    out.line = line;
    Cursor c{line};
    if (!c.eat('{')) return std::nullopt;
    if (!c.eat('}')) {
        while (true) {
            c.ws();
            size_t ks = c.i;
            if (!skipString(c)) return std::nullopt;
            // The dereference cannot fail, as skipString has just accepted this very slice.
            std::string key = *decodeJsonString(line.substr(ks, c.i - ks));
            if (!c.eat(':')) return std::nullopt;
            c.ws();
            size_t vs = c.i;
            if (!skipValue(c, 1)) return std::nullopt;
            // With a repeated key, keys lists both occurrences in order while raw keeps the last
            // value: {"a":1,"a":2} gives keys a, a and raw["a"] = 2.
            out.keys.push_back(key);
            out.raw[key] = line.substr(vs, c.i - vs);
            if (c.eat('}')) break;
            if (!c.eat(',')) return std::nullopt;
        }
    }
    c.ws();
    if (c.i != line.size()) return std::nullopt;
    out.valid = true;
    return out;
}

std::vector<LogLine> parseLogLines(const std::string& stderrText) {
    std::vector<LogLine> out;
    for (const auto& l : splitLines(stderrText)) {
        if (l.empty()) continue;
        if (auto p = parseLogLine(l)) {
            out.push_back(std::move(*p));
        } else {
            // A line that does not parse keeps its place and text, so stray output among the log
            // lines remains visible to the test.
            LogLine bad;
            bad.line = l;
            out.push_back(std::move(bad));
        }
    }
    return out;
}

// Returns the first match as a pointer into entries, valid as long as this RunLog and its entries
// stay unchanged; the same holds for fatal and fatals.
const LogLine* RunLog::entry(const std::string& message) const {
    for (const LogLine& l : entries)
        if (l.text("message") == message) return &l;
    return nullptr;
}

const LogLine* RunLog::fatal() const {
    for (const LogLine& l : entries)
        if (l.text("level") == "fatal") return &l;
    return nullptr;
}

std::vector<const LogLine*> RunLog::fatals() const {
    std::vector<const LogLine*> out;
    for (const LogLine& l : entries)
        if (l.text("level") == "fatal") out.push_back(&l);
    return out;
}

// Parses the error output alone; standard output is left as text in result.
RunLog runEmberscopeLog(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv,
                        const std::string& cwd) {
    RunLog r;
    r.result = runEmberscope(args, extraEnv, cwd);
    r.entries = parseLogLines(r.result.err);
    return r;
}

// Splits the top level only and keeps each element's raw text: [1, "a b", {"x":2}] gives 1, "a b"
// with its quotes, and {"x":2}. An empty array gives an empty vector, unlike the nullopt for
// malformed input.
std::optional<std::vector<std::string>> parseJsonArray(const std::string& raw) {
    Cursor c{raw};
    std::vector<std::string> out;
    if (!c.eat('[')) return std::nullopt;
    if (!c.eat(']')) {
        while (true) {
            c.ws();
            size_t vs = c.i;
            if (!skipValue(c, 1)) return std::nullopt;
            out.push_back(raw.substr(vs, c.i - vs));
            if (c.eat(']')) break;
            if (!c.eat(',')) return std::nullopt;
        }
    }
    c.ws();
    if (c.i != raw.size()) return std::nullopt;
    return out;
}

}  // namespace embertest
