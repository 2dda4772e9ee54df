// The output side of the multimedia system: device numbers, handles and header preparation for
// applications, on top of the driver's MODMESSAGE.
#include "win16/midiout.h"

#include "machine.h"

using oxal::Machine;

namespace {

// The host's record behind an HMIDIOUT: the open description the driver reads at open comes
// first, so that the block's far pointer is the description's.
#pragma pack(push, 1)
struct MidiOutHandleRecord {
    MIDIOPENDESC desc;
    WORD signature;
    WORD deviceId;
};
#pragma pack(pop)
constexpr WORD kMidiOutSignature = 0x4F4D;  // "MO"

MidiOutHandleRecord* Record(HMIDIOUT midiOut) {
    auto& memory = Machine::current().memory();
    if (midiOut == 0 || memory.size(midiOut) != sizeof(MidiOutHandleRecord)) return nullptr;
    FARPTR p = memory.lock(midiOut);
    memory.unlock(midiOut);
    auto* r = reinterpret_cast<MidiOutHandleRecord*>(memory.map(p, sizeof(MidiOutHandleRecord)));
    return r && r->signature == kMidiOutSignature ? r : nullptr;
}

// The bytes at a far pointer lie in memory the application owns, across 64 KB tiles when the
// range is larger than one segment.
bool ValidRange(FARPTR p, DWORD length) {
    auto& memory = Machine::current().memory();
    uint16_t selector = SelectorOf(p);
    uint32_t offset = OffsetOf(p);
    if (length == 0) return memory.map(p, 0) != nullptr;
    while (length > 0) {
        uint32_t piece = 0x10000 - offset;
        if (piece > length) piece = length;
        if (!memory.map(MakeFarPointer(selector, static_cast<uint16_t>(offset)), piece))
            return false;
        length -= piece;
        offset = 0;
        selector = static_cast<uint16_t>(selector + GetAhIncr());
    }
    return true;
}

MIDIHDR* Header(FARPTR header, UINT size) {
    if (header == 0 || size < sizeof(MIDIHDR)) return nullptr;
    return reinterpret_cast<MIDIHDR*>(Machine::current().memory().map(header, sizeof(MIDIHDR)));
}

// A header the driver has handed back no longer counts as queued.
void ForgetIfDone(MIDIHDR* h) {
    if (h->dwFlags & MHDR_DONE) h->dwFlags &= ~MHDR_INQUEUE;
}

DWORD Send(const MidiOutHandleRecord& r, UINT message, DWORD p1 = 0, DWORD p2 = 0) {
    return Machine::current().modMessage(r.deviceId, message, p1, p2);
}

}  // namespace

UINT midiOutGetNumDevs() {
    Machine& m = Machine::current();
    if (!m.midiDriver()) return 0;
    return static_cast<UINT>(m.modMessage(0, MODM_GETNUMDEVS, 0, 0));
}

UINT midiOutGetDevCaps(UINT deviceId, FARPTR caps, UINT size) {
    if (deviceId >= midiOutGetNumDevs()) return MMSYSERR_BADDEVICEID;
    if (size == 0) return MMSYSERR_NOERROR;
    if (caps == 0 || !ValidRange(caps, size)) return MMSYSERR_INVALPARAM;
    return static_cast<UINT>(Machine::current().modMessage(deviceId, MODM_GETDEVCAPS, caps, size));
}

