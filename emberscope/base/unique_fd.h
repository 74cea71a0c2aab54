// A file descriptor with one owner: closed exactly once, by close() where the
// caller wants to know whether that failed (the last writes may only fail
// there), or else when the owner goes.
#pragma once

#include <utility>

namespace ember {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Hands the descriptor over without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes it now: 0, or the errno of the failed close. The descriptor is
    // gone either way (a close is never retried).
    int close();
    // Closes the one held, ignoring a failure, and takes `fd`.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace ember
