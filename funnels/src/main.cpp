// The funnels filter: one JSON request per input line, one JSON answer per
// output line, written out before the next line is looked at.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fatal.h"
#include "json_reader.h"
#include "reused.h"
#include "steps.h"
#include "trends.h"
#include "usage.h"

namespace {

using funnels::fatal;

// A read error that persists would otherwise be retried forever.
constexpr int kMaxConsecutiveReadFailures = 64;

void wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

constexpr size_t kReadSize = size_t{1} << 16;

// Buffered reading of lines of any length from a file descriptor.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buf_(kReadSize) {}

    // Shrinks the buffer back towards its first size after a long line. Only
    // between lines: the last line returned points into the buffer.
    void release() {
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

    // The next line including its line feed, if it has one. False at the end.
    bool next(std::string_view& line) {
        for (;;) {
            if (const void* nl = memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
                size_t stop = static_cast<const char*>(nl) - buf_.data() + 1;
                line = std::string_view(buf_.data() + begin_, stop - begin_);
                begin_ = scan_ = stop;
                return true;
            }
            scan_ = end_;
            if (eof_) {
                if (begin_ == end_) return false;
                line = std::string_view(buf_.data() + begin_, end_ - begin_);
                begin_ = scan_ = end_;
                return true;
            }
            fill();
        }
    }

private:
    void fill() {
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

    int fd_;
    std::vector<char> buf_;
    size_t begin_ = 0;  // start of the line being assembled
    size_t scan_ = 0;   // bytes before this hold no line feed
    size_t end_ = 0;
    bool eof_ = false;
    int failures_ = 0;
};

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
        fatal(std::string("failed to write standard output: ") + std::strerror(w < 0 ? errno : EIO));
    }
}

// Any allocation, of the line, the request, the funnel state or the answer,
// can fail; what was answered before stays written. Composed without
// allocating: memory ran out.
[[noreturn]] void out_of_memory(uint64_t line) {
    char text[96] = "out of memory: line ";
    char* p = text + std::strlen(text);
    p = std::to_chars(p, text + 40, line).ptr;
    constexpr std::string_view rest = " does not fit in the memory available";
    p = std::copy(rest.begin(), rest.end(), p);
    fatal(std::string_view(text, static_cast<size_t>(p - text)));
}

// Decides when the storage kept for reuse goes back: after a line (or its
// answer) much larger than the lines since. A line's size stands for what
// it made the process hold; once the last few lines are all far smaller
// than the largest one since the last release, that memory serves nothing.
// Runs of equally large lines never trigger it, so their reuse stays.
class ReleaseAfterLargeLines {
public:
    // The size of the line just answered; true when the kept storage should go.
    bool after_line(size_t size) {
        recent_[next_++ % kRecent] = size;
        largest_ = std::max(largest_, size);
        if (largest_ < kLarge) return false;
        const size_t recent = *std::max_element(recent_, recent_ + kRecent);
        if (recent * kRatio > largest_) return false;
        largest_ = recent;
        return true;
    }

private:
    static constexpr size_t kRecent = 4;           // lines looked back at
    static constexpr size_t kRatio = 8;            // how much smaller they must be
    static constexpr size_t kLarge = size_t{1} << 20;  // below this, what is held is small anyway
    size_t recent_[kRecent] = {};
    size_t next_ = 0;
    size_t largest_ = 0;
};

void release_storage(LineReader& input, std::string& answer) {
    funnels::release_reused_storage();
    input.release();
    std::string().swap(answer);
#if defined(__GLIBC__)
    // Freed blocks inside the heap go back to the system only when asked.
    malloc_trim(0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away must show up as a write error, not a signal.
    signal(SIGPIPE, SIG_IGN);

    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (funnels::json::find_invalid_utf8(arg) != arg.size())
            fatal("command-line argument " + std::to_string(i) + " is not valid UTF-8");
    }
    if (argc > 1) {
        const std::string_view text = funnels::usage_text(argv[1]);
        if (!text.empty()) {
            write_all(STDOUT_FILENO, text);
            return 0;
        }
    }
    const bool trends = argc > 1 && std::string_view(argv[1]) == "trends";
    void (*const process_line)(std::string_view, std::string&) =
        trends ? funnels::trends::process_line : funnels::steps::process_line;

    // The line being read or answered, for the diagnostic when memory runs out.
    uint64_t current = 1;
    try {
        LineReader input(STDIN_FILENO);
        ReleaseAfterLargeLines release;
        std::string answer;
        std::string_view line;
        while (input.next(line)) {
            if (!line.empty() && line.back() == '\n') {
                line.remove_suffix(1);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            }
            answer.clear();
            process_line(line, answer);
            answer.push_back('\n');
            write_all(STDOUT_FILENO, answer);
            ++current;
            if (release.after_line(std::max(line.size(), answer.size()))) release_storage(input, answer);
        }
    } catch (const std::bad_alloc&) {
        out_of_memory(current);
    } catch (const std::length_error&) {  // a size beyond what any container can hold
        out_of_memory(current);
    }
    return 0;
}
