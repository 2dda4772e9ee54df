// The enhanced-mode kernel: the VMM with its virtual machines and ring-0 linear memory, the VCD
// and the VPICD, as far as virtual devices and the code in the VMs can see them.
//
// Code runs in one of two contexts. Ring 0 (the virtual devices, and the kernel's own handlers)
// reaches the bus and the real interrupt flag. A virtual machine (the System VM, where Windows,
// the multimedia system and OXALMID run, or the second VM) has a virtual interrupt flag that
// leaves the real one set, its own interrupt vector table and virtual PIC, and accesses that the
// kernel traps: always the PIC's ports, and a virtualised COM port's registers where its device
// has enabled local trapping or where the VM does not own the port. A trapped access costs the
// machine's trap round trip on top of what its handler does.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc/execution.h"
#include "module.h"
#include "pcio.h"
#include "uart8250.h"
#include "pc/pc.h"
#include "pc/zeroed_memory.h"
#include "vmm.h"

namespace oxal {

// Enhanced mode: what the kernel's stand-ins report and how they start.
struct EnhancedModeOptions {
    uint16_t vcdVersion = 0x030A;  // what VCD_Get_Version answers
    // The VM that owns each virtualised COM port when the VMs have been created. None: the
    // first VM that touches the port takes it.
    enum class PortOwner { None, SystemVm, SecondVm };
    PortOwner initialPortOwner = PortOwner::None;
    bool portIrqHandles = true;  // false: the VCD virtualises ports without an IRQ handle
};

class Win386 {
public:
    // What the kernel takes from the machine it boots on: SYSTEM.INI, the virtual devices on the
    // disk, and the hook that hears the System VM's interrupt flag change.
    class Host {
    public:
        virtual std::vector<std::string> systemIni(const std::string& section,
                                                   const std::string& key) = 0;
        virtual bool systemIniValue(const std::string& section, const std::string& key,
                                    std::string* value) = 0;
        virtual const VirtualDeviceImage* findVirtualDevice(const std::string& fileName) const = 0;

    protected:
        ~Host() = default;
    };
    struct Options {
        EnhancedModeOptions enhanced;
        pc::Nanoseconds trapCost;  // ring 0 and back
    };

    static constexpr LINEAR kLinearBase = 0x80100000;
    static constexpr uint32_t kLinearSize = 2u << 20;
    static constexpr uint32_t kControlBlockSize = 0x1000;
    // Where in a VM's control block the VCD keeps its register image of COM port k (8 bytes).
    static constexpr uint32_t kVcdImageOffset = 0x200;

    // Sets the kernel up on the machine: ring-0 memory, the System VM and the second VM. The
    // virtual devices start with start().
    static std::unique_ptr<Win386> boot(pc::Pc& pc, const Options& options, Host& host,
                                        const std::function<void(bool)>& onInterruptFlag);
    // The port classes span sixteen pages, which the constructor clears: they are made at once.
    static void* operator new(size_t size) { return pc::NewPopulated(size); }
    static void operator delete(void* p, size_t size) { pc::DeletePopulated(p, size); }
    Win386(pc::Pc& pc, const Options& options, Host& host,
           const std::function<void(bool)>& onInterruptFlag);
    ~Win386();
    Win386(const Win386&) = delete;
    Win386& operator=(const Win386&) = delete;

    // The kernel that runs now (ring-0 services reach it). Inline: the VPICD services a device
    // calls for every byte ask for it.
    static Win386& current() {
        if (!kernel_) [[unlikely]]
            NoKernel();
        return *kernel_;
    }
    // The same, or null outside enhanced mode: the port I/O entry points go straight here.
    static Win386* running() { return kernel_; }
    // The running kernel's bus, for ring 0's port I/O (pcio.h), which needs nothing else of it
    // unless an interrupt is due: one load away rather than two.
    static pc::Pc& runningBus() { return *bus_; }

