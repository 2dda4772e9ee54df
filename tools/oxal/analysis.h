// The receive figures of a run, computed while it streams: which bytes on the line reached the
// input client, which the MIDI rules discard, which were lost and why, how long delivery took,
// and (for the loopback plug) whether what came back is what was sent.
//
// The rules the driver's parser follows are run here a second time, over the bytes exactly as
// the line carried them. That reference says, for every byte, whether a notification should
// carry it and which one; the notifications that really came are then matched against it in
// order. A byte is discarded when the rules give it to no notification (Active Sensing, System
// Reset, an undefined status, a data byte with no status in force, an End of Exclusive outside
// a SysEx, the bytes of a message cut short by another status or unfinished at the end); it is
// delivered when a matching notification came; and it is lost otherwise. So the three figures
// always add up to the bytes on the line.
//
// Memory: only what is on its way (on the line, in the UART, in the ring, in a buffer) is held,
// so a run of any length needs the same room.
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "pc/scheduler.h"

namespace oxal::run {

// A queue in one ring of room that doubles when it is full: what the analysis waits for is
// pushed at one end and taken at the other a byte or a message at a time, and is looked up by
// its place from the oldest.
template <typename T>
class Fifo {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return ring_[(head_ + i) & mask_]; }
    const T& operator[](size_t i) const { return ring_[(head_ + i) & mask_]; }
    T& front() { return ring_[head_]; }
    const T& front() const { return ring_[head_]; }
    void push_back(const T& value) {
        if (size_ == room_) [[unlikely]]
            return growAndPush(value);
        ring_[(head_ + size_) & mask_] = value;
        ++size_;
    }
    // Room for `n` more without growing.
    void reserveMore(size_t n) {
        while (size_ + n > room_) [[unlikely]] grow();
    }
    // Appends where reserveMore has made room.
    void pushReserved(const T& value) {
        ring_[(head_ + size_) & mask_] = value;
        ++size_;
    }
    // Takes the `n` oldest (no more than there are).
    void pop_front(size_t n = 1) {
        head_ = (head_ + n) & mask_;
        size_ -= n;
    }
    // Takes the `n` newest (no more than there are).
    void pop_back(size_t n) { size_ -= n; }
    void clear() { head_ = size_ = 0; }

private:
    // Out of line and last, so that an append needs no frame where the room suffices.
    [[gnu::noinline]] void growAndPush(T value) {
        grow();
        ring_[(head_ + size_) & mask_] = value;
        ++size_;
    }
    void grow() {
        std::vector<T> bigger(ring_.empty() ? 64 : ring_.size() * 2);
        for (size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
        ring_.swap(bigger);
        head_ = 0;
        room_ = ring_.size();
        mask_ = room_ - 1;
    }
    std::vector<T> ring_;
    size_t head_ = 0, size_ = 0, mask_ = 0;
    size_t room_ = 0;  // ring_.size(), at hand for every append
};

// Mean, median and maximum of a stream of durations in bounded room: exact while fewer than
// 32768 distinct values have been seen (a deterministic run has far fewer), then at a resolution
// that doubles whenever that many are exceeded again.
class LatencyStats {
public:
    void add(pc::Nanoseconds value) {
        ++count_;
        sum_ += value;
        max_ = std::max(max_, value);
        if (run_ && Coarse(value, resolution_) == runValue_)
            ++run_;
        else
            startRun(value);
    }
    uint64_t count() const { return count_; }
    pc::Nanoseconds mean() const;
    pc::Nanoseconds median() const;
    pc::Nanoseconds max() const { return max_; }

private:
    // The resolution is a power of two.
    static pc::Nanoseconds Coarse(pc::Nanoseconds value, pc::Nanoseconds resolution) {
        return value & ~(resolution - 1);
    }
    void startRun(pc::Nanoseconds value);
    // Counts the run, and coarsens as adding its values one by one would have.
    void endRun();
    void coarsen();

