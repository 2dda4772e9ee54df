// oxal bridge's JACK client: one MIDI input port and one MIDI output port, and two lock-free
// rings between JACK's process thread and the thread that runs the machine.
//
// The process callback never blocks and never allocates: it copies each event of the input port,
// with the host time of its frame, into one ring, and writes the events of the other ring whose
// time has passed into the output port, one period after the time they were delivered at and so
// at the frame of the period in which they were delivered.
#pragma once
#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace oxal::bridge {

// An event from the input port, at the host time of its frame (HostNow's clock).
struct JackEvent {
    uint64_t hostTime = 0;
    std::vector<uint8_t> bytes;
};

class JackLink {
public:
    struct Options {
        std::string clientName = "oxal";
        std::string serverName;  // empty: the one JACK's environment names, or "default"
        size_t ringBytes = 1 << 20;
    };
    enum class Failure { None, NoServer, Other };

    // Opens the client without starting a server, and registers its ports. On failure answers
    // null with a one-line reason.
    static std::unique_ptr<JackLink> Open(const Options& options, std::string& error,
                                          Failure& failure);
    ~JackLink();
    JackLink(const JackLink&) = delete;
    JackLink& operator=(const JackLink&) = delete;

    // Starts the process callback. Answers an error text, or empty.
    std::string activate();
    // Wires a port to ours: a port that sends to our input port, a port that receives to our
    // output port; a name without ':' stands for every MIDI port of that client. Adds each
    // connection made to `made` ("seq:out -> oxal:midi_in"). Answers an error text, or empty.
    std::string connect(const std::string& name, std::vector<std::string>& made);

    std::string clientName() const;
    std::string inputPortName() const;
    std::string outputPortName() const;
    const std::string& serverName() const { return serverName_; }
    uint32_t sampleRate() const;
    uint32_t bufferSize() const;

    // --- The machine's thread ---
    // The next event from the input port, or false when none waits.
    bool receive(JackEvent& event);
    // An event from the input port waits.
    bool receiving() const { return jack_ringbuffer_read_space(toMachine_) > 0; }
    // An event for the output port, delivered at `hostTime`; kept here while the ring is full.
    void send(uint64_t hostTime, const std::vector<uint8_t>& bytes);
    // Moves what waits into the ring, as far as there is room.
    void flush();
    // Events not yet written into the output port.
    bool sending() const;
    // Sleeps until the host time, new input, the server's going away, or a signal.
    void wait(uint64_t hostDeadline);

    // The server went away (shut down, or this client was thrown out); the reason it gave.
    bool gone() const { return gone_.load(std::memory_order_acquire); }
    std::string goneReason() const;
    // Events of the input port that found the ring full.
    uint64_t droppedIn() const { return droppedIn_.load(std::memory_order_relaxed); }

private:
    JackLink() = default;
    static int Process(jack_nframes_t frames, void* self);
    static void Shutdown(jack_status_t code, const char* reason, void* self);
    int process(jack_nframes_t frames);
    uint64_t jackToHost(jack_time_t t) const;
    jack_time_t hostToJack(uint64_t host) const;

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_ringbuffer_t* toMachine_ = nullptr;
    jack_ringbuffer_t* fromMachine_ = nullptr;
    sem_t wake_;
    bool semaphore_ = false;
    bool active_ = false;
    std::string serverName_;
    int64_t jackMinusHost_ = 0;  // microseconds: JACK's clock less HostNow's

    // The process thread's own: what is left of an event too large for one period's buffer.
    std::atomic<uint32_t> partLeft_{0};
    jack_nframes_t partOffset_ = 0;

    std::atomic<bool> gone_{false};
    char goneReason_[256] = {};
    std::atomic<uint64_t> droppedIn_{0};

    // The machine thread's own: events that found the ring full.
    std::deque<std::vector<uint8_t>> waiting_;
    // The most bytes an event in the ring holds: a longer one goes in parts.
    size_t largestEvent_ = 1;
};

}  // namespace oxal::bridge
