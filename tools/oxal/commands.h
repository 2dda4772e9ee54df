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

// Resolves --windir (or the per-user default) and prepares it; on failure prints the one-line
// error and answers nothing.
std::optional<std::filesystem::path> ResolveWindowsDirectory(const std::string& windir);

void RegisterInfo(CLI::App& app, Context& context);

}  // namespace oxal::cli
