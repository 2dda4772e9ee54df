#include "stop.h"

#include <csignal>
#include <initializer_list>

namespace oxal {

namespace {

volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t stopSignals = 0;

extern "C" void NoteStopSignal(int signal) {
    // Standard output closed under a run (a live monitor piped into head, say) ends it as a
    // stop does, once: every later write into the closed pipe raises the signal again, and
    // must not cut short the end the first one asked for.
    if (signal == SIGPIPE) {
        if (!stopSignal) {
            stopSignal = signal;
            stopSignals = 1;
        }
        return;
    }
    // The first one names the exit status.
    if (!stopSignal) stopSignal = signal;
    if (stopSignals < 2) stopSignals = stopSignals + 1;
}

}  // namespace

void CatchStopSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action = {};
    action.sa_handler = NoteStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read from a terminal or a pipe returns, and the run looks at the note.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(s, &action, nullptr);
}

int StopSignal() {
    return stopSignal;
}

bool SecondStopSignal() {
    return stopSignals >= 2;
}

const char* StopSignalName() {
    switch (stopSignal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "";
    }
}

int StopExitStatus() {
    return 128 + stopSignal;
}

}  // namespace oxal
