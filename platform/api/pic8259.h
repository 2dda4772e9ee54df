// The PC's two 8259A interrupt controllers: their ports and the command words written to them.
// The master takes IRQ 0-7, the slave IRQ 8-15 on the master's line 2.
#pragma once
#include <cstdint>

// --- Ports ---
constexpr uint16_t PIC_MASTER_COMMAND = 0x20;  // write: ICW1, OCW2, OCW3; read: IRR or ISR
constexpr uint16_t PIC_MASTER_DATA = 0x21;     // the interrupt mask (OCW1), and ICW2-ICW4
constexpr uint16_t PIC_SLAVE_COMMAND = 0xA0;
constexpr uint16_t PIC_SLAVE_DATA = 0xA1;

constexpr uint8_t PIC_CASCADE_LINE = 2;       // the master's line that the slave's output drives
constexpr uint8_t PIC_MASTER_VECTORS = 0x08;  // ICW2 as the BIOS programs it: IRQ 0 at vector 8
constexpr uint8_t PIC_SLAVE_VECTORS = 0x70;   // IRQ 8 at vector 0x70

// --- ICW1 (command port, bit 4 set): starts the initialisation sequence ---
constexpr uint8_t ICW1_INIT = 0x10;
constexpr uint8_t ICW1_ICW4 = 0x01;    // an ICW4 follows
constexpr uint8_t ICW1_SINGLE = 0x02;  // no cascade, so no ICW3
// ICW2 (data port, first after ICW1): the vector of line 0; bits 0-2 are the line's own.
constexpr uint8_t ICW2_VECTOR = 0xF8;

// --- OCW2 (command port, bits 3-4 clear): ends an interrupt, clearing its ISR bit ---
constexpr uint8_t OCW2_COMMAND = 0xE0;              // bits 5-7: what to do
constexpr uint8_t OCW2_EOI = 0x20;                  // the highest-priority line in service
constexpr uint8_t OCW2_SPECIFIC_EOI = 0x60;         // the line in bits 0-2
constexpr uint8_t OCW2_ROTATE_EOI = 0xA0;           // non-specific, and rotate priorities
constexpr uint8_t OCW2_ROTATE_SPECIFIC_EOI = 0xE0;  // specific, and rotate priorities
constexpr uint8_t OCW2_LEVEL = 0x07;                // the line a specific command names

// --- OCW3 (command port, bit 3 set, bit 4 clear): what a read of the command port returns ---
constexpr uint8_t OCW3_SELECT = 0x08;
constexpr uint8_t OCW3_READ_REGISTER = 0x02;  // bit 0 chooses: set ISR, clear IRR
constexpr uint8_t OCW3_READ_ISR = 0x01;
