// The answers on their way to standard output. While further complete lines
// are at hand, answers are gathered and written together (a write per line
// would cost more than many a line's funnel); the frame writes them out
// before it reads again, so a caller waiting for an answer never waits on
// this buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace funnels {

class AnswerOutput {
  public:
    // Where the next answer is appended.
    std::string& text() { return text_; }
    // Ends the answer appended last with its line feed; the gathered answers
    // are written once they fill a pipe's buffer.
    void end_answer();
    // Size of the answer appended since the last one ended.
    size_t open_size() const { return text_.size() - complete_; }

    // Writes every complete answer. A part of an answer left by a line that
    // failed is dropped; the failure's diagnostic follows.
    void flush();
    // Gives back the buffer's memory; only when nothing is gathered.
    void release() { std::string().swap(text_); }

  private:
    std::string text_;
    size_t complete_ = 0;  // the answers that ended
};

// Writes all of `data` to `fd`; a failure ends the filter.
void write_all(int fd, std::string_view data);

}  // namespace funnels
