#include "apps/input_client.h"

#include <algorithm>

#include "apps/far_memory.h"
#include "smf.h"

namespace oxal::run {

namespace {

// The input client's buffers. The driver hands a buffer back at every End of Exclusive and
// whenever one is full, at interrupt time, and an application may queue buffers again only at
// task time (a callback at interrupt time may call only what the multimedia system allows
// there, and midiInAddBuffer is not among it). After a SysEx hold-off the driver takes the
// ring's bytes in back-to-back interrupts with no task time between them, so there must be a
// buffer for everything a full ring holds: 10240 entries of the shortest SysEx, F0 F7, are
// 5120 messages of one buffer each. On top of that come the byte in the virtual receive
// register and what arrives while the ring drains (some 11 us an entry, 115 ms for a full ring:
// at most 660 more messages at 115200 baud): 6144 cover all of it. A stream that keeps the
// driver away from task time longer than that (a second hold-off that begins while the ring
// drains) can still outrun them, and the figures name that loss. Standard mode has no ring: the
// UART holds one byte, so between two looks of the application's loop no more arrives than one
// slice brings (58 messages at 115200 baud), and 128 buffers do; the driver walks its queue to
// add a buffer, so a queue no longer than needed keeps that cheap. 256 bytes a buffer keeps a
// bulk dump to a few dozen buffers; 6144 of them take 1.5 MB of the machine's memory.
constexpr DWORD kInputBufferBytes = 256;
constexpr size_t kEnhancedInputBuffers = 6144;
constexpr size_t kStandardInputBuffers = 128;

// The bytes of a MIM_DATA notification, the status in the low byte, into `bytes`.
void ShortMessageInto(DWORD p1, std::vector<uint8_t>& bytes) {
    uint8_t b[3];
    bytes.assign(b, b + ShortMessageBytes(ShortMessageKey(p1), b));
}

}  // namespace

uint32_t SystemMessageKey(DWORD message) {
    uint8_t status = static_cast<uint8_t>(message);
    uint32_t count =
        status >= 0xF8 ? 1 : static_cast<uint32_t>(std::max(smf::DataBytesAfter(status), 0)) + 1;
    return count << 24 | (message & (0xFFFFFFu >> (8 * (3 - count))));
}

bool InputClient::open(Machine& m, WindowsMode mode) {
    machine_ = &m;
    FARPROC callback =
        m.addCallback([](void* c, HDRVR, UINT message, DWORD, DWORD p1,
                         DWORD p2) { static_cast<InputClient*>(c)->notified(message, p1, p2); },
                      this);
    if (midiInOpen(&midiIn_, 0, callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        midiIn_ = 0;
        return false;
    }
    const size_t kInputBuffers =
        mode == WindowsMode::Enhanced ? kEnhancedInputBuffers : kStandardInputBuffers;
    // Room for every buffer to come back at once, as the reset at the close hands them all.
    returned_.reserve(kInputBuffers);
    HeaderSet headers = MakeHeaders(m, kInputBuffers, kInputBufferBytes);
    FARPTR header = headers.headers;
    for (size_t i = 0; header && i < headers.count; ++i, header = HeaderSet::next(header)) {
        midiInPrepareHeader(midiIn_, header, sizeof(MIDIHDR));
        if (midiInAddBuffer(midiIn_, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR) ++queued_;
    }
    midiInStart(midiIn_);
    return true;
}

// The callback, at interrupt time: it notes what came and, for a buffer, that it is to be
// queued again from the application's loop. Inline in the callback's routine: a short message,
// nearly every notification, goes straight on; the rest out of line.
inline void InputClient::notified(UINT message, DWORD p1, DWORD p2) {
    if (message == MIM_DATA && shortRoutine_) [[likely]]
        return shortRoutine_(shortContext_, machine_->now(), p2, p1);
    notifiedOther(message, p1, p2);
}

void InputClient::notifiedOther(UINT message, DWORD p1, DWORD p2) {
    // The reset at the close hands back every queued buffer, nearly all of them empty: an empty
    // one holds nothing to tell, and starving is not told while closing.
    if (closing_ && message == MIM_LONGDATA) {
        MIDIHDR* h = HeaderAt(*machine_, p1);
        if (h && !h->dwBytesRecorded) {
            returned_.push_back(p1);
            if (queued_ > 0) --queued_;
            return;
        }
    }
    bool buffer = message == MIM_LONGDATA || message == kMimLongError;
    if (message != MIM_DATA && message != MIM_ERROR && !buffer) return;
    // The notification is built in the room kept for it; one that comes while another is being
    // handed on (from a handler) makes its own.
    if (handing_) [[unlikely]]
        return handOnOwn(message, p1, p2);
    handing_ = true;
    handOn(taking_, message, p1, p2);
    handing_ = false;
}

void InputClient::handOnOwn(UINT message, DWORD p1, DWORD p2) {
    Received own;
    handOn(own, message, p1, p2);
}

// Inline where the notification is built in the room kept for it, as nearly all are.
[[gnu::always_inline]] inline void InputClient::handOn(Received& r, UINT message, DWORD p1,
                                                       DWORD p2) {
    Machine& m = *machine_;
    bool buffer = message == MIM_LONGDATA || message == kMimLongError;
    r.time = m.now();
    r.stamp = p2;
    r.message = message;
    r.bytes.clear();
    if (message == MIM_DATA) {
        ShortMessageInto(p1, r.bytes);
    } else if (message == MIM_ERROR) {
        r.bytes.push_back(static_cast<uint8_t>(p1));
    } else {
        // A buffer, whole or broken by a loss: what it holds reached the client either way.
        MIDIHDR* h = HeaderAt(m, p1);
        if (h && h->dwBytesRecorded)
            CopyFromFar(m.memory(), h->lpData, h->dwBytesRecorded, r.bytes);
    }
    bool starved = false;
    if (buffer) {
        returned_.push_back(p1);
        starved = queued_ > 0 && --queued_ == 0 && !closing_;
    }
    if (onNotification) onNotification(r, starved);
}

void InputClient::requeue() {
    if (!midiIn_) return;
    queued_ += AddBuffersAgain(*machine_, midiIn_, returned_);
}

void InputClient::close() {
    if (!midiIn_) return;
    closing_ = true;
    midiInStop(midiIn_);
    midiInReset(midiIn_);
    midiInClose(midiIn_);
    midiIn_ = 0;
}

}  // namespace oxal::run
