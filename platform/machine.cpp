/*
 * Boots one simulated PC and carries calls between its MIDI driver, its client code and its
 * hardware. The constructor publishes the machine as the current one, fills the interrupt vectors,
 * picks the standard or enhanced execution and loads the driver last, since driver code may need
 * all the rest. Time moves through the scheduler: idle() and spend() run its events and take
 * interrupts at the boundaries between them. Callbacks and windows sit in tables whose indexes are
 * coded into far addresses and handles.
 */
#include "machine.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "mmhost.h"

namespace oxal {

// The machine's and the kernel's own operator new answer memory aligned for any ordinary type,
// and no more.
static_assert(alignof(Machine) <= alignof(std::max_align_t) &&
              alignof(Win386) <= alignof(std::max_align_t));

void Machine::NoMachine() {
    std::fprintf(stderr, "oxal: a deliverable ran with no machine booted\n");
    std::abort();
}

void InstallDefaultInterruptHandlers(pc::Pc& pc) {
    for (int irq = 0; irq < 16; ++irq) {
        uint8_t vector = static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x70 + irq - 8);
        pc::Pc* p = &pc;
        pc.vectors()[vector] = pc.code().add(
            [p, irq] {
                if (irq >= 8) p->busWrite(0xA0, 0x20);
                p->busWrite(0x20, 0x20);
            },
            "BIOS IRQ " + std::to_string(irq));
    }
}

// The members read options_, not the parameter, which has been moved from by then, so options_
// must stay declared ahead of them.
Machine::Machine(MachineOptions options)
    : options_(std::move(options)),
      pc_(options_.pc),
      files_(options_.windowsDirectory),
      profiles_(files_),
      dosFiles_(files_) {
    if (current_) {
        std::fprintf(stderr, "oxal: only one machine can run at a time\n");
        std::abort();
    }
    current_ = this;
    win16::PublishLocalDescriptors(memory_.descriptors());
    InstallDefaultInterruptHandlers(pc_);
    if (options_.mode == WindowsMode::Enhanced) {
        win386_ =
            Win386::boot(pc_, {options_.enhanced, options_.trapCost}, kernelHost_, onInterruptFlag);
        execution_ = win386_->systemVmExecution();
        // The devices' start-up code reaches the processor through execution().
        win386_->start();
    } else {
        // The raw pointers are taken while the concrete type is known; execution_ keeps only the
        // base class.
        auto standard = std::make_unique<StandardExecution>(*this);
        standard_ = standard.get();
        currentStandard_ = standard_;
        execution_ = std::move(standard);
    }
    loadMidiDriver();
}

Machine::~Machine() {
    // The images' static data is reset at the next boot; nothing runs at shutdown.
    standard_ = nullptr;
    currentStandard_ = nullptr;
    // In enhanced mode this was obtained from win386_, so it goes before the kernel does.
    execution_.reset();
    win386_.reset();
    win16::PublishLocalDescriptors(nullptr);
    // The published table points into callbacks_, whose storage is freed once this body ends.
    clientCallbacks = {nullptr, 0};
    current_ = nullptr;
}

std::vector<std::string> Machine::KernelHost::systemIni(const std::string& section,
                                                        const std::string& key) {
    return machine_.profiles().values(section, key, "SYSTEM.INI");
}

bool Machine::KernelHost::systemIniValue(const std::string& section, const std::string& key,
                                         std::string* value) {
    return machine_.profiles().lookup(section, key, value, "SYSTEM.INI");
}

const VirtualDeviceImage* Machine::KernelHost::findVirtualDevice(
    const std::string& fileName) const {
    return machine_.findVirtualDeviceImage(fileName);
}

// Compares whole names without regard to case, as DOS does; the first match wins, and null means
// that no such file is on the disk.
const InstallableDriverImage* Machine::findDriverImage(const std::string& fileName) const {
    for (const auto* image : options_.drivers) {
        if (strcasecmp(image->fileName, fileName.c_str()) == 0) return image;
    }
    return nullptr;
}

const VirtualDeviceImage* Machine::findVirtualDeviceImage(const std::string& fileName) const {
    for (const auto* image : options_.virtualDevices) {
        if (strcasecmp(image->fileName, fileName.c_str()) == 0) return image;
    }
    return nullptr;
}

