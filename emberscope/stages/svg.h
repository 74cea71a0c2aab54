// Rendering stack files to SVG with the outside flamegraph.pl script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "stages/render_jobs.h"

namespace ember {

// How the stack files of a run are drawn (the formats svg and txt).
struct RenderOptions {
    std::string script;  // the flamegraph-script value, looked up before each run of it
    int64_t width = 1200;
    int64_t height = 16;
    // The titles name the ranges as they were given.
    std::string dateFrom, dateTo;
    std::string baselineFrom, baselineTo;  // empty without a baseline
    size_t jobs = 1;                       // scripts at once
};

class WrittenStackFiles;
// Renders every stack file of the run, each next to itself, up to
// `render.jobs` scripts at once; on a terminal the status line counts the
// files done.
void renderStackFiles(const RenderOptions& render, const WrittenStackFiles& stackFiles);

// Renders one stack file and waits for its SVG.
void writeSVG(const RenderOptions& render, const std::string& hostName, const std::string& queryId,
              const std::string& traceType, const std::string& stackFile);

// The SVG file next to a stack file: ".txt" becomes ".svg".
std::string svgPathFor(const std::string& stackFile);

// Starts the script in `jobs` with these arguments on what `input` reads
// from its current offset, to save its output as `svgPath`.
void renderSVG(const RenderOptions& render, RenderJobs& jobs, const std::vector<std::string>& args, UniqueFd input,
               const std::string& svgPath);

// "hostName H queryId Q (TYPE) from FROM to TO", as people read it.
std::string flameGraphTitle(const RenderOptions& render, const std::string& hostName, const std::string& queryId,
                            const std::string& traceType);

// The ten script arguments for a stack file of that trace type. The title and
// the trace type may hold anything a server sends: they go in as the text
// the script shows, never as markup or script of the SVG.
std::vector<std::string> flameGraphArgs(const RenderOptions& render, const std::string& title,
                                        const std::string& traceType);

}  // namespace ember
