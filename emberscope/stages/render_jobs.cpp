#include "stages/render_jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/status_line.h"
#include "base/stop_signal.h"
#include "stages/paths.h"

extern char** environ;

namespace ember {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// A job holds its input, its pipe and its output file, and the write end of
// the pipe while it starts; the rest is for the libraries and the run.
constexpr size_t kDescriptorsPerJob = 4;
constexpr size_t kDescriptorsReserved = 64;

// Runs the program directly (never through a shell, so no name or argument
// is interpreted) with `stdinFd` as its standard input and `stdoutFd` as its
// standard output, and leaves standard error to ours. Returns the failure
// text.
std::optional<std::string> spawnScript(const std::string& program, const std::vector<std::string>& args, int stdinFd,
                                       int stdoutFd, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    // Standard input, output and error only: our own descriptors are
    // close-on-exec, but not every one the libraries open, nor those that
    // whoever started us left open; and no script may hold another one's
    // pipe, which would delay the end of that one's output.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // posix_spawnp searches PATH for a name without "/", as process start does;
    // it does not fall back to a shell for files it cannot execute.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return "start " + program + ": " + std::strerror(rc);
    return std::nullopt;
}

std::optional<std::string> exitFailure(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(status);
}

// The whole output, from the start of `from`, as the content of `path`
// (created or replaced).
std::optional<std::string> writeWholeFileFrom(const std::string& path, int from, char* chunk) {
    if (::lseek(from, 0, SEEK_SET) != 0) return "lseek " + path + ": " + std::strerror(errno);
    std::string error;
    UniqueFd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, error);
    if (!fd.valid()) return error;
    std::optional<std::string> err;
    for (;;) {
        const ssize_t n = ::read(from, chunk, kChunkBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = "read the output for " + path + ": " + std::strerror(errno);
        if (n <= 0) break;
        if ((err = writeAll(fd.get(), std::string_view(chunk, static_cast<size_t>(n)), path))) break;
    }
    if (const int closeErrno = fd.close(); closeErrno && !err) err = "close " + path + ": " + std::strerror(closeErrno);
    return err;
}

}  // namespace

size_t availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<size_t>(CPU_COUNT(&set));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 1;
}

RenderJobs::RenderJobs(size_t places) : places_(std::max<size_t>(places, 1)), chunk_(new char[kChunkBytes]) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const size_t room =
            limit.rlim_cur > kDescriptorsReserved ? (limit.rlim_cur - kDescriptorsReserved) / kDescriptorsPerJob : 1;
        places_ = std::clamp<size_t>(room, 1, places_);
    }
}

RenderJobs::~RenderJobs() { stopQuietly(); }

void RenderJobs::start(Job job) {
    stopIfSignalled();
    auto drawingSame = [&] {
        return std::any_of(running_.begin(), running_.end(),
                           [&](const Running& r) { return r.svgPath == job.svgPath; });
    };
    while (running_.size() >= places_ || drawingSame()) waitOnce();

    Running r;
    r.script = std::move(job.script);
    r.inputName = std::move(job.inputName);
    r.svgPath = std::move(job.svgPath);
    r.input = std::move(job.input);
    std::string error;
    r.svg = openUnnamedFile(r.svgPath.substr(0, r.svgPath.rfind('/') + 1), error);
    if (!r.svg.valid()) failRun(logFatal().err(error).str("fileName", r.svgPath), "can't write to svg");
    int pipeFds[2];
    std::optional<std::string> failure;
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure = std::string("pipe: ") + std::strerror(errno);
    } else {
        r.out.reset(pipeFds[0]);
        // Only the script may hold the write end, or its output never ends.
        const UniqueFd writeEnd(pipeFds[1]);
        failure = spawnScript(r.script, job.args, r.input.get(), writeEnd.get(), r.pid);
    }
    if (failure) failRun("writeSVG: failed to run script " + r.script + " : " + *failure);
    running_.push_back(std::move(r));
    ++started_;
    showStatus();
}

