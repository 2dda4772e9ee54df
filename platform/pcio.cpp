// The processor's port I/O and interrupt flag as the deliverables reach them: through the
// current machine's execution, which in standard mode is the hardware itself and in enhanced
// mode the VMM (trapped ports, the virtual interrupt flag) for a virtual machine's code and the
// hardware for ring 0. Both are reached directly, without the execution's virtual calls: every
// access of a virtual device passes here several times.
#include "pcio.h"

#include "machine.h"

using oxal::Machine;
using oxal::StandardExecution;
using oxal::Win386;
namespace pc = oxal::pc;

namespace {

// Outside enhanced mode the machine's execution is the standard one.
StandardExecution& Standard() {
    if (StandardExecution* standard = Machine::currentStandardExecution()) [[likely]]
        return *standard;
    return *Machine::current().standardExecution();  // tells of a missing machine
}

}  // namespace

// Not ring 0: in enhanced mode, a VM's code. Flattened, as standard mode's read of a UART
// register is a handful of instructions once inline.
[[gnu::flatten]] uint8_t MachineInPortByte(uint16_t port) {
    if (Win386* k = Win386::running()) return k->vmAccessIn(port);
    return Standard().in(port);
}
// Ring 0 reaches the bus directly; the kernel is wanted only when the access let an interrupt
// through, which the real flag tells first: a virtual device makes its accesses with it clear.
// The usual read, one that changes nothing, is all inline, and calls out only to take an
// interrupt.
namespace {

bool Ring0InterruptDue() {
    pc::Pc& bus = Win386::runningBus();
    return bus.interruptFlag() && bus.pic().interruptPending();
}
[[gnu::noinline]] uint8_t Ring0TakeInterrupts(uint8_t value) {
    Win386::current().ring0InterruptsEnabled();
    return value;
}
[[gnu::noinline, gnu::flatten]] uint8_t Ring0InPortByteInFull(uint16_t port) {
    uint8_t value = Win386::runningBus().busRead(port);
    if (Ring0InterruptDue()) [[unlikely]]
        return Ring0TakeInterrupts(value);
    return value;
}
// A read that changes the UART, charged already.
[[gnu::noinline]] uint8_t Ring0ReadChanging(pc::Uart* uart, uint16_t offset) {
    uint8_t value = uart->readChangingTakingInline(offset);
    if (Ring0InterruptDue()) [[unlikely]]
        return Ring0TakeInterrupts(value);
    return value;
}

}  // namespace

uint8_t Ring0InPortByte(uint16_t port) {
    pc::Pc& bus = Win386::runningBus();
    pc::Uart* uart = bus.directUart(port);
    if (!uart || !bus.chargeDirect()) [[unlikely]]
        return Ring0InPortByteInFull(port);
    auto offset = static_cast<uint16_t>(port - uart->base());
    uint8_t value;
    if (!uart->peekMostlyStatus(offset, &value)) [[unlikely]]
        return Ring0ReadChanging(uart, offset);
    if (Ring0InterruptDue()) [[unlikely]]
        return Ring0TakeInterrupts(value);
    return value;
}
uint8_t PollPortByteLoop(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                         uint32_t* reads) {
    if (Win386::running()) return Win386::PollRunning(port, mask, match, anyOf, count, reads);
    return Standard().poll(port, mask, match, anyOf, count, reads);
}
void MachineOutPortByte(uint16_t port, uint8_t value) {
    if (Win386* k = Win386::running()) [[likely]]
        return k->vmAccessOut(port, value);
    Standard().out(port, value);
}
// The same for a write, the UART's inline: the character for the transmitter is the write made
// for every byte sent.
namespace {

[[gnu::noinline]] void Ring0OutPortByteInFull(uint16_t port, uint8_t value) {
    Win386::runningBus().busWrite(port, value);
    if (Ring0InterruptDue()) [[unlikely]]
        Ring0TakeInterrupts(0);
}
// A write to a UART that does more than fill its holding register, charged already.
[[gnu::noinline]] void Ring0WriteUart(pc::Uart* uart, uint16_t offset, uint8_t value) {
    uart->write(offset, value);
    if (Ring0InterruptDue()) [[unlikely]]
        Ring0TakeInterrupts(0);
}

}  // namespace

void Ring0OutPortByte(uint16_t port, uint8_t value) {
    pc::Pc& bus = Win386::runningBus();
    pc::Uart* uart = bus.directUart(port);
    if (!uart || !bus.chargeDirectWrite()) [[unlikely]]
        return Ring0OutPortByteInFull(port, value);
    auto offset = static_cast<uint16_t>(port - uart->base());
    if (!uart->writeHoldingOnly(offset, value)) [[unlikely]]
        return Ring0WriteUart(uart, offset, value);
    if (Ring0InterruptDue()) [[unlikely]]
        Ring0TakeInterrupts(0);
}
ProcessorWindow processorWindow = {nullptr, nullptr};

void MachineDisableInterrupts() {
    if (Win386* k = Win386::running()) [[likely]]
        return k->disable();
    Standard().disable();
}
void MachineEnableInterrupts() {
    if (Win386* k = Win386::running()) [[likely]]
        return k->enable();
    Standard().enable();
}
void Ring0InterruptsEnabled() {
    Win386::current().ring0InterruptsEnabled();
}
uint16_t MachineReadFlags() {
    if (Win386* k = Win386::running()) return k->interruptsEnabled() ? kFlagInterrupt : 0;
    return Standard().interruptsEnabled() ? kFlagInterrupt : 0;
}
void WriteFlags(uint16_t flags) {
    if (flags & kFlagInterrupt)
        EnableInterrupts();
    else
        DisableInterrupts();
}
void IoRecoveryDelay() {
    if (Win386* k = Win386::running()) return k->ioDelay();
    Standard().ioDelay();
}