    // The count of each distinct value, in a table of open addressing that grows at half full
    // (no allocation for a value seen before); a count of 0 marks a free slot.
    struct Slot {
        pc::Nanoseconds value;
        uint64_t count;
    };
    void addCount(pc::Nanoseconds value, uint64_t n);
    static Slot& SlotOf(std::vector<Slot>& slots, pc::Nanoseconds value);
    // Twice the room, every count in it again; out of line, so that a count needs no frame.
    [[gnu::noinline]] void growSlots();
    // The value at `rank` (from 0) of the values counted in `values` in ascending order; the
    // entries are reordered.
    static pc::Nanoseconds ValueAtRank(std::vector<Slot>& values, uint64_t rank);
    std::vector<Slot> slots_;
    size_t distinct_ = 0;
    pc::Nanoseconds resolution_ = 1;
    // Equal values in a row (a steady stream's latencies mostly are) are counted here and go
    // into counts_ together, when a different one comes.
    pc::Nanoseconds runValue_ = 0;
    uint64_t run_ = 0;
    uint64_t count_ = 0;
    uint64_t sum_ = 0;
    pc::Nanoseconds max_ = 0;
};

struct ReceiveCounts {
    uint64_t wire = 0;       // bytes the line carried to the PC
    uint64_t delivered = 0;  // of those, bytes a notification carried
    uint64_t discarded = 0;  // of those, bytes the MIDI rules give to no notification
    uint64_t lost = 0;       // of those, bytes that should have come and did not
    // Why they were lost, adding up to `lost`. The UART's and the ring's counts say how many
    // bytes they had no room for; the rest of a message that such a loss broke, and a byte held
    // back and never delivered, are in `lostOther`.
    uint64_t lostUartOverrun = 0;
    uint64_t lostRing = 0;
    uint64_t lostNoBuffer = 0;  // SysEx bytes that came while the driver held no input buffer
    uint64_t lostOther = 0;
    // Notifications that match nothing the line carried: a message assembled across a loss, or
    // a SysEx piece holding bytes from elsewhere.
    uint64_t spliced = 0;
};

class ReceiveAnalysis {
public:
    // `ringLosses`: whether a loss that is not a UART overrun can be laid to a receive ring
    // (enhanced mode) when no count of the ring's own is given.
    explicit ReceiveAnalysis(bool ringLosses = false) : ringLosses_(ringLosses) {}

    // A character reached the PC's end of the line; `time` is the end of its stop bit. Inline:
    // the line's every character comes here, nearly all of them data bytes.
    [[gnu::always_inline]] void wire(pc::Nanoseconds time, uint8_t byte) {
        ++wire_;
        if (byte < 0x80) {
            if (state_ - 1u < 2u) {
                // A data byte of a message with its status in force.
                message_[1 + slot_] = byte;
                slot_ ^= 1;
                ++pendingWire_;
                if (--state_ == 0) {
                    // Its key (see Key) at once: two or three bytes.
                    uint32_t key = (1 + statusCount_) << 24 | message_[0] |
                                   uint32_t{message_[1]} << 8 |
                                   (statusCount_ == 2 ? uint32_t{message_[2]} << 16 : 0);
                    uint8_t wireBytes = static_cast<uint8_t>(pendingWire_);
                    pendingWire_ = 0;
                    // Running status: the same status stays in force.
                    state_ = statusCount_;
                    slot_ = 0;
                    expect(short_, time, key, wireBytes);
                }
                return;
            }
            if (state_ == kInSysEx) {
                expectSysEx(time, byte, true);
                return;
            }
        } else if (byte - 0x80u < 0x70u && state_ != kInSysEx) {
            // A channel message's status, the usual status byte: it abandons an unfinished
            // message.
            beginChannelMessage(byte);
            return;
        }
        wireOther(time, byte);
    }
    // The input client's notifications, at the time of the callback. A short message holds its
    // status and data bytes (a real-time byte alone).
    void shortMessage(pc::Nanoseconds time, std::span<const uint8_t> bytes) {
        if (bytes.empty()) return;
        if (bytes.size() > 3) [[unlikely]] {
            ++spliced_;  // no message on the line is that long
            return;
        }
        shortMessageKey(time, Key(bytes.data(), bytes.size()));
    }
    // The same for a short message as its key: its bytes, the first in the low byte, with their
    // count (1 to 3) in the top byte, as a MIM_DATA notification packs them.
    // Inline: nearly every one is the oldest expected.
    void shortMessageKey(pc::Nanoseconds time, uint32_t key) {
        Fifo<Expected>& queue = IsRealTimeKey(key) ? realTime_ : short_;
        if (!queue.empty() && queue.front().key == key) [[likely]] {
            const Expected& e = queue.front();
            delivered_ += e.wireBytes;
            pc::Nanoseconds sent = e.time;
            queue.pop_front();
            // Last: a latency unlike the one before is counted in a call that ends the way.
            if (time >= sent) latency_.add(time - sent);
            return;
        }
        matchShort(queue, time, key);
    }
    // A key (see shortMessageKey) of a real-time byte alone.
    static bool IsRealTimeKey(uint32_t key) { return key - (1u << 24 | 0xF8) < 8; }
    void error(pc::Nanoseconds time, uint8_t byte);
    void sysExPiece(pc::Nanoseconds time, std::span<const uint8_t> bytes);
    // The driver has just handed back its last queued input buffer (SysEx bytes that come now
    // are dropped until one is queued again).
    void noBufferQueued() { starved_ = true; }

