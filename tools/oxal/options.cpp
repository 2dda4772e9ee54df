#include "options.h"

#include <cstdio>

#include "commands.h"
#include "oxalmid.h"
#include "pc/pc.h"

namespace oxal::cli {

void Complain(const std::string& text) {
    std::fprintf(stderr, "oxal: %s\n", text.c_str());
}

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

uint32_t StoredRate(uint32_t rate) {
    return NormaliseBaudRate(rate);
}

void AddMachineOptions(CLI::App* cmd, MachineArguments& a, const char* defaultMode) {
    a.mode = defaultMode;
    cmd->add_option("--windir", a.windir,
                    "Windows directory to use (default: the per-user data folder)");
    cmd->add_option("--mode", a.mode, "Windows mode: enhanced or standard")->capture_default_str();
    cmd->add_option("--port", a.port, "COM port number for this run (default: SYSTEM.INI's)");
    cmd->add_option("--baud", a.baud,
                    "Rate for this run, rounded as the Advanced dialog rounds it "
                    "(default: SYSTEM.INI's)");
    cmd->add_flag("--json", a.json, "Print one JSON object instead of text");
    cmd->add_flag("--quiet", a.quiet, "No progress line");
}

static bool Digits(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool CheckMachineArguments(const MachineArguments& a, run::Settings& settings) {
    if (a.mode == "enhanced") {
        settings.mode = WindowsMode::Enhanced;
    } else if (a.mode == "standard") {
        settings.mode = WindowsMode::Standard;
    } else {
        Complain("--mode " + a.mode + ": not a mode (enhanced or standard)");
        return false;
    }
    // The ports are those of the PC that every run boots.
    std::vector<pc::ComPortConfig> ports = pc::DefaultComPorts();
    int present = 0;
    for (const auto& p : ports)
        if (p.present) ++present;
    if (!a.port.empty()) {
        int n = Digits(a.port) ? std::stoi(a.port) : 0;
        if (n < 1 || n > static_cast<int>(ports.size()) || !ports[n - 1].present) {
            Complain("--port " + a.port + ": not a port this PC has (it has COM1 to COM" +
                     std::to_string(present) + ")");
            return false;
        }
        settings.port = n;
    }
    if (!a.baud.empty()) {
        if (!Digits(a.baud) || std::stoul(a.baud) == 0 || std::stoul(a.baud) > 115200) {
            Complain("--baud " + a.baud + ": not a rate the UART can make (1 to 115200)");
            return false;
        }
        settings.baud = StoredRate(static_cast<uint32_t>(std::stoul(a.baud)));
    }
    auto windir = ResolveWindowsDirectory(a.windir);
    if (!windir) return false;
    settings.windir = *windir;
    return true;
}

}  // namespace oxal::cli
