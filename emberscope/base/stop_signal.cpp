#include "base/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/log.h"

namespace ember {

namespace {

// The handler only records the signal and writes one byte to a pipe: both
// are async-signal-safe, and the stack files' buffers, which the thread of
// control is changing at any moment, are never touched from it. That thread
// looks at the flag where it may wait, and ends the run through the usual
// fatal path, which writes out the pending bytes (whole lines) first.
volatile std::sig_atomic_t received = 0;
// Raw and never closed, unlike every other descriptor: the handler may write
// to it at any moment until the process ends, so nothing may close it first.
int wakeFds[2] = {-1, -1};

void onStopSignal(int signal) {
    if (received != 0) {
        // A second signal while the first one is being handled: end at
        // once, as without a handler.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    received = signal;
    const int saved = errno;
    if (wakeFds[1] >= 0) {
        const char byte = 1;
        (void)!::write(wakeFds[1], &byte, 1);
    }
    errno = saved;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

}  // namespace

void installStopSignals() {
    if (wakeFds[0] < 0 && ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds[0] = wakeFds[1] = -1;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: reads and writes elsewhere (the log, the libraries) go on
    // as if nothing happened; poll(), which the waits use, is interrupted
    // all the same.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool stopRequested() { return received != 0; }

void stopIfRequested() {
    if (received == 0) return;
    logFatal().str("signal", signalName(received)).msg("stopped by signal");
}

int stopSignalFd() { return wakeFds[0]; }

}  // namespace ember
