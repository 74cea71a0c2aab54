/*
 * Hands each event of a running request on to the process-wide status line or stop signal; the
 * class keeps no state, so what is shown and whether to stop are decided outside it.
 */
#include "cli/run_observer.h"

#include "base/status_line.h"
#include "base/stop_signal.h"

namespace ember {

void RunObserver::serverProgress(uint64_t rows, uint64_t bytes, uint64_t totalRows) {
    statusServerRead(rows, bytes, totalRows);
}

void RunObserver::serverProgressLost() { statusServerUnknown(); }

void RunObserver::received(size_t bytes) { statusReceivedBytes(bytes); }

void RunObserver::waiting() { statusTick(); }

// The line shares the terminal with standard error.
void RunObserver::beforeDiagnostic() { eraseStatusLine(); }

bool RunObserver::cancelRequested() { return stopRequested(); }

void RunObserver::cancelled() { stopIfRequested(); }

}  // namespace ember