    // The processor as code in the current VM, or in ring 0, sees it.
    std::unique_ptr<Execution> systemVmExecution();
    // Loads the devices named on the device= lines of [386Enh] in SYSTEM.INI, sends each
    // Sys_Critical_Init, then Device_Init and Init_Complete to those that succeeded, then
    // Sys_VM_Init, and hands the ports to their first owner when the options name one.
    void start();

private:
    struct ComRegister;

public:
    // --- VMM: virtual machines ---
    // The handle and the virtual PIC's masks, in-service bits and requests are where the
    // VPICD's services read them (vmm.h).
    struct VirtualMachine : VpicdVirtualPic {
        const char* name = "";
        uint8_t bit = 0;            // 1 << its index in the VM table
        bool interruptFlag = true;  // the virtual IF
        pc::FarCode* vectors = nullptr;
        std::array<pc::FarCode, 256> ownVectors{};
        // The rest of the virtual PIC: index 0 the master, 1 the slave.
        uint8_t vectorBase[2] = {0x08, 0x70};
        bool readIsr[2] = {false, false};
        uint8_t initStep[2] = {0, 0};
        bool expectIcw4[2] = {false, false};
        bool single[2] = {false, false};       // ICW1 SNGL: no ICW3
        uint16_t reflected = 0;                // hardware interrupts reflected, until delivered
        uint64_t delivered = 0;                // virtual interrupts taken
        std::array<uint64_t, 1024> trapped{};  // local trapping, one bit per port
        // By port class: the register, when the port is a COM register trapped here whose
        // device has a read routine for it, the usual read of a VM; else null (noteTrapping).
        std::array<const ComRegister*, 66> routineRegister{};
        uint8_t* images = nullptr;  // the VCD's register images, in the control block
    };
    VMHANDLE systemVm() const { return vms_[0]->handle; }
    VMHANDLE secondVm() const { return vms_[1]->handle; }
    VirtualMachine& vm(VMHANDLE handle);
    VirtualMachine* findVm(VMHANDLE handle) {
        for (auto& vm : vms_)
            if (vm->handle == handle) return vm.get();
        return nullptr;
    }
    static constexpr int kVmCount = 2;  // the System VM and the second VM
    static_assert(std::size(VpicdWindow{}.vms) == kVmCount);
    VMHANDLE currentVm() const { return current_->handle; }
    bool inRing0() const { return processorWindow.ring0Flag != nullptr; }
    // Runs `fn` as code of `vm`: its port accesses, interrupt flag and vectors.
    void runInVm(VMHANDLE vm, const std::function<void()>& fn);
    // Runs `fn` as ring-0 code (a test calling a device's routine as the kernel would).
    void runInRing0(const std::function<void()>& fn);
    bool localTrapping(VMHANDLE vm, uint16_t port);
    void enableLocalTrapping(VMHANDLE vm, uint16_t port);
    void disableLocalTrapping(VMHANDLE vm, uint16_t port);
    uint64_t trappedAccesses() const { return trappedAccesses_; }

    // A poll of a trapped port runs a device's read routine for every read until two reads in
    // a row answered the same and the second changed nothing the kernel sees; the device's
    // routine is then taken to repeat itself until something happens, having left its record
    // as it was. With the audit on, the kernel checks that against a copy of its linear memory
    // for the first kAuditedReads such reads of a boot, and counts those that did change it.
    static inline bool auditSettledReads = false;
    static constexpr uint64_t kAuditedReads = 4096;
    uint64_t settledReadAuditFailures() const { return auditFailures_; }

    // --- VMM: ring-0 linear memory ---
    LINEAR allocate(uint32_t size);  // zero-filled; never freed
    uint8_t* map(LINEAR address, uint32_t length) {
        uint32_t offset = address - kLinearBase;  // wraps for addresses below the base
        if (uint64_t{offset} + length > linearUsed_) [[unlikely]]
            PageFault(address, length);
        return linear_.get() + offset;
    }