// An empty or unknown name leaves the machine running without a driver. Otherwise the data segment
// is loaded first, because the library's entry code already works on it, and the driver messages
// follow only after that entry succeeds.
void Machine::loadMidiDriver() {
    if (options_.midiDriver.empty()) return;
    midiDriver_ = findDriverImage(options_.midiDriver);
    if (!midiDriver_) return;
    midiDriver_->loadDataSegment();
    // The library's instance handle is its data segment's selector.
    midiInstance_ = 0x0EF7;
    libEntryResult_ = midiDriver_->libEntry(midiInstance_, midiInstance_, 0, "");
    if (!libEntryResult_) {
        // From here on modMessage() and midMessage() answer MMSYSERR_NODRIVER and
        // sendDriverMessage() answers 0, while libEntryResult() still tells why.
        midiDriver_ = nullptr;
        return;
    }
    loadResult_ = sendDriverMessage(DRV_LOAD, 0, 0);
    enableResult_ = sendDriverMessage(DRV_ENABLE, 0, 0);
}

static constexpr DWORD kDriverId = 1;
static constexpr HDRVR kDriverHandle = 0x0F3E;

LRESULT Machine::sendDriverMessage(UINT message, LPARAM p1, LPARAM p2) {
    if (!midiDriver_) return 0;
    return midiDriver_->driverProc(kDriverId, kDriverHandle, message, p1, p2);
}

DWORD Machine::modMessage(UINT deviceId, UINT message, DWORD p1, DWORD p2) {
    if (!midiDriver_) return MMSYSERR_NODRIVER;
    return midiDriver_->modMessage(deviceId, message, 0, p1, p2);
}

DWORD Machine::midMessage(UINT deviceId, UINT message, DWORD p1, DWORD p2) {
    if (!midiDriver_) return MMSYSERR_NODRIVER;
    return midiDriver_->midMessage(deviceId, message, 0, p1, p2);
}

void Machine::runUntilTime(pc::Nanoseconds time) {
    execution_->idle(time, nullptr, nullptr);
}

void Machine::runFor(pc::Nanoseconds duration) {
    runUntilTime(now() + duration);
}

void Machine::spend(pc::Nanoseconds duration) {
    // Devices go on meanwhile, and whatever interrupt the flag in force allows is taken as it
    // comes: in enhanced mode ring 0 serves the real IRQs while a VM computes with its own
    // interrupts off.
    pc::Scheduler& s = pc_.scheduler();
    // Fixed before the loop, so the bus time that interrupt handlers use up counts within the
    // duration instead of extending it.
    pc::Nanoseconds until = s.now() + duration;
    // An event due exactly at the end still runs: spending 100 from time 1000 includes one at
    // 1100.
    while (s.nextEventTime() <= until) {
        s.runNext();
        execution_->boundary();
    }
    s.advanceTo(until);
    // Takes an interrupt that was pending before the span began, even if no event fell within it.
    execution_->boundary();
}

// A predicate that is true already costs no time and takes no interrupt. Otherwise a pointer to it
// travels through idle() as the context, which is sound because idle() returns before the
// reference ends.
bool Machine::runUntil(const std::function<bool()>& pred, pc::Nanoseconds limit) {
    if (pred()) return true;
    auto stop = [](void* p) { return (*static_cast<const std::function<bool()>*>(p))(); };
    return execution_->idle(now() + limit, stop,
                            const_cast<void*>(static_cast<const void*>(&pred)));
}

// A deque does not move its elements when it grows at the end, so the pointer stored in the
// callback table stays good as more functions are added.
FARPROC Machine::addCallback(DriverCallbackFn fn) {
    functions_.push_back(std::move(fn));
    return addCallback(
        [](void* f, HDRVR device, UINT message, DWORD instance, DWORD p1, DWORD p2) {
            (*static_cast<DriverCallbackFn*>(f))(device, message, instance, p1, p2);
        },
        &functions_.back());
}

