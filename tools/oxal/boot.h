// Booting a simulated PC the way a user's machine starts: the deliverables on its disk, a
// windows directory, standard or enhanced mode.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "machine.h"

namespace oxal {

// The deliverables' images, as the files on the machine's disk.
const InstallableDriverImage& OxalmidDriverImage();
const VirtualDeviceImage* OxalvxdDeviceImage();  // null while the virtual device is not built

// Options for a machine with both deliverables on its disk.
MachineOptions StandardMachineOptions(const std::filesystem::path& windir,
                                      WindowsMode mode = WindowsMode::Standard);

// The per-user windows directory: $XDG_DATA_HOME/oxal/windows, or ~/.local/share/oxal/windows.
std::filesystem::path DefaultWindowsDirectory();

// Makes sure the directory holds a windows directory: creates it, and a SYSTEM.INI that names
// COM1 and loads oxalvxd.386, a WIN.INI and the SYSTEM directory, where missing. A file that
// exists is never written. Answers an error text, or nothing on success. Only the commands
// that run the machine make a windows directory.
std::optional<std::string> PrepareWindowsDirectory(const std::filesystem::path& windir);

// Checks, creating nothing, that the directory is a windows directory: one with a SYSTEM.INI.
// Answers an error text, or nothing when it is.
std::optional<std::string> CheckWindowsDirectory(const std::filesystem::path& windir);

// In enhanced mode, why OXALVXD does not keep what arrives on the port the driver uses (COM1
// is index 0): no device line loads it, or it read SerialPort as a port this PC does not have
// where the driver, which reads a 16-bit number, found one. Empty when OXALVXD holds the port,
// and in standard mode.
std::string VirtualDeviceNote(Machine& machine, int portIndex);

// Why the line cannot carry MIDI when the driver programmed the UART for fewer than 8 data bits
// (DataBits in [OXALMID.DRV]); empty at 8.
std::string DataBitsNote(Machine& machine, int portIndex);

}  // namespace oxal
