// The MIDI output device.
#include "oxalmid.h"

DWORD MODMESSAGE(UINT deviceId, UINT message, DWORD, DWORD, DWORD) {
    if (!driverState.driverEnabled) return message == MODM_GETNUMDEVS ? 0 : MMSYSERR_NOTENABLED;
    if (deviceId != 0) return MMSYSERR_BADDEVICEID;
    if (message == MODM_GETNUMDEVS) return 1;
    return MMSYSERR_NOTSUPPORTED;
}
