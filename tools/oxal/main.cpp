// oxal: play, record and loop MIDI through OXALMID on a simulated PC, and run its setup.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "commands.h"

int main(int argc, char** argv) {
    CLI::App app{"oxal: the OXAL Serial MIDI driver on a simulated PC with Windows 3.1", "oxal"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show help for every subcommand");
    oxal::cli::Context context;
    // Every subcommand, in the order --help lists them.
    oxal::cli::RegisterDemo(app, context);
    oxal::cli::RegisterPlay(app, context);
    oxal::cli::RegisterRecord(app, context);
    oxal::cli::RegisterSetup(app, context);
    oxal::cli::RegisterInstall(app, context);
    oxal::cli::RegisterRemove(app, context);
    oxal::cli::RegisterInfo(app, context);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        if (what.empty()) what = "bad command line";
        std::fprintf(stderr, "oxal: %s (see oxal --help)\n", what.c_str());
        return 2;
    }
    return context.exitCode;
}
