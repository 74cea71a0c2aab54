// Request/answer latency of a line filter: starts the program, writes one
// request line, waits for one answer line, and repeats. Prints the round-trip
// statistics as one JSON object.
//
//   bench_roundtrip [--requests N] [--warmup W] --input FILE -- PROGRAM [ARGS...]
//
// The request is the first line of FILE. A program that answers with anything
// other than exactly one line per request, or that exits unsuccessfully, makes
// the client fail.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_roundtrip: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("write to program");
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Reads until one full line has arrived; bytes after it mean the program
// answered more than once.
size_t read_line(int fd, std::vector<char>& buffer) {
    size_t have = 0;
    for (;;) {
        if (have == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("read from program");
        }
        if (n == 0) fail("program closed its output before answering");
        const char* start = buffer.data() + have;
        have += static_cast<size_t>(n);
        const void* nl = std::memchr(start, '\n', static_cast<size_t>(n));
        if (nl) {
            const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
            if (end != have) fail("program answered more than one line for one request");
            return have;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long requests = 10000;
    long warmup = 200;
    std::string input;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) fail("missing value after " + std::string(arg));
        if (arg == "--requests") requests = std::atol(argv[++i]);
        else if (arg == "--warmup") warmup = std::atol(argv[++i]);
        else if (arg == "--input") input = argv[++i];
        else fail("unknown option " + std::string(arg));
    }
    if (i >= argc || input.empty() || requests <= 0 || warmup < 0) {
        fail("usage: bench_roundtrip [--requests N] [--warmup W] --input FILE -- PROGRAM [ARGS...]");
    }

    std::ifstream in(input);
    std::string request;
    if (!std::getline(in, request) || request.empty()) fail("no request line in " + input);
    request += '\n';

    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) fail_errno("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) fail_errno("fork");
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::execvp(argv[i], argv + i);
        std::fprintf(stderr, "bench_roundtrip: cannot start %s: %s\n", argv[i], std::strerror(errno));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);

    std::vector<char> buffer(1 << 16);
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(requests));
    for (long n = 0; n < warmup + requests; ++n) {
        const auto start = std::chrono::steady_clock::now();
        write_all(to_child[1], request.data(), request.size());
        read_line(from_child[0], buffer);
        const auto stop = std::chrono::steady_clock::now();
        if (n >= warmup) micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    ::close(to_child[1]);
    // The program must end cleanly at the end of its input and say nothing more.
    char extra;
    ssize_t tail;
    while ((tail = ::read(from_child[0], &extra, 1)) < 0 && errno == EINTR) {}
    if (tail > 0) fail("program wrote output after its last answer");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) fail_errno("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("program did not exit with status 0");

    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
    double sum = 0;
    for (double m : micros) sum += m;
    std::printf(
        "{\"requests\": %ld, \"request_bytes\": %zu, \"median_us\": %.3f, \"p10_us\": %.3f, "
        "\"p90_us\": %.3f, \"p99_us\": %.3f, \"mean_us\": %.3f, \"min_us\": %.3f}\n",
        requests, request.size(), at(0.5), at(0.1), at(0.9), at(0.99), sum / static_cast<double>(micros.size()),
        micros.front());
    return 0;
}
