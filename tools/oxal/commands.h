// The subcommands of oxal. Each registers its options and, when chosen, runs and sets the exit
// status: 0 done, 1 the run itself failed, 2 bad input.
#pragma once
#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <string>

namespace oxal::cli {

struct Context {
    int exitCode = 0;
};

// Options every subcommand shares.
struct CommonOptions {
    std::string windir;
    bool json = false;
};

void RegisterCommands(CLI::App& app, Context& context);

// Each cmd_*.cpp adds its subcommand with one static registration:
//   static const CommandRegistration reg{"info", 10, RegisterInfo};
// Subcommands appear in --help in the order of their rank.
using CommandRegistrar = void (*)(CLI::App& app, Context& context);
struct CommandRegistration {
    CommandRegistration(const char* name, int rank, CommandRegistrar registrar);
};

// Resolves --windir (or the per-user default) and prepares it; on failure prints the one-line
// error and answers nothing. For the commands that run the machine.
std::optional<std::filesystem::path> ResolveWindowsDirectory(const std::string& windir);
// Resolves --windir (or the per-user default) and checks that it holds a SYSTEM.INI, creating
// nothing; otherwise prints the one-line error and answers nothing. For the commands that
// change or report the setup (install, remove, setup, info).
std::optional<std::filesystem::path> FindWindowsDirectory(const std::string& windir);

}  // namespace oxal::cli
