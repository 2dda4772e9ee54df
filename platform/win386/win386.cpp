// The VMM: start-up, ring-0 memory, the virtual machines and the processor as their code and
// ring-0 code see it.
#include "win386/win386.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace oxal {

namespace {

// The Execution that the machine holds in enhanced mode: whatever runs now, ring 0 or the
// current VM, reaches the processor through the kernel.
class KernelExecution final : public Execution {
public:
    explicit KernelExecution(Win386& kernel) : k_(kernel) {}
    uint8_t in(uint16_t port) override { return k_.in(port); }
    uint8_t poll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                 uint32_t* reads) override {
        if (count == 0) {
            *reads = 0;
            return 0;
        }
        return k_.poll(port, mask, match, anyOf, count, reads);
    }
    void out(uint16_t port, uint8_t value) override { k_.out(port, value); }
    void disable() override { k_.disable(); }
    void enable() override { k_.enable(); }
    bool interruptsEnabled() const override { return k_.interruptsEnabled(); }
    void ioDelay() override { k_.ioDelay(); }
    uint32_t getVector(uint8_t vector) override { return k_.getVector(vector); }
    void setVector(uint8_t vector, uint32_t handler) override { k_.setVector(vector, handler); }
    void boundary() override { k_.boundary(); }
    bool idle(pc::Nanoseconds until, bool (*stop)(void*), void* context) override {
        return k_.idle(until, stop, context);
    }

private:
    Win386& k_;
};

