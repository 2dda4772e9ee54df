// The input client, an application inside the simulated Windows: it opens the MIDI input device
// with buffers for everything the driver may hand back at once, takes the driver's notifications
// in its callback at interrupt time and queues the buffers again from its loop at task time.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "machine.h"
#include "win16/midiin.h"

namespace oxal::run {

// A notification the input client took, as it came; or, from Session::onMessage, a whole
// message: a SysEx that came in several buffers joined, with the time and stamp of its last.
struct Received {
    pc::Nanoseconds time;  // virtual time of the callback
    uint32_t stamp;        // the driver's time stamp: milliseconds since input was started
    UINT message;          // MIM_DATA, MIM_LONGDATA, MIM_ERROR or kMimLongError
    std::vector<uint8_t> bytes;
    uint32_t firstPieceBefore = 0;  // a joined SysEx: how many ms before `stamp` its first came
};

// The host's MIM_LONGERROR: a SysEx buffer the driver hands back because a loss broke the
// message in it (the driver sends it where a loss is reported; the host's headers here may not
// name it yet).
constexpr UINT kMimLongError = 966;

// A MIM_DATA notification's message (the status in the low byte) as the key the analysis
// matches: its bytes with their count (1 to 3) in the top byte, what lies past them cleared.
// Inline for a channel's message, the usual one.
uint32_t SystemMessageKey(DWORD message);
[[gnu::always_inline]] inline uint32_t ShortMessageKey(DWORD message) {
    uint8_t status = static_cast<uint8_t>(message);
    if (status - 0x80u >= 0x70u) [[unlikely]]
        return SystemMessageKey(message);
    return (status & 0xE0) == 0xC0 ? 2u << 24 | (message & 0xFFFF)
                                   : 3u << 24 | (message & 0xFFFFFF);
}
// The bytes of a key into `bytes`; answers how many there are.
inline size_t ShortMessageBytes(uint32_t key, uint8_t bytes[3]) {
    bytes[0] = static_cast<uint8_t>(key);
    bytes[1] = static_cast<uint8_t>(key >> 8);
    bytes[2] = static_cast<uint8_t>(key >> 16);
    return key >> 24;
}

class InputClient {
public:
    InputClient() = default;
    InputClient(const InputClient&) = delete;
    InputClient& operator=(const InputClient&) = delete;

    // Opens the device, queues the buffers and starts input. Answers false when the device
    // cannot be opened.
    bool open(Machine& machine, WindowsMode mode);
    bool isOpen() const { return midiIn_ != 0; }
    // The application's loop, at task time: the buffers the driver handed back are queued again.
    void requeue();
    // Stops input and closes the device; the reset hands back every queued buffer, with
    // whatever part of a SysEx it holds, through the callback.
    void close();

    // In the callback, at interrupt time, for MIM_DATA, MIM_ERROR, MIM_LONGDATA and
    // kMimLongError: each notification as it came, a buffer's bytes copied out. `starved`: it
    // was a buffer, and the driver holds no other now (not told while closing). While closing, an
    // empty MIM_LONGDATA (the reset hands back every queued buffer) holds nothing and is not told.
    std::function<void(const Received&, bool starved)> onNotification;
    // When set, MIM_DATA goes here instead, as the driver packed it, with the virtual time of the
    // callback and the driver's time stamp: a receiver that needs no Received for a short
    // message is called straight from the callback.
    using ShortMessageRoutine = void (*)(void* context, pc::Nanoseconds time, DWORD stamp,
                                         DWORD message);
    void onShortMessage(ShortMessageRoutine routine, void* context) {
        shortRoutine_ = routine;
        shortContext_ = context;
    }

private:
    void notified(UINT message, DWORD p1, DWORD p2);
    [[gnu::noinline]] void notifiedOther(UINT message, DWORD p1, DWORD p2);
    void handOn(Received& r, UINT message, DWORD p1, DWORD p2);
    [[gnu::noinline]] void handOnOwn(UINT message, DWORD p1, DWORD p2);

    Machine* machine_ = nullptr;
    ShortMessageRoutine shortRoutine_ = nullptr;
    void* shortContext_ = nullptr;
    HMIDIIN midiIn_ = 0;
    std::vector<FARPTR> returned_;  // headers back from the driver, to queue again at task time
    Received taking_{};             // the notification being handed on, its room kept
    bool handing_ = false;          // taking_ is with the handlers
    size_t queued_ = 0;             // headers the driver holds
    bool closing_ = false;
};

}  // namespace oxal::run
