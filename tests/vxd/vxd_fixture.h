// A machine in enhanced mode with OXALVXD loaded for COM1 and no MIDI driver: the test is the
// code of the System VM, and makes the driver's port accesses itself.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oxalvxd.h"
#include "support/testing.h"
#include "win386/win386.h"

namespace oxal::testing {

inline constexpr char kEnhancedIni[] =
    "[386Enh]\ndevice=*vpicd\ndevice=*vcd\ndevice=oxalvxd.386\n\n[OXALMID.DRV]\nSerialPort=1\n";

struct VxdMachine {
    explicit VxdMachine(const std::string& ini = kEnhancedIni,
                        const std::function<void(MachineOptions&)>& tune = {})
        : windir(ini) {
        MachineOptions o = TestOptions(windir, WindowsMode::Enhanced);
        o.midiDriver = "";
        if (tune) tune(o);
        machine = std::make_unique<Machine>(std::move(o));
    }
    Machine& m() { return *machine; }
    Win386& k() { return *machine->win386(); }
    PortRecord* port() { return Port(k().portRecord(0)); }
    ComDataExtension& x() { return port()->ext; }
    IRQHANDLE irq() { return port()->com.irqHandle; }

    // What OXALMID's enable and input open do: 38400 8N1, received-data interrupt, DTR and
    // RTS with OUT2 as given, then IRQ 4 unmasked, which switches trapping on.
    void TakePort(uint8_t mcr = 0x0B) {
        OutPortByte(0x3FB, 0x80);
        OutPortByte(0x3F8, 0x03);
        OutPortByte(0x3F9, 0x00);
        OutPortByte(0x3FB, 0x03);
        OutPortByte(0x3F9, 0x01);
        OutPortByte(0x3FC, mcr);
        OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) & ~0x10));
    }
    // The System VM's handler on IRQ 4's vector.
    void OnIrq4(std::function<void()> handler) {
        m().execution().setVector(0x0C, m().pc().code().add(std::move(handler), "test IRQ 4"));
    }
    // A handler that does what OXALMID's receive interrupt does at the ports: IIR once, then
    // data and LSR in turn while LSR shows more, at most 64 bytes, then the specific EOI.
    void DrainLikeTheDriver(std::vector<uint8_t>* into, int* calls = nullptr) {
        OnIrq4([into, calls] {
            if (calls) ++*calls;
            if ((InPortByte(0x3FA) & 0x06) == 0x04) {
                int n = 0;
                do {
                    into->push_back(InPortByte(0x3F8));
                } while ((InPortByte(0x3FD) & 0x01) && ++n < 64);
            }
            OutPortByte(0x20, 0x64);
        });
    }
    // The far end sends `bytes` back to back; answers when the last has come and `settle` has
    // passed after it.
    void Send(const std::vector<uint8_t>& bytes, pc::Nanoseconds settle = 100 * pc::kMillisecond) {
        pc::SerialLine* line = m().pc().line(0);
        line->send(bytes, m().now());
        m().runUntil([line] { return line->farEndIdle(); }, 600 * pc::kSecond);
        m().runFor(settle);
    }
    std::vector<Access> UartLog() { return Accesses(m().pc().busLogFor(0x3F8, 0x3FF)); }
    void StartLog() {
        m().pc().clearBusLog();
        m().pc().setBusLogging(true);
    }
    std::vector<uint16_t> Ring() {
        std::vector<uint16_t> out;
        for (uint16_t i = 0, at = x().RingReadIndex; i < x().RingCount; ++i) {
            out.push_back(x().RingEntries[at]);
            if (++at == x().RingCapacity) at = 0;
        }
        return out;
    }

    WindowsDirectory windir;
    std::unique_ptr<Machine> machine;
};

}  // namespace oxal::testing