std::string FileNameOf(const std::string& path) {
    size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::unique_ptr<Win386> Win386::boot(pc::Pc& pc, const Options& options, Host& host,
                                     const std::function<void(bool)>& onInterruptFlag) {
    return std::make_unique<Win386>(pc, options, host, onInterruptFlag);
}

void Win386::NoKernel() {
    std::fprintf(stderr, "oxal: a kernel service was called outside enhanced mode\n");
    std::abort();
}

void Win386::PageFault(LINEAR address, uint32_t length) {
    std::fprintf(stderr, "oxal: page fault at linear address %08X (%u bytes)\n", address, length);
    std::abort();
}

Win386::Win386(pc::Pc& pc, const Options& options, Host& host,
               const std::function<void(bool)>& onInterruptFlag)
    : host_(host),
      onInterruptFlag_(onInterruptFlag),
      enhanced_(options.enhanced),
      pc_(pc),
      trapCost_(options.trapCost),
      linear_(pc::MakeZeroed<uint8_t>(kLinearSize)),
      realFlag_(pc.interruptFlagAddress()) {
    if (!linear_) {
        std::fprintf(stderr, "oxal: no memory for the kernel's linear memory\n");
        std::abort();
    }
    kernel_ = this;
    bus_ = &pc_;
    linearMemoryWindow = {linear_.get(), kLinearBase, 0};
    processorWindow = {nullptr, pc_.pic().interruptPendingAddress()};
    // The BIOS handlers of the VMs end their interrupt at the PIC that the VM sees.
    for (int irq = 0; irq < 16; ++irq) {
        uint8_t vector =
            static_cast<uint8_t>(irq < 8 ? PIC_MASTER_VECTORS + irq : PIC_SLAVE_VECTORS + irq - 8);
        pc_.vectors()[vector] = pc_.code().add(
            [this, irq] {
                if (irq >= 8) out(PIC_SLAVE_COMMAND, OCW2_EOI);
                out(PIC_MASTER_COMMAND, OCW2_EOI);
            },
            "BIOS IRQ " + std::to_string(irq));
    }
    physMask_ = static_cast<uint16_t>(pc_.pic().master().imr() | (pc_.pic().slave().imr() << 8));
    for (int k = 0; k < pc_.comPortCount(); ++k) {
        const pc::ComPortConfig& c = pc_.comPort(k);
        for (uint16_t port :
             {PIC_MASTER_COMMAND, PIC_MASTER_DATA, PIC_SLAVE_COMMAND, PIC_SLAVE_DATA})
            if (c.present && port >= c.base && port <= c.base + UART_SCR) picDirect_ = false;
    }
    portClass_[PIC_MASTER_COMMAND] = portClass_[PIC_MASTER_DATA] = 1;
    portClass_[PIC_SLAVE_COMMAND] = portClass_[PIC_SLAVE_DATA] = 1;
    createVm(0, "System VM");
    createVm(1, "VM 2");
    current_ = vms_[0].get();
    vpicdWindow = {
        {vms_[0].get(), vms_[1].get()}, {vms_[0]->handle, vms_[1]->handle}, &kernelChanges_, {}};
}

Win386::~Win386() {
    if (kernel_ == this) {
        kernel_ = nullptr;
        bus_ = nullptr;
        linearMemoryWindow = {nullptr, 0, -1};
        processorWindow = {nullptr, nullptr};
        vpicdWindow = {{nullptr, nullptr}, {0, 0}, nullptr, {}};
    }
}

std::unique_ptr<Execution> Win386::systemVmExecution() {
    return std::make_unique<KernelExecution>(*this);
}

Win386::VirtualMachine& Win386::createVm(int index, const char* name) {
    auto vm = std::make_unique<VirtualMachine>();
    vm->handle = allocate(kControlBlockSize);
    vm->name = name;
    vm->bit = static_cast<uint8_t>(1u << index);
    uint32_t* block = reinterpret_cast<uint32_t*>(map(vm->handle, 8));
    block[0] = 0;                                 // status flags
    block[1] = static_cast<uint32_t>(index + 1);  // VM id
    vm->images = map(vm->handle + kVcdImageOffset, kImageSize * 8);
    if (index == 0) {  // the System VM shares the real vectors
        vm->vectors = pc_.vectors().data();
    } else {
        vm->ownVectors = pc_.vectors();
        vm->vectors = vm->ownVectors.data();
    }
    vm->imr[0] = pc_.pic().master().imr();
    vm->imr[1] = pc_.pic().slave().imr();
    vms_[index] = std::move(vm);
    return *vms_[index];
}

Win386::VirtualMachine& Win386::vm(VMHANDLE handle) {
    VirtualMachine* vm = findVm(handle);
    if (!vm) {
        std::fprintf(stderr, "oxal: no virtual machine has the handle %08X\n", handle);
        std::abort();
    }
    return *vm;
}

void Win386::runInVm(VMHANDLE handle, const std::function<void()>& fn) {
    VirtualMachine* saved = current_;
    current_ = &vm(handle);
    fn();
    current_ = saved;
}

void Win386::runInRing0(const std::function<void()>& fn) {
    Ring0 ring0(*this);
    fn();
}

// --- Ring-0 memory ---

LINEAR Win386::allocate(uint32_t size) {
    uint32_t aligned = (size + 15) & ~15u;
    if (aligned > kLinearSize - linearUsed_) {
        std::fprintf(stderr, "oxal: the kernel's linear memory is exhausted\n");
        std::abort();
    }
    LINEAR address = kLinearBase + linearUsed_;
    linearUsed_ += aligned;
    linearMemoryWindow.size = linearUsed_;
    return address;
}

// --- Devices ---

void Win386::loadDevices() {
    for (const std::string& name : host_.systemIni("386Enh", "device")) {
        if (name[0] == '*') continue;  // one of the kernel's own devices
        std::string file = FileNameOf(name);
        const VirtualDeviceImage* image = host_.findVirtualDevice(file);
        if (!image) {
            missing_.push_back(name);
            continue;
        }
        bool loaded = false;
        for (const auto& d : devices_) loaded = loaded || d.image == image;
        if (loaded) continue;
        LoadedDevice d;
        d.fileName = file;
        d.image = image;
        d.ddb = static_cast<const VxdDescriptorBlock*>(image->descriptorBlock);
        devices_.push_back(d);
    }
    std::stable_sort(devices_.begin(), devices_.end(),
                     [](const LoadedDevice& a, const LoadedDevice& b) {
                         return a.ddb->initOrder < b.ddb->initOrder;
                     });
}

const Win386::LoadedDevice* Win386::device(const std::string& fileName) const {
    for (const auto& d : devices_)
        if (strcasecmp(d.fileName.c_str(), fileName.c_str()) == 0) return &d;
    return nullptr;
}

void Win386::sendControl(uint32_t message) {
    for (auto& d : devices_) {
        if (d.failed || !d.ddb->controlProc) continue;
        Ring0 ring0(*this);
        d.ddb->controlProc(message, systemVm());
    }
}

void Win386::start() {
    loadDevices();
    for (auto& d : devices_) d.image->loadDataSegment();
    // Sys_Critical_Init runs with interrupts disabled, before any VM runs.
    pc_.setInterruptFlag(false);
    for (auto& d : devices_) {
        if (!d.ddb->controlProc) continue;
        Ring0 ring0(*this);
        d.criticalInitResult = d.ddb->controlProc(Sys_Critical_Init, systemVm());
        d.failed = d.criticalInitResult != VXD_SUCCESS;
    }
    pc_.setInterruptFlag(true);
    sendControl(Device_Init);
    sendControl(Init_Complete);
    sendControl(Sys_VM_Init);
    using Owner = EnhancedModeOptions::PortOwner;
    Owner first = enhanced_.initialPortOwner;
    if (first != Owner::None) {
        for (int k = 0; k < 8; ++k)
            if (ports_[k].virtualised)
                setPortOwner(k, first == Owner::SystemVm ? systemVm() : secondVm());
    }
    takePhysicalInterrupts();
}

uint32_t Win386::getProfileDecimalInt(uint32_t defaultValue, const char* section, const char* key) {
    std::string value;
    if (!host_.systemIniValue(section, key, &value)) return defaultValue;
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
    if (i >= value.size() || value[i] < '0' || value[i] > '9') return defaultValue;
    uint32_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        n = n * 10 + static_cast<uint32_t>(value[i] - '0');
    return negative ? 0u - n : n;
}

// --- Local trapping ---

bool Win386::localTrapping(VMHANDLE handle, uint16_t port) {
    return comTrapped(vm(handle), port);
}

void Win386::enableLocalTrapping(VMHANDLE handle, uint16_t port) {
    ++kernelChanges_;
    ++trapLayout_;
    if (VirtualMachine* v = findVm(handle)) {
        v->trapped[port >> 6] |= uint64_t{1} << (port & 63);
        noteTrapping(*v, port);
    }
    noteWriteTrapping(port);
}

void Win386::disableLocalTrapping(VMHANDLE handle, uint16_t port) {
    ++kernelChanges_;
    ++trapLayout_;
    if (VirtualMachine* v = findVm(handle)) {
        v->trapped[port >> 6] &= ~(uint64_t{1} << (port & 63));
        noteTrapping(*v, port);
    }
    noteWriteTrapping(port);
}

void Win386::noteWriteTrapping(uint16_t port) {
    uint8_t cls = portClass_[port];
    if (cls < kComClass) return;
    ComRegister& r = comRegisters_[cls];
    r.writeTrapped = 0;
    for (auto& vm : vms_)
        if (r.write && comTrapped(*vm, port)) r.writeTrapped |= vm->bit;
}

// --- The processor ---

// A trapped COM register, the case that every access of the System VM's driver to its port
// is: the trap's cost, then the device's routine in ring 0. `trapped`: the access found the
// port locally trapped, which it still is unless the trap's time ran events.
inline uint8_t Win386::trappedComIn(VirtualMachine& vm, const ComRegister& r, uint16_t port,
                                    bool trapped) {
    bool quiet = enterTrap();
    TrapToRing0 ring0(*this);
    if (!(trapped && quiet) && !comTrapped(vm, port)) [[unlikely]]
        return untrappedComIn(vm, r.comIndex, port);
    if (!r.read) return pc_.busRead(port);
    return r.read(r.record, vm.handle, port);
}

inline void Win386::trappedComOut(VirtualMachine& vm, const ComRegister& r, uint16_t port,
                                  uint8_t value, bool trapped) {
    bool quiet = enterTrap();
    TrapToRing0 ring0(*this);
    if (!(trapped && quiet) && !comTrapped(vm, port)) [[unlikely]] {
        untrappedComOut(vm, r.comIndex, port, value);
        return;
    }
    if (!r.write) {
        pc_.busWrite(port, value);
        return;
    }
    r.write(r.record, vm.handle, port, value);
}

// A VM's read, inline where a poll makes it.
[[gnu::always_inline]] inline uint8_t Win386::vmRead(uint16_t port) {
    VirtualMachine& vm = *current_;
    uint8_t cls = portClass_[port];
    if (cls < kComClass || !comTrapped(vm, port)) [[unlikely]]
        return vmIn(vm, cls, port);
    uint8_t v = trappedComIn(vm, comRegisters_[cls], port, true);
    vmBoundary(vm);
    return v;
}

// The register a VM's poll of `port` reads through its device's routine, trapped, on a bus that
// keeps no log; null for any other read: the VM's own table has it.
inline const Win386::ComRegister* Win386::trappedRoutine(uint16_t port) {
    if (pc_.capturesAccesses()) [[unlikely]]
        return nullptr;
    return current_->routineRegister[portClass_[port]];
}

// vmRead's work for such a register.
[[gnu::always_inline]] inline uint8_t Win386::trappedRoutineRead(VirtualMachine& vm,
                                                                 const ComRegister& r,
                                                                 uint16_t port) {
    if (!enterTrap()) [[unlikely]]
        return retrappedRead(vm, r, port);
    return routineRead(vm, r, port);
}

// The register's routine in ring 0, then the boundary after the VM's instruction.
[[gnu::always_inline]] inline uint8_t Win386::routineRead(VirtualMachine& vm, const ComRegister& r,
                                                          uint16_t port) {
    uint8_t v;
    {
        TrapToRing0 ring0(*this);
        v = r.read(r.record, vm.handle, port);
    }
    vmBoundary(vm);
    return v;
}

// The same after events ran in the trap, which may have changed the port's trapping.
uint8_t Win386::retrappedRead(VirtualMachine& vm, const ComRegister& r, uint16_t port) {
    uint8_t v;
    {
        TrapToRing0 ring0(*this);
        v = comTrapped(vm, port) ? r.read(r.record, vm.handle, port)
                                 : untrappedComIn(vm, r.comIndex, port);
    }
    vmBoundary(vm);
    return v;
}

// The same out of a poll. Its usual case, a trapped register with a routine whose trap runs no
// event, keeps nothing across the routine: after it, the kernel and its VM are found again where
// the port I/O entry points find them, as for a write below. (A poll's reads wait for an event,
// which a third of them meet in the trap.)
uint8_t Win386::vmAccessIn(uint16_t port) {
    VirtualMachine& vm = *current_;
    uint8_t cls = portClass_[port];
    const ComRegister* found = vm.routineRegister[cls];
    if (!found) [[unlikely]] {
        if (cls < kComClass || !comTrapped(vm, port)) return vmIn(vm, cls, port);
        return vmTrappedIn(vm, comRegisters_[cls], port);
    }
    const ComRegister& r = *found;
    if (!pc_.scheduler().advanceWithoutEvents(trapCost_)) [[unlikely]]
        return vmTrappedIn(vm, r, port);
    ++trappedAccesses_;
    processorWindow.ring0Flag = realFlag_;
    uint8_t v = r.read(r.record, vm.handle, port);
    processorWindow.ring0Flag = nullptr;
    Win386& k = *kernel_;
    if (k.boundaryDue(*k.current_)) [[unlikely]]
        return k.boundaryAfterRead(v);
    return v;
}

uint8_t Win386::boundaryAfterRead(uint8_t value) {
    vmBoundaryDue(*current_);
    return value;
}

uint8_t Win386::vmTrappedIn(VirtualMachine& vm, const ComRegister& r, uint16_t port) {
    uint8_t v = trappedComIn(vm, r, port, true);
    vmBoundary(vm);
    return v;
}

uint8_t Win386::vmIn(VirtualMachine& vm, uint8_t cls, uint16_t port) {
    uint8_t v;
    if (cls == 0) {
        v = pc_.busRead(port);
    } else if (cls == 1) {
        enterTrap();
        Ring0 ring0(*this);
        v = vpicdRead(vm, port);
    } else {
        const ComRegister& r = comRegisters_[cls];
        bool trapped = comTrapped(vm, port);
        if (!trapped && r.com->owner == vm.handle)
            v = pc_.busRead(port);
        else
            v = trappedComIn(vm, r, port, trapped);
    }
    vmBoundary(vm);
    return v;
}

uint8_t Win386::untrappedComIn(VirtualMachine& vm, int k, uint16_t port) {
    VcdPort& p = ports_[k];
    int reg = port - p.base;
    if (p.com->owner == 0) setPortOwner(k, vm.handle);  // contention: the port is free
    if (!comTrapped(vm, port)) {
        if (p.com->owner == vm.handle) {
            // Trapped only to settle the owner: the access itself reaches the UART.
            return pc_.busRead(port);
        }
        return vcdVirtualRead(vm, k, reg);
    }
    if (!p.procs.registers[reg].read) return pc_.busRead(port);
    return p.procs.registers[reg].read(p.record, vm.handle, port);
}

// The usual case, a trapped register with a routine whose trap runs no event, keeps nothing
// across the routine: after it, the kernel and its VM are found again where the port I/O entry
// points find them (a routine leaves the current VM as it found it).
void Win386::vmAccessOut(uint16_t port, uint8_t value) {
    VirtualMachine& vm = *current_;
    ++kernelChanges_;
    uint8_t cls = portClass_[port];
    if (cls < kComClass) [[unlikely]] {
        // The PIC's usual write, an EOI whose trap runs no event, keeps nothing across the VPICD
        // as the COM port's write below.
        if (cls != 1 || !pc_.scheduler().advanceWithoutEvents(trapCost_)) [[unlikely]]
            return vmOut(vm, cls, port, value);
        ++trappedAccesses_;
        processorWindow.ring0Flag = realFlag_;
        int line = EoiLine(vm, port, value);
        if (line < 0) [[unlikely]]
            return vmPicWrite(vm, port, value, line);
        return vmEoi(vm, line);
    }
    // The VCD notes the write before anything else sees it; the trap's time, taken first here,
    // is no part of what it notes.
    const ComRegister& r = comRegisters_[cls];
    if (!(r.writeTrapped & vm.bit) || !pc_.scheduler().advanceWithoutEvents(trapCost_))
        [[unlikely]] {
        noteWrite(vm, r, value);
        return vmComOut(vm, r, port, value);
    }
    noteWrite(vm, r, value);
    ++trappedAccesses_;
    processorWindow.ring0Flag = realFlag_;
    r.write(r.record, vm.handle, port, value);
    processorWindow.ring0Flag = nullptr;
    Win386& k = *kernel_;
    k.vmBoundary(*k.current_);
}

// The PIC's ports, trapped, where the trap runs events, and every port that is not a COM port's.
void Win386::vmOut(VirtualMachine& vm, uint8_t cls, uint16_t port, uint8_t value) {
    if (cls == 1) {
        enterTrap();
        TrapToRing0 ring0(*this);
        vpicdWrite(vm, port, value);
    } else {
        pc_.busWrite(port, value);
    }
    vmBoundary(vm);
}

// The usual write to the PIC's ports, an EOI whose trap ran no event, in ring 0 from there on;
// it keeps nothing across the VPICD.
void Win386::vmEoi(VirtualMachine& vm, int line) {
    vpicdEoi(vm, line);
    processorWindow.ring0Flag = nullptr;
    Win386& k = *kernel_;
    k.vmBoundary(*k.current_);
}

void Win386::vmPicWrite(VirtualMachine& vm, uint16_t port, uint8_t value, int line) {
    if (line == kOtherPicWrite) vpicdWriteOther(vm, port, value);
    processorWindow.ring0Flag = nullptr;
    Win386& k = *kernel_;
    k.vmBoundary(*k.current_);
}

void Win386::portsEoi(VirtualMachine& vm, int irq) {
    for (VcdPort* const* q = irqPorts_[irq].data(); *q; ++q) {
        VcdPort& p = **q;
        if (p.procs.endOfInterrupt) p.procs.endOfInterrupt(p.record, p.irqHandle, vm.handle);
    }
}

// A COM register's write as the VCD has noted it, but for the usual case.
void Win386::vmComOut(VirtualMachine& vm, const ComRegister& r, uint16_t port, uint8_t value) {
    bool trapped = comTrapped(vm, port);
    if (!trapped && r.com->owner == vm.handle)
        pc_.busWrite(port, value);
    else
        trappedComOut(vm, r, port, value, trapped);
    vmBoundary(vm);
}

void Win386::untrappedComOut(VirtualMachine& vm, int k, uint16_t port, uint8_t value) {
    VcdPort& p = ports_[k];
    int reg = port - p.base;
    if (p.com->owner == 0) setPortOwner(k, vm.handle);
    if (!comTrapped(vm, port)) {
        if (p.com->owner == vm.handle) pc_.busWrite(port, value);
        return;  // a VM that does not own the port writes only its image
    }
    if (!p.procs.registers[reg].write) {
        pc_.busWrite(port, value);
        return;
    }
    p.procs.registers[reg].write(p.record, vm.handle, port, value);
}

void Win386::vmDisabledHeard() {
    onInterruptFlag_(false);
}

void Win386::vmEnabledHeard(VirtualMachine& vm) {
    onInterruptFlag_(true);
    vmBoundary(vm);
}

namespace {

// Win386::pollWitness of the bus and the kernel's count, for a loop that keeps the bus at hand.
[[gnu::always_inline]] inline uint64_t PollWitness(pc::Pc& bus, uint64_t kernelChanges) {
    uint64_t counts = bus.scheduler().eventsRun() + bus.changes() + kernelChanges;
    return counts << 1 | uint64_t{bus.interruptFlag()};
}

}  // namespace

// The VM's own flag changes only where kernelChanges_ counts it (vmDisable, vmEnable, deliver).
uint64_t Win386::pollWitness() const {
    return PollWitness(pc_, kernelChanges_);
}

// The loop that PollLoop describes, written out for the kernel: every poll of the driver and of
// OXALVXD comes here, several reads a byte.
uint8_t Win386::PollVm(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                       uint32_t* reads) {
    return kernel_->vmPoll(port, mask, match, anyOf, count, reads);
}

uint8_t Win386::poll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                     uint32_t* reads) {
    if (inRing0()) return PollRing0(port, mask, match, anyOf, count, reads);
    return vmPoll(port, mask, match, anyOf, count, reads);
}