    // --- VMM: devices ---
    struct LoadedDevice {
        std::string fileName;
        const VirtualDeviceImage* image = nullptr;
        const VxdDescriptorBlock* ddb = nullptr;
        uint32_t criticalInitResult = VXD_FAILURE;
        bool failed = false;  // Sys_Critical_Init failed: the device gets no further message
    };
    const std::vector<LoadedDevice>& devices() const { return devices_; }
    const LoadedDevice* device(const std::string& fileName) const;
    // device= lines whose file is not on the disk.
    const std::vector<std::string>& missingDevices() const { return missing_; }
    uint32_t getProfileDecimalInt(uint32_t defaultValue, const char* section, const char* key);

    // --- VCD ---
    uint16_t vcdVersion() const;
    uint32_t virtualizePort(uint32_t comNumber, uint32_t flags, uint32_t clientSize,
                            uint32_t referenceData, const VcdPortProcList* procedures,
                            LINEAR* record);
    uint32_t virtualizeRequests() const { return virtualizeRequests_; }
    // Linear address of COM port `comIndex`'s record (0-based), 0 when it is not virtualised.
    LINEAR portRecord(int comIndex) const;
    VMHANDLE portOwner(int comIndex) const;
    // Gives the port to `vm` (0 for none); the port's device hears of every change.
    void setPortOwner(int comIndex, VMHANDLE vm);
    // A VM's register image of a port, as the VCD keeps it.
    uint8_t* registerImage(VMHANDLE vm, int comIndex);

    // --- VPICD ---
    // The IRQ handle the VCD got for `irq`, 0 when it is not virtualised.
    IRQHANDLE irqHandle(int irq) const { return irqHandles_[irq & 15]; }
    int irqOf(IRQHANDLE handle);
    void setIntRequest(IRQHANDLE irq, VMHANDLE vm);
    void clearIntRequest(IRQHANDLE irq, VMHANDLE vm);
    void physEoi(IRQHANDLE irq);
    void physEoiIrq(int irq);  // the same for the handle's IRQ
    uint32_t getCompleteStatus(IRQHANDLE irq, VMHANDLE vm);
    uint32_t getStatus(IRQHANDLE irq, VMHANDLE vm);
    // The real PIC's mask as the VPICD keeps it (IRQ n in bit n).
    uint16_t physicalMask() const { return physMask_; }

