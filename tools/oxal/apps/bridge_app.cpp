#include "apps/bridge_app.h"

#include <algorithm>
#include <cstring>

#include "apps/far_memory.h"
#include "apps/input_client.h"
#include "mmhost.h"
#include "smf.h"

namespace oxal::bridge {

using pc::Nanoseconds;

namespace {

using run::HeaderAt;
using run::NewHeader;
using run::NewHeaders;

// The input buffers, as many as the recorder posts: the host loop queues returned ones again only
// at task time, and in enhanced mode a run of short SysEx messages that the virtual device held
// back comes in one burst (a full ring of F0 F7 pairs is 5120 messages), each message a buffer.
// Pieces of a longer SysEx are joined again before they are handed on.
constexpr DWORD kInputBufferBytes = 256;
constexpr size_t kEnhancedInputBuffers = 6144;
constexpr size_t kStandardInputBuffers = 128;
// A SysEx sent whole goes in long messages of at most this many bytes.
constexpr DWORD kLargestPiece = 0x10000;
// What may wait to be sent: about four and a half minutes of the line at 38400 baud.
constexpr size_t kLargestQueue = 1 << 20;
// A SysEx received without its F7 is handed on in parts of this size.
constexpr size_t kLargestJoin = 1 << 20;

constexpr uint8_t kNoteOffVelocity = 0x40;
constexpr uint8_t kSustain = 64;        // the sustain pedal's controller
constexpr uint8_t kAllNotesOff = 0x7B;  // a channel mode message

bool IsRealTime(uint8_t b) {
    return b >= 0xF8;
}

}  // namespace

Application::~Application() {
    close();
}

std::string Application::open(Machine& machine, size_t sysexPiece) {
    machine_ = &machine;
    piece_ = sysexPiece;
    if (midiOutOpen(&out_, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        out_ = 0;
        return "the MIDI output device could not be opened";
    }
    headerCapacity_ =
        piece_ == 0 ? kLargestPiece : static_cast<DWORD>(std::min<size_t>(piece_, kLargestPiece));
    header_ = NewHeader(machine, headerCapacity_);
    if (!header_ || midiOutPrepareHeader(out_, header_, sizeof(MIDIHDR)) != MMSYSERR_NOERROR)
        return "no memory for the long message buffer";
    return openInput();
}

std::string Application::openInput() {
    Machine& m = *machine_;
    FARPROC callback = m.addCallback(
        [this](HDRVR, UINT message, DWORD, DWORD p1, DWORD) { onInput(message, p1); });
    if (midiInOpen(&in_, 0, callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        in_ = 0;
        return "the MIDI input device could not be opened";
    }
    size_t buffers =
        m.mode() == WindowsMode::Enhanced ? kEnhancedInputBuffers : kStandardInputBuffers;
    std::vector<FARPTR> headers = NewHeaders(m, buffers, kInputBufferBytes);
    if (headers.empty()) {
        midiInClose(in_);
        in_ = 0;
        return "no memory for the input buffers";
    }
    for (FARPTR h : headers) {
        midiInPrepareHeader(in_, h, sizeof(MIDIHDR));
        midiInAddBuffer(in_, h, sizeof(MIDIHDR));
    }
    midiInStart(in_);
    return "";
}

// The input device's callback, at interrupt time.
void Application::onInput(UINT message, DWORD p1) {
    Machine& m = *machine_;
    if (message == MIM_DATA) {
        uint8_t status = static_cast<uint8_t>(p1);
        int count = std::max(0, smf::DataBytesAfter(status));
        Delivered d{m.now(), {status}};
        for (int i = 0; i < count; ++i)
            d.bytes.push_back(static_cast<uint8_t>(p1 >> (8 * (i + 1))));
        ++figures_.messagesIn;
        figures_.bytesIn += d.bytes.size();
        delivered_.push_back(std::move(d));
    } else if (message == MIM_ERROR) {
        ++figures_.errorsIn;
    } else if (message == run::kMimLongError) {
        // A SysEx that a loss broke: no message to hand on, with the pieces before it. Its
        // buffer goes back into the queue as any other.
        ++figures_.errorsIn;
        sysexIn_.clear();
        returned_.push_back(p1);
    } else if (message == MIM_LONGDATA) {
        MIDIHDR* h = HeaderAt(m, p1);
        if (h && h->dwBytesRecorded) {
            std::vector<uint8_t> piece =
                run::CopyFromFar(m.memory(), h->lpData, h->dwBytesRecorded);
            // A new F0 while one is open: the open one ended without its F7.
            if (!piece.empty() && piece[0] == 0xF0 && !sysexIn_.empty()) {
                delivered_.push_back({sysexInTime_, std::move(sysexIn_)});
                sysexIn_.clear();
            }
            sysexIn_.insert(sysexIn_.end(), piece.begin(), piece.end());
            sysexInTime_ = m.now();
            figures_.bytesIn += piece.size();
            if (sysexIn_.back() == 0xF7 || sysexIn_.size() >= kLargestJoin) {
                if (sysexIn_.back() == 0xF7) ++figures_.messagesIn;
                delivered_.push_back({sysexInTime_, std::move(sysexIn_)});
                sysexIn_.clear();
            }
        }
        // Queued again from the host loop, at task time.
        returned_.push_back(p1);
    }
}

void Application::service() {
    if (!in_) return;
    run::AddBuffersAgain(*machine_, in_, returned_);
}

std::vector<Delivered> Application::takeDelivered() {
    std::vector<Delivered> out;
    out.swap(delivered_);
    return out;
}

bool Application::post(Nanoseconds due, const uint8_t* bytes, size_t size) {
    if (size == 0) return true;
    // Minutes of the line's time wait already: the JACK programs send faster than it carries.
    if (queuedBytes_ + size > kLargestQueue) {
        ++figures_.droppedEvents;
        return false;
    }
    auto add = [&](Outgoing item) {
        queuedBytes_ += item.bytes.size();
        queue_.push_back(std::move(item));
    };
    auto sysexFrom = [&](size_t at) {
        add({due, true, {bytes + at, bytes + size}});
        sysexOpen_ = bytes[size - 1] != 0xF7;
    };
    if (bytes[0] == 0xF0 || (sysexOpen_ && (bytes[0] < 0x80 || bytes[0] == 0xF7))) {
        sysexFrom(0);
        return true;
    }
    uint8_t status = 0;
    size_t i = 0;
    while (i < size) {
        uint8_t b = bytes[i];
        if (IsRealTime(b)) {
            add({due, false, {b}});
            ++i;
            continue;
        }
        if (b == 0xF0) {
            sysexFrom(i);
            return true;
        }
        if (b >= 0x80) {
            status = b;
            ++i;
        } else if (status == 0) {
            ++i;  // a data byte with no status to belong to
            continue;
        }
        sysexOpen_ = false;  // any status but real time ends a SysEx
        int count = std::max(0, smf::DataBytesAfter(status));
        std::vector<uint8_t> message{status};
        while (static_cast<int>(message.size()) <= count && i < size && bytes[i] < 0x80)
            message.push_back(bytes[i++]);
        if (static_cast<int>(message.size()) == count + 1) add({due, false, message});
        if (status >= 0xF0) status = 0;  // system common messages have no running status
    }
    return true;
}

void Application::track(const std::vector<uint8_t>& message) {
    uint8_t status = message[0];
    if (status >= 0xF0) return;
    int channel = status & 0x0F;
    channelsUsed_ |= static_cast<uint16_t>(1u << channel);
    if (message.size() < 3) return;
    uint8_t kind = status & 0xF0;
    uint8_t key = message[1] & 0x7F;
    if (kind == 0x90 && message[2] != 0) {
        sounding_[channel][key] = true;
    } else if (kind == 0x80 || kind == 0x90) {
        sounding_[channel][key] = false;
    } else if (kind == 0xB0 && key == kSustain) {
        if (message[2] >= 64)
            pedalsDown_ |= static_cast<uint16_t>(1u << channel);
        else
            pedalsDown_ &= static_cast<uint16_t>(~(1u << channel));
    }
}

void Application::sendPiece() {
    Machine& m = *machine_;
    size_t length = std::min<size_t>(sysex_.size() - sysexAt_, headerCapacity_);
    MIDIHDR* r = HeaderAt(m, header_);
    uint8_t* to = m.memory().map(r->lpData, static_cast<uint32_t>(length));
    if (to) std::memcpy(to, sysex_.data() + sysexAt_, length);
    r->dwBufferLength = static_cast<DWORD>(length);
    r->dwBytesRecorded = 0;
    midiOutLongMsg(out_, header_, sizeof(MIDIHDR));
    sysexAt_ += length;
    if (sysexAt_ >= sysex_.size()) {
        sysexActive_ = false;
        ++figures_.messagesOut;
        figures_.bytesOut += sysex_.size();
        sysex_.clear();
        sysexAt_ = 0;
    }
}

Nanoseconds Application::send() {
    if (!out_) return UINT64_MAX;
    Nanoseconds now = machine_->now();
    // While a SysEx is under way only real-time messages may go between its pieces.
    if (!queue_.empty() && queue_.front().due <= now &&
        (!sysexActive_ || (!queue_.front().sysex && IsRealTime(queue_.front().bytes[0])))) {
        Outgoing item = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= item.bytes.size();
        if (item.sysex) {
            sysex_ = std::move(item.bytes);
            sysexAt_ = 0;
            sysexActive_ = true;
            sendPiece();
        } else {
            DWORD message = 0;
            for (size_t i = 0; i < item.bytes.size() && i < 3; ++i)
                message |= DWORD{item.bytes[i]} << (8 * i);
            midiOutShortMsg(out_, message);
            track(item.bytes);
            ++figures_.messagesOut;
            figures_.bytesOut += item.bytes.size();
        }
    } else if (sysexActive_) {
        sendPiece();
    }
    if (sysexActive_) return machine_->now();
    return queue_.empty() ? UINT64_MAX : std::max(queue_.front().due, machine_->now());
}

void Application::silence() {
    queue_.clear();
    queuedBytes_ = 0;
    sysexOpen_ = false;
    Nanoseconds now = machine_ ? machine_->now() : 0;
    if (sysexActive_) {
        // What is left of it is not sent; F7 lets the receiver drop what it has.
        sysex_.resize(sysexAt_);
        sysex_.push_back(0xF7);
    }
    for (int channel = 0; channel < 16; ++channel) {
        for (int key = 0; key < 128; ++key) {
            if (!sounding_[channel][key]) continue;
            queue_.push_back({now,
                              false,
                              {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key),
                               kNoteOffVelocity}});
            ++figures_.notesSilenced;
        }
    }
    for (int channel = 0; channel < 16; ++channel) {
        auto status = static_cast<uint8_t>(0xB0 | channel);
        if (pedalsDown_ & (1u << channel)) {
            queue_.push_back({now, false, {status, kSustain, 0x00}});
            ++figures_.pedalsReleased;
        }
        if (channelsUsed_ & (1u << channel)) {
            queue_.push_back({now, false, {status, kAllNotesOff, 0x00}});
            ++figures_.channelsSilenced;
        }
    }
    pedalsDown_ = 0;
}

void Application::close() {
    if (in_) {
        midiInStop(in_);
        // Reset hands back every queued buffer, with whatever part of a SysEx it holds.
        midiInReset(in_);
        midiInClose(in_);
        in_ = 0;
        if (!sysexIn_.empty()) {
            delivered_.push_back({sysexInTime_, std::move(sysexIn_)});
            sysexIn_.clear();
        }
    }
    if (out_) {
        if (header_) midiOutUnprepareHeader(out_, header_, sizeof(MIDIHDR));
        midiOutClose(out_);
        out_ = 0;
    }
}

}  // namespace oxal::bridge
