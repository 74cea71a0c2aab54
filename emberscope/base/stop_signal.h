// Ending a run on SIGINT, SIGTERM and SIGHUP through one fatal entry, with
// the stack bytes still pending written out (whole lines) first.
#pragma once

namespace ember {

// Installs the handlers; `run` calls it once, before the first request.
void installStopSignals();

// True once one of the signals has arrived.
bool stopRequested();

// Ends the process through the fatal entry "stopped by signal" when one of the
// signals has arrived; returns otherwise. Called by the one thread of control
// at the points where it may wait: inside libcurl (progress and data
// callbacks), while the flame-graph script runs, and between the stages.
void stopIfRequested();

// Becomes readable once a signal has arrived: waits that poll add it so that
// they end at once. -1 when it could not be made.
int stopSignalFd();

}  // namespace ember
