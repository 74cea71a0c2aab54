// Renderings of the flame-graph script, several at once, driven from the one
// thread of control: a table of the scripts running and one poll() over
// their output pipes and the stop-signal pipe. No thread, no handler of its
// own.
//
// What a caller relies on:
// - scripts start in the order given; with one place each ends before the
//   next starts, so that the run's order is the one without a table;
// - an SVG file is written only after its script has ended successfully, in
//   one piece, as a single rendering writes it; until then the output waits
//   in a file without a name in the SVG's folder, so that memory stays flat
//   however large or many the graphs;
// - the first failure (a script that cannot start or fails, an SVG that
//   cannot be written) first ends every other script (SIGTERM) and reaps it,
//   then ends the run through its fatal entry; a stop signal does the same
//   with "stopped by signal". Nothing of an unfinished rendering is written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"

namespace ember {

// The CPUs this process may run on (at least 1).
size_t availableCpus();

class RenderJobs {
  public:
    // Up to `places` scripts at once: at least one, and no more than the
    // descriptor limit leaves room for.
    explicit RenderJobs(size_t places);
    // Ends what still runs, as stopQuietly().
    ~RenderJobs();
    RenderJobs(const RenderJobs&) = delete;
    RenderJobs& operator=(const RenderJobs&) = delete;

    struct Job {
        std::string script;
        std::vector<std::string> args;
        // The script's standard input from its current offset, closed once
        // the script has ended.
        UniqueFd input;
        // The stack file behind `input`: a failing close of it is fatal, with
        // "stackName". Empty: a file of our own, closed without a check.
        std::string inputName;
        std::string svgPath;
    };
    // Waits for a free place, and for a script still drawing the same SVG
    // (the later one holds more), then starts the script.
    void start(Job job);
    // Waits until every script started has ended and its SVG is written.
    void finish();
    // Ends every script still running (SIGTERM), reaps it and drops its
    // output; logs nothing. For the hook before a fatal exit, where no
    // destructor runs.
    void stopQuietly();

    // The status line counts files to render: this many when known before,
    // else as many as were started.
    void expectTotal(size_t total) { expected_ = total; }
    size_t places() const { return places_; }

  private:
    // A script started and not yet reaped, with what it holds.
    struct Running {
        pid_t pid = -1;
        UniqueFd out;  // the read end of its standard output, until its end
        UniqueFd svg;  // its output so far
        UniqueFd input;
        bool ended = false;
        int status = 0;  // as waitpid gives it, once ended
        std::string script, inputName, svgPath;
    };

    void waitOnce();
    void readOutput(Running& job);
    void complete(Running& job);
    void stopIfSignalled();
    // Ends the scripts, then the run with `entry` (or one without fields).
    [[noreturn]] void failRun(FatalEntry& entry, std::string_view message);
    [[noreturn]] void failRun(std::string_view message);
    void showStatus() const;

    size_t places_;
    size_t expected_ = 0;
    size_t started_ = 0;
    size_t done_ = 0;
    std::vector<Running> running_;
    std::unique_ptr<char[]> chunk_;
};

}  // namespace ember
