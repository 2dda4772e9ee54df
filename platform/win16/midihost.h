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
UINT MidiPrepareHeader(Machine& m, const MidiDirection& d, UINT handle, FARPTR header, UINT size);
UINT MidiUnprepareHeader(Machine& m, const MidiDirection& d, UINT handle, FARPTR header, UINT size);
// Hands a prepared header to the driver (MODM_LONGDATA, MIDM_ADDBUFFER), marked as queued until
// the driver sets MHDR_DONE.
UINT MidiQueueHeader(Machine& m, const MidiDirection& d, UINT handle, UINT message, FARPTR header,
                     UINT size);
// A message that needs nothing but the handle's record checked.
UINT MidiMessage(Machine& m, const MidiDirection& d, UINT handle, UINT message, DWORD p1 = 0);

}  // namespace oxal::win16
