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
//   const CommandRegistration registration{"info", 90, RegisterInfo};
// Subcommands appear in --help in the order of their rank.
using CommandRegistrar = void (*)(CLI::App& app, Context& context);
struct CommandRegistration {
    CommandRegistration(const char* name, int rank, CommandRegistrar registrar);
};

// Resolves --windir (or the per-user default) and prepares it; on failure prints the one-line
// error and answers nothing.
std::optional<std::filesystem::path> ResolveWindowsDirectory(const std::string& windir);

}  // namespace oxal::cli
