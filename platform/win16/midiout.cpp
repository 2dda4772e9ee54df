// The output side of the multimedia system: device numbers, handles and header preparation for
// applications, on top of the driver's MODMESSAGE.
#include "win16/midiout.h"

#include "win16/midihost.h"

namespace {

using namespace oxal::win16;

// The signature must differ from kInput's, or an input handle would pass Record and its device
// number be used with the output entry point. The message constants follow the order of
// MidiDirection's fields.
const MidiDirection kOutput = {
    0x4F4D,  // "MO"
    &oxal::Machine::modMessage,
    MODM_GETNUMDEVS,
    MODM_GETDEVCAPS,
    MODM_OPEN,
    MODM_CLOSE,
    MODM_PREPARE,
    MODM_UNPREPARE,
};

}  // namespace

UINT midiOutGetNumDevs() {
    return MidiNumDevs(kOutput);
}

UINT midiOutGetDevCaps(UINT deviceId, FARPTR caps, UINT size) {
    return MidiDevCaps(kOutput, deviceId, caps, size);
}

UINT midiOutOpen(HMIDIOUT* midiOut, UINT deviceId, DWORD callback, DWORD instance, DWORD flags) {
    return MidiOpen(kOutput, midiOut, deviceId, callback, instance, flags);
}

UINT midiOutClose(HMIDIOUT midiOut) {
    return MidiClose(kOutput, midiOut);
}

UINT midiOutPrepareHeader(HMIDIOUT midiOut, FARPTR header, UINT size) {
    return MidiPrepareHeader(kOutput, midiOut, header, size);
}

UINT midiOutUnprepareHeader(HMIDIOUT midiOut, FARPTR header, UINT size) {
    return MidiUnprepareHeader(kOutput, midiOut, header, size);
}

// The message travels by value in the driver's first parameter, so there is no header to prepare
// or to mark as queued.
UINT midiOutShortMsg(HMIDIOUT midiOut, DWORD message) {
    return MidiMessage(kOutput, midiOut, MODM_DATA, message);
}

// Sending the same prepared header again before the driver sets MHDR_DONE answers
// MIDIERR_STILLPLAYING without reaching the driver.
UINT midiOutLongMsg(HMIDIOUT midiOut, FARPTR header, UINT size) {
    return MidiQueueHeader(kOutput, midiOut, MODM_LONGDATA, header, size);
}

UINT midiOutReset(HMIDIOUT midiOut) {
    return MidiMessage(kOutput, midiOut, MODM_RESET);
}
