// Ending the filter on a failure.
#pragma once

#include <string_view>

namespace funnels {

// Exit status of every failure; answers already written stay valid.
constexpr int kFailureStatus = 101;

// Writes `message` as one line on standard error and ends the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace funnels
