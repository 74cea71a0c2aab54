// The output folder of a run.
#pragma once

#include "base/settings.h"

namespace ember {

// Makes sure that the output folder exists ("Failed create output-dir").
void createOutputDir(const Settings& settings);

}  // namespace ember
