// What the 386 enhanced-mode kernel gives a virtual device: the device descriptor block it loads
// the device from, its system control messages, the services of the VMM, the VCD and the VPICD,
// the VCD's per-port record and procedure list, and the flat ring-0 linear memory in which the
// kernel keeps its records and every virtual machine's control block.
//
// A virtual machine's handle is the linear address of its control block; an IRQ handle is the
// linear address of the VPICD's descriptor of the IRQ. Both stay 32 bits everywhere. Port I/O
// and the interrupt flag of ring 0 are the real ones (pcio.h).
#pragma once
#include <cstddef>
#include <cstdint>

using LINEAR = uint32_t;     // an address in the ring-0 linear memory
using VMHANDLE = uint32_t;   // a virtual machine: the linear address of its control block
using IRQHANDLE = uint32_t;  // a virtualised IRQ: the linear address of the VPICD's descriptor

// Result of a control procedure.
constexpr uint32_t VXD_SUCCESS = 1;
constexpr uint32_t VXD_FAILURE = 0;
// Result of a hardware-interrupt procedure.
constexpr uint32_t IRQ_HANDLED = 1;
constexpr uint32_t IRQ_NOT_MINE = 0;

// --- Ring-0 linear memory ---
// Where the running kernel keeps the linear memory it has allocated, for MapLinear. Only the
// kernel writes it; outside enhanced mode its size is negative, so that every address faults.
struct LinearMemoryWindow {
    uint8_t* host;  // the host address of `base`
    LINEAR base;
    int64_t size;  // bytes allocated from `base` on
};
extern LinearMemoryWindow linearMemoryWindow;
[[noreturn]] void LinearMemoryFault(LINEAR address, uint32_t length);

// The host address of `length` bytes at a linear address. Bytes outside what the kernel has
// allocated raise a page fault (the run stops). Inline: devices map their records at every
// access.
inline void* MapLinear(LINEAR address, uint32_t length) {
    const LinearMemoryWindow& w = linearMemoryWindow;
    uint32_t offset = address - w.base;  // wraps for addresses below the base
    if (int64_t{offset} + length > w.size) [[unlikely]]
        LinearMemoryFault(address, length);
    return w.host + offset;
}
template <class T>
T* LinearRecord(LINEAR address) {
    return static_cast<T*>(MapLinear(address, sizeof(T)));
}

// --- System control messages, sent to a device's control procedure ---
constexpr uint32_t Sys_Critical_Init = 0;  // once at start, before any virtual machine runs
constexpr uint32_t Device_Init = 1;
constexpr uint32_t Init_Complete = 2;
constexpr uint32_t Sys_VM_Init = 3;

// --- The device descriptor block ---
// The control procedure receives the message and the virtual machine it concerns (the System
// VM for the start-up messages); it answers VXD_SUCCESS or VXD_FAILURE.
using VxdControlProc = uint32_t (*)(uint32_t message, VMHANDLE vm);

struct VxdDescriptorBlock {
    const VxdDescriptorBlock* next;  // the kernel's chain of loaded devices; 0 in the file
    uint16_t sdkVersion;             // device interface the device was built against
    uint16_t requestedDeviceId;      // 0: no fixed ID, the device offers no services
    uint8_t majorVersion;
    uint8_t minorVersion;
    uint16_t flags;
    char name[8];  // blank-padded, not terminated
    uint32_t initOrder;
    VxdControlProc controlProc;
    void (*v86ApiProc)();
    void (*pmApiProc)();
    uint32_t v86ApiAddress;
    uint32_t pmApiAddress;
    uint32_t referenceData;
    const void* serviceTable;
    uint32_t serviceCount;
};

// --- Service identifiers: device ID in the high word, service number in the low word ---
constexpr uint16_t VMM_Device_ID = 0x0001;
constexpr uint16_t VPICD_Device_ID = 0x0003;
constexpr uint16_t VCD_Device_ID = 0x000E;
constexpr uint32_t ServiceId(uint16_t device, uint16_t number) {
    return (static_cast<uint32_t>(device) << 16) | number;
}
constexpr uint32_t kVcdGetVersion = ServiceId(VCD_Device_ID, 0);
constexpr uint32_t kVcdVirtualizePort = ServiceId(VCD_Device_ID, 3);
constexpr uint32_t kGetProfileDecimalInt = ServiceId(VMM_Device_ID, 0xAB);
constexpr uint32_t kEnableLocalTrapping = ServiceId(VMM_Device_ID, 0x98);
constexpr uint32_t kDisableLocalTrapping = ServiceId(VMM_Device_ID, 0x9A);
constexpr uint32_t kVpicdSetIntRequest = ServiceId(VPICD_Device_ID, 2);
constexpr uint32_t kVpicdClearIntRequest = ServiceId(VPICD_Device_ID, 3);
constexpr uint32_t kVpicdPhysEoi = ServiceId(VPICD_Device_ID, 4);
constexpr uint32_t kVpicdGetCompleteStatus = ServiceId(VPICD_Device_ID, 5);
constexpr uint32_t kVpicdGetStatus = ServiceId(VPICD_Device_ID, 6);

