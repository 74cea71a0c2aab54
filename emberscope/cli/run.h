// Program start: the options, the logging set-up, then the run.
#pragma once

#include <string>

#include "cli/settings.h"

namespace ember {

// Parses the process arguments and runs; returns the exit status.
int emberscopeMain(int argc, char** argv);

// Sets up logging, then generates with the configuration the settings give.
void run(const Settings& settings);

}  // namespace ember