void RenderJobs::finish() {
    while (!running_.empty()) waitOnce();
}

void RenderJobs::stopQuietly() {
    for (Running& r : running_) {
        if (!r.ended) ::kill(r.pid, SIGTERM);
        r.out.reset();
    }
    for (Running& r : running_) {
        if (r.ended) continue;
        int ignored = 0;
        while (::waitpid(r.pid, &ignored, 0) < 0 && errno == EINTR) {}
    }
    running_.clear();
}

void RenderJobs::stopIfSignalled() {
    if (!stopRequested()) return;
    stopQuietly();
    stopIfRequested();
}

void RenderJobs::failRun(FatalEntry& entry, std::string_view message) {
    // A Ctrl-C reaches the scripts too: the stop, not their failure, is
    // reported.
    stopIfSignalled();
    stopQuietly();
    entry.msg(message);
}

void RenderJobs::failRun(std::string_view message) {
    FatalEntry entry = logFatal();
    failRun(entry, message);
}

void RenderJobs::waitOnce() {
    stopIfSignalled();
    std::vector<pollfd> fds;
    std::vector<Running*> readers;
    bool awaitingEnd = false;
    for (Running& r : running_) {
        if (r.out.valid()) {
            fds.push_back({r.out.get(), POLLIN, 0});
            readers.push_back(&r);
        } else if (!r.ended) {
            awaitingEnd = true;
        }
    }
    if (stopSignalFd() >= 0) fds.push_back({stopSignalFd(), POLLIN, 0});
    // A script whose output has ended is usually gone a moment later; the
    // stop flag is looked at once a second even without the signal pipe.
    const int timeoutMs = awaitingEnd ? 5 : statusLineShown() ? 100 : 1000;
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
        failRun("writeSVG: failed to run script " + running_.front().script + " : poll: " + std::strerror(errno));
    stopIfSignalled();
    statusTick();
    for (size_t i = 0; i < readers.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readOutput(*readers[i]);
    for (Running& r : running_) {
        if (r.out.valid() || r.ended) continue;
        pid_t got;
        while ((got = ::waitpid(r.pid, &r.status, WNOHANG)) < 0 && errno == EINTR) {}
        if (got == r.pid) {
            r.ended = true;
        } else if (got < 0) {
            failRun("writeSVG: failed to run script " + r.script + " : wait: " + std::strerror(errno));
        }
    }
    // In the order started, so that one place keeps the order of a run
    // without the table.
    for (size_t i = 0; i < running_.size();) {
        if (!running_[i].ended) {
            ++i;
            continue;
        }
        complete(running_[i]);
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        ++done_;
        showStatus();
    }
}

void RenderJobs::readOutput(Running& r) {
    const ssize_t n = ::read(r.out.get(), chunk_.get(), kChunkBytes);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        // The end, or a pipe that cannot be read: the exit status tells
        // whether the script succeeded.
        r.out.reset();
        return;
    }
    if (auto err = writeAll(r.svg.get(), std::string_view(chunk_.get(), static_cast<size_t>(n)), r.svgPath))
        failRun(logFatal().err(*err).str("fileName", r.svgPath), "can't write to svg");
}

void RenderJobs::complete(Running& r) {
    if (auto failure = exitFailure(r.status)) failRun("writeSVG: failed to run script " + r.script + " : " + *failure);
    if (auto err = writeWholeFileFrom(r.svgPath, r.svg.get(), chunk_.get()))
        failRun(logFatal().err(*err).str("fileName", r.svgPath), "can't write to svg");
    r.svg.reset();
    if (const int closeErrno = r.input.close(); closeErrno && !r.inputName.empty())
        failRun(logFatal()
                    .withStack()
                    .str("stackName", r.inputName)
                    .err("close " + r.inputName + ": " + std::strerror(closeErrno)),
                "");
}

void RenderJobs::showStatus() const { statusRendering(done_, std::max(expected_, started_), running_.size()); }

}  // namespace ember
