/*
 * Turns SIGINT and SIGTERM into a count for callers to poll; the handler itself touches only two
 * sig_atomic_t variables.
 */
#include "signals.h"

#include <csignal>

namespace oxal::cli {

namespace {

volatile std::sig_atomic_t signals = 0;
volatile std::sig_atomic_t first = 0;

void Handle(int number) {
    // Must come before the count rises: SIGINT (2) then SIGTERM keeps 2, so StopStatus answers
    // 130.
    if (signals == 0) first = number;
    if (signals < 2) signals = signals + 1;
}

}  // namespace

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = Handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() {
    return signals >= 1;
}

bool AbortRequested() {
    return signals >= 2;
}

int StopStatus() {
    return signals ? 128 + first : 0;
}

}  // namespace oxal::cli
