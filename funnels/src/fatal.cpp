#include "fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace funnels {

void fatal(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    std::exit(kFailureStatus);
}

}  // namespace funnels
