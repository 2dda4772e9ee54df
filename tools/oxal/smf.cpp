#include "smf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxal::smf {

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr uint32_t kDefaultTempo = 500000;  // microseconds per quarter note: 120 bpm

std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// A cursor over one chunk that answers every read it cannot make with a failure, never a read
// past the end.
class Reader {
public:
    Reader(std::span<const uint8_t> data, size_t base) : data_(data), base_(base) {}
    bool done() const { return at_ >= data_.size(); }
    size_t offset() const { return base_ + at_; }
    bool byte(uint8_t& out) {
        if (at_ >= data_.size()) return false;
        out = data_[at_++];
        return true;
    }
    bool peek(uint8_t& out) const {
        if (at_ >= data_.size()) return false;
        out = data_[at_];
        return true;
    }
    // A variable-length quantity: at most four bytes, seven bits each.
    enum class Vlq { Ok, Truncated, TooLong };
    Vlq vlq(uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!byte(b)) return Vlq::Truncated;
            out = (out << 7) | (b & 0x7F);
            if (!(b & 0x80)) return Vlq::Ok;
        }
        return Vlq::TooLong;
    }
    bool take(uint32_t length, std::span<const uint8_t>& out) {
        if (length > data_.size() - at_) return false;
        out = data_.subspan(at_, length);
        at_ += length;
        return true;
    }

private:
    std::span<const uint8_t> data_;
    size_t base_;
    size_t at_ = 0;
};