    // --- The processor, for the execution the machine holds ---
    // Inline: the deliverables' every port access and flag change comes through here.
    // A VM's accesses, which may trap, are out of line; ring 0's go straight to the bus.
    uint8_t in(uint16_t port) {
        if (inRing0()) return ring0In(port);
        return vmAccessIn(port);
    }
    // For a count of at least one read.
    uint8_t poll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                 uint32_t* reads);
    // The running kernel's, for the machine's entry point (pcio.h), which hands its arguments on.
    // Ring 0's poll is told from a VM's before anything of either is set up.
    static uint8_t PollRunning(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf,
                               uint32_t count, uint32_t* reads) {
        if (processorWindow.ring0Flag) [[unlikely]]
            return PollRing0(port, mask, match, anyOf, count, reads);
        return PollVm(port, mask, match, anyOf, count, reads);
    }
    void out(uint16_t port, uint8_t value) {
        if (inRing0()) return ring0Out(port, value);
        vmAccessOut(port, value);
    }
    // Each context's own, for code that knows which context it runs in (pcio.h): a VM's, which
    // may trap, out of line; ring 0's, the bus, then the interrupts the access let through.
    uint8_t vmAccessIn(uint16_t port);
    void vmAccessOut(uint16_t port, uint8_t value);
    pc::Pc& bus() { return pc_; }
    uint8_t ring0In(uint16_t port) {
        uint8_t v = pc_.busRead(port);
        takePhysicalInterrupts();
        return v;
    }
    void ring0Out(uint16_t port, uint8_t value) {
        pc_.busWrite(port, value);
        takePhysicalInterrupts();
    }
    void disable() {
        if (inRing0()) [[unlikely]]
            pc_.setInterruptFlag(false);
        else
            vmDisable();
    }
    void enable() {
        if (inRing0()) [[unlikely]] {
            bool was = pc_.interruptFlag();
            pc_.setInterruptFlag(true);
            if (!was) takePhysicalInterrupts();
            return;
        }
        vmEnable();
    }
    // Ring-0 code set the real flag through the window on it.
    void ring0InterruptsEnabled() { takePhysicalInterrupts(); }
    bool interruptsEnabled() const {
        return inRing0() ? pc_.interruptFlag() : current_->interruptFlag;
    }
    void ioDelay() { pc_.scheduler().advance(pc_.busCycle()); }
    uint32_t getVector(uint8_t vector);
    void setVector(uint8_t vector, uint32_t handler);
    void boundary();
    bool idle(pc::Nanoseconds until, bool (*stop)(void*), void* context);

private:
    struct VcdPort {
        bool virtualised = false;
        LINEAR record = 0;
        VcdComRecord* com = nullptr;
        VcdPortProcList procs{};
        uint16_t base = 0;
        int irq = -1;
        IRQHANDLE irqHandle = 0;
    };
    // Code running in ring 0 for as long as one of these lives. Ring 0 is where the processor
    // window points at the real flag (pcio.h): one store enters it and one leaves it.
    struct Ring0 {
        explicit Ring0(Win386& k) : saved_(processorWindow.ring0Flag) {
            processorWindow.ring0Flag = k.realFlag_;
        }
        ~Ring0() { processorWindow.ring0Flag = saved_; }
        Ring0(const Ring0&) = delete;
        Ring0& operator=(const Ring0&) = delete;
        bool* saved_;
    };
    // The same for a VM's trap, which always enters ring 0 from outside it.
    struct TrapToRing0 {
        explicit TrapToRing0(Win386& k) { processorWindow.ring0Flag = k.realFlag_; }
        ~TrapToRing0() { processorWindow.ring0Flag = nullptr; }
        TrapToRing0(const TrapToRing0&) = delete;
        TrapToRing0& operator=(const TrapToRing0&) = delete;
    };

    [[noreturn]] static void NoKernel();
    [[noreturn]] static void PageFault(LINEAR address, uint32_t length);
    static inline Win386* kernel_ = nullptr;
    static inline pc::Pc* bus_ = nullptr;  // kernel_'s pc_
    VirtualMachine& createVm(int index, const char* name);
    void loadDevices();
    void sendControl(uint32_t message);

    // Real interrupts: taken in ring 0 whenever the real flag is set.
    // Both run at every access: the checks that find nothing to do are inline.
    void takePhysicalInterrupts() {
        if (pc_.interruptFlag() && pc_.pic().interruptPending()) [[unlikely]]
            takeDuePhysicalInterrupts();
    }
    void takeDuePhysicalInterrupts();
    template <class EnterRing0>
    void takePhysicalInterrupt();
    void hardwareInterrupt(int irq);
    // A VM runs with the real flag set nearly always: the PIC's request, which is usually
    // absent, is looked at first.
    bool boundaryDue(const VirtualMachine& vm) const {
        return (pc_.pic().interruptPending() && pc_.interruptFlag()) ||
               (vm.interruptFlag && (vm.deviceRequests | vm.reflected));
    }
    void vmBoundary(VirtualMachine& vm) {
        if (boundaryDue(vm)) [[unlikely]]
            vmBoundaryDue(vm);
    }
    // The boundary after a read that answered `value`, in the current VM.
    [[gnu::noinline]] uint8_t boundaryAfterRead(uint8_t value);
    void vmBoundaryDue(VirtualMachine& vm);
    void boundaryRounds(VirtualMachine& vm);  // vmBoundaryDue's work, inline in the idle loop
    int deliverableIrq(const VirtualMachine& vm) const;
    // The same where a line is in service or the slave asks: out of line.
    [[gnu::noinline]] int nestedDeliverableIrq(const VirtualMachine& vm) const;
    void deliver(VirtualMachine& vm, int irq);

