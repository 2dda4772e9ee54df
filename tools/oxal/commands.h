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

// Each adds one subcommand and its options (cmd_NAME.cpp); main() lists them all.
void RegisterDemo(CLI::App& app, Context& context);
void RegisterPlay(CLI::App& app, Context& context);
void RegisterRecord(CLI::App& app, Context& context);
void RegisterBridge(CLI::App& app, Context& context);
void RegisterSetup(CLI::App& app, Context& context);
void RegisterInstall(CLI::App& app, Context& context);
void RegisterRemove(CLI::App& app, Context& context);
void RegisterInfo(CLI::App& app, Context& context);

// Resolves --windir (or the per-user default) and prepares it; on failure prints the one-line
// error and answers nothing. For the commands that run the machine.
std::optional<std::filesystem::path> ResolveWindowsDirectory(const std::string& windir);
// Resolves --windir (or the per-user default) and checks that it holds a SYSTEM.INI, creating
// nothing; otherwise prints the one-line error and answers nothing. For the commands that
// change or report the setup (install, remove, setup, info).
std::optional<std::filesystem::path> FindWindowsDirectory(const std::string& windir);

}  // namespace oxal::cli
