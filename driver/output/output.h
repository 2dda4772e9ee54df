// The MIDI output device's internal operations, shared by its entry point and its pump.
#pragma once
#include "oxalmid.h"

// Data bytes that follow status s; negative for statuses that are not sent as short messages.
int8_t DataCount(uint8_t s);
// Sends until the ring and the clock count are both exhausted; entered with the pump taken.
void OutputPump();
// Sends a client's buffer whole with interrupts disabled, then hands it back done.
void SendLongMessage(FARPTR header);
// The one rule by which the output client hears from the device.
void NotifyOutputClient(UINT message, DWORD param1, DWORD param2);