// --- The VCD's record of a COM port ---
// What a device that virtualises the port may read. The client area that the device asked for
// follows the record directly, at offset 100.
#pragma pack(push, 1)
struct VcdComRecord {
    uint32_t registerImageOffset;  // within each VM's control block: that VM's register image
    uint32_t comNumber;            // 1-based
    uint32_t irqNumber;
    uint32_t flags;          // as passed to VCD_Virtualize_Port
    uint32_t referenceData;  // as passed to VCD_Virtualize_Port
    uint32_t clientSize;     // bytes of the client area
    uint32_t portBase;       // low 16 bits: the base I/O address
    VMHANDLE owner;          // the VM that owns the port, 0 for none
    IRQHANDLE irqHandle;     // 0 when the port has no IRQ handle
    uint8_t reserved[64];
};
#pragma pack(pop)
static_assert(sizeof(VcdComRecord) == 100);
static_assert(offsetof(VcdComRecord, portBase) == 24);
static_assert(offsetof(VcdComRecord, owner) == 28);
static_assert(offsetof(VcdComRecord, irqHandle) == 32);

// A VM's register image of a port (at registerImageOffset in its control block): the registers
// as that VM last wrote them.
constexpr uint32_t kImageDivisorLow = 0;
constexpr uint32_t kImageDivisorHigh = 1;
constexpr uint32_t kImageIer = 2;
constexpr uint32_t kImageLcr = 3;
constexpr uint32_t kImageMcr = 4;
constexpr uint32_t kImageSize = 8;

// --- The procedure list handed to VCD_Virtualize_Port ---
// Every procedure receives the linear address of the port's COM data record.
using VcdControlProc = uint32_t (*)(LINEAR record, uint32_t message, VMHANDLE newOwner,
                                    VMHANDLE oldOwner);
using VcdHardwareIntProc = uint32_t (*)(LINEAR record);
using VcdVirtualIntProc = void (*)(LINEAR record, IRQHANDLE irq, VMHANDLE vm);
using VcdEoiProc = void (*)(LINEAR record, IRQHANDLE irq, VMHANDLE vm);
using VcdMaskChangeProc = void (*)(LINEAR record, IRQHANDLE irq, VMHANDLE vm, uint32_t masking);
using VcdIretProc = void (*)(LINEAR record, IRQHANDLE irq, VMHANDLE vm);
using VcdReadProc = uint8_t (*)(LINEAR record, VMHANDLE vm, uint16_t port);
using VcdWriteProc = void (*)(LINEAR record, VMHANDLE vm, uint16_t port, uint8_t value);

// Control message of the VCD: the port's owner changes.
constexpr uint32_t VCD_Control_Set_Owner = 0;

struct VcdRegisterProcs {
    VcdReadProc read;
    VcdWriteProc write;
};

// Twenty entries: six event procedures, then the read and the write of base + 0 to base + 6.
struct VcdPortProcList {
    VcdControlProc control;
    VcdHardwareIntProc hardwareInterrupt;
    VcdVirtualIntProc virtualInterrupt;
    VcdEoiProc endOfInterrupt;
    VcdMaskChangeProc maskChange;
    VcdIretProc interruptReturn;
    VcdRegisterProcs registers[7];
};

// --- VMM services ---
// The key's decimal value in SYSTEM.INI, or the default when the key is absent or no number.
uint32_t Get_Profile_Decimal_Int(uint32_t defaultValue, const char* section, const char* key);
// That VM's accesses to the port are trapped and reach the procedures of the port's owner
// device; or, disabled, reach the hardware.
void Enable_Local_Trapping(VMHANDLE vm, uint16_t port);
void Disable_Local_Trapping(VMHANDLE vm, uint16_t port);

// --- VCD services ---
uint32_t VCD_Get_Version();
// Takes COM port `comNumber` (1-based) over for the calling device. On success answers 1 and
// stores the linear address of the port's record, with `clientSize` zero-filled bytes
// appended, in *record; answers 0 when the port does not exist or is virtualised already.
uint32_t VCD_Virtualize_Port(uint32_t comNumber, uint32_t flags, uint32_t clientSize,
                             uint32_t referenceData, const VcdPortProcList* procedures,
                             LINEAR* record);

// --- VPICD services ---
// Bits of VPICD_Get_Complete_Status
constexpr uint32_t VPICD_Stat_In_Service = 0x02;    // in service in that VM
constexpr uint32_t VPICD_Stat_Virt_Mask = 0x10;     // that VM has it masked
constexpr uint32_t VPICD_Stat_Virt_Dev_Req = 0x80;  // a device's request for that VM waits
// Bit of VPICD_Get_Status
constexpr uint32_t VPICD_Stat_IRET_Pending = 0x01;  // that VM has not returned from it yet

