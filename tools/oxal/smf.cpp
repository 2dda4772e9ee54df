#include "smf.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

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

// One MTrk chunk's events. Answers an error text, or empty.
std::string ReadTrack(std::span<const uint8_t> chunk, size_t base, uint16_t track, Parsed& out) {
    Reader r(chunk, base);
    std::string where = "track " + std::to_string(track + 1);
    uint64_t tick = 0;
    uint8_t running = 0;
    while (!r.done()) {
        size_t eventStart = r.offset();
        uint32_t delta;
        switch (r.vlq(delta)) {
            case Reader::Vlq::Ok:
                break;
            case Reader::Vlq::Truncated:
                return "truncated: " + where + " ends inside a delta time" + AtByte(eventStart);
            case Reader::Vlq::TooLong:
                return "malformed: " + where + " has a delta time longer than four bytes" +
                       AtByte(eventStart);
        }
        tick += delta;
        uint8_t status;
        size_t statusAt = r.offset();
        if (!r.peek(status))
            return "truncated: " + where + " ends after a delta time" + AtByte(statusAt);
        if (status >= 0x80) {
            r.byte(status);
        } else if (running) {
            status = running;  // running status: the byte just peeked is the first data byte
        } else {
            return "malformed: " + where + " has data byte " + Hex(status) +
                   " with no status in force" + AtByte(statusAt);
        }

        if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            uint8_t type = 0;
            if (status == 0xFF && !r.byte(type))
                return "truncated: " + where + " ends inside a meta event" + AtByte(statusAt);
            uint32_t length;
            size_t lengthAt = r.offset();
            Reader::Vlq v = r.vlq(length);
            if (v == Reader::Vlq::Truncated)
                return "truncated: " + where + " ends inside an event length" + AtByte(lengthAt);
            if (v == Reader::Vlq::TooLong)
                return "malformed: " + where + " has an event length longer than four bytes" +
                       AtByte(lengthAt);
            std::span<const uint8_t> data;
            if (!r.take(length, data))
                return "truncated: " + where + " ends inside an event of " +
                       std::to_string(length) + " bytes" + AtByte(statusAt);
            // SysEx and meta events cancel running status.
            running = 0;
            if (status == 0xFF) {
                ++out.metaEvents;
                if (type == 0x2F) return "";  // end of track: anything after it is not read
                if (type == 0x51) {
                    if (length != 3)
                        return "malformed: " + where + " has a tempo event of " +
                               std::to_string(length) + " bytes, not 3" + AtByte(statusAt);
                    uint32_t t = (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2];
                    out.tempos.push_back({tick, t});
                }
                continue;
            }
            uint32_t offset = static_cast<uint32_t>(out.bytes.size());
            if (status == 0xF0) out.bytes.push_back(0xF0);
            out.bytes.insert(out.bytes.end(), data.begin(), data.end());
            uint32_t size = static_cast<uint32_t>(out.bytes.size()) - offset;
            if (size == 0) continue;  // an empty escape sends nothing
            out.events.push_back(
                {tick, offset, size, status == 0xF0 ? Kind::SysEx : Kind::Escape, track});
            continue;
        }

        int count = DataBytesAfter(status);
        if (count < 0 || status >= 0xF0)
            return "malformed: " + where + " has status " + Hex(status) +
                   ", which is not a track event" + AtByte(statusAt);
        running = status;
        uint32_t offset = static_cast<uint32_t>(out.bytes.size());
        out.bytes.push_back(status);
        for (int i = 0; i < count; ++i) {
            uint8_t d;
            size_t dataAt = r.offset();
            if (!r.byte(d))
                return "truncated: " + where + " ends inside a " + Hex(status) + " message" +
                       AtByte(dataAt);
            if (d >= 0x80)
                return "malformed: " + where + " has " + Hex(d) + " where a data byte of " +
                       Hex(status) + " belongs" + AtByte(dataAt);
            out.bytes.push_back(d);
        }
        out.events.push_back({tick, offset, static_cast<uint32_t>(count + 1), Kind::Short, track});
    }
    return "";
}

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

