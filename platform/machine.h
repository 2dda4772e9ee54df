// One boot of one PC with Windows 3.1 in standard or enhanced mode: the hardware, the windows
// directory, the Windows services and the loaded deliverables. Only one machine exists at a
// time; the API functions that the deliverables call reach the current one.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc/execution.h"
#include "mmhost.h"
#include "module.h"
#include "pc/pc.h"
#include "win16/dosfs.h"
#include "win16/files.h"
#include "win16/memory.h"
#include "win16/profile.h"
#include "win16/user.h"
#include "win386/win386.h"

namespace oxal {

namespace win16 {
struct TimerDriver;  // the multimedia timer
}

enum class WindowsMode { Standard, Enhanced };

struct MachineOptions {
    WindowsMode mode = WindowsMode::Standard;
    std::filesystem::path windowsDirectory;  // must exist; holds SYSTEM.INI and WIN.INI
    pc::Pc::Options pc;
    uint16_t windowsVersion = 0x0A03;                 // GetVersion's low word: 3.10
    pc::Nanoseconds trapCost = 5 * pc::kMicrosecond;  // enhanced mode: ring 0 and back
    EnhancedModeOptions enhanced;
    // The files on the machine's disk that the loaders can find by name.
    std::vector<const InstallableDriverImage*> drivers;
    std::vector<const VirtualDeviceImage*> virtualDevices;
    // The installable MIDI driver that the multimedia system loads at start ("" for none).
    std::string midiDriver = "oxalmid.drv";
};

// A posted window message, for window callbacks.
struct WindowMessage {
    uint16_t hwnd;
    uint16_t message;
    uint16_t wParam;
    uint32_t lParam;
    pc::Nanoseconds time;
};

class StandardExecution;

class Machine {
public:
    explicit Machine(MachineOptions options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    // The PC's port table spans sixteen pages, which the constructor clears: they are made at
    // once.
    static void* operator new(size_t size) { return pc::NewPopulated(size); }
    static void operator delete(void* p, size_t size) { pc::DeletePopulated(p, size); }

    // Inline: every port access of the deliverables asks for the current machine.
    static Machine& current() {
        if (!current_) [[unlikely]]
            NoMachine();
        return *current_;
    }
    static bool exists() { return current_ != nullptr; }

    const MachineOptions& options() const { return options_; }
    WindowsMode mode() const { return options_.mode; }
    pc::Pc& pc() { return pc_; }
    pc::Scheduler& scheduler() { return pc_.scheduler(); }
    pc::Nanoseconds now() const { return pc_.now(); }
    Execution& execution() { return *execution_; }
    // The execution in standard mode, null in enhanced mode.
    StandardExecution* standardExecution() { return standard_; }
    // The same of the current machine, null when there is none: one load for the port I/O
    // entry points (pcio.h).
    static StandardExecution* currentStandardExecution() { return currentStandard_; }
    win16::SegmentedMemory& memory() { return memory_; }
    win16::DosFileSystem& files() { return files_; }
    win16::Profiles& profiles() { return profiles_; }
    win16::DosFiles& dosFiles() { return dosFiles_; }  // open file handles
    win16::User& user() { return user_; }              // dialogs, message boxes, help
    Win386* win386() { return win386_.get(); }

    // --- The installable MIDI driver ---
    const InstallableDriverImage* midiDriver() const { return midiDriver_; }
    HINSTANCE midiDriverInstance() const { return midiInstance_; }
    UINT libEntryResult() const { return libEntryResult_; }
    LRESULT loadResult() const { return loadResult_; }
    LRESULT enableResult() const { return enableResult_; }
    // The host's SendDriverMessage to the MIDI driver.
    LRESULT sendDriverMessage(UINT message, LPARAM p1, LPARAM p2);
    DWORD modMessage(UINT deviceId, UINT message, DWORD p1, DWORD p2);
    DWORD midMessage(UINT deviceId, UINT message, DWORD p1, DWORD p2);
    const InstallableDriverImage* findDriverImage(const std::string& fileName) const;
    const VirtualDeviceImage* findVirtualDeviceImage(const std::string& fileName) const;

    // --- Letting time pass ---
    void runFor(pc::Nanoseconds duration);
    void runUntilTime(pc::Nanoseconds time);
    // The processor computes for `duration` without touching the bus (a slow callback, say):
    // devices go on meanwhile; interrupts are taken as they come if the flag allows.
    void spend(pc::Nanoseconds duration);
    // Runs idle until pred answers true (checked after every event) or `limit` passes.
    bool runUntil(const std::function<bool()>& pred, pc::Nanoseconds limit);

    // --- Client code that the host calls back ---
    using DriverCallbackFn =
        std::function<void(HDRVR device, UINT message, DWORD instance, DWORD param1, DWORD param2)>;
    // A plain function and what it works on: the form for callbacks that run for every message.
    using DriverCallbackRoutine = void (*)(void* context, HDRVR device, UINT message,
                                           DWORD instance, DWORD param1, DWORD param2);
    FARPROC addCallback(DriverCallbackFn fn);
    FARPROC addCallback(DriverCallbackRoutine routine, void* context);
    // The routine behind a callback address, for a caller that calls it again and again; false
    // where the address names none yet. An entry never changes once it is added.
    bool findCallback(FARPROC address, ClientCallback& found) const {
        uint32_t selectors = (address >> 16) - kCallbackSelector, offset = address & 0xFFFF;
        size_t index = static_cast<size_t>(selectors / 8) * 4096 + offset / 16;
        if ((selectors % 8) | (offset % 16) || index >= callbacks_.size()) return false;
        found = callbacks_[index];
        return true;
    }
    // Inline: every notification and every timer event comes this way.
    bool callCallback(FARPROC address, HDRVR device, UINT message, DWORD instance, DWORD p1,
                      DWORD p2) {
        uint32_t selector = address >> 16, offset = address & 0xFFFF;
        // Below the first selector the difference wraps to a huge count: no callback.
        uint32_t selectors = selector - kCallbackSelector;
        size_t index = static_cast<size_t>(selectors / 8) * 4096 + offset / 16;
        if ((selectors % 8) | (offset % 16) || index >= callbacks_.size()) [[unlikely]]
            NoCallback(address);
        // A copy: the callback may add callbacks, and so move the table, while it runs.
        Callback c = callbacks_[index];
        c.routine(c.context, device, message, instance, p1, p2);
        return true;
    }
    // Window callbacks post here; the application pumps.
    uint16_t createWindow(std::function<void(const WindowMessage&)> windowProc);
    void postMessage(const WindowMessage& message);
    // Delivers every posted message to its window; answers how many.
    size_t pumpMessages();
    const std::deque<WindowMessage>& messageQueue() const { return queue_; }

    // --- Services whose results tests set and observe ---
    struct DefDriverProcCall {
        DWORD driverId;
        HDRVR driver;
        UINT message;
        LPARAM p1, p2;
    };
    std::vector<DefDriverProcCall> defDriverProcCalls;
    LRESULT defDriverProcResult = 0;

    // Hooks the API layer calls; other parts of the platform (the multimedia system, the
    // dialog manager) attach here.
    std::function<void(bool enabled)> onInterruptFlag;
    // The multimedia timer, from its first event; its interrupt handler holds it.
    std::weak_ptr<win16::TimerDriver> timerDriver;

private:
    [[noreturn]] static void NoMachine();
    [[noreturn]] static void NoCallback(FARPROC address);
    static inline Machine* current_ = nullptr;
    static inline StandardExecution* currentStandard_ = nullptr;  // current_'s standard_
    // Callback addresses live in their own code selectors, 0x3007 upwards.
    static constexpr uint32_t kCallbackSelector = kClientCodeSelector;
    void loadMidiDriver();

    MachineOptions options_;
    pc::Pc pc_;
    win16::SegmentedMemory memory_;
    win16::DosFileSystem files_;
    win16::Profiles profiles_;
    win16::DosFiles dosFiles_;
    win16::User user_;
    std::unique_ptr<Execution> execution_;
    StandardExecution* standard_ = nullptr;  // execution_ in standard mode
    // What the enhanced-mode kernel reads from this machine; it outlives the kernel.
    class KernelHost final : public Win386::Host {
    public:
        explicit KernelHost(Machine& machine) : machine_(machine) {}
        std::vector<std::string> systemIni(const std::string& section,
                                           const std::string& key) override;
        bool systemIniValue(const std::string& section, const std::string& key,
                            std::string* value) override;
        const VirtualDeviceImage* findVirtualDevice(const std::string& fileName) const override;

    private:
        Machine& machine_;
    };
    KernelHost kernelHost_{*this};
    std::unique_ptr<Win386> win386_;
    const InstallableDriverImage* midiDriver_ = nullptr;
    HINSTANCE midiInstance_ = 0;
    UINT libEntryResult_ = 0;
    LRESULT loadResult_ = 0;
    LRESULT enableResult_ = 0;
    using Callback = ClientCallback;
    std::vector<Callback> callbacks_;  // published in clientCallbacks
    // The functions given as such, each in its own place: the table points at them.
    std::deque<DriverCallbackFn> functions_;
    std::vector<std::function<void(const WindowMessage&)>> windows_;
    std::deque<WindowMessage> queue_;
};

// The standard-mode processor: port accesses reach the bus, CLI and STI the real flag. The port
// I/O entry points call it directly, so what every access does is inline.
class StandardExecution final : public Execution {
public:
    explicit StandardExecution(Machine& machine) : machine_(machine), pc_(machine.pc()) {}
    uint8_t in(uint16_t port) override {
        uint8_t v = pc_.busRead(port);
        if (pc_.interruptFlag() && pc_.pic().interruptPending()) takeInterrupts();
        return v;
    }
    uint8_t poll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                 uint32_t* reads) override;
    // A UART's register, the usual write, reaches it directly where the bus is not logged and
    // no event falls due in the cycle, as ring 0's does in enhanced mode.
    void out(uint16_t port, uint8_t value) override {
        pc::Uart* uart = pc_.directUart(port);
        if (uart && pc_.chargeDirectWrite()) [[likely]] {
            auto offset = static_cast<uint16_t>(port - uart->base());
            if (!uart->writeHoldingOnly(offset, value)) [[unlikely]]
                writeUart(uart, offset, value);
        } else {
            pc_.busWrite(port, value);
        }
        boundary();
    }
    void disable() override {
        if (pc_.interruptFlag() && machine_.onInterruptFlag) machine_.onInterruptFlag(false);
        pc_.setInterruptFlag(false);
    }
    void enable() override {
        bool was = pc_.interruptFlag();
        pc_.setInterruptFlag(true);
        if (!was) {
            if (machine_.onInterruptFlag) machine_.onInterruptFlag(true);
            boundary();
        }
    }
    bool interruptsEnabled() const override { return pc_.interruptFlag(); }
    void ioDelay() override { pc_.scheduler().advance(pc_.busCycle()); }
    uint32_t getVector(uint8_t vector) override { return pc_.vectors()[vector]; }
    void setVector(uint8_t vector, uint32_t handler) override { pc_.vectors()[vector] = handler; }
    void boundary() override {
        if (pc_.interruptFlag() && pc_.pic().interruptPending()) takeInterrupts();
    }
    bool idle(pc::Nanoseconds until, bool (*stop)(void*), void* context) override;

private:
    void takeInterrupts();
    // A write to a UART that does more than fill its holding register, charged already.
    [[gnu::noinline]] static void writeUart(pc::Uart* uart, uint16_t offset, uint8_t value) {
        uart->write(offset, value);
    }

    Machine& machine_;
    pc::Pc& pc_;
};

// Installs the BIOS's handlers on the hardware interrupt vectors: each acknowledges its line.
void InstallDefaultInterruptHandlers(pc::Pc& pc);

}  // namespace oxal
