#include "answer_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "line_reader.h"

namespace funnels {

namespace {

// A pipe's buffer on Linux: one write of that much wakes the reader once.
constexpr size_t kWriteAt = size_t{1} << 16;

}  // namespace

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w > 0) {
            data.remove_prefix(static_cast<size_t>(w));
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for(fd, POLLOUT);
            continue;
        }
        // Composed without allocating: this may follow memory running out.
        char text[160];
        std::snprintf(text, sizeof text, "failed to write standard output: %s", std::strerror(w < 0 ? errno : EIO));
        fatal(text);
    }
}

void AnswerOutput::end_answer() {
    text_.push_back('\n');
    complete_ = text_.size();
    if (complete_ >= kWriteAt) flush();
}

void AnswerOutput::flush() {
    write_all(STDOUT_FILENO, std::string_view(text_.data(), complete_));
    text_.clear();
    complete_ = 0;
}

}  // namespace funnels
