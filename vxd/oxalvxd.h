// OXALVXD: the per-port record that the VCD keeps for us, and the routines of the device.
//
// All of the device's state lives in ComDataExtension, appended by the VCD to its own record of
// the port; the device has no data of its own besides its constant tables.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pcio.h"
#include "pit8254.h"
#include "uart8250.h"
#include "vmm.h"

constexpr uint16_t kRingEntries = 10240;

#pragma pack(push, 1)
struct ComDataExtension {
    uint8_t IerShadow;          // IER as the VM last wrote it
    uint8_t LcrShadow;          // LCR as last written; bit 7 passes base+0/1 to the divisor latch
    uint8_t McrShadow;          // MCR as last written
    uint8_t VirtualLsr;         // LSR as the VM sees it; bit 7 the hold-off mark
    uint8_t VirtualRbr;         // the byte the next data read returns
    uint8_t MsrDelta;           // MSR change bits waiting for the next MSR read
    uint8_t PendingInterrupts;  // conditions waiting for the VM, in IER bit positions
    uint8_t HoldOffFlags;       // bit 7: the SysEx ended (0xF7, or another status) in this run
    uint16_t CalibrationMultiplier;
    int32_t HoldOffCounter;     // idle polls left in the window; negative: no window
    uint32_t HoldOffPollCount;  // idle polls in one window
    uint16_t RingWriteIndex;
    uint16_t RingReadIndex;
    uint16_t RingCount;
    uint16_t RingCapacity;
    uint16_t RingEntries[kRingEntries];  // line status in the high byte, the byte in the low
    // Error bits (1-4) of the byte in VirtualRbr. They reach VirtualLsr when the VM reads that
    // byte, so that the LSR read after a data read tells of the byte just taken, as on a 16450.
    uint8_t RbrErrors;
    // Line status that the next entry taken in must carry: overrun once bytes have not fitted
    // into the full ring, with the errors they came with. Cleared when an entry carries it.
    uint8_t RingOverrun;
    // Bytes the full ring could not keep since start-up; never cleared.
    uint32_t RingLostCount;
    // 1 while the UART's IER, LCR and MCR may not be what the shadows hold: the owner reaches
    // the UART untrapped, or its shadows came from its saved registers. Cleared when an unmask
    // loads the shadows from the UART and trapping takes over.
    uint8_t ShadowsStale;
};

// The VCD's record of the port with our area after it.
struct PortRecord {
    VcdComRecord com;
    ComDataExtension ext;
};
#pragma pack(pop)

static_assert(offsetof(ComDataExtension, IerShadow) == 0);
static_assert(offsetof(ComDataExtension, LcrShadow) == 1);
static_assert(offsetof(ComDataExtension, McrShadow) == 2);
static_assert(offsetof(ComDataExtension, VirtualLsr) == 3);
static_assert(offsetof(ComDataExtension, VirtualRbr) == 4);
static_assert(offsetof(ComDataExtension, MsrDelta) == 5);
static_assert(offsetof(ComDataExtension, PendingInterrupts) == 6);
static_assert(offsetof(ComDataExtension, HoldOffFlags) == 7);
static_assert(offsetof(ComDataExtension, CalibrationMultiplier) == 8);
static_assert(offsetof(ComDataExtension, HoldOffCounter) == 10);
static_assert(offsetof(ComDataExtension, HoldOffPollCount) == 14);
static_assert(offsetof(ComDataExtension, RingWriteIndex) == 18);
static_assert(offsetof(ComDataExtension, RingReadIndex) == 20);
static_assert(offsetof(ComDataExtension, RingCount) == 22);
static_assert(offsetof(ComDataExtension, RingCapacity) == 24);
static_assert(offsetof(ComDataExtension, RingEntries) == 26);
static_assert(offsetof(ComDataExtension, RbrErrors) == 26 + 2 * kRingEntries);
static_assert(sizeof(ComDataExtension) == 33 + 2 * kRingEntries);
static_assert(offsetof(PortRecord, ext) == 100);

