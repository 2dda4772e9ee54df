// The MIDI output device: the host's entry point, running-status completion and queuing.
//
// Every item goes into OutputQueue first. Whoever finds the pump free takes it and sends what
// is queued before returning; a call that arrives underneath a running pump (a client calling
// back in from an interrupt-time callback) only queues, and the pump below sends its item.
#include "output/output.h"

#include <cstring>

int8_t DataCount(uint8_t s) {
    if (s >= 0xF0) return MessageLengthTable[s & 0x0F];
    if (s >= 0xC0 && s <= 0xDF) return 1;
    return 2;
}

// The ring is full when one more item would make the head meet the tail.
static bool QueueFull() {
    return static_cast<uint8_t>(driverState.queueHead + 1) == driverState.queueTail;
}

// In the same disabled section as the queuing: take the pump if nobody holds it.
static bool TakePump() {
    if (!driverState.pumpIdle) return false;
    driverState.pumpIdle = 0;
    return true;
}

static void Enqueue(uint16_t kind, uint32_t payload) {
    OutputQueueEntry& e = driverState.OutputQueue[driverState.queueHead];
    e.kind = kind;
    e.payload = payload;
    driverState.queueHead = static_cast<uint8_t>(driverState.queueHead + 1);
}

static DWORD GetDevCaps(FARPTR caps, DWORD size) {
    MIDIOUTCAPS& c = driverState.outputCaps;
    std::memset(&c, 0, sizeof c);
    c.wMid = 1;
    c.wPid = 16;
    c.vDriverVersion = 0x0100;
    std::memcpy(c.szPname, kDeviceName, std::strlen(kDeviceName) + 1);
    c.wTechnology = MOD_MIDIPORT;
    c.wVoices = 0;
    c.wNotes = 0;
    c.wChannelMask = 0xFFFF;
    c.dwSupport = 0;
    uint16_t n = static_cast<uint16_t>(size);
    if (n > sizeof c) n = sizeof c;
    if (n) std::memcpy(MapFarPointer(caps, n), &c, n);
    return MMSYSERR_NOERROR;
}

static DWORD Open(FARPTR openDesc, DWORD flags) {
    DriverState& s = driverState;
    if (ClaimOutput() != 0) return MMSYSERR_ALLOCATED;
    const MIDIOPENDESC* d = FarRecord<MIDIOPENDESC>(openDesc);
    s.outputCallback = d->dwCallback;
    s.outputInstance = d->dwInstance;
    s.outputHandle = d->hMidi;
    s.outputOpenFlags = flags;
    s.outputOpen = 1;
    s.runningStatus = 0;
    NotifyOutputClient(MOM_OPEN, 0, 0);
    return MMSYSERR_NOERROR;
}

static DWORD Close() {
    driverState.runningStatus = 0;
    driverState.outputOpen = 0;
    NotifyOutputClient(MOM_CLOSE, 0, 0);
    ReleaseOutput();
    return MMSYSERR_NOERROR;
}

static DWORD ShortData(DWORD message) {
    DriverState& s = driverState;
    uint8_t b0 = static_cast<uint8_t>(message);
    uint8_t b1 = static_cast<uint8_t>(message >> 8);
    uint8_t b2 = static_cast<uint8_t>(message >> 16);
    if (b0 < 0x80) {
        // A data byte first: the message continues the running status, and what would have
        // been its third byte has no place in it.
        if (s.runningStatus == 0) return MMSYSERR_NOERROR;
        b2 = b1;
        b1 = b0;
        b0 = s.runningStatus;
    } else {
        if (DataCount(b0) < 0) return MMSYSERR_NOERROR;
        if (b0 < 0xF8) s.runningStatus = b0;
    }
    uint32_t entry = b0 | (static_cast<uint32_t>(b1) << 8) | (static_cast<uint32_t>(b2) << 16);

    uint16_t flags = EnterCritical();
    if (entry == 0xF8) {
        // A timing clock is only counted: the pump slips it in between queued items.
        ++s.pendingClocks;
    } else if (QueueFull()) {
        LeaveCritical(flags);
        return MMSYSERR_NOERROR;
    } else {
        Enqueue(kShortEntry, entry);
    }
    bool pump = TakePump();
    LeaveCritical(flags);
    if (pump) OutputPump();
    return MMSYSERR_NOERROR;
}

static DWORD LongData(FARPTR header) {
    MIDIHDR* h = FarRecord<MIDIHDR>(header);
    if (!(h->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    h->dwFlags &= ~MHDR_DONE;
    uint16_t flags = EnterCritical();
    if (QueueFull()) {
        // Only a call nested under a running pump can find the ring full. Sending the buffer
        // here would splice it into the middle of the message the pump is sending, ahead of
        // everything queued; so it is refused and stays the client's, not done.
        LeaveCritical(flags);
        return MIDIERR_NOTREADY;
    }
    Enqueue(kLongEntry, header);
    bool pump = TakePump();
    LeaveCritical(flags);
    if (pump) OutputPump();
    return MMSYSERR_NOERROR;
}

DWORD MODMESSAGE(UINT deviceId, UINT message, DWORD, DWORD param1, DWORD param2) {
    if (!driverState.driverEnabled) return message == MODM_GETNUMDEVS ? 0 : MMSYSERR_NOTENABLED;
    if (deviceId != 0) return MMSYSERR_BADDEVICEID;
    switch (message) {
        case MODM_GETNUMDEVS:
            return 1;
        case MODM_GETDEVCAPS:
            return GetDevCaps(param1, param2);
        case MODM_OPEN:
            return Open(param1, param2);
        case MODM_CLOSE:
            return Close();
        case MODM_DATA:
            return ShortData(param1);
        case MODM_LONGDATA:
            return LongData(param1);
        case MODM_RESET:
            driverState.runningStatus = 0;
            return MMSYSERR_NOERROR;
        case MODM_PREPARE:
        case MODM_UNPREPARE:  // the host prepares and unprepares headers itself
        default:
            return MMSYSERR_NOTSUPPORTED;
    }
}
