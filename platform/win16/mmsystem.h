// The multimedia system's services on the machine they are given; the API entry points reach
// them with the current machine.
#pragma once
#include "machine.h"
#include "win16/mmtimer.h"

namespace oxal::win16 {

UINT SetTimerEvent(Machine& m, UINT delay, LPTIMECALLBACK callback, DWORD user, UINT flags);
UINT KillTimerEvent(Machine& m, UINT id);

}  // namespace oxal::win16
