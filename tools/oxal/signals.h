// Ctrl-C and SIGTERM end a run cleanly: the first asks it to stop (it closes its devices, sends
// what a stopped sequencer sends, puts the line back and writes its files); a second one cuts
// the closing short. The command then exits 130 or 143, as a shell expects of such a signal.
#pragma once

namespace oxal::cli {

// Installs the handlers (without SA_RESTART, so that a wait ends when a signal comes).
void CatchStopSignals();
bool StopRequested();   // a signal has come
bool AbortRequested();  // a second one
// 128 + the first signal's number, or 0 when none came.
int StopStatus();

}  // namespace oxal::cli