    // VM accesses
    uint8_t vmRead(uint16_t port);  // vmAccessIn's work, inline in a VM's poll
    const ComRegister* trappedRoutine(uint16_t port);
    uint8_t trappedRoutineRead(VirtualMachine& vm, const ComRegister& r, uint16_t port);
    // CLI and STI in a VM, inline where the machine's entry points take them. A change of the
    // System VM's flag that its hook hears is out of line, so the usual one needs no frame.
    // Whether the hook hears a change of this VM's flag: only the System VM's are heard.
    bool flagHeard(const VirtualMachine& vm) const {
        return onInterruptFlag_ && &vm == vms_[0].get();
    }
    void vmDisable() {
        VirtualMachine& vm = *current_;
        if (!vm.interruptFlag) return;
        vm.interruptFlag = false;
        ++kernelChanges_;
        if (flagHeard(vm)) [[unlikely]]
            vmDisabledHeard();
    }
    void vmEnable() {
        VirtualMachine& vm = *current_;
        if (vm.interruptFlag) return;
        vm.interruptFlag = true;
        ++kernelChanges_;
        if (flagHeard(vm)) [[unlikely]]
            return vmEnabledHeard(vm);
        vmBoundary(vm);
    }
    [[gnu::noinline]] void vmDisabledHeard();                   // the hook
    [[gnu::noinline]] void vmEnabledHeard(VirtualMachine& vm);  // the hook, then the boundary
    // Moves with everything a read may leave behind that a repeated read would not repeat.
    uint64_t pollWitness() const;
    // Where a poll's loop in full starts: the reads made, the last value (0x100 for none) and
    // the witness it left.
    struct PollState {
        uint32_t reads;
        unsigned previous;
        uint64_t witness;
    };
    uint8_t pollRead(VirtualMachine& vm, const ComRegister& r, uint16_t port, uint64_t layout);
    uint8_t routineRead(VirtualMachine& vm, const ComRegister& r, uint16_t port);
    [[gnu::noinline]] uint8_t retrappedRead(VirtualMachine& vm, const ComRegister& r,
                                            uint16_t port);
    int pollTrapped(const ComRegister& r, uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf,
                    uint32_t count, uint32_t* reads, PollState* state);
    uint8_t vmPoll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                   uint32_t* reads);
    // The running kernel's, a VM's and ring 0's.
    [[gnu::noinline]] static uint8_t PollVm(uint16_t port, uint8_t mask, uint8_t match,
                                            uint8_t anyOf, uint32_t count, uint32_t* reads);
    [[gnu::noinline]] static uint8_t PollRing0(uint16_t port, uint8_t mask, uint8_t match,
                                               uint8_t anyOf, uint32_t count, uint32_t* reads);
    [[gnu::noinline]] uint8_t pollInFull(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf,
                                         uint32_t count, uint32_t* reads, PollState state);
    [[gnu::noinline]] uint8_t auditedPoll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf,
                                          uint32_t count, uint32_t* reads);
    // One register of a virtualised COM port, as a VM's access finds it from the port's class.
    // 32 bytes: every trapped access indexes the table with it.
    struct ComRegister {
        VcdReadProc read = nullptr;
        VcdWriteProc write = nullptr;
        const VcdComRecord* com = nullptr;
        LINEAR record = 0;
        uint8_t comIndex = 0;
        // One bit for each VM (VirtualMachine::bit) whose writes trap to the write routine.
        uint8_t writeTrapped = 0;
        // Where in the VM's image of the port a write goes, with DLAB clear and set (noteWrite);
        // kImageSize for nowhere.
        uint8_t noted[2] = {kImageSize, kImageSize};
    };
    static_assert(sizeof(ComRegister) == 32);
    // Classes of portClass_ from here on: kComClass + 8 * k + r for register r of COM port k.
    static constexpr uint8_t kComClass = 2;
    static_assert(std::tuple_size_v<decltype(VirtualMachine::routineRegister)> == kComClass + 64);
    // Brings a VM's routineRegister for `port`'s class up to date with its trapping and routine.
    void noteTrapping(VirtualMachine& vm, uint16_t port) {
        uint8_t cls = portClass_[port];
        if (cls >= kComClass) {
            const ComRegister& r = comRegisters_[cls];
            vm.routineRegister[cls] = comTrapped(vm, port) && r.read ? &r : nullptr;
        }
    }
    // Every other access of a VM, with the boundary after it: out of line, so that the trapped
    // path stays short.
    [[gnu::noinline]] uint8_t vmIn(VirtualMachine& vm, uint8_t cls, uint16_t port);
    // A trapped register's read whose trap runs events, or that has no routine.
    [[gnu::noinline]] uint8_t vmTrappedIn(VirtualMachine& vm, const ComRegister& r, uint16_t port);
    [[gnu::noinline]] void vmOut(VirtualMachine& vm, uint8_t cls, uint16_t port, uint8_t value);
    [[gnu::noinline]] void vmComOut(VirtualMachine& vm, const ComRegister& r, uint16_t port,
                                    uint8_t value);
    uint8_t trappedComIn(VirtualMachine& vm, const ComRegister& r, uint16_t port, bool trapped);
    void trappedComOut(VirtualMachine& vm, const ComRegister& r, uint16_t port, uint8_t value,
                       bool trapped);
    // The trap taken, in ring 0: a COM port's access that its device has not trapped.
    uint8_t untrappedComIn(VirtualMachine& vm, int comIndex, uint16_t port);
    void untrappedComOut(VirtualMachine& vm, int comIndex, uint16_t port, uint8_t value);
    // Answers whether the trap's time ran no event, which leaves the trapping as it was.
    bool enterTrap() {
        ++trappedAccesses_;
        pc::Scheduler& s = pc_.scheduler();
        if (s.advanceWithoutEvents(trapCost_)) return true;
        s.advance(trapCost_);
        return false;
    }
    uint8_t vpicdRead(VirtualMachine& vm, uint16_t port);
    // What a handler writes is its EOI to the master, nearly always a specific one (OCW2: bits 3
    // and 4 clear; bits 5 and 6 set, with or without a rotation), else the plain non-specific
    // one, which ends the line that came first: inline where the VM's write traps, every other
    // write out of line.
    void vpicdWrite(VirtualMachine& vm, uint16_t port, uint8_t value) {
        int line = EoiLine(vm, port, value);
        if (line >= 0) [[likely]]
            return vpicdEoi(vm, line);
        if (line == kOtherPicWrite) vpicdWriteOther(vm, port, value);
    }
    // The master's line that such a write ends, or kNoLineEnded for an EOI with no line in
    // service, or kOtherPicWrite.
    static constexpr int kNoLineEnded = -1, kOtherPicWrite = -2;
    static int EoiLine(const VirtualMachine& vm, uint16_t port, uint8_t value) {
        unsigned isr = vm.isr[0];
        if (port == PIC_MASTER_COMMAND && (value & 0x78) == OCW2_SPECIFIC_EOI) [[likely]] {
            unsigned line = value & OCW2_LEVEL;
            return (isr >> line) & 1 ? static_cast<int>(line) : kNoLineEnded;
        }
        if (port == PIC_MASTER_COMMAND && value == OCW2_EOI)
            return isr ? std::countr_zero(isr) : kNoLineEnded;
        return kOtherPicWrite;
    }
    void vpicdEoi(VirtualMachine& vm, int line) {
        vm.isr[0] = static_cast<uint8_t>(vm.isr[0] & ~(1u << line));
        virtualEoi(vm, 0, line);
    }
    // The trapped write's VPICD part from there, with the trap's return and the boundary after
    // it: where the write traps, only the write's decoding is inline.
    [[gnu::noinline]] void vmEoi(VirtualMachine& vm, int line);
    [[gnu::noinline]] void vmPicWrite(VirtualMachine& vm, uint16_t port, uint8_t value, int line);
    [[gnu::noinline]] void vpicdWriteOther(VirtualMachine& vm, uint16_t port, uint8_t value);
    void vpicdProgram(VirtualMachine& vm, uint16_t port, uint8_t value);
    // A line of the VM's virtual PIC has ended: its ports' devices hear of it, or a reflected
    // line is unmasked again.
    void virtualEoi(VirtualMachine& vm, int controller, int line) {
        if (controller == 0 && line == PIC_CASCADE_LINE) return;  // the slave's line ended first
        int irq = controller * 8 + line;
        uint16_t bit = static_cast<uint16_t>(1u << irq);
        if (virtualisedIrqs_ & bit) {
            // Nearly always one port on the line, whose routine is then all that is called:
            // nothing is kept across it.
            VcdPort* const* q = irqPorts_[irq].data();
            if (!q[0] || q[1]) [[unlikely]]
                return portsEoi(vm, irq);
            VcdPort& p = *q[0];
            if (p.procs.endOfInterrupt) p.procs.endOfInterrupt(p.record, p.irqHandle, vm.handle);
            return;
        }
        if (&vm == vms_[0].get() && (reflectMasked_ & bit)) {
            reflectMasked_ &= static_cast<uint16_t>(~bit);
            updatePhysicalMask();
        }
    }
    // The same for every port on the line, in order.
    [[gnu::noinline]] void portsEoi(VirtualMachine& vm, int irq);
    void maskChanged(VirtualMachine& vm, int irq, bool masked);
    void updatePhysicalMask();
    [[gnu::noinline]] void writeBothMasks(uint16_t changed, uint16_t want);  // the slave's changed
    void physicalEoi(int irq);
    [[gnu::noinline]] void slavePhysicalEoi(int irq);
    // A write to one of the PIC's ports, as the bus makes it: while nothing logs the bus and no
    // event falls due in the cycle, the cycle and the counts, then the PIC, without the bus's
    // look-up of the port's device.
    void picWrite(uint16_t port, uint8_t value) {
        if (!picDirect_ || pc_.capturesAccesses() || !pc_.chargeDirectWrite()) [[unlikely]]
            return pc_.busWrite(port, value);
        pc_.pic().write(port, value);
    }
    // The VCD's own handling of a port access by a VM that does not own the port.
    uint8_t vcdVirtualRead(VirtualMachine& vm, int comIndex, int reg);
    void noteWrite(VirtualMachine& vm, const ComRegister& r, uint8_t value);
    static constexpr uint8_t NotedAt(int reg, bool dlab) {
        switch (reg) {
            case UART_THR:
                return dlab ? kImageDivisorLow : kImageSize;
            case UART_IER:
                return dlab ? kImageDivisorHigh : kImageIer;
            case UART_LCR:
                return kImageLcr;
            case UART_MCR:
                return kImageMcr;
            default:
                return kImageSize;
        }
    }
    bool comTrapped(const VirtualMachine& vm, uint16_t port) const {
        return (vm.trapped[port >> 6] >> (port & 63)) & 1;
    }
    // Brings the port's writeTrapped up to date with the VMs' trapping and its routine.
    void noteWriteTrapping(uint16_t port);

    Host& host_;
    const std::function<void(bool)>& onInterruptFlag_;
    EnhancedModeOptions enhanced_;
    pc::Pc& pc_;
    pc::Nanoseconds trapCost_;
    // Fresh pages, untouched until used: a boot does not pay for clearing memory that is never
    // used.
    pc::ZeroedBlock<uint8_t> linear_;
    uint32_t linearUsed_ = 0;
    std::array<std::unique_ptr<VirtualMachine>, kVmCount> vms_;
    VirtualMachine* current_ = nullptr;
    bool* realFlag_;  // the real interrupt flag, where ring-0 code reaches it (pcio.h)
    std::vector<LoadedDevice> devices_;
    std::vector<std::string> missing_;
    // Port classes for the VMs' accesses: 0 none, 1 the PIC, kComClass + 8 * k + r register r of
    // COM port k.
    std::array<uint8_t, 65536> portClass_{};
    // By class, the first kComClass unused: an access indexes it with the class as it found it.
    std::array<ComRegister, kComClass + 64> comRegisters_{};
    std::array<VcdPort, 8> ports_{};
    std::array<IRQHANDLE, 16> irqHandles_{};
    uint16_t virtualisedIrqs_ = 0;  // IRQs whose interrupts go to the VCD
    // The real mask's bits that the System VM's masks and the reflected lines set: all but the
    // virtualised IRQs' and, with one of them on the slave, the cascade line's (vcd.cpp).
    uint16_t maskable_ = 0xFFFF;
    // Per IRQ: the virtualised ports on it, in the order of their COM numbers, then a null.
    std::array<std::array<VcdPort*, 9>, 16> irqPorts_{};
    uint16_t reflectMasked_ = 0;  // reflected, physically masked until the VM's EOI
    bool picDirect_ = true;       // no COM port's registers lie over the PIC's ports
    uint16_t physMask_ = 0;
    uint32_t virtualizeRequests_ = 0;
    uint64_t trappedAccesses_ = 0;
    // Counts every change that the kernel's services, deliveries and flags make, for polls:
    // a read across which it stayed the same called no service that changed anything.
    uint64_t kernelChanges_ = 0;
    // Counts the changes of the ports' classes and their trapping in any VM.
    uint64_t trapLayout_ = 0;
    uint64_t auditFailures_ = 0;
    uint64_t audited_ = 0;
};