ReadResult Parse(std::span<const uint8_t> file) {
    ReadResult result;
    if (file.empty()) {
        result.error = "empty file";
        return result;
    }
    if (file.size() < 8 || !std::equal(file.begin(), file.begin() + 4, "MThd")) {
        result.error = "not a standard MIDI file (no MThd header)";
        return result;
    }
    uint32_t headerLength = Be32(file.subspan(4, 4));
    if (headerLength < 6) {
        result.error = "malformed: header of " + std::to_string(headerLength) + " bytes, not 6";
        return result;
    }
    if (headerLength > file.size() - 8) {
        result.error = "truncated: the header runs past the end of the file";
        return result;
    }
    Song song;
    song.format = Be16(file.subspan(8, 2));
    song.trackCount = Be16(file.subspan(10, 2));
    song.division = Be16(file.subspan(12, 2));
    if (song.format > 1) {
        result.error = song.format == 2
                           ? "format 2 (independent sequences) is not played; formats 0 and 1 are"
                           : "malformed: format " + std::to_string(song.format) + " is unknown";
        return result;
    }
    if (song.trackCount == 0) {
        result.error = "malformed: the header declares no tracks";
        return result;
    }
    // Ticks: either per quarter note (tempo applies) or per SMPTE frame.
    uint64_t ticksPerSecond = 0;
    if (song.division & 0x8000) {
        int fps = -static_cast<int8_t>(song.division >> 8);
        unsigned perFrame = song.division & 0xFF;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || perFrame == 0) {
            result.error = "malformed: SMPTE division " + Hex(song.division >> 8) + " " +
                           std::to_string(perFrame) + " is not a frame rate";
            return result;
        }
        // 29 stands for 30 drop-frame, 29.97 frames a second; ticks are then counted in
        // hundredths to stay whole.
        ticksPerSecond = fps == 29 ? 2997ull * perFrame : 100ull * fps * perFrame;
    } else if (song.division == 0) {
        result.error = "malformed: a division of 0 ticks per quarter note";
        return result;
    }

    Parsed parsed;
    size_t at = 8 + headerLength;
    uint16_t tracks = 0;
    while (tracks < song.trackCount) {
        if (file.size() - at < 8) {
            result.error = "truncated: the header declares " + std::to_string(song.trackCount) +
                           " tracks, the file holds " + std::to_string(tracks);
            return result;
        }
        uint32_t length = Be32(file.subspan(at + 4, 4));
        bool isTrack = std::equal(file.begin() + at, file.begin() + at + 4, "MTrk");
        if (length > file.size() - at - 8) {
            result.error =
                "truncated: " +
                (isTrack ? "track " + std::to_string(tracks + 1) : std::string("a chunk")) +
                " runs past the end of the file" + AtByte(at);
            return result;
        }
        // Chunks of other types are skipped, as the file format asks of readers.
        if (isTrack) {
            std::string e = ReadTrack(file.subspan(at + 8, length), at + 8, tracks, parsed);
            if (!e.empty()) {
                result.error = e;
                return result;
            }
            ++tracks;
        }
        at += 8 + size_t{length};
    }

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

ReadResult Load(const std::filesystem::path& path) {
    ReadResult result;
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        result.error = "no such file";
        return result;
    }
    if (!std::filesystem::is_regular_file(status)) {
        result.error = "not a regular file";
        return result;
    }
    uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        result.error = "cannot read: " + ec.message();
        return result;
    }
    if (size > kMaxFileBytes) {
        result.error = "too large: " + std::to_string(size) + " bytes, the limit is " +
                       std::to_string(kMaxFileBytes) + " (8 MiB)";
        return result;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!in || !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) {
        result.error = "cannot read the file";
        return result;
    }
    return Parse(data);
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

std::vector<uint8_t> WriteFormat0(const std::vector<Recorded>& messages) {
    std::vector<uint8_t> track;
    // Tempo 500000 microseconds a quarter note with 500 ticks a quarter: a tick a millisecond.
    track.insert(track.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    uint32_t last = 0;
    for (const Recorded& m : messages) {
        if (m.bytes.empty()) continue;
        uint32_t t = std::max(m.milliseconds, last);
        PutVlq(track, t - last);
        last = t;
        uint8_t first = m.bytes[0];
        if (!m.longData && first >= 0x80 && first < 0xF0) {
            // A channel message as a plain event, with its status byte.
            track.insert(track.end(), m.bytes.begin(), m.bytes.end());
        } else if (m.longData && first == 0xF0) {
            track.push_back(0xF0);
            PutVlq(track, static_cast<uint32_t>(m.bytes.size() - 1));
            track.insert(track.end(), m.bytes.begin() + 1, m.bytes.end());
        } else {
            track.push_back(0xF7);
            PutVlq(track, static_cast<uint32_t>(m.bytes.size()));
            track.insert(track.end(), m.bytes.begin(), m.bytes.end());
        }
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});

    // The header (format 0, one track, 500 ticks a quarter note), then the track's chunk.
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd',  0,    0,   0,   6,   0,
                                0,   0,   1,   0x01, 0xF4, 'M', 'T', 'r', 'k'};
    PutBe32(out, static_cast<uint32_t>(track.size()));
    out.insert(out.end(), track.begin(), track.end());
    return out;
}

}  // namespace oxal::smf