// The usual poll, a VM's of a trapped register with a routine on an unlogged bus, runs a loop of
// its own; any other, the loop in full.
[[gnu::always_inline]] inline uint8_t Win386::vmPoll(uint16_t port, uint8_t mask, uint8_t match,
                                                     uint8_t anyOf, uint32_t count,
                                                     uint32_t* reads) {
    PollState state;
    const ComRegister* r = trappedRoutine(port);
    if (r && !auditSettledReads) [[likely]] {
        int v = pollTrapped(*r, port, mask, match, anyOf, count, reads, &state);
        if (v >= 0) [[likely]]
            return static_cast<uint8_t>(v);
    } else {
        state = {0, 0x100, 0};  // a VM's first read cannot settle: no read before it
    }
    return pollInFull(port, mask, match, anyOf, count, reads, state);
}

// Ring 0's reads reach the bus and keep no state of their own: every read that left the witness
// where it was settles, whatever it answered.
uint8_t Win386::PollRing0(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                          uint32_t* reads) {
    Win386& k = *kernel_;
    pc::Pc& bus = k.pc_;
    pc::Scheduler& s = bus.scheduler();
    uint64_t witness = k.pollWitness();
    uint32_t n = 0;
    uint8_t v;
    for (;;) {
        pc::Nanoseconds start = s.now();
        uint64_t accesses = bus.busAccesses(), trapped = k.trappedAccesses_;
        // Where the bus is not logged, a capture keeps nothing: the read is not captured.
        bool captured = bus.capturesAccesses();
        if (captured) [[unlikely]]
            bus.beginCapture();
        v = k.in(port);
        if (captured) [[unlikely]]
            bus.endCapture();
        ++n;
        if ((v & mask) == match || (v & anyOf) || n == count) break;
        uint64_t after = k.pollWitness();
        if (after != witness) {
            witness = after;
            continue;
        }
        pc::Nanoseconds end = s.now(), period;
        uint64_t repeats = RepeatsBeforeNextEvent(s, start, count - n, &period);
        if (repeats == 0) continue;
        bus.repeatCaptured(bus.busAccesses() - accesses, repeats, period);
        k.trappedAccesses_ += (k.trappedAccesses_ - trapped) * repeats;
        s.skipTo(end + repeats * period);  // before the next event
        n += static_cast<uint32_t>(repeats);
        if (n == count) break;
    }
    *reads = n;
    return v;
}

