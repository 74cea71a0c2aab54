// The least any program can spend writing emberscope's stack files: creates
// one file per size given, in DIR, and writes each its number of bytes in
// 64 KiB writes, taking the files in turn as interleaved rows fill them, on
// one thread. Nothing is received, parsed or copied; the page cache is all
// that is paid for.
//
//   bench_write_floor DIR SIZE...
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_write_floor DIR SIZE...\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<int> fds;
    std::vector<unsigned long long> left;
    for (int i = 2; i < argc; ++i) {
        const std::string path = dir + "/" + std::to_string(i - 2) + ".txt";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        fds.push_back(fd);
        left.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    static char block[64 * 1024];
    std::memset(block, 'x', sizeof block);
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (left[i] == 0) continue;
            const size_t n = left[i] < sizeof block ? left[i] : sizeof block;
            const ssize_t done = ::write(fds[i], block, n);
            if (done < 0 && errno == EINTR) {
                more = true;
                continue;
            }
            if (done <= 0) {
                std::fprintf(stderr, "write: %s\n", std::strerror(errno));
                return 1;
            }
            left[i] -= static_cast<unsigned long long>(done);
            more = more || left[i] != 0;
        }
    }
    for (int fd : fds)
        if (::close(fd) != 0) {
            std::fprintf(stderr, "close: %s\n", std::strerror(errno));
            return 1;
        }
    return 0;
}