uint32_t Be32(std::span<const uint8_t> p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Be16(std::span<const uint8_t> p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

struct TrackEvent {
    uint64_t tick;
    uint32_t offset;
    uint32_t length;
    Kind kind;
    uint16_t track;
};

struct Tempo {
    uint64_t tick;
    uint32_t microsecondsPerQuarter;
};

struct Parsed {
    std::vector<uint8_t> bytes;
    std::vector<TrackEvent> events;
    std::vector<Tempo> tempos;
    uint64_t metaEvents = 0;
};

std::string AtByte(size_t offset) {
    return " at byte " + std::to_string(offset);
}

// One MTrk chunk's events, one at a time: each played event and each tempo change, with the
// tick it falls on. Every fault answers Step::Error with the text in `error`.
class TrackCursor {
public:
    enum class Step { Event, Tempo, End, Error };
    TrackCursor(std::span<const uint8_t> chunk, size_t base, uint16_t track)
        : r_(chunk, base), track_(track) {}

    Step next();
    uint16_t track() const { return track_; }
    uint64_t tick = 0;
    Kind kind = Kind::Short;
    // The event's bytes: a short message's own (its status included, running status
    // expanded), or a SysEx's (the F0 in `sysExStart`, the rest in `data`) or an escape's.
    uint8_t shortBytes[3] = {};
    uint8_t shortLength = 0;
    bool sysExStart = false;
    std::span<const uint8_t> data;
    uint32_t tempo = 0;  // microseconds a quarter note, for Step::Tempo
    uint64_t metaEvents = 0;
    std::string error;

private:
    Step fail(std::string text) {
        error = std::move(text);
        done_ = true;
        return Step::Error;
    }
    Reader r_;
    uint16_t track_;
    uint8_t running_ = 0;
    bool done_ = false;
};

TrackCursor::Step TrackCursor::next() {
    if (done_) return Step::End;
    // Built only for a fault's text.
    auto where = [this] { return "track " + std::to_string(track_ + 1); };
    while (!r_.done()) {
        size_t eventStart = r_.offset();
        uint32_t delta;
        switch (r_.vlq(delta)) {
            case Reader::Vlq::Ok:
                break;
            case Reader::Vlq::Truncated:
                return fail("truncated: " + where() + " ends inside a delta time" +
                            AtByte(eventStart));
            case Reader::Vlq::TooLong:
                return fail("malformed: " + where() + " has a delta time longer than four bytes" +
                            AtByte(eventStart));
        }
        tick += delta;
        uint8_t status;
        size_t statusAt = r_.offset();
        if (!r_.peek(status))
            return fail("truncated: " + where() + " ends after a delta time" + AtByte(statusAt));
        if (status >= 0x80) {
            r_.byte(status);
        } else if (running_) {
            status = running_;  // running status: the byte just peeked is the first data byte
        } else {
            return fail("malformed: " + where() + " has data byte " + Hex(status) +
                        " with no status in force" + AtByte(statusAt));
        }

        if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            uint8_t type = 0;
            if (status == 0xFF && !r_.byte(type))
                return fail("truncated: " + where() + " ends inside a meta event" +
                            AtByte(statusAt));
            uint32_t length;
            size_t lengthAt = r_.offset();
            Reader::Vlq v = r_.vlq(length);
            if (v == Reader::Vlq::Truncated)
                return fail("truncated: " + where() + " ends inside an event length" +
                            AtByte(lengthAt));
            if (v == Reader::Vlq::TooLong)
                return fail("malformed: " + where() +
                            " has an event length longer than four bytes" + AtByte(lengthAt));
            std::span<const uint8_t> bytes;
            if (!r_.take(length, bytes))
                return fail("truncated: " + where() + " ends inside an event of " +
                            std::to_string(length) + " bytes" + AtByte(statusAt));
            // The file format says that SysEx and meta events cancel running status, but files
            // that go on with it after a lyric or a marker are common and other readers play
            // them: the channel status in force stays in force across these events, and a data
            // byte that no channel status came before is still refused.
            if (status == 0xFF) {
                ++metaEvents;
                if (type == 0x2F) {  // end of track: anything after it is not read
                    done_ = true;
                    return Step::End;
                }
                if (type == 0x51) {
                    if (length != 3)
                        return fail("malformed: " + where() + " has a tempo event of " +
                                    std::to_string(length) + " bytes, not 3" + AtByte(statusAt));
                    tempo = (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2];
                    return Step::Tempo;
                }
                continue;
            }
            if (status == 0xF7 && bytes.empty()) continue;  // an empty escape sends nothing
            kind = status == 0xF0 ? Kind::SysEx : Kind::Escape;
            sysExStart = status == 0xF0;
            data = bytes;
            return Step::Event;
        }

        int count = DataBytesAfter(status);
        if (count < 0 || status >= 0xF0)
            return fail("malformed: " + where() + " has status " + Hex(status) +
                        ", which is not a track event" + AtByte(statusAt));
        running_ = status;
        shortBytes[0] = status;
        for (int i = 0; i < count; ++i) {
            uint8_t d;
            size_t dataAt = r_.offset();
            if (!r_.byte(d))
                return fail("truncated: " + where() + " ends inside a " + Hex(status) + " message" +
                            AtByte(dataAt));
            if (d >= 0x80)
                return fail("malformed: " + where() + " has " + Hex(d) + " where a data byte of " +
                            Hex(status) + " belongs" + AtByte(dataAt));
            shortBytes[1 + i] = d;
        }
        kind = Kind::Short;
        shortLength = static_cast<uint8_t>(count + 1);
        sysExStart = false;
        return Step::Event;
    }
    done_ = true;
    return Step::End;
}

// One MTrk chunk's events into `out`. Answers an error text, or empty.
std::string ReadTrack(std::span<const uint8_t> chunk, size_t base, uint16_t track, Parsed& out) {
    TrackCursor c(chunk, base, track);
    for (;;) {
        TrackCursor::Step step = c.next();
        if (step == TrackCursor::Step::End) break;
        if (step == TrackCursor::Step::Error) return c.error;
        if (step == TrackCursor::Step::Tempo) {
            out.tempos.push_back({c.tick, c.tempo});
            continue;
        }
        uint32_t offset = static_cast<uint32_t>(out.bytes.size());
        if (c.kind == Kind::Short) {
            out.bytes.insert(out.bytes.end(), c.shortBytes, c.shortBytes + c.shortLength);
        } else {
            if (c.sysExStart) out.bytes.push_back(0xF0);
            out.bytes.insert(out.bytes.end(), c.data.begin(), c.data.end());
        }
        out.events.push_back(
            {c.tick, offset, static_cast<uint32_t>(out.bytes.size()) - offset, c.kind, track});
    }
    out.metaEvents += c.metaEvents;
    return "";
}

// The header's fields and where each track's chunk lies, with every fault of the layout as
// Parse reports it; the tracks' contents are not read here.
struct Layout {
    uint16_t format = 0, trackCount = 0, division = 0;
    uint64_t ticksPerSecond = 0;  // SMPTE division; 0: ticks per quarter note
    struct Track {
        size_t at;  // of the chunk's data
        uint32_t length;
    };
    std::vector<Track> tracks;
};

}  // namespace