FARPROC Machine::addCallback(DriverCallbackRoutine routine, void* context) {
    uint32_t index = static_cast<uint32_t>(callbacks_.size());
    callbacks_.push_back({routine, context});
    // Growing the vector may move it, so the pointer and count are published again after every
    // addition.
    clientCallbacks = {callbacks_.data(), static_cast<uint32_t>(callbacks_.size())};
    // A selector holds 4096 entries spaced 16 bytes apart, which fills its 64 KB. Index 4097
    // becomes selector 0x3007 + 8 = 0x300F and offset 0x0010; callCallback() reverses this.
    return ((kCallbackSelector + (index / 4096) * 8) << 16) | ((index % 4096) * 16);
}

void Machine::NoCallback(FARPROC address) {
    std::fprintf(stderr, "oxal: callback to %04X:%04X, where there is no code\n", address >> 16,
                 address & 0xFFFF);
    std::abort();
}

uint16_t Machine::createWindow(std::function<void(const WindowMessage&)> windowProc) {
    windows_.push_back(std::move(windowProc));
    // The size already counts the new window, so the first handle is 0x1004 and the second 0x1008.
    return static_cast<uint16_t>(0x1000 + windows_.size() * 4);
}

void Machine::postMessage(const WindowMessage& message) {
    queue_.push_back(message);
}

// Messages that a window procedure posts while it runs are delivered in the same call. A message
// for an unknown window is dropped but still counted.
size_t Machine::pumpMessages() {
    size_t n = 0;
    while (!queue_.empty()) {
        // Copied and removed before delivery, so a procedure that pumps messages itself does not
        // receive this one again.
        WindowMessage m = queue_.front();
        queue_.pop_front();
        size_t index = (m.hwnd - 0x1000) / 4;
        if (m.hwnd >= 0x1004 && index >= 1 && index <= windows_.size()) windows_[index - 1](m);
        ++n;
    }
    return n;
}

// --- Standard mode ---

namespace {

// What the standard-mode processor's reads leave behind.
struct BusState {
    // same() leaves out accesses, since each read adds to it and no two states would ever match;
    // poll() uses the difference to charge the repeats.
    uint64_t events, changes, accesses;
    bool flag;
    bool same(const BusState& o) const {
        return events == o.events && changes == o.changes && flag == o.flag;
    }
};

}  // namespace

// With reads of 1000 ns and the next event 10000 ns after a settled first read, (10000 - 1) / 1000
// = 9 reads are charged at once. The eleventh is made for real and ends just as the event falls
// due.
uint8_t StandardExecution::poll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf,
                                uint32_t count, uint32_t* reads) {
    pc::Scheduler& s = pc_.scheduler();
    return PollLoop(
        s, mask, match, anyOf, count, reads, false,
        [&] {
            // Keeps the log entries of this one read, so that the skipped repeats can be logged
            // from them.
            pc_.beginCapture();
            uint8_t v = in(port);
            pc_.endCapture();
            return v;
        },
        [&] {
            return BusState{s.eventsRun(), pc_.changes(), pc_.busAccesses(), pc_.interruptFlag()};
        },
        [&](uint64_t k, pc::Nanoseconds period, const BusState& before, const BusState& after) {
            pc_.repeatCaptured(after.accesses - before.accesses, k, period);
        });
}

// The flag is off while a handler runs, so its own port accesses do not nest another interrupt
// unless it enables them. Interrupts still pending afterwards are taken by the loop.
void StandardExecution::takeInterrupts() {
    while (pc_.interruptFlag() && pc_.pic().interruptPending()) {
        uint8_t vector = pc_.pic().acknowledge();
        // The processor pushes the flags and clears IF; IRET puts them back.
        pc_.setInterruptFlag(false);
        if (machine_.onInterruptFlag) machine_.onInterruptFlag(false);
        pc_.code().call(pc_.vectors()[vector]);
        // Set directly, because enable() would call boundary() and nest a call for the next
        // interrupt.
        pc_.setInterruptFlag(true);
        if (machine_.onInterruptFlag) machine_.onInterruptFlag(true);
    }
}

// Handlers run before `stop` is asked, so it sees what they have done.
bool StandardExecution::idle(pc::Nanoseconds until, bool (*stop)(void*), void* context) {
    return IdleLoop(pc_.scheduler(), until, stop, context, [this] { boundary(); });
}

}  // namespace oxal
