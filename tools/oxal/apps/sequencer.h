// The sequencer, an application inside the simulated Windows: it plays a song through the MIDI
// output device from a periodic multimedia timer callback, a short message for each channel
// message and a prepared header for each long one, and knows what it leaves sounding.
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis.h"
#include "machine.h"
#include "smf.h"
#include "win16/midiout.h"

namespace oxal::run {

// A message to send, at a time from the start of playing.
struct Item {
    uint64_t time;  // nanoseconds
    bool longData;  // midiOutLongMsg rather than midiOutShortMsg
    std::vector<uint8_t> bytes;
};
// What a sequencer sends for a song: a channel or system-common message as a short message; a
// SysEx event, or an escape that is not exactly one short message, as a long message.
std::vector<Item> ItemsOf(const smf::Song& song);
Item ItemOf(const smf::Song& song, const smf::Event& event);
Item ItemOf(uint64_t time, smf::Kind kind, std::span<const uint8_t> bytes);

// The items to play, from a list, a song's events or a player that reads them from the file
// as they are wanted. The sequencer asks for them in order only.
class ItemSource {
public:
    explicit ItemSource(const std::vector<Item>& items) : items_(&items) {}
    explicit ItemSource(const smf::Song& song) : song_(&song) {}
    explicit ItemSource(smf::Player& player) : player_(&player) { player.rewind(); }
    size_t size() const {
        return items_ ? items_->size() : song_ ? song_->events.size() : player_->events();
    }
    // The item at `i`, no earlier than the one asked for before.
    const Item& at(size_t i);
    uint64_t time(size_t i);
    uint64_t endTime() { return size() ? (player_ ? player_->duration() : time(size() - 1)) : 0; }
    // The longest long message and how many there are: the output headers to prepare.
    void longMessages(size_t& longest, size_t& count);

private:
    void make(size_t i);
    const std::vector<Item>* items_ = nullptr;
    const smf::Song* song_ = nullptr;
    smf::Player* player_ = nullptr;
    smf::Player::Event event_{};
    Item item_{};
    size_t made_ = SIZE_MAX;
};

class Sequencer {
public:
    // `comparison`, when given, is told of every message as it is handed to the driver.
    // `tracking`: silence() is to be asked (what is left sounding is kept only then).
    Sequencer(Machine& machine, HMIDIOUT out, ItemSource& items, SentComparison* comparison,
              bool tracking)
        : machine_(&machine),
          out_(out),
          items_(&items),
          comparison_(comparison),
          tracking_(tracking) {}
    Sequencer(const Sequencer&) = delete;
    Sequencer& operator=(const Sequencer&) = delete;

    // Prepares the headers for the long messages: as many as there are, up to 8 (2 for messages
    // over 64 KB), each as long as the longest.
    void prepareHeaders();
    void unprepareHeaders();
    // Sets the periodic 1 ms timer event that sends the items as their times come.
    void start();
    // True while the timer event runs and items are left.
    bool playing() const { return timer_ && !done_; }
    // Kills the timer event if it still runs.
    void stop();
    // What a sequencer sends when it is stopped in the middle, so that nothing is left
    // sounding: a Note Off for each note, the pedal up, and All Notes Off on each channel used.
    // Only for a sequencer made `tracking`.
    std::vector<Item> silence() const;
    // Sends an item now. Answers false when the item must wait for the next tick.
    bool send(const Item& item, DWORD nowMs);

    uint64_t messages() const { return messages_; }
    uint64_t bytes() const { return bytes_; }

private:
    // What a short message (packed, the status in the low byte, `n` bytes) leaves sounding.
    void track(DWORD message, size_t n);
    [[gnu::always_inline]] bool sendShort(const uint8_t* bytes, size_t n, DWORD nowMs);
    // `mark`: what the comparison was told of the message, null without a comparison.
    [[gnu::noinline]] bool refused(const SentComparison::Sent* mark, DWORD nowMs);
    FARPTR freeHeader();
    void tick();

    Machine* machine_;
    HMIDIOUT out_;
    ItemSource* items_;
    SentComparison* comparison_;
    bool tracking_;
    size_t next_ = 0;
    uint64_t dueMs_ = 0;  // no item is due before this millisecond
    DWORD startMs_ = 0;
    UINT timer_ = 0;
    bool done_ = false;
    std::vector<FARPTR> pool_;  // prepared headers for long messages
    uint32_t retryingSince_ = 0;
    bool retrying_ = false;
    uint64_t messages_ = 0, bytes_ = 0;
    // What the messages sent so far leave behind: the notes sounding on each channel, the
    // channels whose sustain pedal is down, the channels used.
    std::array<std::bitset<128>, 16> sounding_;
    uint16_t sustained_ = 0, used_ = 0;
};

}  // namespace oxal::run
