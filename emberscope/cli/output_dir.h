// The output folder of a run.
#pragma once

#include <string>

namespace ember {

// Makes sure that the output folder exists ("Failed create output-dir").
void createOutputDir(const std::string& dir);

}  // namespace ember
