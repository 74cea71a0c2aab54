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
std::optional<std::string> spawnScript(const std::string& program, const std::vector<std::string>& args,
                                       int stdinFd, int stdoutFd, pid_t& pid) {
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

// The whole output, from the start of `fromFd`, as the content of `path`
// (created or replaced).
std::optional<std::string> writeWholeFileFrom(const std::string& path, int fromFd, char* chunk) {
    if (::lseek(fromFd, 0, SEEK_SET) != 0) return "lseek " + path + ": " + std::strerror(errno);
    std::string error;
    const int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, error);
    if (fd < 0) return error;
    std::optional<std::string> err;
    for (;;) {
        const ssize_t n = ::read(fromFd, chunk, kChunkBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = "read the output for " + path + ": " + std::strerror(errno);
        if (n <= 0) break;
        if ((err = writeAll(fd, std::string_view(chunk, static_cast<size_t>(n)), path))) break;
    }
    if (::close(fd) != 0 && !err) err = "close " + path + ": " + std::strerror(errno);
    return err;
}

void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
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
        const size_t room = limit.rlim_cur > kDescriptorsReserved
                                ? (limit.rlim_cur - kDescriptorsReserved) / kDescriptorsPerJob
                                : 1;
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
    r.inputFd = job.inputFd;
    std::string error;
    r.svgFd = openUnnamedFile(r.svgPath.substr(0, r.svgPath.rfind('/') + 1), error);
    if (r.svgFd < 0) {
        ::close(r.inputFd);
        failRun([&] { logFatal().err(error).str("fileName", r.svgPath).msg("can't write to svg"); });
    }
    int pipeFds[2];
    std::optional<std::string> failure;
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure = std::string("pipe: ") + std::strerror(errno);
    } else {
        failure = spawnScript(r.script, job.args, r.inputFd, pipeFds[1], r.pid);
        ::close(pipeFds[1]);
        r.outFd = pipeFds[0];
    }
    if (failure) {
        closeQuietly(r.outFd);
        closeQuietly(r.svgFd);
        ::close(r.inputFd);
        failRun([&] { logFatal().msg("writeSVG: failed to run script " + r.script + " : " + *failure); });
    }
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
        closeQuietly(r.outFd);
    }
    for (Running& r : running_) {
        if (!r.ended) {
            int ignored = 0;
            while (::waitpid(r.pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }
        closeQuietly(r.svgFd);
        closeQuietly(r.inputFd);
    }
    running_.clear();
}

void RenderJobs::stopIfSignalled() {
    if (!stopRequested()) return;
    stopQuietly();
    stopIfRequested();
}

template <class Fail>
void RenderJobs::failRun(Fail fail) {
    // A Ctrl-C reaches the scripts too: the stop, not their failure, is
    // reported.
    stopIfSignalled();
    stopQuietly();
    fail();
    fatalExit();
}

void RenderJobs::waitOnce() {
    stopIfSignalled();
    std::vector<pollfd> fds;
    std::vector<Running*> readers;
    bool awaitingEnd = false;
    for (Running& r : running_) {
        if (r.outFd >= 0) {
            fds.push_back({r.outFd, POLLIN, 0});
            readers.push_back(&r);
        } else if (!r.ended) {
            awaitingEnd = true;
        }
    }
    if (stopSignalFd() >= 0) fds.push_back({stopSignalFd(), POLLIN, 0});
    // A script whose output has ended is usually gone a moment later; the
    // stop flag is looked at once a second even without the signal pipe.
    const int timeoutMs = awaitingEnd ? 5 : statusLineShown() ? 100 : 1000;
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
        const std::string error = std::string("poll: ") + std::strerror(errno);
        const std::string script = running_.front().script;
        failRun([&] { logFatal().msg("writeSVG: failed to run script " + script + " : " + error); });
    }
    stopIfSignalled();
    statusTick();
    for (size_t i = 0; i < readers.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readOutput(*readers[i]);
    for (Running& r : running_) {
        if (r.outFd >= 0 || r.ended) continue;
        pid_t got;
        while ((got = ::waitpid(r.pid, &r.status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (got == r.pid) {
            r.ended = true;
        } else if (got < 0) {
            const std::string failure = std::string("wait: ") + std::strerror(errno);
            const std::string script = r.script;
            failRun([&] { logFatal().msg("writeSVG: failed to run script " + script + " : " + failure); });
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
    const ssize_t n = ::read(r.outFd, chunk_.get(), kChunkBytes);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        // The end, or a pipe that cannot be read: the exit status tells
        // whether the script succeeded.
        closeQuietly(r.outFd);
        return;
    }
    if (auto err = writeAll(r.svgFd, std::string_view(chunk_.get(), static_cast<size_t>(n)), r.svgPath)) {
        const std::string svgPath = r.svgPath;
        failRun([&] { logFatal().err(*err).str("fileName", svgPath).msg("can't write to svg"); });
    }
}

void RenderJobs::complete(Running& r) {
    if (auto failure = exitFailure(r.status)) {
        const std::string script = r.script;
        failRun([&] { logFatal().msg("writeSVG: failed to run script " + script + " : " + *failure); });
    }
    if (auto err = writeWholeFileFrom(r.svgPath, r.svgFd, chunk_.get())) {
        const std::string svgPath = r.svgPath;
        failRun([&] { logFatal().err(*err).str("fileName", svgPath).msg("can't write to svg"); });
    }
    closeQuietly(r.svgFd);
    const int inputFd = r.inputFd;
    r.inputFd = -1;
    if (::close(inputFd) != 0 && !r.inputName.empty()) {
        const std::string stackName = r.inputName;
        const std::string closeError = "close " + stackName + ": " + std::strerror(errno);
        failRun([&] { logFatal().withStack().str("stackName", stackName).err(closeError).msg(""); });
    }
}

void RenderJobs::showStatus() const {
    statusRendering(done_, std::max(expected_, started_), running_.size());
}

}  // namespace ember
