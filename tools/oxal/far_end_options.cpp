/*
 * Puts a host serial device, a pseudo-terminal or a TCP connection behind the simulated COM port.
 * AddFarEndOptions binds the options to a FarEndArguments, OpenFarEnd turns the filled arguments
 * into a host::FarEnd, and WaitForFarEnd then blocks until that end has its peer. Call OpenFarEnd
 * only when given() is true, because its last branch takes the listen text without testing it.
 * Both functions print their own failures and set `status` only when they fail.
 */
#include "far_end_options.h"

#include <cstdio>

#include "options.h"
#include "stop.h"

namespace oxal::cli {

namespace {

// "--serial ''" is a mistake, not "no far end": refused as the other options refuse it.
const CLI::Validator kNotEmpty(
    [](std::string& value) { return value.empty() ? std::string("an empty value") : ""; }, "",
    "not empty");

// What the command says on standard error while it sets up: never JSON, never an error.
void Say(const std::string& text) {
    std::fprintf(stderr, "oxal: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

void AddFarEndOptions(CLI::App* cmd, FarEndArguments& a,
                      const std::vector<CLI::Option*>& excluded) {
    std::vector<CLI::Option*> mine = {
        cmd->add_option("--serial", a.serial,
                        "A host serial device on the port (/dev/ttyS0, /dev/ttyUSB0, ...), set to "
                        "the UART's rate and format; in real time")
            ->check(kNotEmpty)
            ->type_name("DEV"),
        cmd->add_flag("--pty", a.pty,
                      "A new pseudo-terminal on the port, for another program to open (its path "
                      "is printed); in real time"),
        cmd->add_option("--tcp", a.tcp,
                        "A TCP connection to HOST:PORT on the port, raw bytes both ways; in real "
                        "time")
            ->check(kNotEmpty)
            ->type_name("HOST:PORT"),
        cmd->add_option("--listen", a.listen,
                        "Wait for one TCP connection on PORT (this machine only; HOST:PORT to "
                        "listen elsewhere) and put it on the port; in real time")
            ->check(kNotEmpty)
            ->type_name("[HOST:]PORT"),
    };
    // CLI11 records an exclusion on both options, so each pair is named once: four options give 3
    // + 2 + 1 = 6 pairs.
    for (size_t i = 0; i < mine.size(); ++i) {
        for (size_t k = i + 1; k < mine.size(); ++k) mine[i]->excludes(mine[k]);
        for (CLI::Option* o : excluded) mine[i]->excludes(o);
    }
}

std::unique_ptr<host::FarEnd> OpenFarEnd(const FarEndArguments& a, int& status) {
    std::string error;
    // Stays false for --pty, whose call has no way to report bad input: a failure there ends with
    // status 1.
    bool badInput = false;
    std::unique_ptr<host::FarEnd> end;
    if (!a.serial.empty())
        end = host::OpenSerialDevice(a.serial, error, badInput);
    else if (a.pty)
        end = host::CreatePseudoTerminal(error);
    else if (!a.tcp.empty())
        end = host::ConnectTcp(a.tcp, error, badInput);
    else
        end = host::ListenTcp(a.listen, error, badInput);
    if (!end) {
        // Printed only when badInput is true, which is why --pty has no name in this choice.
        const char* option = !a.serial.empty() ? "--serial "
                             : !a.tcp.empty()  ? "--tcp "
                                               : "--listen ";
        Complain((badInput ? option : "") + error);
        status = badInput ? 2 : 1;
        return nullptr;
    }
    // Said whatever --quiet says: without it nobody knows where to connect.
    if (end->kind() == host::FarEnd::Kind::PseudoTerminal)
        Say("pseudo-terminal " + end->name() + " (waiting for a program to open it)");
    else if (end->kind() == host::FarEnd::Kind::TcpListener)
        Say("listening on " + end->name() + " (waiting for a connection)");
    return end;
}

bool WaitForFarEnd(host::FarEnd& end, bool quiet, int& status) {
    // The callback lets a signal end a wait that could otherwise last until a peer comes.
    std::string error = end.waitForPeer([] { return StopSignal() != 0; });
    // A stop is told from a failure by this exact text; any other text ends with status 1.
    if (error == "stopped") {
        status = Stopped(false);
        return false;
    }
    if (!error.empty()) {
        Complain(error);
        status = 1;
        return false;
    }
    // A serial device has no arrival to announce, so it gets no line here.
    if (!quiet) {
        if (end.kind() == host::FarEnd::Kind::PseudoTerminal)
            Say(end.name() + " opened");
        else if (end.kind() == host::FarEnd::Kind::TcpListener)
            Say("connection from " + end.name());
        else if (end.kind() == host::FarEnd::Kind::TcpClient)
            Say("connected to " + end.name());
    }
    return true;
}

const char* FarEndKind(const host::FarEnd& end) {
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // later. The return after the switch serves a value outside the enum.
    switch (end.kind()) {
        case host::FarEnd::Kind::SerialDevice:
            return "serial";
        case host::FarEnd::Kind::PseudoTerminal:
            return "pty";
        case host::FarEnd::Kind::TcpClient:
        case host::FarEnd::Kind::TcpListener:
            return "tcp";
    }
    return "";
}

std::string FarEndText(const host::FarEnd& end) {
    return std::string(FarEndKind(end)) + " " + end.name();
}

}  // namespace oxal::cli