// The VCD's register image: every write of a VM to a virtualised port passes here.
inline uint8_t* Win386::registerImage(VMHANDLE vm, int comIndex) {
    return map(vm + kVcdImageOffset + kImageSize * static_cast<uint32_t>(comIndex), kImageSize);
}

inline void Win386::noteWrite(VirtualMachine& vm, const ComRegister& r, uint8_t value) {
    uint8_t* image = vm.images + kImageSize * uint32_t{r.comIndex};
    static_assert(LCR_DLAB == 0x80);
    uint8_t at = r.noted[image[kImageLcr] >> 7];
    if (at < kImageSize) image[at] = value;
}

// The VPICD services, on this kernel's VMs.
inline int Win386::irqOf(IRQHANDLE handle) {
    if (!handle) return -1;
    return static_cast<int>(*reinterpret_cast<uint32_t*>(map(handle, 4)) & 15);
}

inline void Win386::setIntRequest(IRQHANDLE irq, VMHANDLE handle) {
    ++kernelChanges_;
    int n = irqOf(irq);
    VirtualMachine* v = findVm(handle);
    if (n < 0 || !v) return;
    v->deviceRequests |= static_cast<uint16_t>(1u << n);
}

inline void Win386::clearIntRequest(IRQHANDLE irq, VMHANDLE handle) {
    ++kernelChanges_;
    int n = irqOf(irq);
    VirtualMachine* v = findVm(handle);
    if (n < 0 || !v) return;
    v->deviceRequests &= static_cast<uint16_t>(~(1u << n));
}

// Inline in the service, with the master's EOI, which a device sends for every interrupt.
inline void Win386::physEoi(IRQHANDLE irq) {
    int n = VpicdIrq(irq);  // the known IRQs first, as the inline services find them
    if (n >= 0) physEoiIrq(n);
}

inline void Win386::physEoiIrq(int irq) {
    if (irq < 8) [[likely]]
        picWrite(PIC_MASTER_COMMAND, static_cast<uint8_t>(OCW2_SPECIFIC_EOI + irq));
    else
        physicalEoi(irq);
}

inline uint32_t Win386::getCompleteStatus(IRQHANDLE irq, VMHANDLE handle) {
    int n = irqOf(irq);
    VirtualMachine* v = findVm(handle);
    if (n < 0 || !v) return 0;
    return VpicdCompleteStatus(*v, n);
}

inline uint32_t Win386::getStatus(IRQHANDLE irq, VMHANDLE handle) {
    int n = irqOf(irq);
    VirtualMachine* v = findVm(handle);
    if (n < 0 || !v) return 0;
    return (v->iretPending & (1u << n)) ? VPICD_Stat_IRET_Pending : 0;
}

}  // namespace oxal
