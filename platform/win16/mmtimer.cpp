// The multimedia timer driver. It owns channel 0 of the 8254, programmed as a rate generator
// with a period of one millisecond while any event runs, and its own handler on IRQ 0's vector.
//
// The handler ends the interrupt (non-specific EOI) before it calls any client, and calls them
// with interrupts enabled. The serial port's IRQ can therefore nest inside a timer callback, and
// a callback that sends MIDI for longer than a millisecond does not lose ticks: a tick that
// arrives meanwhile is counted by a nested entry of the handler, which returns at once, and the
// outer entry fires whatever fell due before it gives up. Ending the interrupt only after the
// callbacks would hold every lower-priority IRQ, the serial port's included, for as long as the
// slowest callback takes.
#include "win16/mmsystem.h"

#include <memory>
#include <vector>

#include "machine.h"
#include "pic8259.h"
#include "pit8254.h"

namespace oxal::win16 {

namespace {

// 1193182 Hz / 1193: one tick every 0.99985 ms.
constexpr uint16_t kMillisecondCount = 1193;
constexpr uint8_t kTimerVector = PIC_MASTER_VECTORS;  // IRQ 0

struct TimerEvent {
    UINT id = 0;
    bool running = false;
    bool periodic = false;
    UINT period = 0;
    uint32_t due = 0;  // tick at which it fires next
    FARPROC callback = 0;
    ClientCallback routine{};  // behind `callback`, found when the event is set; null: not there
    DWORD user = 0;
};

}  // namespace

struct TimerDriver {
    explicit TimerDriver(Machine& m) : machine(m), cpu(m.execution()) {}
    Machine& machine;
    Execution& cpu;      // the processor its handler and its clients run on
    uint32_t ticks = 0;  // IRQ 0 ticks since the channel was started
    bool ticking = false;
    bool dispatching = false;
    UINT lastId = 0;
    std::vector<TimerEvent> events;
};

namespace {

bool Due(const TimerEvent& e, uint32_t ticks) {
    return e.running && static_cast<int32_t>(ticks - e.due) >= 0;
}

bool AnyRunning(const TimerDriver& d) {
    for (const auto& e : d.events)
        if (e.running) return true;
    return false;
}

void StartTicking(TimerDriver& d) {
    if (d.ticking) return;
    d.cpu.out(PIT_CONTROL, PIT_SELECT_COUNTER0 | PIT_ACCESS_LOW_HIGH | PIT_MODE2);  // binary
    d.cpu.out(PIT_COUNTER0, static_cast<uint8_t>(kMillisecondCount));
    d.cpu.out(PIT_COUNTER0, static_cast<uint8_t>(kMillisecondCount >> 8));
    d.ticking = true;
}

void StopTicking(TimerDriver& d) {
    if (!d.ticking) return;
    // A control word without a count leaves the channel waiting: no more IRQ 0 edges.
    d.cpu.out(PIT_CONTROL, PIT_SELECT_COUNTER0 | PIT_ACCESS_LOW_HIGH | PIT_MODE2);
    d.ticking = false;
}

void TimerInterrupt(TimerDriver& d) {
    d.cpu.out(PIC_MASTER_COMMAND, OCW2_EOI);
    ++d.ticks;
    if (d.dispatching) return;  // the entry below fires what this tick made due
    d.dispatching = true;
    d.cpu.enable();
    for (bool again = true; again;) {
        again = false;
        uint32_t ticks = d.ticks;
        // By index, and copying what is needed: a callback may set or kill events.
        for (size_t i = 0; i < d.events.size(); ++i) {
            if (!Due(d.events[i], d.ticks)) continue;
            TimerEvent& e = d.events[i];
            if (e.periodic)
                e.due += e.period;
            else
                e.running = false;
            UINT id = e.id;
            FARPROC callback = e.callback;
            ClientCallback routine = e.routine;
            DWORD user = e.user;
            if (routine.routine) [[likely]]
                routine.routine(routine.context, static_cast<HDRVR>(id), 0, user, 0, 0);
            else
                d.machine.callCallback(callback, id, 0, user, 0, 0);
            // Another pass fires something only when this event has fallen more than a period
            // behind, or a tick has come meanwhile: an event a callback sets is due a tick on
            // at the earliest.
            again = again || Due(d.events[i], d.ticks) || d.ticks != ticks;
        }
    }
    d.cpu.disable();
    d.dispatching = false;
    if (!AnyRunning(d)) StopTicking(d);
}

// The driver's data lives with its handler in the machine's code table, so that every boot
// starts a timer driver of its own and the last one goes with its machine.
std::shared_ptr<TimerDriver> Driver(Machine& m) {
    std::shared_ptr<TimerDriver> d = m.timerDriver.lock();
    if (d) return d;
    d = std::make_shared<TimerDriver>(m);
    m.timerDriver = d;
    // The handler holds the driver's data; the machine's code table holds the handler.
    FARPROC handler = m.pc().code().add([d] { TimerInterrupt(*d); }, "MMSYSTEM timer IRQ 0");
    m.execution().setVector(kTimerVector, handler);
    return d;
}

}  // namespace

// The flag as it was, for Restore.
bool Save(Execution& cpu) {
    bool enabled = cpu.interruptsEnabled();
    cpu.disable();
    return enabled;
}
void Restore(Execution& cpu, bool enabled) {
    if (enabled)
        cpu.enable();
    else
        cpu.disable();
}

UINT SetTimerEvent(Machine& m, UINT delay, LPTIMECALLBACK callback, DWORD user, UINT flags) {
    if (delay < kTimerPeriodMin || delay > kTimerPeriodMax || callback == 0) return 0;
    if (flags & ~TIME_PERIODIC) return 0;
    std::shared_ptr<TimerDriver> d = Driver(m);
    bool interrupts = Save(d->cpu);
    if (!d->ticking) d->ticks = 0;
    TimerEvent e;
    do {
        e.id = ++d->lastId;
    } while (e.id == 0);
    e.running = true;
    e.periodic = flags & TIME_PERIODIC;
    e.period = delay;
    e.due = d->ticks + delay;
    e.callback = callback;
    if (!m.findCallback(callback, e.routine)) e.routine = {};
    e.user = user;
    // A finished event's slot is used again.
    bool placed = false;
    for (auto& slot : d->events) {
        if (!slot.running) {
            slot = e;
            placed = true;
            break;
        }
    }
    if (!placed) d->events.push_back(e);
    StartTicking(*d);
    Restore(d->cpu, interrupts);
    return e.id;
}

UINT KillTimerEvent(Machine& m, UINT id) {
    std::shared_ptr<TimerDriver> d = m.timerDriver.lock();
    if (!d || id == 0) return TIMERR_NOCANDO;
    bool interrupts = Save(d->cpu);
    UINT result = TIMERR_NOCANDO;
    for (auto& e : d->events) {
        if (e.running && e.id == id) {
            e.running = false;
            result = TIMERR_NOERROR;
        }
    }
    if (!d->dispatching && !AnyRunning(*d)) StopTicking(*d);
    Restore(d->cpu, interrupts);
    return result;
}

}  // namespace oxal::win16
