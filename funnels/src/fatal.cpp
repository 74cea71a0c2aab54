/*
 * Reports a fatal message on standard error with its newline, then exits with kFailureStatus even
 * if the writing fails.
 */
#include "fatal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace funnels {

// Writes without allocating: the failure may be that memory ran out.
void fatal(std::string_view message) {
    iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {const_cast<char*>("\n"), 1}};
    int first = 0;
    while (first < 2) {
        ssize_t w = ::writev(STDERR_FILENO, parts + first, 2 - first);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        size_t done = static_cast<size_t>(w);
        // Skips the parts written in full; after 2 bytes of "abc", the first part is left with "c"
        // and the newline still follows.
        for (; first < 2 && done >= parts[first].iov_len; ++first) done -= parts[first].iov_len;
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    std::exit(kFailureStatus);
}

}  // namespace funnels