// A read of such a poll. The port's trapping stays as the poll found it until an event runs and
// the ports' classes or trapping change.
[[gnu::always_inline]] inline uint8_t Win386::pollRead(VirtualMachine& vm, const ComRegister& r,
                                                       uint16_t port, uint64_t layout) {
    ++trappedAccesses_;
    pc::Scheduler& s = pc_.scheduler();
    if (!s.advanceWithoutEvents(trapCost_)) [[unlikely]] {
        s.advance(trapCost_);
        if (trapLayout_ != layout) [[unlikely]]
            return retrappedRead(vm, r, port);
    }
    return routineRead(vm, r, port);
}

// Its first read cannot settle, and moves the witness from nothing: it runs on its own. The
// register found stays the one to read until a read moves the witness and the ports' classes,
// their trapping or the bus's logging changed with it; the loop in full goes on from there
// (the answer is then -1).
[[gnu::always_inline]] inline int Win386::pollTrapped(const ComRegister& r, uint16_t port,
                                                      uint8_t mask, uint8_t match, uint8_t anyOf,
                                                      uint32_t count, uint32_t* reads,
                                                      PollState* state) {
    pc::Pc& bus = pc_;
    pc::Scheduler& s = bus.scheduler();
    VirtualMachine& vm = *current_;
    uint64_t layout = trapLayout_;
    uint32_t left = count - 1;  // reads after this one
    uint8_t v = pollRead(vm, r, port, layout);
    if ((v & mask) == match || (v & anyOf) || left == 0) {
        *reads = count - left;
        return v;
    }
    uint64_t witness = PollWitness(bus, kernelChanges_);
    if (layout != trapLayout_ || bus.capturesAccesses()) [[unlikely]] {
        *state = {count - left, v, witness};
        return -1;
    }
    uint8_t previous = v;
    for (;;) {
        pc::Nanoseconds start = s.now();
        uint64_t accesses = bus.busAccesses();
        v = pollRead(vm, r, port, layout);
        --left;
        if ((v & mask) == match || (v & anyOf) || left == 0) break;
        uint64_t after = PollWitness(bus, kernelChanges_);
        if (after != witness) [[unlikely]] {
            if (layout != trapLayout_ || bus.capturesAccesses()) [[unlikely]] {
                *state = {count - left, v, after};
                return -1;
            }
            witness = after;
            previous = v;
            continue;
        }
        if (v != previous) {
            previous = v;
            continue;
        }
        pc::Nanoseconds end = s.now(), period;
        uint64_t k = RepeatsBeforeNextEvent(s, start, left, &period);
        if (k == 0) continue;
        bus.repeatCaptured(bus.busAccesses() - accesses, k, period);
        // A read that settles is its trap and the routine in ring 0, whose accesses do not
        // trap: one trapped access.
        trappedAccesses_ += k;
        s.skipTo(end + k * period);  // before the next event
        left -= static_cast<uint32_t>(k);
        if (left == 0) break;
    }
    *reads = count - left;
    return v;
}

