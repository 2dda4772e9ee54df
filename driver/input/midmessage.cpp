// The MIDI input device: the client's open state, its queue of System Exclusive buffers and
// the notifications it receives.
#include "input/input.h"

void NotifyInputClient(UINT message, DWORD param1, DWORD param2) {
    const DriverState& s = driverState;
    if (s.inputCallback == 0) return;
    DriverCallback(s.inputCallback, static_cast<UINT>(s.inputOpenFlags >> 16), s.inputHandle,
                   message, s.inputInstance, param1, param2);
}

DWORD InputTimeStamp() {
    return timeGetTime() - driverState.inputTimeBase;
}

void ReturnInputBufferAs(FARPTR header, UINT message) {
    MIDIHDR* h = FarRecord<MIDIHDR>(header);
    driverState.inputQueue = h->lpNext;
    h->dwFlags |= MHDR_DONE;
    NotifyInputClient(message, header, InputTimeStamp());
}

static DWORD GetInputCaps(FARPTR caps, DWORD size) {
    MIDIINCAPS& c = driverState.inputCaps;
    c.wMid = 1;
    c.wPid = 17;
    c.vDriverVersion = 0x0100;
    uint16_t i = 0;
    for (; kDeviceName[i] != 0 && i < sizeof c.szPname - 1; ++i) c.szPname[i] = kDeviceName[i];
    for (; i < sizeof c.szPname; ++i) c.szPname[i] = 0;
    uint16_t n = static_cast<uint16_t>(size);
    if (n > sizeof c) n = sizeof c;
    if (n != 0) {
        uint8_t* to = static_cast<uint8_t*>(MapFarPointer(caps, n));
        const uint8_t* from = reinterpret_cast<const uint8_t*>(&c);
        for (uint16_t k = 0; k < n; ++k) to[k] = from[k];
    }
    return MMSYSERR_NOERROR;
}

static DWORD OpenInput(FARPTR openDesc, DWORD openFlags) {
    DriverState& s = driverState;
    if (s.inputState != InputClosed) return MMSYSERR_ALLOCATED;
    // Reception is off while the device is closed, so the parser is idle here.
    EndSysExForNewClient();
    if (EnableReceive() != 0) return MMSYSERR_ALLOCATED;
    // The handler delivers nothing while the device is closed, so the client fields can be
    // stored before the state opens.
    const MIDIOPENDESC* d = FarRecord<MIDIOPENDESC>(openDesc);
    s.inputCallback = d->dwCallback;
    s.inputInstance = d->dwInstance;
    s.inputHandle = d->hMidi;
    s.inputOpenFlags = openFlags;
    s.inputState = InputStopped;
    s.inputQueue = 0;
    s.inputTimeBase = 0;
    NotifyInputClient(MIM_OPEN, 0, 0);
    return MMSYSERR_NOERROR;
}

static DWORD CloseInput() {
    DriverState& s = driverState;
    if (s.inputQueue != 0) return MIDIERR_STILLPLAYING;
    // Stopped first: the handler delivers nothing then, so MIM_CLOSE is the client's last word
    // however long its callback takes.
    s.inputState = InputStopped;
    NotifyInputClient(MIM_CLOSE, 0, 0);
    s.inputState = InputClosed;
    DisableReceive();
    return MMSYSERR_NOERROR;
}

static DWORD AddInputBuffer(FARPTR header) {
    DriverState& s = driverState;
    MIDIHDR* h = FarRecord<MIDIHDR>(header);
    if (!(h->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (h->dwBufferLength < 4) return MIDIERR_UNPREPARED;
    // Reset before linking: once linked, the handler may start filling it.
    h->lpNext = 0;
    h->reserved = 0;
    h->dwBytesRecorded = 0;
    h->dwFlags &= ~MHDR_DONE;
    uint16_t flags = EnterCritical();
    // Buffers leave only from the head, so the tail kept here stays the last one.
    if (s.inputQueue == 0)
        s.inputQueue = header;
    else
        FarRecord<MIDIHDR>(s.inputQueueTail)->lpNext = header;
    s.inputQueueTail = header;
    LeaveCritical(flags);
    return MMSYSERR_NOERROR;
}

static DWORD StartInput() {
    DriverState& s = driverState;
    // The time base and the state change together, so no byte of this interrupt-shared pair is
    // seen half written; the base comes first so nothing is stamped against an old one.
    uint16_t flags = EnterCritical();
    s.inputTimeBase = timeGetTime();
    s.inputState = InputStarted;
    LeaveCritical(flags);
    MarkInputStarted();
    return MMSYSERR_NOERROR;
}

// Stop and reset leave the started state before handing buffers back, so the handler no
// longer stores into the queue while it is being emptied.
static DWORD StopInput() {
    DriverState& s = driverState;
    s.inputState = InputStopped;
    if (s.inputQueue != 0) ReturnInputBuffer(s.inputQueue);
    MarkInputStopped();
    return MMSYSERR_NOERROR;
}

static DWORD ResetInput() {
    DriverState& s = driverState;
    s.inputState = InputStopped;
    // The buffers queued now come back, up to the last of them: one the client queues again
    // from its callback stays queued, where it would be handed back for ever.
    if (s.inputQueue != 0) {
        FARPTR last = s.inputQueueTail;
        FARPTR h;
        do {
            h = s.inputQueue;
            ReturnInputBuffer(h);
        } while (h != last && s.inputQueue != 0);
    }
    MarkInputStopped();
    return MMSYSERR_NOERROR;
}

DWORD MIDMESSAGE(UINT deviceId, UINT message, DWORD, DWORD param1, DWORD param2) {
    if (!driverState.driverEnabled) return message == MIDM_GETNUMDEVS ? 0 : MMSYSERR_NOTENABLED;
    if (deviceId != 0) return MMSYSERR_BADDEVICEID;
    switch (message) {
        case MIDM_GETNUMDEVS:
            return 1;
        case MIDM_GETDEVCAPS:
            return GetInputCaps(param1, param2);
        case MIDM_OPEN:
            return OpenInput(param1, param2);
        case MIDM_CLOSE:
            return CloseInput();
        case MIDM_ADDBUFFER:
            return AddInputBuffer(param1);
        case MIDM_START:
            return StartInput();
        case MIDM_STOP:
            return StopInput();
        case MIDM_RESET:
            return ResetInput();
        case MIDM_PREPARE:
        case MIDM_UNPREPARE:  // the host prepares headers itself
        default:
            return MMSYSERR_NOTSUPPORTED;
    }
}
