// oxal: play, record and loop MIDI through OXALMID on a simulated PC, and run its setup.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

#include "commands.h"
#include "options.h"
#include "stop.h"

#ifndef OXAL_VERSION
#define OXAL_VERSION "unknown"
#endif

namespace {

// A standard descriptor the caller closed is held by /dev/null, so that no file the command
// opens takes its number: a message or a report printed would go into a recording or a wire
// log. Standard input and output are held open the wrong way round, so that reading or writing
// them fails as on a closed one; standard error, which only carries messages, is discarded.
void HoldStandardDescriptors() {
    const int flags[] = {O_WRONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int held = open("/dev/null", flags[fd]);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    HoldStandardDescriptors();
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

    // The help and the version go to standard output through iostreams; a text that did not
    // get there is no success either.
    auto shown = [](int status) {
        errno = 0;
        if (std::cout.flush()) return status;
        int error = errno;
        std::fprintf(stderr, "oxal: standard output: cannot write%s%s\n", error ? ": " : "",
                     error ? std::strerror(error) : "");
        return status == 0 ? 1 : status;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return shown(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return shown(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return shown(app.exit(e));
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        if (what.empty()) what = "bad command line";
        oxal::cli::Complain(what + " (see oxal --help)");
        return 2;
    }
    // What is left of the report goes out now. Standard output closed under the command (a pipe
    // into head) cut it off: that is no success, as it would not be had the signal ended it.
    // Nor is a report that could not be written at all (a full disk, a closed descriptor).
    errno = 0;
    bool unwritten = std::fflush(stdout) != 0;
    int error = unwritten ? errno : 0;
    unwritten = unwritten || std::ferror(stdout);
    bool closed = error == EPIPE || oxal::StopSignal() == SIGPIPE;
    if (context.exitCode == 0 && closed) return 128 + SIGPIPE;
    if (unwritten && !closed) {
        std::fprintf(stderr, "oxal: standard output: cannot write the report%s%s\n",
                     error ? ": " : "", error ? std::strerror(error) : "");
        if (context.exitCode == 0) return 1;
    }
    return context.exitCode;
}
