// The application that oxal bridge runs inside the simulated Windows. It opens OXALMID's output
// and input devices as any MIDI program of the time would, sends what the host hands it at the
// virtual time it is due (midiOutShortMsg for a short message, midiOutLongMsg for a SysEx), and
// collects what the input device delivers, a SysEx joined from the buffers it came in.
//
// It makes one call into the output device per turn of the host's loop, and a SysEx goes out in
// pieces of a few bytes: the driver sends a long message with interrupts disabled, and a 16450
// holds one received byte, so a SysEx sent whole would overrun everything that arrives meanwhile
// in standard mode. Between two pieces the receive interrupt runs, and the host loop can keep
// virtual time close to the host's clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "machine.h"
#include "win16/midiin.h"
#include "win16/midiout.h"

namespace oxal::bridge {

// One message the input device delivered.
struct Delivered {
    pc::Nanoseconds time;        // virtual time of the callback that completed it
    std::vector<uint8_t> bytes;  // a short message with its status, or a whole SysEx
};

struct ApplicationFigures {
    uint64_t messagesOut = 0, bytesOut = 0;  // handed to the output device
    uint64_t messagesIn = 0, bytesIn = 0;    // delivered by the input device
    uint64_t errorsIn = 0;                   // MIM_ERROR and MIM_LONGERROR notifications
    uint64_t notesSilenced = 0;              // Note Offs sent at the end for sounding notes
    uint64_t pedalsReleased = 0;             // sustain pedals let go at the end
    uint64_t channelsSilenced = 0;           // All Notes Off sent at the end
    uint64_t droppedEvents = 0;              // posted while too much waited already
};

class Application {
public:
    // A SysEx of n bytes goes out in ceil(n / piece) long messages; 0 sends it whole.
    static constexpr size_t kDefaultSysexPiece = 1;

    Application() = default;
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Opens the output and the input device and starts input. Answers an error text, or empty.
    std::string open(Machine& machine, size_t sysexPiece);
    // Closes both devices (input first: whatever a buffer holds is delivered).
    void close();

    // Queues the bytes of one event to be sent from virtual time `due` on, after everything
    // queued before it. An event holds a SysEx (it starts with F0, or continues one that has not
    // ended yet) or one or more short messages; data bytes after a message's own repeat its
    // status, as running status does. Answers false, and counts the event as dropped, when a
    // mebibyte waits already.
    bool post(pc::Nanoseconds due, const uint8_t* bytes, size_t size);
    // Makes at most one call into the output device for what is due now. Answers the virtual
    // time at which something is due next: now when more waits, UINT64_MAX when nothing does.
    pc::Nanoseconds send();
    // Nothing queued and no SysEx half sent.
    bool idle() const { return queue_.empty() && !sysexActive_; }

    // Task-time care of the input device: returned buffers go back into its queue.
    void service();
    // The messages delivered since the last call, in order.
    std::vector<Delivered> takeDelivered();

    // Ending: drops what waits, ends a SysEx half sent with F7, and queues a Note Off for every
    // note still sounding, the sustain pedal let go where it is down, and All Notes Off on every
    // channel that was used.
    void silence();

    const ApplicationFigures& figures() const { return figures_; }

private:
    struct Outgoing {
        pc::Nanoseconds due;
        bool sysex;
        std::vector<uint8_t> bytes;
    };
    std::string openInput();  // "" when the input device is open with its buffers
    void onInput(UINT message, DWORD p1);
    void track(const std::vector<uint8_t>& message);
    void sendPiece();

    Machine* machine_ = nullptr;
    size_t piece_ = kDefaultSysexPiece;

    // Output.
    HMIDIOUT out_ = 0;
    FARPTR header_ = 0;         // the long message header, prepared, holding one piece
    DWORD headerCapacity_ = 0;  // bytes its buffer holds
    std::deque<Outgoing> queue_;
    size_t queuedBytes_ = 0;
    bool sysexOpen_ = false;    // the last SysEx posted has not ended with F7 yet
    bool sysexActive_ = false;  // a SysEx is being sent piece by piece
    std::vector<uint8_t> sysex_;
    size_t sysexAt_ = 0;
    bool sounding_[16][128] = {};
    uint16_t pedalsDown_ = 0;    // a bit per channel
    uint16_t channelsUsed_ = 0;  // a bit per channel that carried a channel message

    // Input.
    HMIDIIN in_ = 0;
    std::vector<FARPTR> returned_;  // buffers back from the driver, queued again at task time
    std::vector<uint8_t> sysexIn_;  // a SysEx whose F7 has not come yet
    pc::Nanoseconds sysexInTime_ = 0;
    std::vector<Delivered> delivered_;

    ApplicationFigures figures_;
};

}  // namespace oxal::bridge
