// The operations that the input device and its receive interrupt handler share.
#pragma once
#include "oxalmid.h"

// The one rule by which the input client hears of anything: nothing when no callback was given.
void NotifyInputClient(UINT message, DWORD param1, DWORD param2);
// Milliseconds since the client last started input, wrapping as timeGetTime does.
DWORD InputTimeStamp();
// Unlinks the head header of inputQueue, marks it done and hands it to the client with
// `message`: MIM_LONGDATA, or MIM_LONGERROR for a System Exclusive message that lost bytes cut
// short.
void ReturnInputBufferAs(FARPTR header, UINT message);
inline void ReturnInputBuffer(FARPTR header) {
    ReturnInputBufferAs(header, MIM_LONGDATA);
}
// Writes one System Exclusive byte into the head buffer, returning the buffer when complete.
void StoreSysExByte(uint8_t value);
// Runs one received byte through the MIDI parser.
void ParseInputByte(uint8_t value);
// A System Exclusive message that an earlier client saw begin is not continued or ended in a
// new client's buffers: its remaining data bytes are ignored until the next status byte. The
// running status stays.
void EndSysExForNewClient();
