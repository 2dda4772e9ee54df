// The input side of the multimedia system: device numbers, handles and header preparation for
// applications, on top of the driver's MIDMESSAGE.
#include "win16/midiin.h"

#include "win16/midihost.h"

namespace {

using namespace oxal::win16;

// The initialisers go by position and the last six are all UINT, so a swapped pair would compile
// and send the driver the wrong message. The signature must differ from kOutput's: by it Record
// turns down an output handle.
const MidiDirection kInput = {
    0x494D,  // "MI"
    &oxal::Machine::midMessage,
    MIDM_GETNUMDEVS,
    MIDM_GETDEVCAPS,
    MIDM_OPEN,
    MIDM_CLOSE,
    MIDM_PREPARE,
    MIDM_UNPREPARE,
};

}  // namespace

UINT midiInGetNumDevs() {
    return MidiNumDevs(kInput);
}

UINT midiInGetDevCaps(UINT deviceId, FARPTR caps, UINT size) {
    return MidiDevCaps(kInput, deviceId, caps, size);
}

UINT midiInOpen(HMIDIIN* midiIn, UINT deviceId, DWORD callback, DWORD instance, DWORD flags) {
    return MidiOpen(kInput, midiIn, deviceId, callback, instance, flags);
}

UINT midiInClose(HMIDIIN midiIn) {
    return MidiClose(kInput, midiIn);
}

UINT midiInPrepareHeader(HMIDIIN midiIn, FARPTR header, UINT size) {
    return MidiPrepareHeader(kInput, midiIn, header, size);
}

UINT midiInUnprepareHeader(HMIDIIN midiIn, FARPTR header, UINT size) {
    return MidiUnprepareHeader(kInput, midiIn, header, size);
}

// A header that was not prepared still goes to the driver, whose answer is returned, but it is not
// marked as queued.
UINT midiInAddBuffer(HMIDIIN midiIn, FARPTR header, UINT size) {
    return MidiQueueHeader(kInput, midiIn, MIDM_ADDBUFFER, header, size);
}

UINT midiInStart(HMIDIIN midiIn) {
    return MidiMessage(kInput, midiIn, MIDM_START);
}
UINT midiInStop(HMIDIIN midiIn) {
    return MidiMessage(kInput, midiIn, MIDM_STOP);
}
// The host clears no queue marks here; a mark goes when a later call finds MHDR_DONE on its
// header.
UINT midiInReset(HMIDIIN midiIn) {
    return MidiMessage(kInput, midiIn, MIDM_RESET);
}
