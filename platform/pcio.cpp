// The processor's port I/O and interrupt flag as the deliverables reach them: through the
// current machine's execution, which in standard mode is the hardware itself and in enhanced
// mode the VMM (trapped ports, the virtual interrupt flag) for a virtual machine's code and the
// hardware for ring 0. The enhanced-mode kernel is reached directly, without the execution's
// virtual calls: every access of a virtual device passes here several times.
#include "pcio.h"

#include "machine.h"

using oxal::Machine;
using oxal::Win386;

uint8_t InPortByte(uint16_t port) {
    if (Win386* k = Win386::running()) return k->in(port);
    return Machine::current().execution().in(port);
}
uint8_t PollPortByte(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                     uint32_t* reads) {
    if (Win386* k = Win386::running()) return k->poll(port, mask, match, anyOf, count, reads);
    return Machine::current().execution().poll(port, mask, match, anyOf, count, reads);
}
void OutPortByte(uint16_t port, uint8_t value) {
    if (Win386* k = Win386::running()) return k->out(port, value);
    Machine::current().execution().out(port, value);
}
void DisableInterrupts() {
    if (Win386* k = Win386::running()) return k->disable();
    Machine::current().execution().disable();
}
void EnableInterrupts() {
    if (Win386* k = Win386::running()) return k->enable();
    Machine::current().execution().enable();
}
uint16_t ReadFlags() {
    if (Win386* k = Win386::running()) return k->interruptsEnabled() ? kFlagInterrupt : 0;
    return Machine::current().execution().interruptsEnabled() ? kFlagInterrupt : 0;
}
void WriteFlags(uint16_t flags) {
    if (flags & kFlagInterrupt)
        EnableInterrupts();
    else
        DisableInterrupts();
}
void IoRecoveryDelay() {
    if (Win386* k = Win386::running()) return k->ioDelay();
    Machine::current().execution().ioDelay();
}