UINT midiOutOpen(HMIDIOUT* midiOut, UINT deviceId, DWORD callback, DWORD instance, DWORD flags) {
    if (!midiOut) return MMSYSERR_INVALPARAM;
    *midiOut = 0;
    if (flags & ~CALLBACK_TYPEMASK) return MMSYSERR_INVALFLAG;
    DWORD kind = flags & CALLBACK_TYPEMASK;
    if (kind != CALLBACK_NULL && kind != CALLBACK_WINDOW && kind != CALLBACK_FUNCTION)
        return MMSYSERR_INVALFLAG;
    if (deviceId >= midiOutGetNumDevs()) return MMSYSERR_BADDEVICEID;

    auto& memory = Machine::current().memory();
    HMIDIOUT handle = memory.allocate(sizeof(MidiOutHandleRecord));
    if (!handle) return MMSYSERR_NOMEM;
    FARPTR p = memory.lock(handle);
    memory.unlock(handle);
    auto* r = reinterpret_cast<MidiOutHandleRecord*>(memory.map(p, sizeof(MidiOutHandleRecord)));
    r->desc.hMidi = handle;
    r->desc.dwCallback = callback;
    r->desc.dwInstance = instance;
    r->signature = kMidiOutSignature;
    r->deviceId = deviceId;
    // The handle is the application's before the driver's MOM_OPEN reaches it.
    *midiOut = handle;
    DWORD result = Send(*r, MODM_OPEN, p, flags);
    if (result != MMSYSERR_NOERROR) {
        *midiOut = 0;
        memory.free(handle);
        return static_cast<UINT>(result);
    }
    return MMSYSERR_NOERROR;
}

UINT midiOutClose(HMIDIOUT midiOut) {
    MidiOutHandleRecord* r = Record(midiOut);
    if (!r) return MMSYSERR_INVALHANDLE;
    DWORD result = Send(*r, MODM_CLOSE);
    if (result == MMSYSERR_NOERROR) {
        r->signature = 0;
        Machine::current().memory().free(midiOut);
    }
    return static_cast<UINT>(result);
}

UINT midiOutPrepareHeader(HMIDIOUT midiOut, FARPTR header, UINT size) {
    MidiOutHandleRecord* r = Record(midiOut);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(header, size);
    if (!h || !ValidRange(h->lpData, h->dwBufferLength)) return MMSYSERR_INVALPARAM;
    if (h->dwFlags & MHDR_PREPARED) return MMSYSERR_NOERROR;
    DWORD result = Send(*r, MODM_PREPARE, header, size);
    if (result == MMSYSERR_NOTSUPPORTED) {
        h->dwFlags |= MHDR_PREPARED;
        result = MMSYSERR_NOERROR;
    }
    return static_cast<UINT>(result);
}

UINT midiOutUnprepareHeader(HMIDIOUT midiOut, FARPTR header, UINT size) {
    MidiOutHandleRecord* r = Record(midiOut);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(header, size);
    if (!h) return MMSYSERR_INVALPARAM;
    ForgetIfDone(h);
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (!(h->dwFlags & MHDR_PREPARED)) return MMSYSERR_NOERROR;
    DWORD result = Send(*r, MODM_UNPREPARE, header, size);
    if (result == MMSYSERR_NOTSUPPORTED) {
        h->dwFlags &= ~MHDR_PREPARED;
        result = MMSYSERR_NOERROR;
    }
    return static_cast<UINT>(result);
}

UINT midiOutShortMsg(HMIDIOUT midiOut, DWORD message) {
    MidiOutHandleRecord* r = Record(midiOut);
    return r ? static_cast<UINT>(Send(*r, MODM_DATA, message)) : MMSYSERR_INVALHANDLE;
}

UINT midiOutLongMsg(HMIDIOUT midiOut, FARPTR header, UINT size) {
    MidiOutHandleRecord* r = Record(midiOut);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(header, size);
    if (!h) return MMSYSERR_INVALPARAM;
    ForgetIfDone(h);
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    bool prepared = h->dwFlags & MHDR_PREPARED;
    if (prepared) h->dwFlags |= MHDR_INQUEUE;
    DWORD result = Send(*r, MODM_LONGDATA, header, size);
    // The header record may not have moved, but the driver's callbacks ran in between: look
    // at it afresh.
    h = Header(header, size);
    if (result != MMSYSERR_NOERROR) {
        if (prepared) h->dwFlags &= ~MHDR_INQUEUE;
    } else {
        ForgetIfDone(h);
    }
    return static_cast<UINT>(result);
}

UINT midiOutReset(HMIDIOUT midiOut) {
    MidiOutHandleRecord* r = Record(midiOut);
    return r ? static_cast<UINT>(Send(*r, MODM_RESET)) : MMSYSERR_INVALHANDLE;
}
