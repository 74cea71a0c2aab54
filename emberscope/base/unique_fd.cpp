#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace ember {

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails (also on EINTR):
    // closing again could close one that another open has got since.
    return ::close(release()) == 0 ? 0 : errno;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace ember
