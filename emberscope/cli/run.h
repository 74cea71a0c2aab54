// Program start, logging set-up and the generation run.
#pragma once

#include <string>

#include "base/settings.h"

namespace ember {

// Parses the process arguments and runs; returns the exit status.
int emberscopeMain(int argc, char** argv);

// Sets up logging, then generates.
void run(const Settings& settings);

// The driver of one run: every stage in its fixed order.
void generate(const Settings& settings);

// Makes sure that the output folder exists ("Failed create output-dir").
void createOutputDir(const Settings& settings);

}  // namespace ember
