// The funnels filter: one JSON request per input line, one JSON answer per
// output line, in order. Answers are written out before the filter waits for
// more input.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "answer_output.h"
#include "fatal.h"
#include "json_reader.h"
#include "line_reader.h"
#include "steps_request.h"
#include "trends_request.h"

namespace {

using funnels::AnswerOutput;
using funnels::fatal;
using funnels::LineReader;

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

template <class Workspace>
void release_storage(LineReader& input, Workspace& workspace, AnswerOutput& answers) {
    workspace = Workspace();
    input.release();
    answers.release();
#if defined(__GLIBC__)
    // Freed blocks inside the heap go back to the system only when asked.
    malloc_trim(0);
#endif
}

// The line loop of one mode: `Workspace` is the mode's storage from one line
// to the next, `process_line` its answer to a line.
template <class Workspace>
void answer_lines(std::optional<std::string> (*process_line)(std::string_view, std::string&, Workspace&)) {
    // The line being read or answered, for the diagnostic when memory runs out.
    uint64_t current = 1;
    AnswerOutput answers;
    try {
        LineReader input(STDIN_FILENO);
        Workspace workspace;
        ReleaseAfterLargeLines release;
        bool release_wanted = false;
        // Nothing is kept back once the filter may wait.
        auto before_read = [&](bool idle) {
            answers.flush();
            if (idle && release_wanted) {
                release_storage(input, workspace, answers);
                release_wanted = false;
            }
        };
        std::string_view line;
        while (input.next(line, before_read)) {
            if (!line.empty() && line.back() == '\n') {
                line.remove_suffix(1);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            }
            if (auto diagnostic = process_line(line, answers.text(), workspace)) {
                answers.flush();
                fatal(*diagnostic);
            }
            const size_t answer_size = answers.open_size();
            answers.end_answer();
            ++current;
            release_wanted |= release.after_line(std::max(line.size(), answer_size));
        }
        answers.flush();
    } catch (const std::bad_alloc&) {
        answers.flush();
        out_of_memory(current);
    } catch (const std::length_error&) {  // a size beyond what any container can hold
        answers.flush();
        out_of_memory(current);
    }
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
    if (argc > 1 && std::string_view(argv[1]) == "trends")
        answer_lines(funnels::trends::process_line);
    else
        answer_lines(funnels::steps::process_line);
    return 0;
}
