// The driver of one run: every stage in its fixed order.
#pragma once

#include "cli/run_config.h"

namespace ember {

void generate(const RunConfig& config);

}  // namespace ember
