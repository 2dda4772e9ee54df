// oxal: play, record and loop MIDI through OXALMID on a simulated PC, and run its setup.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "options.h"
#include "stop.h"

#ifndef OXAL_VERSION
#define OXAL_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    CLI::App app{"oxal: the OXAL Serial MIDI driver on a simulated PC with Windows 3.1", "oxal"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show help for every subcommand");
    app.set_version_flag("--version", "oxal " OXAL_VERSION);
    oxal::cli::Context context;
    // Every subcommand, in the order --help lists them.
    oxal::cli::RegisterDemo(app, context);
    oxal::cli::RegisterPlay(app, context);
    oxal::cli::RegisterRecord(app, context);
    oxal::cli::RegisterBridge(app, context);
    oxal::cli::RegisterSetup(app, context);
    oxal::cli::RegisterInstall(app, context);
    oxal::cli::RegisterRemove(app, context);
    oxal::cli::RegisterInfo(app, context);

    // --json asks for errors as JSON too, also those of the command line itself.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--json") == 0) oxal::cli::SetJsonErrors(true);

    // A first word that is neither an option nor a command is named as such.
    std::string commands;
    bool known = false;
    const CLI::App& all = app;
    for (const CLI::App* sub : all.get_subcommands([](const CLI::App*) { return true; })) {
        commands += (commands.empty() ? "" : ", ") + sub->get_name();
        if (argc > 1 && sub->get_name() == argv[1]) known = true;
    }
    if (argc < 2) {
        oxal::cli::Complain("a command is required: " + commands + " (see oxal --help)");
        return 2;
    }
    if (argv[1][0] != '-' && !known) {
        oxal::cli::Complain(std::string(argv[1]) + ": not a command; the commands are " + commands +
                            " (see oxal --help)");
        return 2;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        if (what.empty()) what = "bad command line";
        oxal::cli::Complain(what + " (see oxal --help)");
        return 2;
    }
    // What is left of the report goes out now. Standard output closed under the command (a pipe
    // into head) cut it off: that is no success, as it would not be had the signal ended it.
    bool closed = std::fflush(stdout) != 0 && errno == EPIPE;
    if (context.exitCode == 0 && (closed || oxal::StopSignal() == SIGPIPE)) return 128 + SIGPIPE;
    return context.exitCode;
}