// A device asks for its IRQ's state in a VM at every access it handles, so these services are
// inline: they read a VM's virtual PIC where the kernel keeps it, through a window like the
// one on linear memory. Only the kernel writes either.
struct VpicdVirtualPic {
    VMHANDLE handle = 0;  // the VM's
    // Index 0 the master (0x20/0x21), 1 the slave (0xA0/0xA1).
    uint8_t imr[2] = {0xF8, 0xFF};
    uint8_t isr[2] = {0, 0};
    uint16_t deviceRequests = 0;  // VPICD_Set_Int_Request: held until cleared
    uint16_t iretPending = 0;     // delivered, not yet returned from
};
struct VpicdWindow {
    VpicdVirtualPic* vms[2];  // every VM; null outside enhanced mode
    VMHANDLE handles[2];      // theirs, 0 outside enhanced mode
    uint64_t* changes;        // the kernel's count of the changes its services make
    // The first IRQ handles the kernel gave out, with their IRQs, so that a service on one of
    // them does not read its descriptor; a free entry has handle 0.
    struct KnownIrq {
        IRQHANDLE handle;
        uint32_t irq;
    } irqs[2];
};
extern VpicdWindow vpicdWindow;
// Where a service cannot go on: outside enhanced mode, or an IRQ handle whose descriptor lies
// outside the kernel's linear memory (the run stops, as MapLinear's page fault does). Without
// arguments, so that every way there in a device's routine is the same one call, which the
// compiler keeps with its stack frame off the routine's usual path.
[[noreturn]] void VpicdFault();
extern IRQHANDLE vpicdDescriptorRead;  // the handle whose descriptor a service read last

// The VM's virtual PIC, null for a handle that is no VM's.
// A VM's handle is never 0, and the kernel gives the window a VM's handle only with its PIC: a
// handle found answers a PIC with no further test.
inline VpicdVirtualPic* VpicdVm(VMHANDLE vm) {
    const VpicdWindow& w = vpicdWindow;
    VpicdVirtualPic* v = nullptr;
    if (vm && vm == w.handles[0]) [[likely]]
        v = w.vms[0];
    else if (vm && vm == w.handles[1])
        v = w.vms[1];
    else if (!w.vms[0]) [[unlikely]]
        VpicdFault();
    else
        return nullptr;
    if (!v) __builtin_unreachable();
    return v;
}
// The IRQ in a handle's descriptor, as MapLinear finds it.
inline uint32_t VpicdDescriptorIrq(IRQHANDLE irq) {
    const LinearMemoryWindow& m = linearMemoryWindow;
    vpicdDescriptorRead = irq;
    uint32_t offset = irq - m.base;  // wraps for addresses below the base
    if (int64_t{offset} + 4 > m.size) [[unlikely]]
        VpicdFault();
    uint32_t n;
    __builtin_memcpy(&n, m.host + offset, sizeof n);
    return n & 15;
}
// The IRQ an IRQ handle stands for, -1 for none.
inline int VpicdIrq(IRQHANDLE irq) {
    if (!irq) return -1;
    const VpicdWindow& w = vpicdWindow;
    uint32_t n;
    if (irq == w.irqs[0].handle)
        n = w.irqs[0].irq;
    else if (irq == w.irqs[1].handle)
        n = w.irqs[1].irq;
    else
        n = VpicdDescriptorIrq(irq);
    // A known entry holds an IRQ, 0 to 15.
    if (n > 15) __builtin_unreachable();
    return static_cast<int>(n);
}
inline uint32_t VpicdCompleteStatus(const VpicdVirtualPic& v, int irq) {
    unsigned isr = v.isr[0] | (v.isr[1] << 8), imr = v.imr[0] | (v.imr[1] << 8);
    return (((isr >> irq) & 1) * VPICD_Stat_In_Service) |
           (((imr >> irq) & 1) * VPICD_Stat_Virt_Mask) |
           (((unsigned{v.deviceRequests} >> irq) & 1) * VPICD_Stat_Virt_Dev_Req);
}

inline void VPICD_Set_Int_Request(IRQHANDLE irq, VMHANDLE vm) {
    VpicdVirtualPic* v = VpicdVm(vm);
    ++*vpicdWindow.changes;
    int n = VpicdIrq(irq);
    if (n < 0 || !v) return;
    v->deviceRequests |= static_cast<uint16_t>(1u << n);
}
inline void VPICD_Clear_Int_Request(IRQHANDLE irq, VMHANDLE vm) {
    VpicdVirtualPic* v = VpicdVm(vm);
    ++*vpicdWindow.changes;
    int n = VpicdIrq(irq);
    if (n < 0 || !v) return;
    v->deviceRequests &= static_cast<uint16_t>(~(1u << n));
}
void VPICD_Phys_EOI(IRQHANDLE irq);
inline uint32_t VPICD_Get_Complete_Status(IRQHANDLE irq, VMHANDLE vm) {
    const VpicdVirtualPic* v = VpicdVm(vm);
    int n = VpicdIrq(irq);
    if (n < 0 || !v) return 0;
    return VpicdCompleteStatus(*v, n);
}
inline uint32_t VPICD_Get_Status(IRQHANDLE irq, VMHANDLE vm) {
    const VpicdVirtualPic* v = VpicdVm(vm);
    int n = VpicdIrq(irq);
    if (n < 0 || !v) return 0;
    return (v->iretPending & (1u << n)) ? VPICD_Stat_IRET_Pending : 0;
}