    // At the end of the run, after the last notification: what is still expected was lost.
    // `uartOverruns` and `ringDrops` are the bytes the UART and the ring dropped (a negative
    // ring count: not known).
    ReceiveCounts finish(uint64_t uartOverruns, int64_t ringDrops);
    const LatencyStats& latency() const { return latency_; }

private:
    struct Expected {
        pc::Nanoseconds time;  // end of the stop bit of the last byte on the line
        uint32_t key;          // the message's bytes and their count (see Key)
        uint8_t wireBytes;     // how many of the line's bytes the message carries
    };
    // Up to three bytes, the first in the low byte, with their count in the top byte: two
    // messages are the same when their keys are.
    static uint32_t Key(const uint8_t* b, size_t length) {
        switch (length) {
            case 1:
                return 1u << 24 | b[0];
            case 2:
                return 2u << 24 | b[0] | uint32_t{b[1]} << 8;
            case 3:
                return 3u << 24 | b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
            default:
                return 0;
        }
    }
    struct SysExByte {
        pc::Nanoseconds time;
        uint8_t value;
        bool onWire;  // false for the End of Exclusive the driver adds when a status cuts a SysEx
        bool starts;  // the 0xF0 of a message
    };
    // Expected notifications waiting longer than this many entries behind the newest are given
    // up as lost: far more than the ring, the UART and a buffer can hold back, so only a run that
    // has stopped delivering reaches it.
    static constexpr size_t kMaxWaiting = size_t{1} << 17;
    // The parser's state inside a SysEx.
    static constexpr uint8_t kInSysEx = 254;
    // Every byte but a data byte of a message or a SysEx in progress.
    void wireOther(pc::Nanoseconds time, uint8_t byte);
    // A channel message's status starts a message: an unfinished one is abandoned.
    [[gnu::always_inline]] void beginChannelMessage(uint8_t status) {
        discarded_ += pendingWire_;
        pendingWire_ = 1;
        slot_ = 0;
        message_[0] = status;
        state_ = statusCount_ = (status & 0xE0) == 0xC0 ? 1 : 2;
    }
    void expectShort(Fifo<Expected>& queue, pc::Nanoseconds time, const uint8_t* bytes,
                     uint8_t length, uint8_t wireBytes) {
        expect(queue, time, Key(bytes, length), wireBytes);
    }
    // The oldest is given up before the new one is added, where that makes one too many: the
    // same one as after, and the append comes last.
    void expect(Fifo<Expected>& queue, pc::Nanoseconds time, uint32_t key, uint8_t wireBytes) {
        if (queue.size() >= kMaxWaiting) [[unlikely]] {
            lose(queue.front().wireBytes);
            queue.pop_front();
        }
        queue.push_back({time, key, wireBytes});
    }
    void expectSysEx(pc::Nanoseconds time, uint8_t value, bool onWire) {
        if (sysEx_.size() >= kMaxWaiting) [[unlikely]]
            return expectSysExGivingUp(time, value, onWire);
        sysEx_.push_back({time, value, onWire, value == 0xF0});
    }
    void expectSysExGivingUp(pc::Nanoseconds time, uint8_t value, bool onWire);
    void matchShort(Fifo<Expected>& queue, pc::Nanoseconds time, uint32_t key);
    void loseSysEx(size_t count);
    void lose(uint64_t bytes) { lost_ += bytes; }

