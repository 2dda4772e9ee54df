#include "boot.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

extern const InstallableDriverImage OxalmidImage;
extern const VirtualDeviceImage* const OxalvxdImagePointer;

namespace oxal {

namespace fs = std::filesystem;

const InstallableDriverImage& OxalmidDriverImage() {
    return OxalmidImage;
}
const VirtualDeviceImage* OxalvxdDeviceImage() {
    return OxalvxdImagePointer;
}

MachineOptions StandardMachineOptions(const fs::path& windir, WindowsMode mode) {
    MachineOptions o;
    o.mode = mode;
    o.windowsDirectory = windir;
    o.drivers.push_back(&OxalmidDriverImage());
    if (const VirtualDeviceImage* vxd = OxalvxdDeviceImage()) o.virtualDevices.push_back(vxd);
    return o;
}

fs::path DefaultWindowsDirectory() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".local" / "share";
    }
    return base / "oxal" / "windows";
}

static bool WriteIfMissing(const fs::path& file, const std::string& text) {
    std::error_code ec;
    if (fs::exists(file, ec)) return true;
    std::ofstream out(file, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::optional<std::string> PrepareWindowsDirectory(const fs::path& windir) {
    std::error_code ec;
    fs::create_directories(windir / "SYSTEM", ec);
    if (ec || !fs::is_directory(windir, ec))
        return "cannot create the windows directory " + windir.string() + ": " +
               (ec ? ec.message() : "not a directory");
    const std::string systemIni =
        "[boot]\r\nshell=progman.exe\r\n\r\n"
        "[drivers]\r\nmidi=oxalmid.drv\r\n\r\n"
        "[386Enh]\r\ndevice=*vpicd\r\ndevice=*vcd\r\ndevice=oxalvxd.386\r\n\r\n"
        "[OXALMID.DRV]\r\nSerialPort=1\r\n";
    if (!WriteIfMissing(windir / "SYSTEM.INI", systemIni) ||
        !WriteIfMissing(windir / "WIN.INI", "[windows]\r\n"))
        return "cannot write into the windows directory " + windir.string();
    return std::nullopt;
}

}  // namespace oxal
