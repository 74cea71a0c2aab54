// Rendering stack files to SVG with the outside flamegraph.pl script.
#pragma once

#include <string>
#include <vector>

#include "base/settings.h"

namespace ember {

void writeSVG(const Settings& settings, const std::string& hostName, const std::string& queryId,
              const std::string& traceType, const std::string& stackFile);

// The SVG file next to a stack file: ".txt" becomes ".svg".
std::string svgPathFor(const std::string& stackFile);

// Runs the script with these arguments on what `inputFd` reads from its
// current offset and saves its output as `svgPath`.
void renderSVG(const Settings& settings, const std::vector<std::string>& args, int inputFd,
               const std::string& svgPath);

// "hostName H queryId Q (TYPE) from FROM to TO", as people read it.
std::string flameGraphTitle(const Settings& settings, const std::string& hostName, const std::string& queryId,
                            const std::string& traceType);

// The ten script arguments for a stack file of that trace type. The title and
// the trace type may hold anything a server sends: they go in as the text
// the script shows, never as markup or script of the SVG.
std::vector<std::string> flameGraphArgs(const Settings& settings, const std::string& title,
                                        const std::string& traceType);

}  // namespace ember