int DataBytesAfter(uint8_t status) {
    if (status < 0x80) return -1;
    if (status < 0xC0) return 2;
    if (status < 0xE0) return 1;
    if (status < 0xF0) return 2;
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 1;
        case 0xF2:
            return 2;
        case 0xF6:
        case 0xF8:
        case 0xFA:
        case 0xFB:
        case 0xFC:
        case 0xFE:
        case 0xFF:
            return 0;
        default:
            return -1;
    }
}

namespace {

uint32_t Le32(std::span<const uint8_t> p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// A RIFF MIDI file (form RMID, the .rmi files of the Windows multimedia system) holds a
// standard MIDI file as its "data" chunk: `file` is narrowed to that chunk and `base` is where
// it begins, so that every offset reported is still one into the whole file. Any other file
// is left as it is. Answers an error text, or empty.
std::string UnwrapRiffMidi(std::span<const uint8_t>& file, size_t& base) {
    base = 0;
    if (file.size() < 12 || !std::equal(file.begin(), file.begin() + 4, "RIFF")) return "";
    if (!std::equal(file.begin() + 8, file.begin() + 12, "RMID"))
        return "not a standard MIDI file (a RIFF file, but not a RIFF MIDI file)";
    // The RIFF length is not trusted: writers got it wrong often enough; the chunks are.
    for (size_t at = 12; file.size() - at >= 8;) {
        uint32_t length = Le32(file.subspan(at + 4, 4));
        if (length > file.size() - at - 8)
            return "truncated: a chunk of the RIFF MIDI file runs past the end of the file" +
                   AtByte(at);
        if (std::equal(file.begin() + at, file.begin() + at + 4, "data")) {
            base = at + 8;
            file = file.subspan(base, length);
            return "";
        }
        at += 8 + size_t{length} + (length & 1);  // chunks are padded to an even length
        if (at > file.size()) break;
    }
    return "not a standard MIDI file (a RIFF MIDI file with no data chunk)";
}

// The header and the chunk list; a track's own faults come from reading it. Answers an error
// text, or empty. With `readTracks`, each track is read (into `parsed`, or only checked when
// that is null) as the chunk list reaches it, so that the first fault in the file is the one
// reported.
std::string ReadLayout(std::span<const uint8_t> file, Layout& layout, Parsed* parsed) {
    if (file.empty()) return "empty file";
    size_t base;
    std::string riff = UnwrapRiffMidi(file, base);
    if (!riff.empty()) return riff;
    if (file.size() < 8 || !std::equal(file.begin(), file.begin() + 4, "MThd"))
        return "not a standard MIDI file (no MThd header)";
    uint32_t headerLength = Be32(file.subspan(4, 4));
    if (headerLength < 6)
        return "malformed: header of " + std::to_string(headerLength) + " bytes, not 6";
    if (headerLength > file.size() - 8)
        return "truncated: the header runs past the end of the file";
    layout.format = Be16(file.subspan(8, 2));
    layout.trackCount = Be16(file.subspan(10, 2));
    layout.division = Be16(file.subspan(12, 2));
    if (layout.format > 1)
        return layout.format == 2
                   ? "format 2 (independent sequences) is not played; formats 0 and 1 are"
                   : "malformed: format " + std::to_string(layout.format) + " is unknown";
    if (layout.trackCount == 0) return "malformed: the header declares no tracks";
    // Ticks: either per quarter note (tempo applies) or per SMPTE frame.
    if (layout.division & 0x8000) {
        int fps = -static_cast<int8_t>(layout.division >> 8);
        unsigned perFrame = layout.division & 0xFF;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || perFrame == 0)
            return "malformed: SMPTE division " + Hex(layout.division >> 8) + " " +
                   std::to_string(perFrame) + " is not a frame rate";
        // 29 stands for 30 drop-frame, 29.97 frames a second; ticks are then counted in
        // hundredths to stay whole.
        layout.ticksPerSecond = fps == 29 ? 2997ull * perFrame : 100ull * fps * perFrame;
    } else if (layout.division == 0) {
        return "malformed: a division of 0 ticks per quarter note";
    }

    size_t at = 8 + headerLength;
    uint16_t tracks = 0;
    while (tracks < layout.trackCount) {
        if (file.size() - at < 8)
            return "truncated: the header declares " + std::to_string(layout.trackCount) +
                   " tracks, the file holds " + std::to_string(tracks);
        uint32_t length = Be32(file.subspan(at + 4, 4));
        bool isTrack = std::equal(file.begin() + at, file.begin() + at + 4, "MTrk");
        if (length > file.size() - at - 8)
            return "truncated: " +
                   (isTrack ? "track " + std::to_string(tracks + 1) : std::string("a chunk")) +
                   " runs past the end of the file" + AtByte(base + at);
        // Chunks of other types are skipped, as the file format asks of readers.
        if (isTrack) {
            std::span<const uint8_t> chunk = file.subspan(at + 8, length);
            if (parsed) {
                std::string e = ReadTrack(chunk, base + at + 8, tracks, *parsed);
                if (!e.empty()) return e;
            } else {
                TrackCursor c(chunk, base + at + 8, tracks);
                TrackCursor::Step step;
                while ((step = c.next()) != TrackCursor::Step::End)
                    if (step == TrackCursor::Step::Error) return c.error;
            }
            layout.tracks.push_back({base + at + 8, length});
            ++tracks;
        }
        at += 8 + size_t{length};
    }
    return "";
}

}  // namespace

