#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_text.h"
#include "base/log.h"
#include "base/markup_text.h"
#include "base/stop_signal.h"
#include "stages/paths.h"
#include "stages/script_lookup.h"
#include "stages/svg.h"
#include "stages/trace_types.h"

extern char** environ;

namespace ember {

namespace {

// Runs the program directly (never through a shell, so no name or argument
// is interpreted) with `stdinFd` as its standard input, collects its standard
// output and leaves standard error to ours. Returns the failure text.
std::optional<std::string> runCapturing(const std::string& program, const std::vector<std::string>& args,
                                        int stdinFd, std::string& output) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    // Standard input, output and error only: our own descriptors are
    // close-on-exec, but not every one the libraries open, nor those that
    // whoever started us left open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp searches PATH for a name without "/", as process start does;
    // it does not fall back to a shell for files it cannot execute.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the script may hold the write end, or the read below never ends.
    writeEnd.reset();
    if (rc != 0) return "start " + program + ": " + std::strerror(rc);

    char chunk[64 * 1024];
    while (true) {
        // The wait also ends on a stop signal: the script is ended and
        // reaped, and no SVG file is written.
        pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {stopSignalFd(), POLLIN, 0}};
        if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, 1000) < 0 && errno != EINTR) break;
        if (stopRequested()) {
            readEnd.reset();
            ::kill(pid, SIGTERM);
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            stopIfRequested();
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
        if (n > 0) {
            output.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            break;  // the exit status below tells whether the script succeeded
        }
    }
    readEnd.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::string("wait: ") + std::strerror(errno);
    }
    // A Ctrl-C reaches the script too: the stop, not its failure, is reported.
    stopIfRequested();
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(status);
}

// flamegraph.pl writes the name type into a JavaScript string in double
// quotes, in the CDATA section of its script: all but letters, digits and a
// few marks go in as \u escapes, so that no quote, backslash, line end or
// "]]>" ends the string or the section, and the text still shows as it is.
std::string scriptStringText(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    auto escape = [&](unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                               (c != 0 && std::strchr(" _-.,:;()+=#", c));
            if (plain) out += static_cast<char>(c);
            else escape(c);
            ++i;
            continue;
        }
        const size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            escape(0xfffd);
            ++i;
            continue;
        }
        if (len == 3) {
            const unsigned code = (c & 0x0fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 6 |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
            // Line ends to JavaScript, and the two characters XML does not hold.
            if (code == 0x2028 || code == 0x2029 || code == 0xfffe || code == 0xffff) {
                escape(code);
                i += len;
                continue;
            }
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

std::string svgPathFor(const std::string& stackFile) {
    static const std::string txt = ".txt";
    if (stackFile.size() >= txt.size() && stackFile.compare(stackFile.size() - txt.size(), txt.size(), txt) == 0)
        return stackFile.substr(0, stackFile.size() - txt.size()) + ".svg";
    return stackFile + ".svg";
}

std::string flameGraphTitle(const RenderOptions& render, const std::string& hostName, const std::string& queryId,
                            const std::string& traceType) {
    return "hostName " + hostName + " queryId " + queryId + " (" + traceType + ") from " +
           render.dateFrom + " to " + render.dateTo;
}

std::vector<std::string> flameGraphArgs(const RenderOptions& render, const std::string& title,
                                        const std::string& traceType) {
    // The script writes the title into a text element as it stands.
    std::string titleText;
    appendMarkupEscaped(titleText, title);
    return {"--title",
            std::move(titleText),
            "--width",
            std::to_string(render.width),
            "--height",
            std::to_string(render.height),
            "--countname",
            isMemoryTraceType(traceType) ? "bytes" : "samples",
            "--nametype",
            scriptStringText(traceType)};
}

void writeSVG(const RenderOptions& render, const std::string& hostName, const std::string& queryId,
              const std::string& traceType, const std::string& stackFile) {
    std::string error;
    UniqueFd stackFd = openFile(stackFile, O_RDONLY, 0, error);
    if (!stackFd.valid()) logFatal().withStack().str("stackName", stackFile).err(error).msg("");
    renderSVG(render, flameGraphArgs(render, flameGraphTitle(render, hostName, queryId, traceType), traceType),
              stackFd.get(), svgPathFor(stackFile));
    if (const int closeErrno = stackFd.close()) {
        std::string closeError = "close " + stackFile + ": " + std::strerror(closeErrno);
        logFatal().withStack().str("stackName", stackFile).err(closeError).msg("");
    }
}

void renderSVG(const RenderOptions& render, const std::vector<std::string>& args, int inputFd,
               const std::string& svgPath) {
    const std::string script = findFlameGraphScript(render.script);
    logDebug().str("script", script).strs("args", args).msg("");

    std::string svg;
    if (auto failure = runCapturing(script, args, inputFd, svg))
        logFatal().msg("writeSVG: failed to run script " + script + " : " + *failure);

    if (auto err = writeWholeFile(svgPath, svg, 0644))
        logFatal().err(*err).str("fileName", svgPath).msg("can't write to svg");
}

}  // namespace ember
