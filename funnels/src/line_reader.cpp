#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fatal.h"

namespace funnels {

namespace {

constexpr size_t kReadSize = size_t{1} << 16;

// A read error that persists would otherwise be retried forever.
constexpr int kMaxConsecutiveReadFailures = 64;

}  // namespace

void wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

LineReader::LineReader(int fd) : fd_(fd), buf_(kReadSize) {}

bool LineReader::input_ready() const {
    pollfd p{fd_, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, 0)) < 0 && errno == EINTR) {}
    // A descriptor poll cannot wait on is read at once, as before.
    return ready != 0;
}

void LineReader::release() {
    const size_t pending = end_ - begin_;
    size_t size = kReadSize;
    while (size <= pending) size *= 2;
    if (size >= buf_.size()) return;
    std::vector<char> smaller(size);
    std::memcpy(smaller.data(), buf_.data() + begin_, pending);
    buf_.swap(smaller);
    scan_ -= begin_;
    end_ = pending;
    begin_ = 0;
}

void LineReader::fill() {
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
        ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (r > 0) {
            end_ += static_cast<size_t>(r);
            failures_ = 0;
            return;
        }
        if (r == 0) {
            eof_ = true;
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(fd_, POLLIN);
            continue;
        }
        // The attempt and the part of the line read before it are lost.
        const int err = errno;
        end_ = scan_ = begin_;
        if (++failures_ >= kMaxConsecutiveReadFailures)
            fatal(std::string("failed to read standard input: ") + std::strerror(err));
    }
}

}  // namespace funnels
