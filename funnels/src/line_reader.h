// Buffered reading of lines of any length from standard input, for the
// frame's line loop. A line returned points into the buffer and stays valid
// until the next call.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace funnels {

class LineReader {
  public:
    explicit LineReader(int fd);

    // The next line including its line feed, if it has one; false at the
    // end. Before each read, which may wait for input, calls
    // before_read(idle): `idle` when no part of a line is buffered, so that
    // the filter waits for a new line rather than for the rest of one.
    template <class BeforeRead>
    bool next(std::string_view& line, BeforeRead&& before_read) {
        for (;;) {
            if (const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
                const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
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
            before_read(begin_ == end_);
            fill();
        }
    }

    // Bytes of the line being assembled that are read so far.
    size_t partial_bytes() const { return end_ - begin_; }

    // Whether input (or its end) is readable without waiting.
    bool input_ready() const;

    // Shrinks the buffer back to its first size after a long line. Only
    // between lines: the last line returned points into the buffer.
    void release();

  private:
    void fill();

    int fd_;
    std::vector<char> buf_;
    size_t begin_ = 0;  // start of the line being assembled
    size_t scan_ = 0;   // bytes before this hold no line feed
    size_t end_ = 0;
    bool eof_ = false;
    int failures_ = 0;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT).
void wait_for(int fd, short events);

}  // namespace funnels
