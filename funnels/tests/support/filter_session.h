// The real funnels binary as a long-lived child, the way a server's process
// pool drives it: one request line written, its answer line read, and so on,
// with the child's resident memory readable between lines. Optionally under
// an address-space limit.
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
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef FUNNELS_BIN
#error "FUNNELS_BIN must name the funnels binary"
#endif

namespace funnels_test {

// Whether this build runs under AddressSanitizer, whose shadow memory takes
// terabytes of address space and whose allocator keeps freed memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

class FilterSession {
  public:
    // `address_space` > 0 limits the child's address space (RLIMIT_AS) to
    // that many bytes; `env` holds NAME=VALUE entries set in the child.
    explicit FilterSession(const std::vector<std::string>& args, size_t address_space = 0,
                           std::vector<std::string> env = {}) {
        int in[2], out[2], errors[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(errors, O_CLOEXEC))
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        std::vector<std::string> store{FUNNELS_BIN};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(errors[1], 2);
            signal(SIGPIPE, SIG_DFL);
            for (std::string& entry : env) putenv(entry.data());
            if (address_space) {
                rlimit lim{address_space, address_space};
                if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(errors[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = errors[0];
        // A child that has gone must show up as a failed write, not kill the test.
        signal(SIGPIPE, SIG_IGN);
    }
    ~FilterSession() {
        if (pid_ > 0) finish();
    }
    FilterSession(const FilterSession&) = delete;
    FilterSession& operator=(const FilterSession&) = delete;

    // Writes the line and its line feed; false once the child stopped reading.
    bool send(std::string_view line) {
        std::string data(line);
        data.push_back('\n');
        return send_bytes(data);
    }

    // Writes the bytes as they are, in one write where the pipe takes them.
    bool send_bytes(std::string_view data) {
        std::string_view unsent = data;
        while (!unsent.empty()) {
            ssize_t w = write(in_, unsent.data(), unsent.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            unsent.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }

    // The next answer line without its line feed; empty at the end of output,
    // or when `timeout_ms` (if not negative) passes without output.
    std::string answer(int timeout_ms = -1) {
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (timeout_ms >= 0 && poll(&p, 1, timeout_ms) == 0) return std::string();
            char buf[65536];
            ssize_t r = read(out_, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::string();
            pending_.append(buf, static_cast<size_t>(r));
        }
    }

    std::string ask(std::string_view line) {
        send(line);
        return answer();
    }

    // VmRSS of the running child, in kB.
    long resident_kb() const { return status_kb("VmRSS"); }
    // Its peak, VmHWM.
    long peak_resident_kb() const { return status_kb("VmHWM"); }

    // Closes standard input and waits: the exit status (128 + signal when
    // killed); `err` gets standard error, `rest` what was not read of standard output.
    int finish() {
        close(in_);
        for (std::string more; !(more = answer()).empty();) rest += more + "\n";
        rest += pending_;
        char buf[4096];
        for (ssize_t r; (r = read(err_, buf, sizeof buf)) != 0;) {
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            err.append(buf, static_cast<size_t>(r));
        }
        close(out_);
        close(err_);
        int wstatus = 0;
        while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }

    std::string err;
    std::string rest;

  private:
    long status_kb(const std::string& key) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
        return -1;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_;
};

}  // namespace funnels_test
