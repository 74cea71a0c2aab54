// Runs the real funnels binary as a child process: feeds stdin, captures
// stdout and stderr, reports the exit status (128+signal when killed).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef FUNNELS_BIN
#error "FUNNELS_BIN must name the funnels binary"
#endif

namespace funnels_test {

struct FilterRun {
    int status = -1;
    std::string out;
    std::string err;
    long peak_kb = 0;  // the child's peak resident size
};

struct FilterOptions {
    // Close our end of the child's stdout at once, so its first write fails.
    bool close_stdout_early = false;
    // Read at most this many bytes of stdout, then close it (0 = no limit).
    size_t stdout_limit = 0;
    // Standard input from this path instead of `input` (e.g. a folder, whose
    // reads fail every time).
    std::string stdin_path;
    std::string binary = FUNNELS_BIN;
    // NAME=VALUE entries added to the child's environment.
    std::vector<std::string> env;
};

namespace detail {

inline void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace detail

// Runs the binary and serves its pipes in one poll loop, so large answers or
// large inputs cannot deadlock. `next_input()` is asked for the next piece of
// standard input once the last one is written; an empty piece closes it.
// `on_out(bytes, size)` gets standard output as it arrives and returns false
// to close it early. Standard error is collected into the result's `err`.
template <class NextInput, class OnOut>
FilterRun pump_filter(const std::vector<std::string>& args, const FilterOptions& opts, NextInput&& next_input,
                      OnOut&& on_out) {
    int in[2], out[2], err[2];
    detail::make_pipe(in);
    detail::make_pipe(out);
    detail::make_pipe(err);

    std::vector<std::string> argv_store;
    argv_store.push_back(opts.binary);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = opts.env;

    int stdin_file = -1;
    if (!opts.stdin_path.empty()) {
        stdin_file = open(opts.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (stdin_file < 0) throw std::runtime_error("open " + opts.stdin_path + ": " + std::strerror(errno));
    }

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        dup2(stdin_file >= 0 ? stdin_file : in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The test runner may ignore SIGPIPE; the child starts from the default.
        signal(SIGPIPE, SIG_DFL);
        for (auto& entry : env_store) putenv(entry.data());
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    if (stdin_file >= 0) close(stdin_file);
    close(out[1]);
    close(err[1]);

    FilterRun run;
    int in_fd = in[1], out_fd = out[0], err_fd = err[0];
    if (opts.close_stdout_early) {
        close(out_fd);
        out_fd = -1;
    }
    std::string_view piece;
    auto close_fd = [](int& fd) {
        close(fd);
        fd = -1;
    };
    if (stdin_file >= 0) close_fd(in_fd);
    else detail::set_nonblock(in_fd);

    // Writing to a child that has exited must not kill the test process.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);

    char buf[65536];
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        if (in_fd >= 0 && piece.empty()) {
            piece = next_input();
            if (piece.empty()) {
                close_fd(in_fd);
                continue;
            }
        }
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in_fd >= 0) {
            idx_in = n;
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        if (out_fd >= 0) {
            idx_out = n;
            fds[n++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            idx_err = n;
            fds[n++] = {err_fd, POLLIN, 0};
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = write(in_fd, piece.data(), piece.size());
            if (w > 0) piece.remove_prefix(static_cast<size_t>(w));
            if (w < 0 && errno != EAGAIN && errno != EINTR) close_fd(in_fd);
        }
        // Returns the bytes read, or nothing once the pipe is closed.
        auto drain = [&](int& fd) -> std::string_view {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) return std::string_view(buf, static_cast<size_t>(r));
            if (r == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
            return {};
        };
        if (idx_out >= 0 && fds[idx_out].revents) {
            const std::string_view bytes = drain(out_fd);
            if (!bytes.empty() && !on_out(bytes.data(), bytes.size())) close_fd(out_fd);
        }
        if (idx_err >= 0 && fds[idx_err].revents) run.err += drain(err_fd);
    }
    sigaction(SIGPIPE, &old, nullptr);

    int wstatus = 0;
    rusage usage{};
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {}
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) run.status = 128 + WTERMSIG(wstatus);
    run.peak_kb = usage.ru_maxrss;
    return run;
}

// Feeds `input` and captures standard output whole.
inline FilterRun run_filter(const std::vector<std::string>& args, const std::string& input,
                            const FilterOptions& opts = {}) {
    bool fed = false;
    std::string out;
    FilterRun run = pump_filter(
        args, opts,
        [&]() -> std::string_view {
            if (fed) return {};
            fed = true;
            return input;
        },
        [&](const char* bytes, size_t size) {
            out.append(bytes, size);
            return !(opts.stdout_limit && out.size() >= opts.stdout_limit);
        });
    run.out = std::move(out);
    return run;
}

// The filter with its stdout already closed: its first answer meets a broken pipe.
inline FilterRun run_filter_closed_stdout(const std::vector<std::string>& args, const std::string& input) {
    FilterOptions opts;
    opts.close_stdout_early = true;
    return run_filter(args, input, opts);
}

}  // namespace funnels_test
