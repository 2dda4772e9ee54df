/*
 * Sets up the disk side of a simulated PC and explains two configuration mistakes. A windows
 * directory is chosen, then either filled with its missing parts or merely checked, and its path
 * goes into the machine options together with the driver images. The two note functions work on a
 * machine already made: they compare what the kernel and the UART ended up with against the
 * profile entries. Failures come back as text, with an empty optional or an empty string meaning
 * there is nothing to report.
 */
#include "boot.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <system_error>

#include "win16/dosfs.h"

// Declared outside the namespace, since the definitions have global names; extern is needed
// because a const object would otherwise be local to this file.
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
    // The options keep only addresses, which stay good because the images have static storage
    // duration.
    o.drivers.push_back(&OxalmidDriverImage());
    if (const VirtualDeviceImage* vxd = OxalvxdDeviceImage()) o.virtualDevices.push_back(vxd);
    return o;
}

fs::path DefaultWindowsDirectory() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // A relative XDG_DATA_HOME is ignored like an empty one, so the result does not depend on the
    // current directory.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        // Without HOME (a service, cron) the user's home is the one the password file gives,
        // not wherever the command happens to run.
        const char* home = std::getenv("HOME");
        const struct passwd* user = home && *home ? nullptr : getpwuid(geteuid());
        if (user && user->pw_dir && *user->pw_dir) home = user->pw_dir;
        // Tested again because the password lookup may have found nothing; only then does the path
        // start at the current directory. With HOME=/home/u the result is
        // /home/u/.local/share/oxal/windows.
        base = fs::path(home && *home ? home : ".") / ".local" / "share";
    }
    return base / "oxal" / "windows";
}

// Makes the file with that text unless it exists; never writes over one that does, even one
// that another process makes at the same moment.
static std::optional<std::string> WriteIfMissing(win16::DosFileSystem& drive, const fs::path& file,
                                                 const std::string& text) {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as existing and is
    // left alone.
    if (fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
    std::string reason;
    auto replacement = drive.replacement(file, &reason);
    // A short write counts as a failure, and nothing is committed then.
    if (replacement && replacement->write(0, text.data(), text.size(), &reason) == text.size()) {
        bool exists = false;
        win16::FileChange change;
        if (replacement->commit(nullptr, true, change, &reason, &exists) || exists)
            return std::nullopt;
    }
    return "cannot write " + file.string() + ": " + reason;
}

std::optional<std::string> PrepareWindowsDirectory(const fs::path& windir) {
    std::error_code ec;
    // Creates windir too, as the parent of SYSTEM; directories already there are no error.
    fs::create_directories(windir / "SYSTEM", ec);
    if (ec || !fs::is_directory(windir, ec))
        return "cannot create the windows directory " + windir.string() + ": " +
               (ec ? ec.message() : "not a directory");
    const std::string systemIni =
        "[boot]\r\nshell=progman.exe\r\n\r\n"
        "[drivers]\r\nmidi=oxalmid.drv\r\n\r\n"
        "[386Enh]\r\ndevice=*vpicd\r\ndevice=*vcd\r\ndevice=oxalvxd.386\r\n\r\n"
        "[OXALMID.DRV]\r\nSerialPort=1\r\n";
    // Found as DOS finds them, without regard to case.
    win16::DosFileSystem drive(windir);
    // A failure here returns before WIN.INI is tried; a later call skips whatever exists and makes
    // the rest.
    if (auto e = WriteIfMissing(drive, *drive.hostPath("SYSTEM.INI"), systemIni)) return e;
    if (auto e = WriteIfMissing(drive, *drive.hostPath("WIN.INI"), "[windows]\r\n")) return e;
    return std::nullopt;
}

std::optional<std::string> CheckWindowsDirectory(const fs::path& windir) {
    std::error_code ec;
    if (!fs::is_directory(windir, ec))
        return windir.string() +
               ": no such windows directory (oxal play, record and demo make "
               "one on first use)";
    win16::DosFileSystem drive(windir);
    // A link counts even when it leads nowhere: why it cannot be read is said when it is read.
    if (!fs::exists(fs::symlink_status(*drive.hostPath("SYSTEM.INI"), ec)))
        return windir.string() +
               ": no SYSTEM.INI in this windows directory (oxal play, record "
               "and demo make one on first use)";
    return std::nullopt;
}

std::string VirtualDeviceNote(Machine& machine, int portIndex) {
    Win386* kernel = machine.win386();
    // A null kernel, a negative index or a port record already held each end in an empty note.
    if (!kernel || portIndex < 0 || kernel->portRecord(portIndex)) return "";
    if (!kernel->device("oxalvxd.386"))
        return "SYSTEM.INI loads no oxalvxd.386 in its [386Enh] section, so enhanced mode runs "
               "without OXALVXD and loses what arrives while Windows is busy: add the line "
               "device=oxalvxd.386 there";
    std::string text;
    machine.profiles().lookup("OXALMID.DRV", "SerialPort", &text, "SYSTEM.INI");
    // The number is read through the kernel, as the device's own reading, while the text above is
    // the raw entry; the message shows both. Zero is reported as no port.
    uint32_t port = kernel->getProfileDecimalInt(0, "OXALMID.DRV", "SerialPort");
    return "OXALVXD holds no port: it reads SerialPort=" + text + " as " +
           (port ? "port " + std::to_string(port) + ", which this PC does not have"
                 : std::string("no port")) +
           ", where the driver reads COM" + std::to_string(portIndex + 1) +
           ", so enhanced mode runs without OXALVXD and loses what arrives while Windows is "
           "busy: write SerialPort=" +
           std::to_string(portIndex + 1) + " in [OXALMID.DRV]";
}

std::string DataBitsNote(Machine& machine, int portIndex) {
    const pc::Uart* uart = portIndex >= 0 ? machine.pc().uart(portIndex) : nullptr;
    // The low two bits of the line control register hold the word length less 5: 3 means 8 bits,
    // while 2 means 7, which would turn a status byte 0x90 into 0x10.
    if (!uart || (uart->lcr() & 3) == 3) return "";
    std::string text = "8";
    machine.profiles().lookup("OXALMID.DRV", "DataBits", &text, "SYSTEM.INI");
    return "the driver programmed the UART for " + std::to_string(5 + (uart->lcr() & 3)) +
           " data bits (DataBits=" + text +
           " in [OXALMID.DRV]), and MIDI needs 8: every byte on the line loses its top bits";
}

}  // namespace oxal
