// What `funnels --help` and `funnels --version` print. Only these exact
// first arguments print; every other word keeps its meaning as a mode word.
#pragma once

#include <string_view>

namespace funnels {

// The text to print for a first argument of "--help" or "--version", or an
// empty view for any other argument.
std::string_view usage_text(std::string_view first_argument);

}  // namespace funnels
