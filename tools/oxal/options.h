// The options the subcommands share, and their checks. Every bad value is one line on standard
// error naming the option and the problem (and, with --json, an {"error": ...} object on
// standard output), and exit status 2, before anything is run or written.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output_file.h"
#include "session.h"

namespace oxal::cli {

struct MachineArguments {
    std::string windir;
    std::string mode = "enhanced";
    std::string port;  // empty: as SYSTEM.INI says
    std::string baud;  // empty: as SYSTEM.INI says
    bool json = false;
    bool quiet = false;
};

// --windir DIR.
CLI::Option* AddWindirOption(CLI::App* cmd, std::string& windir);
// --json.
CLI::Option* AddJsonFlag(CLI::App* cmd, bool& json);
// -m,--mode MODE, enhanced by default in every command.
CLI::Option* AddModeOption(CLI::App* cmd, std::string& mode);
// An option or positional that names a file: FILE in the help, an empty name refused.
CLI::Option* AddFileOption(CLI::App* cmd, const std::string& names, std::string& file,
                           const std::string& description);
// --windir, --mode, --port, --baud, --json and --quiet.
void AddMachineOptions(CLI::App* cmd, MachineArguments& a, const char* defaultMode = "enhanced");

// The mode named, or a printed complaint and nothing.
std::optional<WindowsMode> CheckMode(const std::string& mode);
// Checks the arguments and fills the settings' mode, port, rate and windows directory. On a bad
// value prints its line and answers false.
bool CheckMachineArguments(const MachineArguments& a, run::Settings& settings);

// The rate the Advanced dialog would store for a rate typed in: the driver's own rounding.
uint32_t StoredRate(uint32_t rate);

// Whether errors are also printed as JSON; main sets it from the command line before parsing.
void SetJsonErrors(bool on);
// Prints "oxal: <text>" on standard error and, with --json, {"error":"<text>"} on standard
// output.
void Complain(const std::string& text);
// Prints "oxal: <text>" on standard error only: for an error that a JSON report already holds.
void ComplainBesideReport(const std::string& text);
// A remark on standard error beside a report that stands. Standard output is not flushed for it:
// a report that cannot be written is found, with its reason, where the command ends.
void Remark(const std::string& text);
// ,"error":"<text>" for a JSON report, or nothing for an empty text.
std::string JsonError(const std::string& text);

// JSON text of a string.
std::string Json(const std::string& text);
// Text from a user's file as the terminal may show it: control bytes written out as \xHH.
std::string Printable(const std::string& text);

// Reads all of standard input, refusing more than `limit` bytes; answers an error text in the
// words of the MIDI file reader, or empty.
std::string ReadStandardInput(std::vector<uint8_t>& bytes, uint64_t limit);

// The run's output files: each made as a temporary file beside its target now (so that a path
// that cannot be written stops the command before anything runs), and put in place only when
// the run has succeeded. "-" is standard output; the command's own report then goes to
// standard error.
class Outputs {
public:
    // Answers false, with the complaint printed, when the file cannot be made.
    bool add(const std::string& option, const std::string& target, std::filesystem::path& to);
    bool any() const { return any_; }
    // After the run: puts the files in place when `error` is empty and no signal came, and
    // leaves every target as it was otherwise. Answers the error (the run's, or the commit's),
    // with temporary names replaced by the targets'.
    std::string finish(const std::string& error);
    // The same for a run in real time, whose outputs are its result whatever ended it: puts the
    // files in place when `error` is empty, also after a signal.
    std::string keep(const std::string& error);
    // Leaves every target as it was.
    void discard() { files_.discard(); }

private:
    OutputFiles files_;
    bool any_ = false;
};

// The message and exit status for a run that a signal stopped.
int Stopped(bool outputs);
// The same for a run in real time, which a signal ends with its outputs written.
int StoppedInRealTime();

}  // namespace oxal::cli
