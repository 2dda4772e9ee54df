// The processor's port I/O and interrupt flag as the deliverables reach them: through the
// current machine's execution, which in standard mode is the hardware itself and in enhanced
// mode the VMM (trapped ports, the virtual interrupt flag) for a virtual machine's code and the
// hardware for ring 0.
#include "pcio.h"

#include "machine.h"

using oxal::Machine;

uint8_t InPortByte(uint16_t port) {
    return Machine::current().execution().in(port);
}
uint8_t PollPortByte(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                     uint32_t* reads) {
    return Machine::current().execution().poll(port, mask, match, anyOf, count, reads);
}
void OutPortByte(uint16_t port, uint8_t value) {
    Machine::current().execution().out(port, value);
}
void DisableInterrupts() {
    Machine::current().execution().disable();
}
void EnableInterrupts() {
    Machine::current().execution().enable();
}
uint16_t ReadFlags() {
    return Machine::current().execution().interruptsEnabled() ? kFlagInterrupt : 0;
}
void WriteFlags(uint16_t flags) {
    if (flags & kFlagInterrupt)
        EnableInterrupts();
    else
        DisableInterrupts();
}
void IoRecoveryDelay() {
    Machine::current().execution().ioDelay();
}