ReadResult Parse(std::span<const uint8_t> file) {
    ReadResult result;
    Layout layout;
    Parsed parsed;
    result.error = ReadLayout(file, layout, &parsed);
    if (!result.error.empty()) return result;
    Song song;
    song.format = layout.format;
    song.trackCount = layout.trackCount;
    song.division = layout.division;
    uint64_t ticksPerSecond = layout.ticksPerSecond;

    // Playing order: by tick, then by track, then as written.
    std::stable_sort(parsed.events.begin(), parsed.events.end(),
                     [](const TrackEvent& a, const TrackEvent& b) {
                         if (a.tick != b.tick) return a.tick < b.tick;
                         return a.track < b.track;
                     });
    std::stable_sort(parsed.tempos.begin(), parsed.tempos.end(),
                     [](const Tempo& a, const Tempo& b) { return a.tick < b.tick; });

    // Ticks to nanoseconds through the tempo map, kept exact between tempo changes.
    song.events.reserve(parsed.events.size());
    size_t nextTempo = 0;
    uint64_t segmentTick = 0;
    Wide segmentStart = 0;  // nanoseconds at segmentTick
    uint32_t tempo = kDefaultTempo;
    auto timeAt = [&](uint64_t tick) -> Wide {
        Wide ticks = tick - segmentTick;
        if (ticksPerSecond) return segmentStart + ticks * 100000000000ull / ticksPerSecond;
        return segmentStart + ticks * tempo * 1000u / song.division;
    };
    for (const TrackEvent& e : parsed.events) {
        while (!ticksPerSecond && nextTempo < parsed.tempos.size() &&
               parsed.tempos[nextTempo].tick <= e.tick) {
            segmentStart = timeAt(parsed.tempos[nextTempo].tick);
            segmentTick = parsed.tempos[nextTempo].tick;
            tempo = parsed.tempos[nextTempo].microsecondsPerQuarter;
            ++nextTempo;
        }
        Wide t = timeAt(e.tick);
        if (t > kMaxPlayingNanoseconds) {
            result.error = "malformed: plays for more than 24 hours";
            return result;
        }
        song.events.push_back({static_cast<uint64_t>(t), e.offset, e.length, e.kind, e.track});
    }
    song.tempoChanges = parsed.tempos.size();
    song.metaEvents = parsed.metaEvents;
    song.bytes = std::move(parsed.bytes);
    result.song = std::move(song);
    return result;
}

