// Shared test fixtures: a fresh windows directory per case and a machine booted on it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "boot.h"
#include "machine.h"

namespace oxal::testing {

// A windows directory in a fresh temporary folder, removed afterwards.
class WindowsDirectory {
public:
    // `systemIni` is written as SYSTEM.INI with CR LF line ends ("\n" in the text becomes
    // "\r\n"); WIN.INI is empty and SYSTEM exists.
    explicit WindowsDirectory(const std::string& systemIni = "[OXALMID.DRV]\nSerialPort=1\n");
    ~WindowsDirectory();
    const std::filesystem::path& path() const { return path_; }
    std::string read(const std::string& name) const;
    void write(const std::string& name, const std::string& text) const;  // as given, bytes

private:
    std::filesystem::path path_;
};

std::string Crlf(const std::string& text);

// A booted machine on its own windows directory.
struct TestMachine {
    explicit TestMachine(const std::string& systemIni = "[OXALMID.DRV]\nSerialPort=1\n",
                         WindowsMode mode = WindowsMode::Standard);
    TestMachine(const std::string& systemIni, MachineOptions options);
    Machine& operator*() { return *machine; }
    Machine* operator->() { return machine.get(); }

    WindowsDirectory windir;
    std::unique_ptr<Machine> machine;
};

// Options with the deliverables on the disk, a windows directory, and the bus log on from
// the start when asked.
MachineOptions TestOptions(const WindowsDirectory& windir,
                           WindowsMode mode = WindowsMode::Standard);

// Bus accesses as (port, value, write) triples, without their times.
struct Access {
    uint16_t port;
    uint8_t value;
    bool write;
    bool operator==(const Access&) const = default;
};
std::vector<Access> Accesses(const std::vector<pc::BusAccess>& log);
inline Access R(uint16_t port, uint8_t value) {
    return {port, value, false};
}
inline Access W(uint16_t port, uint8_t value) {
    return {port, value, true};
}
void PrintTo(const Access& a, std::ostream* os);

}  // namespace oxal::testing
