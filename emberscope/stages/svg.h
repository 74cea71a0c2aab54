// Rendering stack files to SVG with the outside flamegraph.pl script.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "stages/render_jobs.h"

namespace ember {

inline const char* const kDefaultFlameGraphScript = "flamegraph.pl";
// Where Debian's libdevel-nytprof-perl puts its only copy.
inline const char* const kDebianFlameGraphScript = "/usr/share/perl5/Devel/NYTProf/flamegraph.pl";

// The script to run: an existing path as it is, else the name looked up in
// PATH, else, for the default name only, Debian's copy. Not found (or an
// empty option) is fatal.
std::string findFlameGraphScript(const Settings& settings);

// How many scripts run at once: the option `jobs`, 0 meaning one per CPU
// (as by default). A negative value is fatal.
size_t renderJobCount(const Settings& settings);

struct StackFiles;
// Renders every stack file of the run, each next to itself, up to
// renderJobCount scripts at once; on a terminal the status line counts the
// files done. For after every stack file is closed.
void renderStackFiles(const Settings& settings, const StackFiles& stackFiles);

// Renders one stack file and waits for its SVG.
void writeSVG(const Settings& settings, const std::string& hostName, const std::string& queryId,
              const std::string& traceType, const std::string& stackFile);

// The SVG file next to a stack file: ".txt" becomes ".svg".
std::string svgPathFor(const std::string& stackFile);

// Starts the script in `jobs` with these arguments on what `input` reads
// from its current offset, to save its output as `svgPath`.
void renderSVG(const Settings& settings, RenderJobs& jobs, const std::vector<std::string>& args, UniqueFd input,
               const std::string& svgPath);

// "hostName H queryId Q (TYPE) from FROM to TO", as people read it.
std::string flameGraphTitle(const Settings& settings, const std::string& hostName, const std::string& queryId,
                            const std::string& traceType);

// The ten script arguments for a stack file of that trace type. The title and
// the trace type may hold anything a server sends: they go in as the text
// the script shows, never as markup or script of the SVG.
std::vector<std::string> flameGraphArgs(const Settings& settings, const std::string& title,
                                        const std::string& traceType);

// Searches `searchPath` (PATH syntax) for an executable file; a name with "/"
// is only tested as a path.
std::optional<std::string> lookPath(const std::string& name, const char* searchPath);

}  // namespace ember
