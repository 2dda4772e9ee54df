// Installation and removal.
#include "setup/setup.h"

#include <cstring>

#include "oxalmid.h"
#include "setup/ini.h"

LRESULT InstallDriver() {
    // Room for the directory, "\SETUP.INF" and the zero behind the longest one allowed.
    char path[256 + 11];
    UINT n = GetSystemDirectory(path, 256);
    // A directory that does not fit is not in the buffer: there is no file to name.
    if (n == 0 || n >= 256) return DRVCNF_RESTART;
    std::memcpy(path + n, "\\SETUP.INF", 11);
    WritePrivateProfileString(
        "Installable.Drivers", "OXALMID",
        " 1:oxalmid.drv, \"MIDI\", \"OXAL Serial Midi Driver\",1:oxalvxd.386,,", path);
    return DRVCNF_RESTART;
}

LRESULT RemoveDriver() {
    if (!IniRemoveEntries(kSystemIni, "386Enh", "device", "oxalvxd.386", 0))
        ShowRemovalError(kStringRemovalError);
    // Only now: the error box reads HardBox from this section.
    WritePrivateProfileString(kProfileSection, nullptr, nullptr, kSystemIni);
    return DRVCNF_RESTART;
}

void ShowRemovalError(UINT stringId) {
    uint16_t version = static_cast<uint16_t>(GetVersion());
    version = static_cast<uint16_t>((version << 8) | (version >> 8));  // major * 256 + minor
    UINT hardBox = GetPrivateProfileInt(kProfileSection, "HardBox", 0, kSystemIni);
    if (hardBox == 0 || version < 0x030A) return;
    char text[256];
    LoadString(driverState.instanceHandle, stringId, text, 255);
    MessageBox(0, text, kDeviceName, MB_SYSTEMMODAL | MB_ICONHAND | MB_OK);
}
