// The options that put a real far end on the simulated COM port, shared by play and record:
// --serial DEV, --pty, --tcp HOST:PORT and --listen [HOST:]PORT. With one of them the run goes in
// real time.
#pragma once
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "far_end.h"

namespace oxal::cli {

struct FarEndArguments {
    std::string serial, tcp, listen;
    bool pty = false;
    bool given() const { return !serial.empty() || !tcp.empty() || !listen.empty() || pty; }
};

// Adds the four options, each excluding the others and every option in `excluded` (the
// virtual far ends of the command).
void AddFarEndOptions(CLI::App* cmd, FarEndArguments& a, const std::vector<CLI::Option*>& excluded);

// Opens the far end the arguments name, saying on standard error what it will wait for (the
// pseudo-terminal's path, the listening address). Answers null with the exit status in
// `status` (2 bad input, 1 failure) after printing why.
std::unique_ptr<host::FarEnd> OpenFarEnd(const FarEndArguments& a, int& status);
// Waits for its other side (a program that opens the pseudo-terminal, a client, the server a
// client connects to), saying, unless `quiet`, who came. Answers false with the exit status in
// `status` (1 failure, 128 + the signal when one stopped the wait) after printing why.
bool WaitForFarEnd(host::FarEnd& end, bool quiet, int& status);

// "serial /dev/ttyUSB0", "pty /dev/pts/4", "tcp 127.0.0.1:5000": the far end in reports.
std::string FarEndText(const host::FarEnd& end);
// "serial", "pty", "tcp": its kind, for JSON.
const char* FarEndKind(const host::FarEnd& end);

}  // namespace oxal::cli
