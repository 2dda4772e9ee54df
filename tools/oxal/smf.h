// Standard MIDI files: a reader for formats 0 and 1, also inside a RIFF MIDI (.rmi) file, and a
// writer for format 0.
//
// The reader turns a file into one list of events in playing order with their times in
// nanoseconds, the tempo map applied across all tracks. Meta events are read (tempo) but are
// not part of what is played. Every fault in the file is reported as one line of text naming
// where it is; nothing in a malformed file can make the reader read outside its input.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxal::smf {

// The largest file the command loads. A standard MIDI file of a long piece is well under 1 MiB;
// the limit keeps the decoded events (about 24 bytes each) within a few hundred megabytes.
constexpr uint64_t kMaxFileBytes = 8u << 20;
// The longest piece played: beyond this a file is taken as damaged rather than waited out.
constexpr uint64_t kMaxPlayingNanoseconds = 24ull * 3600 * 1000000000ull;

enum class Kind : uint8_t {
    Short,   // a channel or system-common message, status byte first
    SysEx,   // F0 ... as it goes on the wire (the F0 included)
    Escape,  // F7 event: bytes to send as they stand
};

struct Event {
    uint64_t time;    // nanoseconds from the start
    uint32_t offset;  // into Song::bytes
    uint32_t length;
    Kind kind;
    uint16_t track;
};

struct Song {
    uint16_t format = 0;
    uint16_t trackCount = 0;
    uint16_t division = 0;
    std::vector<uint8_t> bytes;  // every event's bytes, back to back
    std::vector<Event> events;   // in playing order
    uint64_t tempoChanges = 0;
    uint64_t metaEvents = 0;
    uint64_t duration() const { return events.empty() ? 0 : events.back().time; }
    std::span<const uint8_t> data(const Event& e) const {
        return std::span<const uint8_t>(bytes).subspan(e.offset, e.length);
    }
};

struct ReadResult {
    std::optional<Song> song;
    std::string error;  // set when song is empty: what is wrong, without the file name
};

ReadResult Parse(std::span<const uint8_t> file);
// Reads a file whole: a regular file, refused before it is read when it holds more than `limit`
// bytes, or a pipe or a character device, read to its end and refused once more than `limit`
// bytes came. Answers an error text without the file name, or empty.
std::string ReadInput(const std::filesystem::path& path, uint64_t limit,
                      std::vector<uint8_t>& data);
// Reads (as ReadInput, up to kMaxFileBytes) and parses a file.
ReadResult Load(const std::filesystem::path& path);

// The same events made one at a time from the file's bytes, in the same order and at the same
// times, so that a long file plays in the room of the file itself (Song holds about 30 bytes an
// event besides). Open() goes through the whole file once and refuses it with the text Parse
// gives.
class Player {
public:
    struct Event {
        uint64_t time;  // nanoseconds from the start
        Kind kind;
        std::vector<uint8_t> bytes;  // as Song::data gives them
    };
    static std::unique_ptr<Player> Open(std::vector<uint8_t> file, std::string& error);
    // Reads the file as Load does.
    static std::unique_ptr<Player> Load(const std::filesystem::path& path, std::string& error);
    ~Player();

    uint16_t format() const { return format_; }
    uint16_t trackCount() const { return trackCount_; }
    uint64_t events() const { return events_; }
    uint64_t duration() const { return duration_; }  // the time of the last event

    // Back to the first event.
    void rewind();
    // The next event in playing order; false after the last.
    bool next(Event& event);

private:
    struct Track;
    Player();
    bool later(size_t a, size_t b) const;

    std::vector<uint8_t> file_;
    uint16_t format_ = 0, trackCount_ = 0, division_ = 0;
    uint64_t ticksPerSecond_ = 0;
    std::vector<std::pair<size_t, uint32_t>> chunks_;  // each track's data: offset, length
    uint64_t events_ = 0, duration_ = 0;
    std::vector<Track> tracks_;
    std::vector<size_t> heap_;  // tracks with an event or tempo change to come, earliest on top
    uint64_t segmentTick_ = 0;
    __extension__ unsigned __int128 segmentStart_ = 0;  // nanoseconds at segmentTick_
    uint32_t tempo_ = 0;
};

// Data bytes that follow a channel or system-common status byte, or -1 for a status that does
// not begin a short message (F0, F7, F4, F5, F9, FD and anything below 0x80).
int DataBytesAfter(uint8_t status);

// One message to write: time in milliseconds and the bytes as received. A short message holds
// its status; a SysEx piece that begins with F0 starts a SysEx event, any other piece is
// written as an F7 escape (the rest of a SysEx that came in several buffers, or a real-time
// or system-common message, which a track cannot hold as a plain event).
struct Recorded {
    uint32_t milliseconds;
    std::vector<uint8_t> bytes;
    bool longData = false;
};

// A format 0 file with 500 ticks per quarter note at 120 beats per minute: one tick is one
// millisecond, the resolution of the driver's time stamps.
std::vector<uint8_t> WriteFormat0(const std::vector<Recorded>& messages);

// The same file made message by message, as a recording streams in: only the encoded track is
// held, a few bytes a message.
class Format0Writer {
public:
    Format0Writer();
    // Messages come in time order; an earlier time is written as the time before it. Empty
    // messages are left out.
    void add(uint32_t milliseconds, std::span<const uint8_t> bytes, bool longData);
    uint64_t events() const { return events_; }
    // The whole file; the writer is left empty.
    std::vector<uint8_t> finish();

private:
    std::vector<uint8_t> track_;
    uint32_t last_ = 0;
    uint64_t events_ = 0;
};

}  // namespace oxal::smf