uint8_t Win386::pollInFull(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf,
                           uint32_t count, uint32_t* reads, PollState state) {
    // A VM's read may run a device's routine, which may keep state of its own: it settles only
    // when it answered what the read before it answered (ring 0's polls are PollRing0's).
    if (auditSettledReads && audited_ < kAuditedReads) [[unlikely]]
        return auditedPoll(port, mask, match, anyOf, count, reads);
    pc::Scheduler& s = pc_.scheduler();
    uint32_t n = state.reads;
    uint8_t v = 0;
    unsigned previous = state.previous;
    uint64_t witness = state.witness;
    // A VM's poll of a trapped register with a routine on an unlogged bus finds the register
    // before its first read, and again after every read that moved the witness: nothing else
    // changes the port's class, its trapping, its routine or the bus's logging.
    const ComRegister* fast = trappedRoutine(port);
    uint64_t layout = trapLayout_;  // what `fast` was found in, for the same VM and port
    for (;;) {
        pc::Nanoseconds start = s.now();
        uint64_t accesses = pc_.busAccesses(), trapped = trappedAccesses_;
        if (fast) [[likely]] {
            v = trappedRoutineRead(*current_, *fast, port);
        } else {
            // Where the bus is not logged, a capture keeps nothing: the read is not captured.
            bool captured = pc_.capturesAccesses();
            if (captured) [[unlikely]]
                pc_.beginCapture();
            v = vmRead(port);
            if (captured) [[unlikely]]
                pc_.endCapture();
        }
        ++n;
        if ((v & mask) == match || (v & anyOf) || n == count) break;
        uint64_t after = pollWitness();
        if (after != witness) {
            witness = after;
            previous = v;
            if (!fast || layout != trapLayout_ || pc_.capturesAccesses()) [[unlikely]] {
                fast = trappedRoutine(port);
                layout = trapLayout_;
            }
            continue;
        }
        bool settled = v == previous;
        previous = v;
        if (!settled) continue;
        pc::Nanoseconds end = s.now(), period;
        uint64_t k = RepeatsBeforeNextEvent(s, start, count - n, &period);
        if (k == 0) continue;
        pc_.repeatCaptured(pc_.busAccesses() - accesses, k, period);
        trappedAccesses_ += (trappedAccesses_ - trapped) * k;
        s.skipTo(end + k * period);  // before the next event
        n += static_cast<uint32_t>(k);
        if (n == count) break;
    }
    *reads = n;
    return v;
}

