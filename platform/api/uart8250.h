// The 8250/16450 UART of a PC serial port: its registers, as offsets from the port's base
// address, and their bits. One set of names for everything that reads or writes the part: the
// UART itself, the code that drives it and the code that stands in for it.
//
// A 16450 has no FIFOs: one received byte, one byte waiting to be sent, one in the shifter.
#pragma once
#include <cstdint>

// --- Registers (offset from the base address) ---
// With LCR_DLAB set, base + 0 and base + 1 are the divisor latch instead of RBR/THR and IER.
constexpr uint16_t UART_RBR = 0;  // read: the received byte; reading it clears LSR_DR
constexpr uint16_t UART_THR = 0;  // write: the byte to send; writing it clears the THRE interrupt
constexpr uint16_t UART_DLL = 0;  // divisor latch, low byte (LCR_DLAB set)
constexpr uint16_t UART_IER = 1;  // interrupt enable, bits 0-3; bits 4-7 read 0
constexpr uint16_t UART_DLM = 1;  // divisor latch, high byte (LCR_DLAB set)
constexpr uint16_t UART_IIR = 2;  // read: the highest-priority interrupt pending
constexpr uint16_t UART_FCR = 2;  // write: FIFO control on a 16550; nothing on an 8250/16450
constexpr uint16_t UART_LCR = 3;  // line control: word length, stop bits, parity, DLAB
constexpr uint16_t UART_MCR = 4;  // modem control: the four outputs and loopback; bits 5-7 read 0
constexpr uint16_t UART_LSR = 5;  // line status; reading it clears the error bits
constexpr uint16_t UART_MSR = 6;  // modem status; reading it clears the delta bits
constexpr uint16_t UART_SCR = 7;  // scratch byte (16450 only; nobody's, and never trapped)

// --- IER: which conditions raise the interrupt. Written by software only. ---
constexpr uint8_t IER_RECEIVED_DATA = 0x01;  // a byte is in RBR
constexpr uint8_t IER_THR_EMPTY = 0x02;      // THR is empty (enabling it with THR empty raises it)
constexpr uint8_t IER_LINE_STATUS = 0x04;    // an error bit of LSR is set
constexpr uint8_t IER_MODEM_STATUS = 0x08;   // a delta bit of MSR is set
constexpr uint8_t IER_MASK = 0x0F;           // the bits that exist

// --- IIR: the interrupt the UART identifies, by priority (read only) ---
// Each condition goes as its cause is served: line status by reading LSR, received data by
// reading RBR, THR empty by reading IIR while it is the one shown or by writing THR, modem
// status by reading MSR.
constexpr uint8_t IIR_NO_INTERRUPT = 0x01;   // set while no enabled condition is pending
constexpr uint8_t IIR_ID = 0x06;             // bits 1-2: which condition, when bit 0 is clear
constexpr uint8_t IIR_LINE_STATUS = 0x06;    // highest: overrun, parity, framing error or break
constexpr uint8_t IIR_RECEIVED_DATA = 0x04;  // a byte is in RBR
constexpr uint8_t IIR_THR_EMPTY = 0x02;      // THR is empty
constexpr uint8_t IIR_MODEM_STATUS = 0x00;   // lowest: a modem input changed

// --- LCR: the line format. Written by software only. ---
constexpr uint8_t LCR_WORD_LENGTH = 0x03;  // data bits less 5
constexpr uint8_t LCR_STOP_BITS = 0x04;    // 2 stop bits (1.5 with 5 data bits); clear: 1
constexpr uint8_t LCR_PARITY = 0x08;       // a parity bit follows the data bits
constexpr uint8_t LCR_EVEN_PARITY = 0x10;  // even parity; clear: odd
constexpr uint8_t LCR_STICK_PARITY = 0x20;
constexpr uint8_t LCR_BREAK = 0x40;  // holds the line in the break condition
constexpr uint8_t LCR_DLAB = 0x80;   // base + 0 and base + 1 reach the divisor latch

// --- MCR: the modem outputs. Written by software only. ---
constexpr uint8_t MCR_DTR = 0x01;
constexpr uint8_t MCR_RTS = 0x02;
constexpr uint8_t MCR_OUT1 = 0x04;
constexpr uint8_t MCR_OUT2 = 0x08;  // on a PC, gates the UART's interrupt output to the IRQ line
constexpr uint8_t MCR_LOOP = 0x10;  // transmitter into receiver, outputs into the modem inputs
constexpr uint8_t MCR_MASK = 0x1F;  // the bits that exist

// --- LSR: line status. The error bits (OE, PE, FE, BI) are cleared by reading LSR. ---
constexpr uint8_t LSR_DR = 0x01;        // data ready: a byte is in RBR; cleared by reading RBR
constexpr uint8_t LSR_OE = 0x02;        // overrun: a byte arrived before RBR was read
constexpr uint8_t LSR_PE = 0x04;        // parity error in the byte in RBR
constexpr uint8_t LSR_FE = 0x08;        // framing error (no stop bit) in the byte in RBR
constexpr uint8_t LSR_BI = 0x10;        // break: the line was held low for a whole character
constexpr uint8_t LSR_THRE = 0x20;      // THR is empty; cleared by writing THR
constexpr uint8_t LSR_TEMT = 0x40;      // THR and the shifter are both empty
constexpr uint8_t LSR_ERRORS = 0x1E;    // OE, PE, FE and BI: what raises the line-status interrupt
constexpr uint8_t LSR_RECEIVE = 0x1F;   // DR and the errors: the receiver's part of LSR
constexpr uint8_t LSR_TRANSMIT = 0x60;  // THRE and TEMT: the transmitter's part of LSR

// --- MSR: modem status. Bits 0-3 are changes, cleared by reading MSR; bits 4-7 the inputs. ---
constexpr uint8_t MSR_DCTS = 0x01;    // CTS changed
constexpr uint8_t MSR_DDSR = 0x02;    // DSR changed
constexpr uint8_t MSR_TERI = 0x04;    // RI went from on to off
constexpr uint8_t MSR_DDCD = 0x08;    // DCD changed
constexpr uint8_t MSR_DELTAS = 0x0F;  // the four change bits: what raises the modem interrupt
constexpr uint8_t MSR_CTS = 0x10;     // clear to send (RTS in loopback)
constexpr uint8_t MSR_DSR = 0x20;     // data set ready (DTR in loopback)
constexpr uint8_t MSR_RI = 0x40;      // ring indicator (OUT1 in loopback)
constexpr uint8_t MSR_DCD = 0x80;     // data carrier detect (OUT2 in loopback)
constexpr uint8_t MSR_INPUTS = 0xF0;  // the four inputs

// The clock the divisor divides: baud rate = UART_CLOCK_HZ / (16 * divisor).
constexpr uint32_t UART_CLOCK_HZ = 1843200;
