#include "apps/sequencer.h"

#include <algorithm>

#include "apps/far_memory.h"
#include "win16/mmtimer.h"

namespace oxal::run {

namespace {

// A long message the driver refuses is tried again at every tick for this long, then dropped.
constexpr uint32_t kRetryMilliseconds = 1000;

}  // namespace

Item ItemOf(const smf::Song& song, const smf::Event& e) {
    return ItemOf(e.time, e.kind, song.data(e));
}

Item ItemOf(uint64_t time, smf::Kind kind, std::span<const uint8_t> data) {
    Item item{time, kind != smf::Kind::Short, {data.begin(), data.end()}};
    if (kind == smf::Kind::Escape) {
        // Active Sensing and System Reset are bytes the driver refuses as short messages: an
        // escape that holds one goes as a long message, whose bytes it sends as they stand.
        int count = smf::DataBytesAfter(data[0]);
        bool oneShort = data[0] >= 0x80 && data[0] != 0xF0 && data[0] != 0xF7 && data[0] != 0xFE &&
                        data[0] != 0xFF && count >= 0 &&
                        data.size() == static_cast<size_t>(count) + 1;
        for (size_t i = 1; oneShort && i < data.size(); ++i) oneShort = data[i] < 0x80;
        item.longData = !oneShort;
    }
    return item;
}

std::vector<Item> ItemsOf(const smf::Song& song) {
    std::vector<Item> items;
    items.reserve(song.events.size());
    for (const smf::Event& e : song.events) items.push_back(ItemOf(song, e));
    return items;
}

const Item& ItemSource::at(size_t i) {
    if (items_) return (*items_)[i];
    make(i);
    return item_;
}

uint64_t ItemSource::time(size_t i) {
    if (items_) return (*items_)[i].time;
    if (song_) return song_->events[i].time;
    make(i);
    return item_.time;
}

void ItemSource::longMessages(size_t& longest, size_t& count) {
    longest = count = 0;
    auto note = [&](const Item& item) {
        if (!item.longData) return;
        longest = std::max(longest, item.bytes.size());
        ++count;
    };
    if (items_) {
        for (const Item& item : *items_) note(item);
    } else if (song_) {
        for (const smf::Event& e : song_->events)
            if (e.kind != smf::Kind::Short) note(ItemOf(*song_, e));
    } else {
        smf::Player::Event e;
        while (player_->next(e))
            if (e.kind != smf::Kind::Short) note(ItemOf(e.time, e.kind, e.bytes));
        player_->rewind();
    }
}

void ItemSource::make(size_t i) {
    if (made_ == i) return;
    if (song_) {
        item_ = ItemOf(*song_, song_->events[i]);
    } else {
        while (made_ == SIZE_MAX || made_ < i) {
            if (!player_->next(event_)) break;
            made_ = made_ == SIZE_MAX ? 0 : made_ + 1;
        }
        item_ = ItemOf(event_.time, event_.kind, event_.bytes);
    }
    made_ = i;
}

void Sequencer::prepareHeaders() {
    size_t longest = 0, longCount = 0;
    items_->longMessages(longest, longCount);
    size_t poolSize = std::min<size_t>(longCount, longest > 0x10000 ? 2 : 8);
    for (size_t i = 0; i < poolSize; ++i) {
        FARPTR h = NewHeader(*machine_, static_cast<DWORD>(longest));
        if (!h) break;
        midiOutPrepareHeader(out_, h, sizeof(MIDIHDR));
        pool_.push_back(h);
    }
}

void Sequencer::unprepareHeaders() {
    for (FARPTR h : pool_) midiOutUnprepareHeader(out_, h, sizeof(MIDIHDR));
}

void Sequencer::start() {
    FARPROC callback = machine_->addCallback(
        [](void* s, HDRVR, UINT, DWORD, DWORD, DWORD) { static_cast<Sequencer*>(s)->tick(); },
        this);
    startMs_ = timeGetTime();
    timer_ = timeSetEvent(1, 1, callback, 0, TIME_PERIODIC);
}

void Sequencer::stop() {
    if (timer_ && !done_) timeKillEvent(timer_);
}

void Sequencer::track(DWORD message, size_t n) {
    uint8_t status = static_cast<uint8_t>(message);
    if (status < 0x80 || status >= 0xF0) return;
    unsigned channel = status & 0x0F, kind = status & 0xF0;
    used_ = static_cast<uint16_t>(used_ | (1u << channel));
    if (n < 3) return;
    uint8_t d1 = static_cast<uint8_t>(message >> 8), d2 = static_cast<uint8_t>(message >> 16);
    if (kind == 0x90 && d2 != 0)
        sounding_[channel].set(d1 & 0x7F);
    else if (kind == 0x80 || kind == 0x90)
        sounding_[channel].reset(d1 & 0x7F);
    else if (kind == 0xB0 && d1 == 0x40)
        sustained_ = static_cast<uint16_t>(d2 >= 0x40 ? sustained_ | (1u << channel)
                                                      : sustained_ & ~(1u << channel));
    else if (kind == 0xB0 && (d1 == 0x78 || d1 == 0x7B))  // all sound / notes off
        sounding_[channel].reset();
}

std::vector<Item> Sequencer::silence() const {
    std::vector<Item> out;
    for (unsigned c = 0; c < 16; ++c) {
        uint8_t channel = static_cast<uint8_t>(c);
        for (unsigned n = 0; n < 128; ++n)
            if (sounding_[c].test(n))
                out.push_back(
                    {0,
                     false,
                     {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(n), 0x40}});
        if (sustained_ & (1u << c))
            out.push_back({0, false, {static_cast<uint8_t>(0xB0 | channel), 0x40, 0x00}});
    }
    for (unsigned c = 0; c < 16; ++c)
        if (used_ & (1u << c))
            out.push_back({0, false, {static_cast<uint8_t>(0xB0 | c), 0x7B, 0x00}});
    return out;
}

FARPTR Sequencer::freeHeader() {
    for (FARPTR h : pool_) {
        MIDIHDR* r = HeaderAt(*machine_, h);
        if (r && ((r->dwFlags & MHDR_DONE) || !(r->dwFlags & MHDR_INQUEUE))) return h;
    }
    return 0;
}

// A short message of one to three bytes, nearly every item: packed, the status in the low byte,
// and tracked from the packed form.
inline bool Sequencer::sendShort(const uint8_t* b, size_t n, DWORD nowMs) {
    DWORD message = b[0];
    if (n > 1) message |= DWORD{b[1]} << 8;
    if (n > 2) message |= DWORD{b[2]} << 16;
    if (!comparison_) {
        if (midiOutShortMsg(out_, message) != MMSYSERR_NOERROR) [[unlikely]]
            return refused(nullptr, nowMs);
    } else {
        // What is sent may come back through the loopback plug before the call returns.
        SentComparison::Sent mark = comparison_->sentShort(message, n);
        if (midiOutShortMsg(out_, message) != MMSYSERR_NOERROR) [[unlikely]]
            return refused(&mark, nowMs);
    }
    ++messages_;
    bytes_ += n;
    if (tracking_) [[unlikely]]
        track(message, n);
    retrying_ = false;
    return true;
}

bool Sequencer::send(const Item& item, DWORD nowMs) {
    size_t n = item.bytes.size();
    if (!item.longData && n - 1 < 3) [[likely]]
        return sendShort(item.bytes.data(), n, nowMs);
    // A short message of no byte or more than three, and a long one.
    UINT result;
    SentComparison::Sent mark{};
    if (comparison_) mark = comparison_->sent(item.bytes, item.longData);
    DWORD message = 0;
    if (!item.longData) {
        // The first three bytes, the status in the low byte.
        const uint8_t* b = item.bytes.data();
        if (n) message = DWORD{b[0]} | DWORD{b[1]} << 8 | DWORD{b[2]} << 16;
        result = midiOutShortMsg(out_, message);
    } else {
        FARPTR h = freeHeader();
        if (!h) {
            if (comparison_) comparison_->unsend(mark);
            return false;
        }
        MIDIHDR* r = HeaderAt(*machine_, h);
        CopyToFar(machine_->memory(), r->lpData, item.bytes.data(), static_cast<uint32_t>(n));
        r->dwBufferLength = static_cast<DWORD>(n);
        r->dwBytesRecorded = 0;
        result = midiOutLongMsg(out_, h, sizeof(MIDIHDR));
    }
    if (result != MMSYSERR_NOERROR) return refused(&mark, nowMs);
    ++messages_;
    bytes_ += n;
    if (tracking_ && !item.longData && n) track(message, n);
    retrying_ = false;
    return true;
}

// The driver refused the message: tried again at the next tick, or dropped once it has been
// refused for long enough. A dropped message stays expected, so that its never coming back is a
// difference.
bool Sequencer::refused(const SentComparison::Sent* mark, DWORD nowMs) {
    if (!retrying_) {
        retrying_ = true;
        retryingSince_ = nowMs;
    }
    if (nowMs - retryingSince_ < kRetryMilliseconds) {
        if (comparison_ && mark) comparison_->unsend(*mark);
        return false;
    }
    retrying_ = false;
    return true;
}

void Sequencer::tick() {
    DWORD nowMs = timeGetTime() - startMs_;
    // Most ticks come before the next item is due.
    if (nowMs < dueMs_) return;
    size_t count = items_->size();
    while (next_ < count) {
        uint64_t due = items_->time(next_) / pc::kMillisecond;
        if (due > nowMs) {
            dueMs_ = due;
            break;
        }
        // A short message of one to three bytes, nearly every item, in this frame.
        const Item& item = items_->at(next_);
        size_t n = item.bytes.size();
        bool sent = !item.longData && n - 1 < 3 ? sendShort(item.bytes.data(), n, nowMs)
                                                : send(item, nowMs);
        if (!sent) break;
        ++next_;
    }
    if (next_ >= count && !done_) {
        done_ = true;
        timeKillEvent(timer_);
    }
}

}  // namespace oxal::run
