// Ctrl-C (SIGINT), SIGTERM, SIGHUP and a closed standard output (SIGPIPE) end a run cleanly:
// the handler only notes the signal, and the run's loops look at the note between slices of
// virtual time, close the devices and let the command leave its outputs as they were.
#pragma once

namespace oxal {

// Installs the handlers (once; later calls do nothing).
void CatchStopSignals();
// The signal that asked the run to stop, or 0.
int StopSignal();
// Its name ("SIGINT"), or empty.
const char* StopSignalName();
// Whether a second signal has come since: it cuts short what a stopped run still does to end
// cleanly (the Note Offs a real far end is sent, the last bytes it is owed).
bool SecondStopSignal();
// The exit status for a run ended by that signal: 128 + its number (130 for SIGINT).
int StopExitStatus();

}  // namespace oxal
