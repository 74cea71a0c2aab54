// The driver of one run: every stage in its fixed order.
#pragma once

#include "base/settings.h"

namespace ember {

void generate(const Settings& settings);

}  // namespace ember
