// The options that play, record and demo share, and their checks. Every bad value is one line
// on standard error naming the option and the problem, and exit status 2, before anything is
// run or written.
#pragma once
#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "session.h"

namespace oxal::cli {

struct MachineArguments {
    std::string windir;
    std::string mode = "standard";
    std::string port;  // empty: as SYSTEM.INI says
    std::string baud;  // empty: as SYSTEM.INI says
    bool json = false;
    bool quiet = false;
};

void AddMachineOptions(CLI::App* cmd, MachineArguments& a, const char* defaultMode);

// Checks the arguments and fills the settings' mode, port, rate and windows directory. On a bad
// value prints its line and answers false.
bool CheckMachineArguments(const MachineArguments& a, run::Settings& settings);

// The rate the Advanced dialog would store for a rate typed in: the driver's own rounding.
uint32_t StoredRate(uint32_t rate);

// Prints "oxal: <text>" on standard error.
void Complain(const std::string& text);

// JSON text of a string.
std::string Json(const std::string& text);

}  // namespace oxal::cli
