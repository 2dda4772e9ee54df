/*
 * Gives each test its own Windows directory on disk and builds a machine on it. The directory is
 * filled before its path reaches the machine's options, and is deleted only after the machine is
 * destroyed, because members are destroyed in reverse order.
 */
#include "support/testing.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace oxal::testing {

namespace fs = std::filesystem;

std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Input needs bare LF: an existing CR LF would become CR CR LF.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

static fs::path FreshDirectory() {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at once, the counter directories within one.
    fs::path p = fs::temp_directory_path() /
                 ("oxal-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // Clears leftovers from an earlier process that had the same id.
    fs::remove_all(p);
    fs::create_directories(p / "SYSTEM");
    return p;
}

WindowsDirectory::WindowsDirectory(const std::string& systemIni) : path_(FreshDirectory()) {
    write("SYSTEM.INI", Crlf(systemIni));
    write("WIN.INI", "");
}

WindowsDirectory::~WindowsDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string WindowsDirectory::read(const std::string& name) const {
    // A missing file reads as an empty string.
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WindowsDirectory::write(const std::string& name, const std::string& text) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out << text;
}

MachineOptions TestOptions(const WindowsDirectory& windir, WindowsMode mode) {
    return StandardMachineOptions(windir.path(), mode);
}

TestMachine::TestMachine(const std::string& systemIni, WindowsMode mode) : windir(systemIni) {
    machine = std::make_unique<Machine>(TestOptions(windir, mode));
}

TestMachine::TestMachine(const std::string& systemIni, MachineOptions options) : windir(systemIni) {
    // Replaces any directory the caller set.
    options.windowsDirectory = windir.path();
    machine = std::make_unique<Machine>(std::move(options));
}

std::vector<Access> Accesses(const std::vector<pc::BusAccess>& log) {
    std::vector<Access> out;
    for (const auto& a : log) out.push_back({a.port, a.value, a.write});
    return out;
}

void PrintTo(const Access& a, std::ostream* os) {
    char buf[32];
    // {0x3F8, 0x90, true} prints as W(0x3F8, 0x90).
    std::snprintf(buf, sizeof buf, "%s(0x%03X, 0x%02X)", a.write ? "W" : "R", a.port, a.value);
    *os << buf;
}

}  // namespace oxal::testing
