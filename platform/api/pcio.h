// Byte-wide port I/O and the processor's interrupt flag, as the PC gives them to system code.
//
// In standard mode these reach the hardware. In enhanced mode a virtual machine's accesses to a
// trapped port go to the virtual device that traps it, and its interrupt flag is the virtual one;
// ring-0 code always reaches the hardware and the real flag.
#pragma once
#include <cstdint>

constexpr uint16_t kFlagInterrupt = 0x0200;

// --- Ring-0 code, inline ---
// While ring-0 code of the enhanced-mode kernel runs, the kernel points `ring0Flag` at the real
// interrupt flag, which is then all that ReadFlags and DisableInterrupts touch, and the port
// accesses go straight to the bus; at any other time (a virtual machine's code, standard mode)
// it is null and they go to the machine. `ring0Pending` is set while ring0Flag is: whether the
// PIC has an interrupt for the processor, so that setting the flag calls out only when there is
// one to take. Only the kernel writes them. Inline: a virtual device changes the flag around
// every access it makes, and makes several accesses a byte.
struct ProcessorWindow {
    bool* ring0Flag;
    const bool* ring0Pending;
};
extern ProcessorWindow processorWindow;
// Port I/O through the current machine, for whatever code runs.
uint8_t MachineInPortByte(uint16_t port);
void MachineOutPortByte(uint16_t port, uint8_t value);
// Ring 0's port I/O, while ring0Flag is set: the bus, then the interrupts it let through.
uint8_t Ring0InPortByte(uint16_t port);
void Ring0OutPortByte(uint16_t port, uint8_t value);
// The interrupt flag through the current machine.
uint16_t MachineReadFlags();
void MachineDisableInterrupts();
void MachineEnableInterrupts();
// Ring 0 has just set the real flag: the interrupts pending are taken.
void Ring0InterruptsEnabled();

// IN AL, DX
inline uint8_t InPortByte(uint16_t port) {
    if (processorWindow.ring0Flag) return Ring0InPortByte(port);
    return MachineInPortByte(port);
}
// Polls a port: reads it until (value & mask) == match, or a bit of `anyOf` is set, or `count`
// reads have been made, as
//     uint32_t n = 0;
//     do {
//         value = InPortByte(port);
//         ++n;
//     } while ((value & mask) != match && !(value & anyOf) && n < count);
// would, and answers the last value read (0 when count is 0) with the number of reads made in
// *reads. Every read takes its time and interrupts come between reads as in that loop; the
// machine only runs it faster. `anyOf` ends the poll at a value the caller must act on before
// reading again, such as a status bit that the read has just cleared.
// One read or none is no loop, and is made here: the virtual device's idle poll outside a
// hold-off, made for every interrupt, is one read.
uint8_t PollPortByteLoop(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                         uint32_t* reads);  // for a count of two or more
inline uint8_t PollPortByte(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf,
                            uint32_t count, uint32_t* reads) {
    if (count <= 1) {
        *reads = count;
        return count ? InPortByte(port) : 0;
    }
    return PollPortByteLoop(port, mask, match, anyOf, count, reads);
}
// OUT DX, AL
inline void OutPortByte(uint16_t port, uint8_t value) {
    if (processorWindow.ring0Flag) return Ring0OutPortByte(port, value);
    MachineOutPortByte(port, value);
}

// CLI / STI
inline void DisableInterrupts() {
    if (bool* flag = processorWindow.ring0Flag) {
        *flag = false;
        return;
    }
    MachineDisableInterrupts();
}
inline void EnableInterrupts() {
    if (bool* flag = processorWindow.ring0Flag) {
        // The flag's old value matters only when an interrupt waits, which is asked first.
        if (*processorWindow.ring0Pending && !*flag) [[unlikely]] {
            *flag = true;
            Ring0InterruptsEnabled();
            return;
        }
        *flag = true;
        return;
    }
    MachineEnableInterrupts();
}
// PUSHF / POPF: only the interrupt flag (bit 9) is modelled.
inline uint16_t ReadFlags() {
    if (const bool* flag = processorWindow.ring0Flag) return *flag ? kFlagInterrupt : 0;
    return MachineReadFlags();
}
void WriteFlags(uint16_t flags);
// A short I/O recovery pause between two accesses to the same device (one bus cycle).
void IoRecoveryDelay();
