// The funnels filter: one JSON request per input line, one JSON answer per
// output line, in order. Answers are written out before the filter waits for
// more input.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "answer_output.h"
#include "fatal.h"
#include "give_back.h"
#include "json_reader.h"
#include "line_reader.h"
#include "steps_request.h"
#include "trends_request.h"
#include "usage.h"

namespace {

#if defined(FUNNELS_KEEP_STORAGE)
// The benchmark's peer (bench_funnels_kept): every buffer kept for life.
constexpr bool kGivesBack = false;
#else
constexpr bool kGivesBack = true;
#endif

using funnels::AnswerOutput;
using funnels::fatal;
using funnels::LineReader;

// The request being read or answered, for the diagnostic when memory runs
// out. A process of a server's pool serves query after query, so its number
// counts from the start of the process; the size of its line is what a user
// can look for (the user with that many events).
struct Progress {
    uint64_t request = 1;
    size_t line_bytes = 0;
    bool line_read = false;  // false: the line is longer than line_bytes
};

// Any allocation, of the line, the request, the funnel state or the answer,
// can fail; what was answered before stays written. Composed without
// allocating: memory ran out.
[[noreturn]] void out_of_memory(const Progress& progress) {
    char text[200];
    char* p = text;
    auto put = [&](std::string_view part) { p = std::copy(part.begin(), part.end(), p); };
    put("out of memory: request ");
    p = std::to_chars(p, text + sizeof text, progress.request).ptr;
    put(" read by this process since it started, a line of ");
    if (!progress.line_read) put("more than ");
    p = std::to_chars(p, text + sizeof text, progress.line_bytes).ptr;
    put(" bytes, does not fit in the memory available");
    fatal(std::string_view(text, static_cast<size_t>(p - text)));
}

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
    Progress progress;
    AnswerOutput answers;
    try {
        LineReader input(STDIN_FILENO);
        Workspace workspace;
        funnels::GiveBack give_back;
        // Nothing is kept back once the filter may wait; and when it waits
        // for a new line, with much held, the memory may go.
        auto before_read = [&](bool idle) {
            progress.line_bytes = input.partial_bytes();
            progress.line_read = false;
            answers.flush();
            if (kGivesBack && idle && give_back.worth_it() && !input.input_ready()) {
                release_storage(input, workspace, answers);
                give_back.given_back();
            }
        };
        std::string_view line;
        while (input.next(line, before_read)) {
            if (!line.empty() && line.back() == '\n') {
                line.remove_suffix(1);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            }
            progress.line_bytes = line.size();
            progress.line_read = true;
            if (auto diagnostic = process_line(line, answers.text(), workspace)) {
                answers.flush();
                fatal(*diagnostic);
            }
            const size_t answer_size = answers.open_size();
            answers.end_answer();
            ++progress.request;
            give_back.after_line(std::max(line.size(), answer_size));
        }
        answers.flush();
    } catch (const std::bad_alloc&) {
        answers.flush();
        out_of_memory(progress);
    } catch (const std::length_error&) {  // a size beyond what any container can hold
        answers.flush();
        out_of_memory(progress);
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
    if (argc > 1) {
        const std::string_view text = funnels::usage_text(argv[1]);
        if (!text.empty()) {
            funnels::write_all(STDOUT_FILENO, text);
            return 0;
        }
    }
    if (argc > 1 && std::string_view(argv[1]) == "trends") answer_lines(funnels::trends::process_line);
    else answer_lines(funnels::steps::process_line);
    return 0;
}
