#include "analysis.h"

#include <algorithm>
#include <array>

namespace oxal::run {

namespace {

using pc::Nanoseconds;

// How far past the oldest expected notification a notification is looked for: through all that
// waits. A full ring loses whatever comes until the VM has read it again, and while the VM sends
// a long SysEx, or the hold-off keeps it from reading, that may be far more than the ring holds;
// a gap of any length is still a gap.
constexpr size_t kSearch = SIZE_MAX;

// Data bytes that follow a status byte as the driver's parser counts them: 1 or 2; 0 for a
// Tune Request, an End of Exclusive, a real-time byte; -1 for an undefined status; 254 for F0.
constexpr int CountOf(uint8_t status) {
    if (status < 0xC0) return 2;
    if (status < 0xE0) return 1;
    if (status < 0xF0) return 2;
    switch (status) {
        case 0xF0:
            return 254;
        case 0xF1:
        case 0xF3:
            return 1;
        case 0xF2:
            return 2;
        case 0xF4:
        case 0xF5:
        case 0xF9:
        case 0xFD:
            return -1;
        default:
            return 0;
    }
}

// The same for every byte, looked up: the parser asks at every status and every message.
constexpr std::array<int16_t, 256> kCounts = [] {
    std::array<int16_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<int16_t>(CountOf(static_cast<uint8_t>(b)));
    return t;
}();

int Count(uint8_t status) {
    return kCounts[status];
}

// Data bytes the output device sends after a status of a short message; -1 for a status it does
// not send as one.
int DriverCount(uint8_t status) {
    switch (status) {
        case 0xF0:
        case 0xF4:
        case 0xF5:
        case 0xF7:
        case 0xF9:
        case 0xFD:
        case 0xFE:
        case 0xFF:
            return -1;
        default:
            return Count(status);
    }
}

}  // namespace

void LatencyStats::startRun(Nanoseconds value) {
    endRun();
    runValue_ = Coarse(value, resolution_);
    run_ = 1;
}

// The slot that counts `value` in `slots`, or the free one where it goes.
LatencyStats::Slot& LatencyStats::SlotOf(std::vector<Slot>& slots, Nanoseconds value) {
    size_t mask = slots.size() - 1;
    size_t i = static_cast<size_t>((value * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots[i].count && slots[i].value != value) i = (i + 1) & mask;
    return slots[i];
}

void LatencyStats::growSlots() {
    std::vector<Slot> bigger(slots_.size() ? slots_.size() * 2 : 1024, Slot{0, 0});
    // Every value counted is a different one: each goes to a free slot as it is.
    size_t mask = bigger.size() - 1;
    for (const Slot& e : slots_) {
        if (!e.count) continue;
        size_t i = static_cast<size_t>((e.value * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        while (bigger[i].count) i = (i + 1) & mask;
        bigger[i] = e;
    }
    slots_.swap(bigger);
}

void LatencyStats::addCount(Nanoseconds value, uint64_t n) {
    if ((distinct_ + 1) * 2 > slots_.size()) [[unlikely]]
        growSlots();
    Slot& e = SlotOf(slots_, value);
    if (!e.count) {
        e.value = value;
        ++distinct_;
    }
    e.count += n;
}

void LatencyStats::endRun() {
    if (!run_) return;
    addCount(runValue_, run_);
    // One look at the room after each value of the run: a coarsening that leaves too many
    // distinct values is followed by another at the next value.
    for (uint64_t n = 0; n < run_ && distinct_ > 32768; ++n) coarsen();
    run_ = 0;
}

void LatencyStats::coarsen() {
    resolution_ *= 2;
    std::vector<Slot> old(slots_.size(), Slot{0, 0});
    old.swap(slots_);
    distinct_ = 0;
    for (const Slot& e : old)
        if (e.count) addCount(Coarse(e.value, resolution_), e.count);
}

Nanoseconds LatencyStats::mean() const {
    return count_ ? static_cast<Nanoseconds>(sum_ / count_) : 0;
}

Nanoseconds LatencyStats::median() const {
    // The run still open counts as endRun would count it. Only where that could coarsen the
    // table is it counted into a copy first.
    if (run_ && distinct_ >= 32768) {
        LatencyStats counted = *this;
        counted.endRun();
        return counted.median();
    }
    std::vector<Slot> values;
    values.reserve(distinct_ + 1);
    for (const Slot& e : slots_)
        if (e.count) values.push_back(e);
    if (run_) values.push_back({runValue_, run_});
    // The upper median, as nth_element at size / 2 gives it.
    return ValueAtRank(values, count_ / 2);
}

// Partitions around one value at a time and keeps the side that holds the rank, rather than
// sorting every value; a value may come in more than one entry.
Nanoseconds LatencyStats::ValueAtRank(std::vector<Slot>& values, uint64_t rank) {
    auto first = values.begin(), last = values.end();
    while (last - first > 16) {
        // The middle one of three values, so that values in order split evenly too.
        Nanoseconds a = first->value, b = first[(last - first) / 2].value, c = last[-1].value;
        Nanoseconds pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        auto below = std::partition(first, last, [&](const Slot& s) { return s.value < pivot; });
        auto at = std::partition(below, last, [&](const Slot& s) { return s.value == pivot; });
        uint64_t countBelow = 0, countAt = 0;
        for (auto i = first; i != below; ++i) countBelow += i->count;
        for (auto i = below; i != at; ++i) countAt += i->count;
        if (rank < countBelow) {
            last = below;
        } else if (rank < countBelow + countAt) {
            return pivot;
        } else {
            rank -= countBelow + countAt;
            first = at;
        }
    }
    std::sort(first, last, [](const Slot& a, const Slot& b) { return a.value < b.value; });
    for (auto i = first; i != last; ++i) {
        if (rank < i->count) return i->value;
        rank -= i->count;
    }
    return 0;
}

void ReceiveAnalysis::loseSysEx(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (sysEx_.front().onWire) {
            lose(1);
            if (starved_) ++lostNoBuffer_;
        }
        sysEx_.pop_front();
    }
}

// A SysEx byte when as many wait as may: the oldest is given up for it.
void ReceiveAnalysis::expectSysExGivingUp(Nanoseconds time, uint8_t value, bool onWire) {
    loseSysEx(1);
    sysEx_.push_back({time, value, onWire, value == 0xF0});
}

void ReceiveAnalysis::wireOther(Nanoseconds time, uint8_t b) {
    if (b >= 0xF8) {
        // Real-time bytes go past the parser's state: delivered at once, or (Active Sensing,
        // System Reset, the undefined F9 and FD) not at all.
        if (b == 0xFE || b == 0xFF) {
            ++discarded_;
        } else if (b == 0xF9 || b == 0xFD) {
            ++discarded_;
            expectShort(errors_, time, &b, 1, 0);
        } else {
            expectShort(realTime_, time, &b, 1, 1);
        }
        return;
    }
    if (b - 0x80u < 0x70u) {
        // A channel message's status, the usual status byte: it ends a SysEx in progress and
        // abandons an unfinished message.
        if (state_ == kInSysEx) expectSysEx(time, 0xF7, false);
        beginChannelMessage(b);
        return;
    }
    if (b >= 0x80) {
        if (state_ == kInSysEx && b != 0xF7) expectSysEx(time, 0xF7, false);
        int count = Count(b);
        if (count < 0) {
            // Reported as an error; the message in progress goes on.
            ++discarded_;
            expectShort(errors_, time, &b, 1, 0);
            return;
        }
        // A message in progress is abandoned without notice.
        discarded_ += pendingWire_;
        pendingWire_ = 0;
        slot_ = 0;
        message_[0] = b;
        if (b == 0xF0) {
            expectSysEx(time, b, true);
            state_ = kInSysEx;
            return;
        }
        if (b == 0xF7) {
            if (state_ == kInSysEx)
                expectSysEx(time, b, true);
            else
                ++discarded_;
            state_ = 253;
            return;
        }
        state_ = static_cast<unsigned>(count);
        statusCount_ = static_cast<unsigned>(count);
        pendingWire_ = 1;
        if (count == 0) {
            // A Tune Request is whole at once.
            expectShort(short_, time, message_, 1, 1);
            pendingWire_ = 0;
        }
        return;
    }
    // A data byte with no status in force, or after an End of Exclusive (the others are taken
    // inline).
    ++discarded_;
}

void ReceiveAnalysis::matchShort(Fifo<Expected>& queue, Nanoseconds time, uint32_t key) {
    size_t limit = std::min(queue.size(), kSearch);
    for (size_t i = 0; i < limit; ++i) {
        const Expected& e = queue[i];
        if (e.key != key) continue;
        for (size_t k = 0; k < i; ++k) lose(queue[k].wireBytes);
        delivered_ += e.wireBytes;
        if (time >= e.time) latency_.add(time - e.time);
        queue.pop_front(i + 1);
        return;
    }
    ++spliced_;
}

void ReceiveAnalysis::error(Nanoseconds time, uint8_t byte) {
    // The byte itself counts as discarded; the match only gives the notification's latency.
    size_t limit = std::min(errors_.size(), kSearch);
    for (size_t i = 0; i < limit; ++i) {
        if (static_cast<uint8_t>(errors_[i].key) != byte) continue;
        if (time >= errors_[i].time) latency_.add(time - errors_[i].time);
        errors_.pop_front(i + 1);
        return;
    }
    ++spliced_;
}

void ReceiveAnalysis::sysExPiece(Nanoseconds time, std::span<const uint8_t> bytes) {
    bool spliced = false;
    bool any = false;
    Nanoseconds last = 0;
    constexpr size_t kLook = 16;
    for (size_t j = 0; j < bytes.size(); ++j) {
        // The usual case first: the bytes that follow, up to a new message, are the ones
        // expected, and are all taken in one pass.
        size_t same = 0, sameOnWire = 0, most = std::min(bytes.size() - j, sysEx_.size());
        while (same < most && bytes[j + same] != 0xF0 && sysEx_[same].value == bytes[j + same]) {
            sameOnWire += sysEx_[same].onWire;
            ++same;
        }
        if (same) {
            delivered_ += sameOnWire;
            last = sysEx_[same - 1].time;
            any = true;
            sysEx_.pop_front(same);
            starved_ = false;
            j += same - 1;
            continue;
        }
        uint8_t b = bytes[j];
        // How far the rest of the piece agrees with what is expected from `expectedFrom` on.
        auto agree = [&](size_t from, size_t expectedFrom) {
            size_t n = 0;
            while (n < kLook && j + from + n < bytes.size() && expectedFrom + n < sysEx_.size() &&
                   bytes[j + from + n] == sysEx_[expectedFrom + n].value)
                ++n;
            return n;
        };
        auto take = [&](size_t skipped) {
            loseSysEx(skipped);
            if (sysEx_.front().onWire) ++delivered_;
            last = sysEx_.front().time;
            any = true;
            sysEx_.pop_front();
            starved_ = false;
        };
        if (b == 0xF0 && !sysEx_.empty()) {
            // A message begins: the expected one whose bytes the piece goes on with, the oldest
            // of equals (a whole message may have been lost before it).
            size_t best = SIZE_MAX, bestAgrees = 0;
            size_t limit = std::min(sysEx_.size(), kSearch);
            for (size_t i = 0; i < limit; ++i) {
                if (!sysEx_[i].starts) continue;
                size_t n = agree(1, i + 1);
                if (best == SIZE_MAX || n > bestAgrees) {
                    best = i;
                    bestAgrees = n;
                }
                if (n == kLook || j + 1 + n == bytes.size()) break;
            }
            if (best != SIZE_MAX) {
                take(best);
                continue;
            }
        } else if (!sysEx_.empty() && sysEx_.front().value == b) {
            take(0);
            continue;
        }
        // A byte other than the one expected: bytes were lost before it (it is further on, an
        // F0 anywhere ahead, any other byte within the message it belongs to), or it came from
        // elsewhere, in place of the expected one or in addition to it. What the rest of the
        // piece agrees with decides; with nothing to go by, an End of Exclusive or an F0 ends
        // a gap, any other byte is taken as foreign.
        size_t inserted = agree(1, 0);
        size_t replaced = sysEx_.empty() ? 0 : agree(1, 1);
        size_t gap = 0, gapAgrees = 0;
        bool gapFound = false;
        size_t limit = std::min(sysEx_.size(), kSearch);
        for (size_t i = 1; i < limit; ++i) {
            const SysExByte& e = sysEx_[i];
            if (e.starts && b != 0xF0) break;
            if (e.value != b) continue;
            size_t n = agree(1, i + 1);
            if (!gapFound || n > gapAgrees) {
                gap = i;
                gapAgrees = n;
                gapFound = true;
            }
            if (n == kLook || b == 0xF0 || b == 0xF7) break;
        }
        bool structural = b == 0xF0 || b == 0xF7;
        if (gapFound && (gapAgrees > std::max(inserted, replaced) ||
                         (gapAgrees == 0 && inserted == 0 && replaced == 0 && structural))) {
            take(gap);
            continue;
        }
        spliced = true;
        if (replaced > inserted) loseSysEx(1);
    }
    if (spliced) ++spliced_;
    // A SysEx counts once, when its last piece comes: the pieces before wait for it.
    if (any && time >= last && bytes.back() == 0xF7) latency_.add(time - last);
}

ReceiveCounts ReceiveAnalysis::finish(uint64_t uartOverruns, int64_t ringDrops) {
    for (size_t i = 0; i < short_.size(); ++i) lose(short_[i].wireBytes);
    for (size_t i = 0; i < realTime_.size(); ++i) lose(realTime_[i].wireBytes);
    short_.clear();
    realTime_.clear();
    errors_.clear();
    loseSysEx(sysEx_.size());
    // An unfinished message at the end is not delivered by the rules either.
    discarded_ += pendingWire_;
    pendingWire_ = 0;

    ReceiveCounts c;
    c.wire = wire_;
    c.delivered = delivered_;
    c.discarded = discarded_;
    c.lost = lost_;
    c.spliced = spliced_;
    c.lostNoBuffer = std::min(lostNoBuffer_, lost_);
    uint64_t rest = lost_ - c.lostNoBuffer;
    c.lostUartOverrun = std::min(uartOverruns, rest);
    rest -= c.lostUartOverrun;
    if (ringDrops >= 0)
        c.lostRing = std::min(static_cast<uint64_t>(ringDrops), rest);
    else if (ringLosses_)
        c.lostRing = rest;
    rest -= c.lostRing;
    c.lostOther = rest;
    return c;
}

SentComparison::Sent SentComparison::sentAsTheDriverSends(std::span<const uint8_t> bytes,
                                                          Sent mark) {
    if (differs_) return mark;
    uint8_t b[3] = {};
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 3), b);
    // The output device's rules for a short message: a data byte first continues its running
    // status (what would be the third byte has no place); a status it does not send as a short
    // message (F0, F4, F5, F7, F9, FD, FE, FF) sends nothing; the status goes with every message,
    // followed by as many of the other bytes as it takes, whatever they are.
    uint8_t wire[3] = {b[0], b[1], b[2]};
    if (b[0] < 0x80) {
        wire[0] = line_.driverStatus;
        wire[1] = b[0];
        wire[2] = b[1];
    }
    int count = wire[0] < 0x80 ? -1 : DriverCount(wire[0]);
    if (count < 0) {
        waiting_[0].push_back(kNeverSent);
        mark.added[0] = 1;
        return mark;
    }
    if (wire[0] < 0xF8) line_.driverStatus = wire[0];
    return sentAny({wire, static_cast<size_t>(count) + 1}, mark);
}

SentComparison::Sent SentComparison::sentAny(std::span<const uint8_t> bytes, Sent mark) {
    if (differs_) return mark;
    size_t before[2] = {waiting_[0].size(), waiting_[1].size()};
    for (size_t i = 0; i < bytes.size();) {
        if (line_.state == kInSysEx && bytes[i] < 0x80) {
            // A SysEx's data, taken at once up to the next status.
            size_t end = i;
            while (end < bytes.size() && bytes[end] < 0x80) ++end;
            waiting_[0].reserveMore(end - i);
            for (; i < end; ++i) waiting_[0].pushReserved(bytes[i]);
            continue;
        }
        parse(bytes[i++]);
    }
    for (int k = 0; k < 2; ++k)
        mark.added[k] = static_cast<uint32_t>(waiting_[k].size() - before[k]);
    return mark;
}

void SentComparison::parse(uint8_t b) {
    Line& p = line_;
    if (b < 0x80) {
        if (p.state - 1u < 2u) {
            p.message[1 + p.slot] = b;
            p.slot ^= 1;
            if (--p.state != 0) return;
            // Whole; the same status stays in force.
            int count = Count(p.message[0]);
            waiting_[0].push_back(static_cast<uint16_t>(p.message[0] | 0x100));
            for (int i = 1; i <= count; ++i) waiting_[0].push_back(p.message[i]);
            p.state = static_cast<uint8_t>(count);
            p.slot = 0;
        } else if (p.state == kInSysEx) {
            waiting_[0].push_back(b);
        }
        // Otherwise no status is in force, or an End of Exclusive came last: ignored.
        return;
    }
    if (b >= 0xF8) {
        // Past the parser's state, wherever it falls: handed on at once, reported (F9, FD), or
        // (Active Sensing, System Reset) dropped.
        if (b < 0xFE) waiting_[1].push_back(static_cast<uint16_t>(b | 0x100));
        return;
    }
    // Any other status ends a SysEx in progress with an End of Exclusive (F7 itself included).
    if (p.state == kInSysEx) waiting_[0].push_back(0xF7);
    int count = Count(b);
    if (count < 0) {
        // F4, F5: reported; the message in progress, a SysEx too, goes on.
        waiting_[0].push_back(static_cast<uint16_t>(b | 0x100));
        return;
    }
    // A message in progress is abandoned without notice.
    p.slot = 0;
    p.message[0] = b;
    if (b == 0xF0) {
        waiting_[0].push_back(0x1F0);
        p.state = kInSysEx;
    } else if (b == 0xF7) {
        p.state = 253;
    } else if (count == 0) {
        // A Tune Request is whole at once; no data byte follows it.
        waiting_[0].push_back(0x1F6);
        p.state = 0;
    } else {
        p.state = static_cast<uint8_t>(count);
    }
}

void SentComparison::unsend(const Sent& mark) {
    line_ = mark.line;
    if (differs_) return;
    // Nothing of a message the driver refused can have come back, so what it added is the
    // newest.
    for (int k = 0; k < 2; ++k)
        waiting_[k].pop_back(std::min<size_t>(waiting_[k].size(), mark.added[k]));
}

void SentComparison::receivedAny(std::span<const uint8_t> bytes, bool longData) {
    if (bytes.empty() || differs_) return;
    size_t n = bytes.size();
    Fifo<uint16_t>& q = waiting_[!longData && n == 1 && bytes[0] >= 0xF8];
    // The bytes must be the oldest waiting, in order; one that is not ends the comparison. A
    // SysEx piece begins a notification only with its F0; the others continue one.
    bool starts = !longData || bytes[0] == 0xF0;
    bool same = q.size() >= n && q[0] == static_cast<uint16_t>(bytes[0] | (starts ? 0x100 : 0));
    for (size_t i = 1; same && i < n; ++i) same = q[i] == bytes[i];
    if (!same) {
        differs_ = true;
        waiting_[0].clear();
        waiting_[1].clear();
        return;
    }
    q.pop_front(n);
}

bool SentComparison::identical() const {
    return !differs_ && waiting_[0].empty() && waiting_[1].empty();
}

}  // namespace oxal::run