namespace {

// What a read leaves behind, for the audited poll.
struct KernelState {
    uint64_t witness, accesses, trapped;
    bool same(const KernelState& o) const { return witness == o.witness; }
};

}  // namespace

// The same poll through PollLoop, with a copy of linear memory taken before every read and
// compared with it after every read that settled.
uint8_t Win386::auditedPoll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf,
                            uint32_t count, uint32_t* reads) {
    pc::Scheduler& s = pc_.scheduler();
    std::vector<uint8_t> image;
    auto read = [&] {
        image.assign(linear_.get(), linear_.get() + linearUsed_);
        pc_.beginCapture();
        uint8_t v = in(port);
        pc_.endCapture();
        return v;
    };
    auto state = [&] { return KernelState{pollWitness(), pc_.busAccesses(), trappedAccesses_}; };
    auto repeat = [&](uint64_t k, pc::Nanoseconds period, const KernelState& before,
                      const KernelState& after) {
        ++audited_;
        if (image.size() != linearUsed_ || !std::equal(image.begin(), image.end(), linear_.get()))
            ++auditFailures_;
        pc_.repeatCaptured(after.accesses - before.accesses, k, period);
        trappedAccesses_ += (after.trapped - before.trapped) * k;
    };
    return PollLoop(s, mask, match, anyOf, count, reads, true, read, state, repeat);
}

uint32_t Win386::getVector(uint8_t vector) {
    return current_->vectors[vector];
}

void Win386::setVector(uint8_t vector, uint32_t handler) {
    current_->vectors[vector] = handler;
}

void Win386::boundary() {
    if (inRing0()) [[unlikely]]
        takePhysicalInterrupts();
    else
        vmBoundary(*current_);
}

}  // namespace oxal
