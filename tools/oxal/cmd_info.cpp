// oxal info: boot the PC, load and enable the driver, and say what it found.
#include <cstdio>
#include <memory>

#include "boot.h"
#include "commands.h"
#include "machine.h"
#include "options.h"

namespace oxal::cli {

namespace {

struct InfoOptions {
    CommonOptions common;
    std::string mode = "enhanced";
};

// Bit 3 of the line control register turns parity on and bit 4 picks even: 0x0B reads as odd
// parity, 0x1B as even, 0x03 as none.
const char* ParityName(uint8_t lcr) {
    if (!(lcr & 0x08)) return "no parity";
    return (lcr & 0x10) ? "even parity" : "odd parity";
}

// Bit 2 asks for the longer stop, whose length depends on the word length in the low two bits:
// 0x04 (5 data bits) gives 1.5, 0x07 (8 data bits) gives 2.
const char* StopBitsName(uint8_t lcr) {
    if (!(lcr & 0x04)) return "1 stop bit";
    return (lcr & 3) == 0 ? "1.5 stop bits" : "2 stop bits";
}

int RunInfo(const InfoOptions& o) {
    std::optional<WindowsMode> checked = CheckMode(o.mode);
    if (!checked) return 2;
    WindowsMode mode = *checked;
    auto windir = FindWindowsDirectory(o.common.windir);
    if (!windir) return 2;
    Machine machine(StandardMachineOptions(*windir, mode));

    // What the driver found at load, read back from the profile and the machine it runs on.
    int16_t serialPort = static_cast<int16_t>(
        machine.profiles().getInt("OXALMID.DRV", "SerialPort", -1, "SYSTEM.INI"));
    // Both halves are needed: a driver must have been loaded, and enabling it must have returned
    // 0.
    bool enabled = machine.enableResult() == 0 && machine.midiDriver();
    // SerialPort counts from 1, the machine's ports from 0. A missing entry reads as -1 and gives
    // -2, which the range test below turns away; that test has to come before comPort(index) is
    // called.
    int index = serialPort - 1;
    bool portKnown =
        index >= 0 && index < machine.pc().comPortCount() && machine.pc().comPort(index).present;
    // Stays empty when the driver is enabled. The lookup separates a missing entry from a written
    // -1, which getInt cannot do as -1 is its default, and fills text for the branch after it.
    std::string why;
    if (!machine.midiDriver())
        why = "the multimedia system found no oxalmid.drv to load";
    else if (std::string text; !enabled && !machine.profiles().lookup("OXALMID.DRV", "SerialPort",
                                                                      &text, "SYSTEM.INI"))
        why = "SYSTEM.INI names no port: [OXALMID.DRV] SerialPort is missing";
    else if (!enabled)  // as SYSTEM.INI writes it: -1, 65535 or +1 is there, and not 0
        why = "SerialPort=" + text + " is not a port this PC has";
    // Read from the UART itself, so they show how the port is programmed now, not what a setting
    // asked for.
    uint16_t divisor = 0;
    uint8_t lcr = 0;
    if (enabled && portKnown) {
        pc::Uart* uart = machine.pc().uart(index);
        divisor = uart->divisor();
        lcr = uart->lcr();
    }
    // Null unless the port exists, so each use below is guarded by a test of port.
    const auto* port = portKnown ? &machine.pc().comPort(index) : nullptr;
    std::string note = enabled && port ? VirtualDeviceNote(machine, index) : "";
    if (o.common.json) {
        std::printf("{\"mode\":%s,\"windir\":%s,", Json(o.mode).c_str(),
                    Json(windir->string()).c_str());
        // The keys are the same in both branches, with null for what is unknown, so a reader of
        // the JSON can rely on them being there.
        if (enabled && port)
            std::printf("\"port\":%d,\"base\":%u,\"irq\":%u,\"divisor\":%u,\"lcr\":%u,", serialPort,
                        port->base, port->irq, divisor, lcr);
        else
            std::printf("\"port\":null,\"base\":null,\"irq\":null,\"divisor\":null,\"lcr\":null,");
        std::printf("\"enabled\":%s", enabled ? "true" : "false");
        if (!note.empty()) std::printf(",\"note\":%s", Json(note).c_str());
        if (!enabled) std::printf(",\"reason\":%s", Json(why).c_str());
        std::printf("}\n");
        return enabled ? 0 : 1;
    }
    std::printf("OXAL Serial MIDI on a simulated PC, Windows 3.1 in %s mode\n", o.mode.c_str());
    std::printf("windows directory  %s\n", windir->string().c_str());
    if (enabled && port) {
        // The rate is 115200 over the divisor, in whole numbers: 3 gives 38400 and 12 gives 9600.
        // A divisor of 0 shows as 0 baud instead of dividing by zero.
        unsigned rate = divisor ? 115200u / divisor : 0;
        std::printf("COM port           COM%d\n", serialPort);
        std::printf("base address       0x%03X\n", port->base);
        std::printf("IRQ                %u\n", port->irq);
        std::printf("divisor            %u (%u baud)\n", divisor, rate);
        // The low two bits count data bits from 5, so 0x03 prints as 8 data bits, no parity, 1
        // stop bit.
        std::printf("line control       0x%02X (%u data bits, %s, %s)\n", lcr, 5u + (lcr & 3),
                    ParityName(lcr), StopBitsName(lcr));
        if (!note.empty()) std::printf("note               %s\n", Printable(note).c_str());
        std::printf("driver             enabled\n");
        return 0;
    }
    std::printf("driver             not enabled: %s\n", Printable(why).c_str());
    return 1;
}

}  // namespace

void RegisterInfo(CLI::App& app, Context& context) {
    // Shared with the callback, since the options are filled in and read after this function
    // returns.
    auto o = std::make_shared<InfoOptions>();
    CLI::App* cmd = app.add_subcommand(
        "info", "Boot the simulated PC, load and enable the driver, and show what it found");
    AddWindirOption(cmd, o->common.windir);
    AddModeOption(cmd, o->mode);
    AddJsonFlag(cmd, o->common.json);
    cmd->callback([o, &context] { context.exitCode = RunInfo(*o); });
}

}  // namespace oxal::cli
