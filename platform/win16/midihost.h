// What the multimedia system does alike for both MIDI directions: handles backed by a global
// block holding the open description, header preparation on the driver's behalf, and the
// in-queue mark that keeps a header the driver still holds from being handed over again.
#pragma once
#include "machine.h"
#include "mmhost.h"
#include "win16.h"

namespace oxal::win16 {

// The functions work on the machine `m` they are given.

// One direction of the MIDI driver as the host reaches it.
struct MidiDirection {
    WORD signature;  // marks the direction's handle records
    using Entry = DWORD (*)(UINT deviceId, UINT message, DWORD user, DWORD p1, DWORD p2);
    Entry InstallableDriverImage::*entry;  // the driver's entry point for the direction
    UINT getNumDevs, getDevCaps, open, close, prepare, unprepare;
};

UINT MidiNumDevs(Machine& m, const MidiDirection& d);
UINT MidiDevCaps(Machine& m, const MidiDirection& d, UINT deviceId, FARPTR caps, UINT size);
UINT MidiOpen(Machine& m, const MidiDirection& d, UINT* handle, UINT deviceId, DWORD callback,
              DWORD instance, DWORD flags);
UINT MidiClose(Machine& m, const MidiDirection& d, UINT handle);
UINT MidiUnprepareHeader(Machine& m, const MidiDirection& d, UINT handle, FARPTR header, UINT size);
// A message that needs nothing but the handle's record checked.
UINT MidiMessage(Machine& m, const MidiDirection& d, UINT handle, UINT message, DWORD p1 = 0);

// The pieces of the header functions below, inline so that each entry point has its direction's
// constants at hand: an application prepares and queues every buffer through them.
namespace detail {

// The host's record behind a MIDI handle: the open description the driver reads at open comes
// first, so that the block's far pointer is the description's.
#pragma pack(push, 1)
struct HandleRecord {
    MIDIOPENDESC desc;
    WORD signature;
    WORD deviceId;
};
#pragma pack(pop)

inline HandleRecord* Record(SegmentedMemory& memory, const MidiDirection& d, UINT handle) {
    if (handle == 0) return nullptr;
    auto* r = reinterpret_cast<HandleRecord*>(memory.blockOfSize(handle, sizeof(HandleRecord)));
    return r && r->signature == d.signature ? r : nullptr;
}

bool ValidRangeAcross(SegmentedMemory& memory, FARPTR p, DWORD length);

// Within one segment, the common case, the first look decides.
inline bool ValidRange(SegmentedMemory& memory, FARPTR p, DWORD length) {
    return memory.map(p, length) || ValidRangeAcross(memory, p, length);
}

inline MIDIHDR* Header(SegmentedMemory& memory, FARPTR header, UINT size) {
    if (header == 0 || size < sizeof(MIDIHDR)) return nullptr;
    return reinterpret_cast<MIDIHDR*>(memory.map(header, sizeof(MIDIHDR)));
}

// A header the driver has handed back no longer counts as queued.
inline void ForgetIfDone(MIDIHDR* h) {
    if (h->dwFlags & MHDR_DONE) h->dwFlags &= ~MHDR_INQUEUE;
}

inline DWORD Send(Machine& m, const MidiDirection& d, UINT deviceId, UINT message, DWORD p1 = 0,
                  DWORD p2 = 0) {
    const InstallableDriverImage* driver = m.midiDriver();
    if (!driver) return MMSYSERR_NODRIVER;
    return (driver->*d.entry)(deviceId, message, 0, p1, p2);
}

inline DWORD Send(Machine& m, const MidiDirection& d, const HandleRecord& r, UINT message,
                  DWORD p1 = 0, DWORD p2 = 0) {
    return Send(m, d, r.deviceId, message, p1, p2);
}

}  // namespace detail

// Every check and step of preparing a header, out of line: where the inline way below finds
// anything other than the usual case.
UINT MidiPrepareHeaderInFull(Machine& m, const MidiDirection& d, UINT handle, FARPTR header,
                             UINT size);

namespace detail {

// The driver's part of preparing in the usual case, for a header whose checks passed: out of line,
// so that the checks before it need no frame.
[[gnu::noinline]] UINT PrepareThroughDriver(Machine& m, const MidiDirection& d, UINT deviceId,
                                            FARPTR header, UINT size, MIDIHDR* h);

}  // namespace detail

// The usual case inline: a valid handle and an unprepared header whose buffer lies in one
// segment; anything else takes the way in full, which makes every check again.
[[gnu::always_inline]] inline UINT MidiPrepareHeader(Machine& m, const MidiDirection& d,
                                                     UINT handle, FARPTR header, UINT size) {
    using namespace detail;
    SegmentedMemory& memory = m.memory();
    HandleRecord* r = Record(memory, d, handle);
    MIDIHDR* h = r ? Header(memory, header, size) : nullptr;
    if (!h || (h->dwFlags & MHDR_PREPARED) || !memory.map(h->lpData, h->dwBufferLength))
        [[unlikely]]
        return MidiPrepareHeaderInFull(m, d, handle, header, size);
    return PrepareThroughDriver(m, d, r->deviceId, header, size, h);
}

// Hands a prepared header to the driver (MODM_LONGDATA, MIDM_ADDBUFFER), marked as queued until
// the driver sets MHDR_DONE.
[[gnu::always_inline]] inline UINT MidiQueueHeader(Machine& m, const MidiDirection& d, UINT handle,
                                                   UINT message, FARPTR header, UINT size) {
    using namespace detail;
    SegmentedMemory& memory = m.memory();
    HandleRecord* r = Record(memory, d, handle);
    if (!r) return MMSYSERR_INVALHANDLE;
    MIDIHDR* h = Header(memory, header, size);
    if (!h) return MMSYSERR_INVALPARAM;
    // A header the driver still holds must not be handed over a second time: an input queue
    // would turn into a loop, and an output buffer would be sent while it is being refilled.
    ForgetIfDone(h);
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    bool prepared = h->dwFlags & MHDR_PREPARED;
    if (prepared) h->dwFlags |= MHDR_INQUEUE;
    DWORD result = Send(m, d, r->deviceId, message, header, size);
    // The driver's callbacks ran in between: look at the header afresh.
    h = Header(memory, header, size);
    if (result != MMSYSERR_NOERROR) {
        if (prepared) h->dwFlags &= ~MHDR_INQUEUE;
    } else {
        ForgetIfDone(h);
    }
    return static_cast<UINT>(result);
}

}  // namespace oxal::win16