std::string ReadInput(const std::filesystem::path& path, uint64_t limit,
                      std::vector<uint8_t>& data) {
    data.clear();
    std::string mib = " (" + std::to_string(limit >> 20) + " MiB)";
    auto tooLarge = [&](uint64_t size) {
        return "too large: " + std::to_string(size) + " bytes, the limit is " +
               std::to_string(limit) + mib;
    };
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR
                   ? "no such file"
                   : std::string("cannot read: ") + std::strerror(errno);
    // A pipe (a shell's <(...), /dev/stdin on a pipe) or a character device is read to its end;
    // a directory, a block device or a socket is not a file to play.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
        return "not a regular file";
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit)
        return tooLarge(static_cast<uint64_t>(st.st_size));
    // A named pipe waits here for its writer, as reading a pipe does; a stop signal ends the wait
    // (no handler restarts the call), and the caller looks at it.
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == EINTR ? "interrupted while reading"
                              : std::string("cannot read: ") + std::strerror(errno);
    std::string error;
    if (fstat(fd, &st) != 0) {
        error = std::string("cannot read: ") + std::strerror(errno);
    } else if (S_ISREG(st.st_mode)) {
        // Its size is known: a file that grows while it is read is still held to the limit.
        if (static_cast<uint64_t>(st.st_size) > limit)
            error = tooLarge(static_cast<uint64_t>(st.st_size));
        else
            data.reserve(static_cast<size_t>(st.st_size));
    } else if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        error = "not a regular file";  // the path changed between the two looks
    }
    uint8_t buffer[1 << 16];
    while (error.empty()) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            error = errno == EINTR ? "interrupted while reading"
                                   : std::string("cannot read: ") + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        if (data.size() + static_cast<size_t>(n) > limit) {
            error = "too large: more than " + std::to_string(limit) + " bytes" + mib;
            break;
        }
        data.insert(data.end(), buffer, buffer + n);
    }
    close(fd);
    if (!error.empty()) data.clear();
    return error;
}

ReadResult Load(const std::filesystem::path& path) {
    ReadResult result;
    std::vector<uint8_t> data;
    result.error = ReadInput(path, kMaxFileBytes, data);
    if (!result.error.empty()) return result;
    return Parse(data);
}

struct Player::Track {
    TrackCursor cursor;
    TrackCursor::Step step;  // what the cursor stands on: an event or a tempo change
};

Player::Player() = default;
Player::~Player() = default;

std::unique_ptr<Player> Player::Open(std::vector<uint8_t> file, std::string& error) {
    std::unique_ptr<Player> p(new Player());
    p->file_ = std::move(file);
    Layout layout;
    error = ReadLayout(p->file_, layout, nullptr);
    if (!error.empty()) return nullptr;
    p->format_ = layout.format;
    p->trackCount_ = layout.trackCount;
    p->division_ = layout.division;
    p->ticksPerSecond_ = layout.ticksPerSecond;
    for (const Layout::Track& t : layout.tracks) p->chunks_.push_back({t.at, t.length});
    // Once through, for the figures the header line shows and the one fault that depends on
    // all tracks together.
    p->rewind();
    Event e;
    while (p->next(e)) {
        if (e.time > kMaxPlayingNanoseconds) {
            error = "malformed: plays for more than 24 hours";
            return nullptr;
        }
        ++p->events_;
        p->duration_ = e.time;
    }
    p->rewind();
    return p;
}

std::unique_ptr<Player> Player::Load(const std::filesystem::path& path, std::string& error) {
    std::vector<uint8_t> data;
    error = ReadInput(path, kMaxFileBytes, data);
    if (!error.empty()) return nullptr;
    return Open(std::move(data), error);
}

void Player::rewind() {
    tracks_.clear();
    heap_.clear();
    tracks_.reserve(chunks_.size());
    for (size_t i = 0; i < chunks_.size(); ++i) {
        std::span<const uint8_t> chunk(file_.data() + chunks_[i].first, chunks_[i].second);
        tracks_.push_back({TrackCursor(chunk, chunks_[i].first, static_cast<uint16_t>(i)),
                           TrackCursor::Step::End});
        Track& t = tracks_.back();
        t.step = t.cursor.next();
        if (t.step == TrackCursor::Step::Event || t.step == TrackCursor::Step::Tempo)
            heap_.push_back(i);
    }
    std::make_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return later(a, b); });
    segmentTick_ = 0;
    segmentStart_ = 0;
    tempo_ = kDefaultTempo;
}

bool Player::later(size_t a, size_t b) const {
    // The heap keeps the earliest on top: by tick, then by track.
    uint64_t ta = tracks_[a].cursor.tick, tb = tracks_[b].cursor.tick;
    if (ta != tb) return ta > tb;
    return a > b;
}

