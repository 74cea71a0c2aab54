// Rendering stack files to SVG with the outside flamegraph.pl script.
#pragma once

#include <string>

#include "cli/settings.h"

namespace ember {

std::string findFlameGraphScript(const Settings& settings);
void writeSVG(const Settings& settings, const std::string& hostName, const std::string& queryId,
              const std::string& traceType, const std::string& stackFile);

}  // namespace ember
