// The output pump: the one sender of the device, and long messages.
#include "output/output.h"

void NotifyOutputClient(UINT message, DWORD param1, DWORD param2) {
    const DriverState& s = driverState;
    if (s.outputCallback == 0) return;
    DriverCallback(s.outputCallback, static_cast<UINT>(s.outputOpenFlags >> 16), s.outputHandle,
                   message, s.outputInstance, param1, param2);
}

static void SendShortMessage(uint32_t payload) {
    uint8_t status = static_cast<uint8_t>(payload);
    int8_t count = DataCount(status);
    // Every message goes with its own status: the wire never relies on running status.
    TransmitByte(status);
    if (count >= 1) TransmitByte(static_cast<uint8_t>(payload >> 8));
    if (count >= 2) TransmitByte(static_cast<uint8_t>(payload >> 16));
}

void OutputPump() {
    DriverState& s = driverState;
    for (;;) {
        // Only the pump reads entries and moves the tail; the head is one byte, read as it is.
        if (s.queueHead != s.queueTail) {
            const OutputQueueEntry& e = s.OutputQueue[s.queueTail];
            if (e.kind == kLongEntry)
                SendLongMessage(e.payload);
            else
                SendShortMessage(e.payload);
            // The entry keeps its place until it is sent, so no producer can overwrite it.
            s.queueTail = static_cast<uint8_t>(s.queueTail + 1);
        }
        if (s.pendingClocks != 0) {
            --s.pendingClocks;
            TransmitByte(0xF8);
        }
        uint16_t flags = EnterCritical();
        if (s.queueHead == s.queueTail && s.pendingClocks == 0) {
            // Giving the pump up and finding nothing left happen together, so an item queued
            // by a nested caller is never stranded.
            s.pumpIdle = 1;
            LeaveCritical(flags);
            return;
        }
        LeaveCritical(flags);
    }
}

void SendLongMessage(FARPTR header) {
    MIDIHDR* h = FarRecord<MIDIHDR>(header);
    FARPTR p = h->lpData;
    uint32_t n = h->dwBufferLength;
    uint16_t flags = EnterCritical();
    while (n != 0) {
        // One run per 64 KB tile of a huge buffer: the selector is loaded once per tile and
        // steps by __AHINCR when the offset wraps.
        uint32_t room = 0x10000u - OffsetOf(p);
        uint32_t run = n < room ? n : room;
        const uint8_t* bytes = static_cast<const uint8_t*>(MapFarPointer(p, run));
        for (uint32_t i = 0; i < run; ++i) TransmitByte(bytes[i]);
        n -= run;
        if (run == room)
            p = MakeFarPointer(static_cast<uint16_t>(SelectorOf(p) + GetAhIncr()), 0);
        else
            p += run;
    }
    LeaveCritical(flags);
    h->dwFlags |= MHDR_DONE;
    NotifyOutputClient(MOM_DONE, header, 0);
}
