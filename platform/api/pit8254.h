// The PC's 8254 interval timer and system control port B, which gates the timer's channel 2 and
// reads back its output. The timer counts at 1.193182 MHz.
#pragma once
#include <cstdint>

// --- Ports ---
constexpr uint16_t PIT_COUNTER0 = 0x40;  // IRQ 0
constexpr uint16_t PIT_COUNTER2 = 0x42;  // gated by PORTB_TIMER2_GATE
constexpr uint16_t PIT_CONTROL = 0x43;   // write only: the control word
constexpr uint16_t PORT_B = 0x61;

// --- Control word: counter in bits 6-7, access in bits 4-5, mode in bits 1-3, BCD in bit 0 ---
constexpr uint8_t PIT_SELECT_COUNTER0 = 0x00;
constexpr uint8_t PIT_SELECT_COUNTER2 = 0x80;
constexpr uint8_t PIT_ACCESS_LOW_HIGH = 0x30;  // the count as low byte, then high byte
constexpr uint8_t PIT_MODE0 = 0x00;            // interrupt on terminal count: output low until 0
constexpr uint8_t PIT_MODE2 = 0x04;            // rate generator

// --- Port B ---
constexpr uint8_t PORTB_TIMER2_GATE = 0x01;
constexpr uint8_t PORTB_SPEAKER = 0x02;        // the timer 2 output reaches the speaker
constexpr uint8_t PORTB_CHECKS = 0x0C;         // parity and channel check disables: left alone
constexpr uint8_t PORTB_WRITABLE = 0x0F;       // bits 4-7 are read-only status
constexpr uint8_t PORTB_REFRESH = 0x10;        // read: toggles with every memory refresh cycle
constexpr uint8_t PORTB_TIMER2_OUTPUT = 0x20;  // read: channel 2's output
