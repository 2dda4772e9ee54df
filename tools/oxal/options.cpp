/*
 * Holds what the commands share: messages and their JSON form, the common options and their
 * checks, reading standard input, and the handling of output files at the end of a run. Options
 * are first stored as text by the Add functions; CheckMachineArguments later turns them into
 * run::Settings. Outputs gathers files through add(), then finish() or keep() commits or discards
 * them. The counts of that commit are kept for Stopped(), so its message agrees with what is on
 * disk.
 */
#include "options.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <unistd.h>

#include "commands.h"
#include "oxalmid.h"
#include "pc/pc.h"
#include "stop.h"

namespace oxal::cli {

namespace {

// Read by Complain; main sets it before parsing, so that errors of the command line itself come as
// JSON too.
bool jsonErrors = false;

// Refuses an empty value: "--wire-out ''" is a mistake, not "not given".
const CLI::Validator kNotEmpty(
    [](std::string& value) { return value.empty() ? std::string("an empty value") : ""; }, "",
    "not empty");

// At most nine digits, so the largest value, 999999999, fits an int and the later std::stoi and
// std::stoul cannot overflow.
bool Digits(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void SetJsonErrors(bool on) {
    jsonErrors = on;
}

// An error is one line, whatever bytes a name in it holds: control bytes are written out.
void Complain(const std::string& text) {
    // The text goes to standard error with or without --json; the JSON object on standard output
    // comes in addition.
    std::fprintf(stderr, "oxal: %s\n", Printable(text).c_str());
    if (jsonErrors) {
        std::printf("{\"error\":%s}\n", Json(text).c_str());
        std::fflush(stdout);
    }
}

// Prints no JSON object of its own, even with --json, since standard output already carries the
// report.
void ComplainBesideReport(const std::string& text) {
    // After the report it goes with, where both reach one terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "oxal: %s\n", Printable(text).c_str());
}

void Remark(const std::string& text) {
    std::fprintf(stderr, "oxal: %s\n", Printable(text).c_str());
}

std::string JsonError(const std::string& text) {
    // Starts with a comma, so it must follow another member of an object that is already open; an
    // empty text adds nothing.
    return text.empty() ? "" : ",\"error\":" + Json(text);
}

std::string Printable(const std::string& text) {
    std::string out;
    // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes. They pass
    // unchanged, which keeps UTF-8 names readable, while a newline becomes \x0A.
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0.
static size_t Utf8Length(const std::string& text, size_t at) {
    auto c = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = c(at);
    // Lead bytes below 0xC2 are ASCII, continuation bytes, or C0 and C1, which could only begin
    // overlong forms.
    size_t n = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead <= 0xF4 ? 4 : 0;
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (n == 0 || at + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((c(at + i) & 0xC0) != 0x80) return 0;
    unsigned char second = c(at + 1);
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;
    return n;
}

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size(); ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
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
                if (c < 0x20 || c >= 0x80) {
                    // JSON is UTF-8: a byte that is not part of a UTF-8 character (a line of a
                    // file written in a Windows code page) is given as the Latin-1 character
                    // of its value.
                    size_t n = c >= 0x80 ? Utf8Length(text, at) : 0;
                    if (n) {
                        out.append(text, at, n);
                        // The loop's own ++at takes the last step: for C3 A9, n is 2, both bytes
                        // are copied and `at` moves on by 1 here.
                        at += n - 1;
                    } else {
                        char b[8];
                        std::snprintf(b, sizeof b, "\\u%04x", c);
                        out += b;
                    }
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

CLI::Option* AddWindirOption(CLI::App* cmd, std::string& windir) {
    return cmd
        ->add_option("--windir", windir,
                     "Windows directory to use (default: the per-user data folder)")
        ->check(kNotEmpty)
        ->type_name("DIR");
}

CLI::Option* AddJsonFlag(CLI::App* cmd, bool& json) {
    return cmd->add_flag("--json", json,
                         "Print one JSON object instead of text (an error too: {\"error\": TEXT})");
}

CLI::Option* AddModeOption(CLI::App* cmd, std::string& mode) {
    // Set before capture_default_str, which takes the variable's present value for the help.
    mode = "enhanced";
    return cmd->add_option("-m,--mode", mode, "Windows mode: enhanced or standard")
        ->check(kNotEmpty)
        ->type_name("MODE")
        ->capture_default_str();
}

CLI::Option* AddFileOption(CLI::App* cmd, const std::string& names, std::string& file,
                           const std::string& description) {
    return cmd->add_option(names, file, description)->check(kNotEmpty)->type_name("FILE");
}

void AddMachineOptions(CLI::App* cmd, MachineArguments& a, const char* defaultMode) {
    AddWindirOption(cmd, a.windir);
    AddModeOption(cmd, a.mode);
    // Must come after AddModeOption, which writes its own default into the same string.
    a.mode = defaultMode;
    // Port and rate are kept as text, so that empty can mean "not given" and CheckMachineArguments
    // can quote a bad value as it was typed.
    cmd->add_option("-p,--port", a.port, "COM port number for this run (default: SYSTEM.INI's)")
        ->check(kNotEmpty)
        ->type_name("N");
    cmd->add_option("-b,--baud", a.baud,
                    "Rate for this run, rounded as the Advanced dialog rounds it "
                    "(default: SYSTEM.INI's)")
        ->check(kNotEmpty)
        ->type_name("RATE");
    AddJsonFlag(cmd, a.json);
    cmd->add_flag("-q,--quiet", a.quiet, "No progress line");
}

// Matches the exact lower-case words and prints the refusal itself, so a caller that gets nullopt
// only has to stop.
std::optional<WindowsMode> CheckMode(const std::string& mode) {
    if (mode == "enhanced") return WindowsMode::Enhanced;
    if (mode == "standard") return WindowsMode::Standard;
    Complain("--mode " + mode + ": not a mode (enhanced or standard)");
    return std::nullopt;
}

// Fills `settings` step by step, so after false it may be partly set and must not be used. A port
// or rate that was not given leaves its field as the caller had it.
bool CheckMachineArguments(const MachineArguments& a, run::Settings& settings) {
    std::optional<WindowsMode> mode = CheckMode(a.mode);
    if (!mode) return false;
    settings.mode = *mode;
    // The ports are those of the PC that every run boots.
    std::vector<pc::ComPortConfig> ports = pc::DefaultComPorts();
    int present = 0;
    for (const auto& p : ports)
        if (p.present) ++present;
    std::string range = "COM1 to COM" + std::to_string(present);
    if (!a.port.empty()) {
        if (!Digits(a.port)) {
            Complain("--port " + a.port + ": not a number (this PC has " + range + ")");
            return false;
        }
        int n = std::stoi(a.port);
        // COM n is entry n - 1, and the range is tested before the entry is read.
        if (n < 1 || n > static_cast<int>(ports.size()) || !ports[n - 1].present) {
            Complain("--port " + a.port + ": not a port this PC has (it has " + range + ")");
            return false;
        }
        settings.port = n;
    }
    if (!a.baud.empty()) {
        if (!Digits(a.baud)) {
            Complain("--baud " + a.baud + ": not a number (a rate from 1 to 115200)");
            return false;
        }
        // Both ends are checked on the typed number, before rounding: 0 and 115201 are refused, 1
        // and 115200 pass.
        if (std::stoul(a.baud) == 0 || std::stoul(a.baud) > 115200) {
            Complain("--baud " + a.baud + ": not a rate the UART can make (1 to 115200)");
            return false;
        }
        settings.baud = StoredRate(static_cast<uint32_t>(std::stoul(a.baud)));
    }
    // Comes last, so that a bad mode, port or rate is refused before the Windows directory is
    // resolved.
    auto windir = ResolveWindowsDirectory(a.windir);
    if (!windir) return false;
    settings.windir = *windir;
    return true;
}

std::string ReadStandardInput(std::vector<uint8_t>& bytes, uint64_t limit) {
    bytes.clear();
    uint8_t buffer[1 << 16];
    for (;;) {
        // Tested before each read. A signal that interrupts a read gives EINTR, and the `continue`
        // below leads back to this test.
        if (StopSignal()) return "interrupted while reading";
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("cannot read: ") + std::strerror(errno);
        if (n == 0) break;
        // Tested before the bytes are added, so `bytes` never grows past the limit. With 1 MiB,
        // sixteen full reads of 65536 bytes are accepted and one more byte is refused.
        if (bytes.size() + static_cast<size_t>(n) > limit)
            return "too large: the limit is " + std::to_string(limit) + " bytes (" +
                   std::to_string(limit >> 20) + " MiB)";
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return "";
}

bool Outputs::add(const std::string& option, const std::string& target, std::filesystem::path& to) {
    std::string e = files_.add(option, target, to);
    if (!e.empty()) {
        // One refused target drops the outputs added before it as well, since the command will not
        // run.
        files_.discard();
        Complain(e);
        return false;
    }
    any_ = true;
    // "-" sends the data itself to standard output.
    if (target == "-") KeepStandardOutputForData();
    return true;
}

// What the last commit of a run's outputs put in place, for a signal that comes during it: the
// files are then written, and the message must not say otherwise.
static size_t g_placed = 0, g_committed = 0;

static std::string Commit(OutputFiles& files) {
    std::string e = files.commit();
    // Recorded even when the commit fails, because some of the files may already be in place.
    g_placed = files.placed();
    g_committed = files.committed();
    return e;
}

std::string Outputs::finish(const std::string& error) {
    // A stop signal discards the outputs even when the run reported no error.
    if (!error.empty() || StopSignal()) {
        std::string e = files_.explain(error);
        files_.discard();
        return e;
    }
    return Commit(files_);
}

// Unlike finish(), this does not look for a stop signal: a run that was stopped without an error
// still has its files committed.
std::string Outputs::keep(const std::string& error) {
    if (!error.empty()) {
        std::string e = files_.explain(error);
        files_.discard();
        return e;
    }
    return Commit(files_);
}

int StoppedInRealTime() {
    ComplainBesideReport(std::string("stopped by ") + StopSignalName());
    return StopExitStatus();
}

int Stopped(bool outputs) {
    std::string text = std::string("stopped by ") + StopSignalName();
    // With 2 of 2 files placed the message says every file was written, and with 1 of 2 it says
    // some were. With none placed, `outputs` decides whether files are mentioned at all.
    if (g_placed && g_placed == g_committed)
        text += " as the run ended; every output file was already written";
    else if (g_placed)
        text += " as the run ended; some output files were already written";
    else if (outputs)
        text += "; every output file was left as it was";
    Complain(text);
    return StopExitStatus();
}

}  // namespace oxal::cli
