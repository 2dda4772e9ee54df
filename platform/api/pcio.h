// Byte-wide port I/O and the processor's interrupt flag, as the PC gives them to system code.
//
// In standard mode these reach the hardware. In enhanced mode a virtual machine's accesses to a
// trapped port go to the virtual device that traps it, and its interrupt flag is the virtual one;
// ring-0 code always reaches the hardware and the real flag.
#pragma once
#include <cstdint>

// IN AL, DX
uint8_t InPortByte(uint16_t port);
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
uint8_t PollPortByte(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                     uint32_t* reads);
// OUT DX, AL
void OutPortByte(uint16_t port, uint8_t value);
// CLI / STI
void DisableInterrupts();
void EnableInterrupts();
// PUSHF / POPF: only the interrupt flag (bit 9) is modelled.
uint16_t ReadFlags();
void WriteFlags(uint16_t flags);
// A short I/O recovery pause between two accesses to the same device (one bus cycle).
void IoRecoveryDelay();

constexpr uint16_t kFlagInterrupt = 0x0200;
