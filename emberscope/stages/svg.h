// Rendering stack files to SVG with the outside flamegraph.pl script.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"

namespace ember {

inline const char* const kDefaultFlameGraphScript = "flamegraph.pl";
// Where Debian's libdevel-nytprof-perl puts its only copy.
inline const char* const kDebianFlameGraphScript = "/usr/share/perl5/Devel/NYTProf/flamegraph.pl";

// The script to run: an existing path as it is, else the name looked up in
// PATH, else, for the default name only, Debian's copy. Not found (or an
// empty option) is fatal.
std::string findFlameGraphScript(const Settings& settings);
void writeSVG(const Settings& settings, const std::string& hostName, const std::string& queryId,
              const std::string& traceType, const std::string& stackFile);

// The SVG file next to a stack file: ".txt" becomes ".svg".
std::string svgPathFor(const std::string& stackFile);

// Runs the script with these arguments on the stack file and saves its output
// next to it, ".txt" replaced by ".svg".
void renderSVG(const Settings& settings, const std::vector<std::string>& args, const std::string& stackFile);

// The ten script arguments for one stack file.
std::vector<std::string> flameGraphArgs(const Settings& settings, const std::string& hostName,
                                        const std::string& queryId, const std::string& traceType);

// Searches `searchPath` (PATH syntax) for an executable file; a name with "/"
// is only tested as a path.
std::optional<std::string> lookPath(const std::string& name, const char* searchPath);

}  // namespace ember
