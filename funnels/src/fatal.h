// Ending the filter on a failure.
#pragma once

#include <stdexcept>
#include <string_view>

namespace funnels {

// Exit status of every failure; answers already written stay valid.
constexpr int kFailureStatus = 101;

// Writes `message` as one line on standard error and ends the process.
[[noreturn]] void fatal(std::string_view message);

// A request that cannot be answered, found deep inside a funnel: the line's
// edge (answer_request) turns it into the diagnostic it returns, so that the
// frame still writes out the answers before it.
class RequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace funnels
