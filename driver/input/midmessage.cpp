// The MIDI input device.
#include "oxalmid.h"

DWORD MIDMESSAGE(UINT deviceId, UINT message, DWORD, DWORD, DWORD) {
    if (!driverState.driverEnabled) return message == MIDM_GETNUMDEVS ? 0 : MMSYSERR_NOTENABLED;
    if (deviceId != 0) return MMSYSERR_BADDEVICEID;
    if (message == MIDM_GETNUMDEVS) return 1;
    return MMSYSERR_NOTSUPPORTED;
}
