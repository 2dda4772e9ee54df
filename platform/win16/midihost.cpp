/*
 * Does the checks and bookkeeping that the MIDI input and output calls share, leaving the MIDI
 * work to the driver entry point that the given MidiDirection selects. A handle is the global
 * block MidiOpen allocates; later calls turn it back into a HandleRecord through Record, which
 * also matches the direction's signature, and take the device number from it. MidiClose ends it
 * once the driver agrees. Headers stay in application memory, and their dwFlags carry the prepared
 * and queued state from one call to the next.
 */
#include "win16/midihost.h"

namespace oxal::win16 {

namespace detail {

// The bytes at a far pointer lie in memory the application owns, across 64 KB tiles when the
// range is larger than one segment.
bool ValidRangeAcross(SegmentedMemory& memory, FARPTR p, DWORD length) {
    uint16_t selector = SelectorOf(p);
    uint32_t offset = OffsetOf(p);
    // ValidRange's single map has already failed, so a range that fits one segment gets no second
    // look. At offset 0xFFF0 a length of 0x20 ends at 0x10010 and goes on: 0x10 bytes are mapped
    // here, then 0x10 at offset 0 of the selector kAhIncr further on.
    if (length == 0 || offset + length <= 0x10000) return false;
    while (length > 0) {
        uint32_t piece = 0x10000 - offset;
        if (piece > length) piece = length;
        if (!memory.map(MakeFarPointer(selector, static_cast<uint16_t>(offset)), piece))
            return false;
        length -= piece;
        offset = 0;
        selector = static_cast<uint16_t>(selector + kAhIncr);
    }
    return true;
}

// The driver has the first say. Only when it does not support preparing does the host set the flag
// itself and report success; any other answer is returned as it came.
UINT PrepareThroughDriver(Machine& m, const MidiDirection& d, UINT deviceId, FARPTR header,
                          UINT size, MIDIHDR* h) {
    DWORD result = Send(m, d, deviceId, d.prepare, header, size);
    if (result == MMSYSERR_NOTSUPPORTED) {
        h->dwFlags |= MHDR_PREPARED;
        result = MMSYSERR_NOERROR;
    }
    return static_cast<UINT>(result);
}

}  // namespace detail

using namespace detail;

UINT MidiPrepareHeaderInFull(Machine& m, const MidiDirection& d, UINT handle, FARPTR header,
                             UINT size) {
    SegmentedMemory& memory = m.memory();
    HandleRecord* r = Record(memory, d, handle);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(memory, header, size);
    if (!h || !ValidRange(memory, h->lpData, h->dwBufferLength)) return MMSYSERR_INVALPARAM;
    // Preparing twice succeeds without reaching the driver, but only after handle, header and
    // buffer have passed again.
    if (h->dwFlags & MHDR_PREPARED) return MMSYSERR_NOERROR;
    return PrepareThroughDriver(m, d, r->deviceId, header, size, h);
}

UINT MidiNumDevs(Machine& m, const MidiDirection& d) {
    // Send would answer MMSYSERR_NODRIVER here, an error code that would be read as a device
    // count.
    if (!m.midiDriver()) return 0;
    return static_cast<UINT>(Send(m, d, 0, d.getNumDevs));
}

UINT MidiDevCaps(Machine& m, const MidiDirection& d, UINT deviceId, FARPTR caps, UINT size) {
    if (deviceId >= MidiNumDevs(m, d)) return MMSYSERR_BADDEVICEID;
    if (size == 0) return MMSYSERR_NOERROR;
    if (caps == 0 || !ValidRange(m.memory(), caps, size)) return MMSYSERR_INVALPARAM;
    return static_cast<UINT>(Send(m, d, deviceId, d.getDevCaps, caps, size));
}

UINT MidiOpen(Machine& m, const MidiDirection& d, UINT* handle, UINT deviceId, DWORD callback,
              DWORD instance, DWORD flags) {
    if (!handle) return MMSYSERR_INVALPARAM;
    *handle = 0;
    if (flags & ~CALLBACK_TYPEMASK) return MMSYSERR_INVALFLAG;
    DWORD kind = flags & CALLBACK_TYPEMASK;
    // A task callback needs a task to switch to, which this host has not.
    if (kind != CALLBACK_NULL && kind != CALLBACK_WINDOW && kind != CALLBACK_FUNCTION)
        return MMSYSERR_INVALFLAG;
    if (deviceId >= MidiNumDevs(m, d)) return MMSYSERR_BADDEVICEID;

    auto& memory = m.memory();
    UINT h = memory.allocate(sizeof(HandleRecord));
    if (!h) return MMSYSERR_NOMEM;
    FARPTR p = memory.lock(h);
    memory.unlock(h);
    auto* r = reinterpret_cast<HandleRecord*>(memory.map(p, sizeof(HandleRecord)));
    r->desc.hMidi = h;
    r->desc.dwCallback = callback;
    r->desc.dwInstance = instance;
    // Set before the driver runs, so that a client using the handle from within its open
    // notification passes Record.
    r->signature = d.signature;
    r->deviceId = static_cast<WORD>(deviceId);
    // The handle is the application's before the driver's open notification reaches it.
    *handle = h;
    DWORD result = Send(m, d, *r, d.open, p, flags);
    if (result != MMSYSERR_NOERROR) {
        *handle = 0;
        memory.free(h);
    }
    return static_cast<UINT>(result);
}

// If the driver refuses, the record is left alone, so the handle stays valid and the close can be
// tried again.
UINT MidiClose(Machine& m, const MidiDirection& d, UINT handle) {
    HandleRecord* r = Record(m.memory(), d, handle);
    if (!r) return MMSYSERR_INVALHANDLE;
    DWORD result = Send(m, d, *r, d.close);
    if (result == MMSYSERR_NOERROR) {
        r->signature = 0;
        m.memory().free(handle);
    }
    return static_cast<UINT>(result);
}

UINT MidiUnprepareHeader(Machine& m, const MidiDirection& d, UINT handle, FARPTR header,
                         UINT size) {
    HandleRecord* r = Record(m.memory(), d, handle);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(m.memory(), header, size);
    if (!h) return MMSYSERR_INVALPARAM;
    // Has to come before the MHDR_INQUEUE test: a finished header keeps that mark until the host
    // looks at it, and would otherwise be reported as still playing.
    ForgetIfDone(h);
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (!(h->dwFlags & MHDR_PREPARED)) return MMSYSERR_NOERROR;
    DWORD result = Send(m, d, *r, d.unprepare, header, size);
    if (result == MMSYSERR_NOTSUPPORTED) {
        h->dwFlags &= ~MHDR_PREPARED;
        result = MMSYSERR_NOERROR;
    }
    return static_cast<UINT>(result);
}

UINT MidiMessage(Machine& m, const MidiDirection& d, UINT handle, UINT message, DWORD p1) {
    HandleRecord* r = Record(m.memory(), d, handle);
    return r ? static_cast<UINT>(Send(m, d, *r, message, p1)) : MMSYSERR_INVALHANDLE;
}

}  // namespace oxal::win16
