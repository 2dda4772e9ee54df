// The input side of the multimedia system: device numbers, handles and header preparation for
// applications, on top of the driver's MIDMESSAGE.
#include "win16/midiin.h"

#include "machine.h"

using oxal::Machine;

namespace {

// The host's record behind an HMIDIIN: the open description the driver reads at open, first,
// so that the block's far pointer is the description's.
#pragma pack(push, 1)
struct MidiInHandleRecord {
    MIDIOPENDESC desc;
    WORD signature;
    WORD deviceId;
};
#pragma pack(pop)
constexpr WORD kMidiInSignature = 0x494D;  // "MI"

FARPTR RecordPointer(HMIDIIN midiIn) {
    auto& memory = Machine::current().memory();
    if (midiIn == 0 || memory.size(midiIn) != sizeof(MidiInHandleRecord)) return 0;
    FARPTR p = memory.lock(midiIn);
    memory.unlock(midiIn);
    return p;
}

MidiInHandleRecord* Record(HMIDIIN midiIn) {
    FARPTR p = RecordPointer(midiIn);
    if (!p) return nullptr;
    auto* r = reinterpret_cast<MidiInHandleRecord*>(
        Machine::current().memory().map(p, sizeof(MidiInHandleRecord)));
    return r && r->signature == kMidiInSignature ? r : nullptr;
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

DWORD Send(const MidiInHandleRecord& r, UINT message, DWORD p1 = 0, DWORD p2 = 0) {
    return Machine::current().midMessage(r.deviceId, message, p1, p2);
}

}  // namespace

UINT midiInGetNumDevs() {
    Machine& m = Machine::current();
    if (!m.midiDriver()) return 0;
    return static_cast<UINT>(m.midMessage(0, MIDM_GETNUMDEVS, 0, 0));
}

UINT midiInGetDevCaps(UINT deviceId, FARPTR caps, UINT size) {
    if (deviceId >= midiInGetNumDevs()) return MMSYSERR_BADDEVICEID;
    if (size == 0) return MMSYSERR_NOERROR;
    if (caps == 0 || !ValidRange(caps, size)) return MMSYSERR_INVALPARAM;
    return static_cast<UINT>(Machine::current().midMessage(deviceId, MIDM_GETDEVCAPS, caps, size));
}

UINT midiInOpen(HMIDIIN* midiIn, UINT deviceId, DWORD callback, DWORD instance, DWORD flags) {
    if (!midiIn) return MMSYSERR_INVALPARAM;
    *midiIn = 0;
    if (flags & ~CALLBACK_TYPEMASK) return MMSYSERR_INVALFLAG;
    DWORD kind = flags & CALLBACK_TYPEMASK;
    if (kind != CALLBACK_NULL && kind != CALLBACK_WINDOW && kind != CALLBACK_FUNCTION)
        return MMSYSERR_INVALFLAG;
    if (deviceId >= midiInGetNumDevs()) return MMSYSERR_BADDEVICEID;

    auto& memory = Machine::current().memory();
    HMIDIIN handle = memory.allocate(sizeof(MidiInHandleRecord));
    if (!handle) return MMSYSERR_NOMEM;
    FARPTR p = memory.lock(handle);
    memory.unlock(handle);
    auto* r = reinterpret_cast<MidiInHandleRecord*>(memory.map(p, sizeof(MidiInHandleRecord)));
    r->desc.hMidi = handle;
    r->desc.dwCallback = callback;
    r->desc.dwInstance = instance;
    r->signature = kMidiInSignature;
    r->deviceId = deviceId;
    DWORD result = Send(*r, MIDM_OPEN, p, flags);
    if (result != MMSYSERR_NOERROR) {
        memory.free(handle);
        return static_cast<UINT>(result);
    }
    *midiIn = handle;
    return MMSYSERR_NOERROR;
}

UINT midiInClose(HMIDIIN midiIn) {
    MidiInHandleRecord* r = Record(midiIn);
    if (!r) return MMSYSERR_INVALHANDLE;
    DWORD result = Send(*r, MIDM_CLOSE);
    if (result == MMSYSERR_NOERROR) {
        r->signature = 0;
        Machine::current().memory().free(midiIn);
    }
    return static_cast<UINT>(result);
}

UINT midiInPrepareHeader(HMIDIIN midiIn, FARPTR header, UINT size) {
    MidiInHandleRecord* r = Record(midiIn);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(header, size);
    if (!h || !ValidRange(h->lpData, h->dwBufferLength)) return MMSYSERR_INVALPARAM;
    if (h->dwFlags & MHDR_PREPARED) return MMSYSERR_NOERROR;
    DWORD result = Send(*r, MIDM_PREPARE, header, size);
    if (result == MMSYSERR_NOTSUPPORTED) {
        h->dwFlags |= MHDR_PREPARED;
        result = MMSYSERR_NOERROR;
    }
    return static_cast<UINT>(result);
}

UINT midiInUnprepareHeader(HMIDIIN midiIn, FARPTR header, UINT size) {
    MidiInHandleRecord* r = Record(midiIn);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(header, size);
    if (!h) return MMSYSERR_INVALPARAM;
    ForgetIfDone(h);
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (!(h->dwFlags & MHDR_PREPARED)) return MMSYSERR_NOERROR;
    DWORD result = Send(*r, MIDM_UNPREPARE, header, size);
    if (result == MMSYSERR_NOTSUPPORTED) {
        h->dwFlags &= ~MHDR_PREPARED;
        result = MMSYSERR_NOERROR;
    }
    return static_cast<UINT>(result);
}

UINT midiInAddBuffer(HMIDIIN midiIn, FARPTR header, UINT size) {
    MidiInHandleRecord* r = Record(midiIn);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(header, size);
    if (!h) return MMSYSERR_INVALPARAM;
    // A header the driver still holds must not be linked a second time: its queue would turn
    // into a loop.
    ForgetIfDone(h);
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    bool prepared = h->dwFlags & MHDR_PREPARED;
    if (prepared) h->dwFlags |= MHDR_INQUEUE;
    DWORD result = Send(*r, MIDM_ADDBUFFER, header, size);
    h = Header(header, size);
    if (result != MMSYSERR_NOERROR) {
        if (prepared) h->dwFlags &= ~MHDR_INQUEUE;
    } else {
        ForgetIfDone(h);
    }
    return static_cast<UINT>(result);
}

UINT midiInStart(HMIDIIN midiIn) {
    MidiInHandleRecord* r = Record(midiIn);
    return r ? static_cast<UINT>(Send(*r, MIDM_START)) : MMSYSERR_INVALHANDLE;
}

UINT midiInStop(HMIDIIN midiIn) {
    MidiInHandleRecord* r = Record(midiIn);
    return r ? static_cast<UINT>(Send(*r, MIDM_STOP)) : MMSYSERR_INVALHANDLE;
}

UINT midiInReset(HMIDIIN midiIn) {
    MidiInHandleRecord* r = Record(midiIn);
    return r ? static_cast<UINT>(Send(*r, MIDM_RESET)) : MMSYSERR_INVALHANDLE;
}
