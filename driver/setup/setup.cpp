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

// The device line and the settings section leave SYSTEM.INI together, in one write of the
// file, or neither does: a device line without its settings would have OXALVXD read port 0 and
// fail at start-up. SYSTEM.INI stays held from the load to that write.
LRESULT RemoveDriver() {
    HGLOBAL document = IniLoad(kSystemIni);
    if (!document) {
        // Unreadable, read-only, too long or held by another program: nothing changes.
        ShowRemovalError(kStringRemovalError);
        return DRVCNF_RESTART;
    }
    bool deviceRemoved = IniDeleteEntry(document, "386Enh", "device", "oxalvxd.386") != 0;
    // Before the settings go: the error box reads HardBox from them, as the file still holds
    // them until the write.
    if (!deviceRemoved) ShowRemovalError(kStringRemovalError);
    bool settingsRemoved = IniDeleteSection(document, kProfileSection) != 0;
    if ((deviceRemoved || settingsRemoved) && !IniSave(document) && deviceRemoved)
        ShowRemovalError(kStringRemovalError);
    IniRelease(document);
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