    bool ringLosses_;
    // The reference parser, as the driver's.
    // Not bytes: a store to a byte may be any object's, and would have the rest read again.
    unsigned state_ = 0;
    unsigned slot_ = 0;
    uint8_t message_[3] = {};
    unsigned statusCount_ = 0;  // data bytes of the status in message_[0], once it is in force
    unsigned pendingWire_ = 0;  // line bytes of the message in progress
    // Expected notifications, oldest first, one queue per kind (each kind keeps its order).
    Fifo<Expected> short_, realTime_, errors_;
    Fifo<SysExByte> sysEx_;
    bool starved_ = false;  // the driver ran out of buffers since the last SysEx byte matched

    uint64_t wire_ = 0, delivered_ = 0, discarded_ = 0, lost_ = 0, lostNoBuffer_ = 0, spliced_ = 0;
    LatencyStats latency_;
};

// Whether what the input client received is what the input device's rules make of what the
// output client sent. Each message is taken as it was handed to the driver and as the output
// device puts it on the line: a short message's bytes, status first (the sequencer hands whole
// ones), a long message's bytes as they stand. Those bytes are parsed here as the driver's
// parser parses the line, so that running status in an escape, an escape that holds several
// messages or part of one, the End of Exclusive the parser adds where a status ends a SysEx,
// and Active Sensing and System Reset, which it drops, come out as the input device delivers
// them. What came back must be exactly that, notification for notification in each of two
// orders (bytes from F8 up, which the parser hands on or reports at once wherever they fall, a
// clock sent between other items; and all others), a SysEx in pieces taken as one run of bytes. A
// message the driver was handed and did not put on the line, or a byte lost, changed, added or out
// of its place, makes them differ. Holds only what has been sent and has not come back yet.
//
// ReceiveAnalysis runs the same rules over the bytes the line carried, but to count: it looks
// ahead past a loss and gives up what waits too long, and it cannot take back a message the
// driver refused after it had been expected. This comparison is exact and can take one back,
// so it keeps a parser of its own, with the count of data bytes from the same table.
class SentComparison {
public:
    // The parser's state after the bytes sent so far, as the driver's.
    struct Line {
        uint8_t state = 0;  // 1 or 2: data bytes to come; 0: none; 253: after F7; 254: in a SysEx
        uint8_t slot = 0;   // the data byte that comes next: 0 the first, 1 the second
        uint8_t message[3] = {};   // the status in force and the data bytes so far
        uint8_t driverStatus = 0;  // the output device's running status: 0 none
    };
    // What sent() did, so that a message the driver refused can be taken back.
    struct Sent {
        uint32_t added[2];  // entries added to each order
        Line line;          // the parser before the message
    };
    // Called before the message is handed to the driver: it may come back before the call
    // returns. A short message is taken as packed into the driver's message (its first three
    // bytes, zero for those it lacks) and as the driver puts that on the line; one the driver
    // sends nothing for is expected still, so that it makes the two differ. Inline for a whole
    // channel message where no SysEx is open, and for a clock, start, continue or stop, as
    // nearly all are: the parser makes them what they are.
    Sent sent(std::span<const uint8_t> bytes, bool longData) {
        size_t n = bytes.size();
        Sent mark{{0, 0}, line_};
        if (!longData && n - 1 < 3 && !differs_) {
            uint8_t s = bytes[0];
            if (s - 0x80u < 0x70u && line_.state != kInSysEx &&
                n == ((s & 0xE0) == 0xC0 ? 2u : 3u) && (bytes[1] | bytes[n - 1]) < 0x80) {
                Fifo<uint16_t>& q = waiting_[0];
                q.reserveMore(n);
                q.pushReserved(static_cast<uint16_t>(s | 0x100));
                for (size_t i = 1; i < n; ++i) q.pushReserved(bytes[i]);
                channelMessageWaits(s, n, mark);
                return mark;
            }
            if (n == 1 && (s == 0xF8 || s - 0xFAu < 3u)) {
                waiting_[1].push_back(static_cast<uint16_t>(s | 0x100));
                mark.added[1] = 1;
                return mark;
            }
        }
        return longData ? sentAny(bytes, mark) : sentAsTheDriverSends(bytes, mark);
    }
    // The same for a short message of `n` (1 to 3) bytes, packed as midiOutShortMsg takes it
    // (the status in the low byte). Inline for a whole channel message where no SysEx is open,
    // nearly every one.
    [[gnu::always_inline]] Sent sentShort(uint32_t message, size_t n) {
        uint8_t s = static_cast<uint8_t>(message);
        uint8_t d1 = static_cast<uint8_t>(message >> 8), d2 = static_cast<uint8_t>(message >> 16);
        Sent mark{{0, 0}, line_};
        bool two = (s & 0xE0) == 0xC0;
        if (s - 0x80u < 0x70u && n == (two ? 2u : 3u) && ((d1 | (two ? 0 : d2)) & 0x80) == 0 &&
            line_.state != kInSysEx && !differs_) [[likely]] {
            Fifo<uint16_t>& q = waiting_[0];
            q.reserveMore(3);
            q.pushReserved(static_cast<uint16_t>(s | 0x100));
            q.pushReserved(d1);
            if (!two) q.pushReserved(d2);
            channelMessageWaits(s, n, mark);
            return mark;
        }
        const uint8_t bytes[3] = {s, d1, d2};
        return sent({bytes, n}, false);
    }
    void unsend(const Sent& mark);
    // Inline for a short message that is the oldest waiting, as nearly all are.
    void received(std::span<const uint8_t> bytes, bool longData) {
        size_t n = bytes.size();
        if (!longData && n - 1 < 3 && !differs_) {
            Fifo<uint16_t>& q = waiting_[n == 1 && bytes[0] >= 0xF8];
            if (q.size() >= n && q[0] == (bytes[0] | 0x100) && (n < 2 || q[1] == bytes[1]) &&
                (n < 3 || q[2] == bytes[2])) [[likely]] {
                q.pop_front(n);
                return;
            }
        }
        receivedAny(bytes, longData);
    }
    // A short message as its key (see ReceiveAnalysis::shortMessageKey), taken when it is the
    // oldest waiting, as received() takes it; false for any other, which received() must be
    // given.
    bool tookShort(uint32_t key) {
        uint32_t n = key >> 24;
        Fifo<uint16_t>& q = waiting_[ReceiveAnalysis::IsRealTimeKey(key)];
        if (differs_ || q.size() < n || q[0] != ((key & 0xFF) | 0x100) ||
            (n >= 2 && q[1] != (key >> 8 & 0xFF)) || (n >= 3 && q[2] != (key >> 16 & 0xFF)))
            return false;
        q.pop_front(n);
        return true;
    }
    bool identical() const;

private:
    // A whole channel message of `n` bytes with status `s` has just been queued as waiting: its
    // status stays in force, running status for the data bytes that follow.
    [[gnu::always_inline]] void channelMessageWaits(uint8_t s, size_t n, Sent& mark) {
        line_.state = static_cast<uint8_t>(n - 1);
        line_.slot = 0;
        line_.message[0] = s;
        line_.driverStatus = s;
        mark.added[0] = static_cast<uint32_t>(n);
    }
    static constexpr uint8_t kInSysEx = 254;
    // Never a byte received: what a message the driver sends nothing for waits as.
    static constexpr uint16_t kNeverSent = 0x200;
    Sent sentAny(std::span<const uint8_t> bytes, Sent mark);
    Sent sentAsTheDriverSends(std::span<const uint8_t> bytes, Sent mark);
    // One byte through the parser: what it completes is expected.
    void parse(uint8_t byte);
    void receivedAny(std::span<const uint8_t> bytes, bool longData);
    // What is expected, oldest first: a byte, with bit 8 set on the first byte of a
    // notification (a short message's status, an error's byte, a SysEx's F0).
    Fifo<uint16_t> waiting_[2];
    Line line_;
    bool differs_ = false;
};

}  // namespace oxal::run
