// Decoding of request lines and writing of answers, for both modes. The
// process_line functions of steps.h and trends.h are built from these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "steps.h"
#include "trends.h"

namespace funnels {

namespace steps {

// Overwrites `args` with the request on `line`, reusing its storage.
// Throws json::JsonError on any malformed line.
void decode_args(std::string_view line, Args& args);

// A description of the first step value that names no step of the funnel.
std::optional<std::string> find_invalid_step(const Args& args);

// {"result":[...]} for the given results.
void append_output(std::string& out, const std::vector<Result>& results);

}  // namespace steps

namespace trends {

void decode_args(std::string_view line, Args& args);
std::optional<std::string> find_invalid_step(const Args& args);
void append_output(std::string& out, const std::vector<ResultStruct>& results);

}  // namespace trends

// An unsigned 64-bit decimal: an optional "+", then digits only. On failure
// `error` gets the reason.
bool parse_unsigned_text(std::string_view text, uint64_t& value, std::string& error);

// The first entry of an event's step list that names no step of the funnel.
// Ordered funnels use every entry as a step index: 0, -128 and sizes above
// num_steps name none. The unordered ones index only events that hold a
// value of 0 or more (the others are exclusion events), and then every entry.
std::optional<int> invalid_step_value(const std::vector<int8_t>& steps, uint64_t num_steps, bool unordered);

// The diagnostic for a line that cannot be decoded: "Invalid JSON input: ...".
[[noreturn]] void fail_invalid_input(const std::string& reader_message);

}  // namespace funnels
