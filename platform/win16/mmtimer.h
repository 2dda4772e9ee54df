// The multimedia system's timer services: event callbacks at millisecond resolution, driven by
// channel 0 of the 8254 on IRQ 0, as sequencers use them to send MIDI on time.
#pragma once
#include "win16.h"

// A callback's far address, from Machine::addCallback; it is called as
// (UINT id, UINT msg, DWORD user, DWORD dw1, DWORD dw2) with msg, dw1 and dw2 0, at interrupt
// time.
using LPTIMECALLBACK = FARPROC;

constexpr UINT TIME_ONESHOT = 0;
constexpr UINT TIME_PERIODIC = 1;

constexpr UINT TIMERR_NOERROR = 0;
constexpr UINT TIMERR_NOCANDO = 97;

// The periods the timer offers, in milliseconds.
constexpr UINT kTimerPeriodMin = 1;
constexpr UINT kTimerPeriodMax = 65535;

// Starts an event that fires `delay` milliseconds from now, once or every `delay` milliseconds.
// The resolution is always one millisecond. Answers the event's id, or 0 when refused (a delay
// outside the periods above, no callback, or unknown flags).
UINT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD user, UINT flags);
// Stops an event; answers TIMERR_NOCANDO for an id that is not running.
UINT timeKillEvent(UINT id);
