// Call stacks of log entries, resolved through the debug information.
#include <boost/stacktrace.hpp>
#include <string_view>

#include "base/json_text.h"
#include "base/stacktrace.h"

namespace ember {

std::vector<const void*> captureStack(int skipFrames) {
    // One more frame for this function itself.
    boost::stacktrace::stacktrace trace(static_cast<std::size_t>(skipFrames) + 1, 128);
    std::vector<const void*> frames;
    frames.reserve(trace.size());
    for (const auto& frame : trace) frames.push_back(frame.address());
    return frames;
}

std::string renderStackJson(const std::vector<const void*>& frames) {
    std::string out = "[";
    bool first = true;
    for (const void* address : frames) {
        // A return address belongs to the instruction after the call; one
        // byte back names the calling line.
        boost::stacktrace::frame frame(static_cast<const char*>(address) - 1);
        std::string func = frame.name();
        std::string source = frame.source_file();
        std::size_t line = frame.source_line();
        if (func.empty() && source.empty()) continue;  // nothing to show
        // The C library's start-up below the program's entry says nothing.
        if (func == "_start" || func.rfind("__libc_start", 0) == 0) break;
        if (!first) out += ',';
        first = false;
        out += "{\"func\":" + jsonQuote(func) + ",\"line\":" + std::to_string(line) +
               ",\"source\":" + jsonQuote(source) + "}";
        if (func == "main") break;
    }
    out += ']';
    return out;
}

}  // namespace ember
