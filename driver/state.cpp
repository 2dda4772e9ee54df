// The library's static data and its image as the loader sees it.
#include <cstring>

#include "module.h"
#include "oxalmid.h"

const char kDeviceName[] = "OXAL Serial Midi Driver";
const char kProfileSection[] = "OXALMID.DRV";
const char kSystemIni[] = "SYSTEM.INI";

const int8_t MessageLengthTable[16] = {-2, 1, 2, 1, -1, -1, 0, -3, 0, -1, 0, 0, 0, -1, -4, -4};

DriverState driverState;

// The data segment as the image file holds it: zero but for the documented initial values.
static void LoadDataSegment() {
    std::memset(&driverState, 0, sizeof driverState);
    driverState.portBase = kNoPort;
    driverState.lsrPort = kNoPort;
    driverState.rbrPort = kNoPort;
    driverState.thrPort = kNoPort;
    driverState.mcrPort = kNoPort;
    driverState.iirPort = kNoPort;
    driverState.portIrq = kNoIrq;
    driverState.pumpIdle = 1;
}

// The start-up code: the instance handle is all that InitLibrary takes of what it is given.
static UINT LibEntry(HINSTANCE instance, WORD, WORD, const char*) {
    return InitLibrary(instance);
}

extern const ModuleResources OxalmidResources;

extern const InstallableDriverImage OxalmidImage = {
    "oxalmid.drv",     "OXALMID",  "midi:OXAL Serial Midi",
    LoadDataSegment,   LibEntry,   DRIVERPROC,
    MODMESSAGE,        MIDMESSAGE, WEP,
    &OxalmidResources,
};