// PendingInterrupts holds the conditions in IER bit positions (IER_RECEIVED_DATA and the rest);
// VirtualLsr, RbrErrors, RingOverrun and the status half of a ring entry hold LSR bits, and
// bit 7, which a 16450's LSR never sets, for a byte taken in during a hold-off window:
constexpr uint8_t LSR_HOLD_OFF_MARK = 0x80;
// HoldOffFlags
constexpr uint8_t HOLD_OFF_END_SEEN = 0x80;

extern const VxdDescriptorBlock OXALVXD_DDB;
extern const VcdPortProcList PortProcList;
extern const uint8_t IirPriorityTable[16];

// The port's record as the VCD passes it to every procedure.
inline PortRecord* Port(LINEAR record) {
    return LinearRecord<PortRecord>(record);
}

// For the host's tools: bytes the receive ring of the port whose record is `record` could not
// keep since start-up (0 for no record).
inline uint32_t OxalvxdRingLost(LINEAR record) {
    return record ? Port(record)->ext.RingLostCount : 0;
}

// --- Declaration and initialisation ---
uint32_t DeviceControl(uint32_t message, VMHANDLE vm);
uint32_t CriticalInit();
void CalibrateHoldOff(PortRecord* port);

// --- Virtual UART registers ---
uint8_t InData(LINEAR record, VMHANDLE vm, uint16_t port);
void OutData(LINEAR record, VMHANDLE vm, uint16_t port, uint8_t value);
uint8_t InIer(LINEAR record, VMHANDLE vm, uint16_t port);
void OutIer(LINEAR record, VMHANDLE vm, uint16_t port, uint8_t value);
uint8_t InIir(LINEAR record, VMHANDLE vm, uint16_t port);
void OutFcr(LINEAR record, VMHANDLE vm, uint16_t port, uint8_t value);
uint8_t InLcr(LINEAR record, VMHANDLE vm, uint16_t port);
void OutLcr(LINEAR record, VMHANDLE vm, uint16_t port, uint8_t value);
uint8_t InMcr(LINEAR record, VMHANDLE vm, uint16_t port);
void OutMcr(LINEAR record, VMHANDLE vm, uint16_t port, uint8_t value);
uint8_t InLsr(LINEAR record, VMHANDLE vm, uint16_t port);
void OutLsr(LINEAR record, VMHANDLE vm, uint16_t port, uint8_t value);
uint8_t InMsr(LINEAR record, VMHANDLE vm, uint16_t port);
void OutMsr(LINEAR record, VMHANDLE vm, uint16_t port, uint8_t value);

// --- Receive buffering and interrupt virtualisation ---
uint32_t HardwareInterrupt(LINEAR record);
void ReceiveEvent(PortRecord* port, uint8_t status);
void DeliverFromRing(PortRecord* port);
void ResetRing(PortRecord* port);
void RequestVirtualInterrupt(LINEAR record, IRQHANDLE irq, VMHANDLE vm);
void UpdateVirtualRequest(PortRecord* port);
void VirtualEoi(LINEAR record, IRQHANDLE irq, VMHANDLE vm);
void MaskChange(LINEAR record, IRQHANDLE irq, VMHANDLE vm, uint32_t masking);
void StartTrapping(PortRecord* port, VMHANDLE vm);
void StopTrapping(PortRecord* port, VMHANDLE vm);
uint32_t PortControl(LINEAR record, uint32_t message, VMHANDLE newOwner, VMHANDLE oldOwner);

// Interrupts off, remembering; and back as they were.
inline uint16_t EnterCritical() {
    uint16_t flags = ReadFlags();
    DisableInterrupts();
    return flags;
}
inline void LeaveCritical(uint16_t flags) {
    if (flags & kFlagInterrupt) EnableInterrupts();
}