bool Player::next(Event& out) {
    auto cmp = [this](size_t a, size_t b) { return later(a, b); };
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), cmp);
        size_t i = heap_.back();
        heap_.pop_back();
        Track& t = tracks_[i];
        uint64_t tick = t.cursor.tick;
        // Ticks to nanoseconds through the tempo map, kept exact between tempo changes.
        Wide ticks = tick - segmentTick_;
        Wide time = ticksPerSecond_ ? segmentStart_ + ticks * 100000000000ull / ticksPerSecond_
                                    : segmentStart_ + ticks * tempo_ * 1000u / division_;
        bool isEvent = t.step == TrackCursor::Step::Event;
        if (isEvent) {
            out.time = time > kMaxPlayingNanoseconds ? kMaxPlayingNanoseconds + 1
                                                     : static_cast<uint64_t>(time);
            out.kind = t.cursor.kind;
            out.bytes.clear();
            if (t.cursor.kind == Kind::Short) {
                out.bytes.assign(t.cursor.shortBytes, t.cursor.shortBytes + t.cursor.shortLength);
            } else {
                if (t.cursor.sysExStart) out.bytes.push_back(0xF0);
                out.bytes.insert(out.bytes.end(), t.cursor.data.begin(), t.cursor.data.end());
            }
        } else if (!ticksPerSecond_) {
            segmentStart_ = time;
            segmentTick_ = tick;
            tempo_ = t.cursor.tempo;
        }
        t.step = t.cursor.next();
        if (t.step == TrackCursor::Step::Event || t.step == TrackCursor::Step::Tempo) {
            heap_.push_back(i);
            std::push_heap(heap_.begin(), heap_.end(), cmp);
        }
        if (isEvent) return true;
    }
    return false;
}

namespace {

void PutVlq(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value);
    while (n--) out.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0)));
}

void PutBe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

// Tempo 500000 microseconds a quarter note with 500 ticks a quarter: a tick a millisecond.
Format0Writer::Format0Writer() : track_{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20} {}

void Format0Writer::add(uint32_t milliseconds, std::span<const uint8_t> bytes, bool longData) {
    if (bytes.empty()) return;
    uint32_t t = std::max(milliseconds, last_);
    // A delta time holds 28 bits, some 74 hours of ticks; a longer silence is bridged by empty
    // text events, which no player sends, so that the file stays one every reader can read.
    constexpr uint32_t kLongestDelta = 0x0FFFFFFF;
    uint32_t delta = t - last_;
    for (; delta > kLongestDelta; delta -= kLongestDelta) {
        PutVlq(track_, kLongestDelta);
        track_.insert(track_.end(), {0xFF, 0x01, 0x00});
    }
    PutVlq(track_, delta);
    last_ = t;
    ++events_;
    uint8_t first = bytes[0];
    if (!longData && first >= 0x80 && first < 0xF0) {
        // A channel message as a plain event, with its status byte.
        track_.insert(track_.end(), bytes.begin(), bytes.end());
    } else {
        // A SysEx as an F0 event, anything else as an F7 escape. An event's length is a delta
        // time's number too: past 28 bits the rest goes in F7 packets at the same time, as a
        // SysEx sent in pieces is written.
        bool sysEx = longData && first == 0xF0;
        std::span<const uint8_t> rest = sysEx ? bytes.subspan(1) : bytes;
        uint8_t kind = sysEx ? 0xF0 : 0xF7;
        for (;;) {
            size_t n = std::min<size_t>(rest.size(), kLongestDelta);
            track_.push_back(kind);
            PutVlq(track_, static_cast<uint32_t>(n));
            track_.insert(track_.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
            rest = rest.subspan(n);
            if (rest.empty()) break;
            track_.push_back(0x00);
            kind = 0xF7;
        }
    }
}

std::vector<uint8_t> Format0Writer::finish() {
    static const uint8_t kEndOfTrack[] = {0x00, 0xFF, 0x2F, 0x00};
    track_.insert(track_.end(), std::begin(kEndOfTrack), std::end(kEndOfTrack));
    // The header (format 0, one track, 500 ticks a quarter note), then the track's chunk.
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd',  0,    0,   0,   6,   0,
                                0,   0,   1,   0x01, 0xF4, 'M', 'T', 'r', 'k'};
    PutBe32(out, static_cast<uint32_t>(track_.size()));
    out.insert(out.end(), track_.begin(), track_.end());
    track_.clear();
    track_.shrink_to_fit();
    return out;
}

std::vector<uint8_t> WriteFormat0(const std::vector<Recorded>& messages) {
    Format0Writer writer;
    for (const Recorded& m : messages) writer.add(m.milliseconds, m.bytes, m.longData);
    return writer.finish();
}

}  // namespace oxal::smf
