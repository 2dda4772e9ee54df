// The MIDI file reader and writer: what a file plays, when, and what a damaged file is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session.h"
#include "smf.h"

namespace oxal::smf {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(__FILE__).parent_path() / "smf_corpus";

std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Played {
    uint64_t time;
    Kind kind;
    std::vector<uint8_t> bytes;
    bool operator==(const Played&) const = default;
};

std::vector<Played> Events(const Song& s) {
    std::vector<Played> out;
    for (const Event& e : s.events) {
        auto d = s.data(e);
        out.push_back({e.time, e.kind, {d.begin(), d.end()}});
    }
    return out;
}

void PrintTo(const Played& p, std::ostream* os) {
    *os << p.time << " kind " << static_cast<int>(p.kind) << " [";
    for (uint8_t b : p.bytes) *os << ' ' << std::hex << int{b} << std::dec;
    *os << " ]";
}

// Every file in the corpus is read; the damaged ones say what is wrong with them, and whatever
// reads writes back as a format 0 file that reads again with the same messages in the same
// order. This replays the fuzz target's corpus in every build.
TEST(SmfReader, CorpusFilesReadOrSayWhatIsWrong) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"format1_tempo.mid", ""},
        {"smpte.mid", ""},
        {"alien_chunk.mid", ""},
        {"no_end_of_track.mid", ""},
        {"format0.mid", "malformed: plays for more than 24 hours"},
        {"truncated_track.mid", "truncated: track 2 runs past the end of the file at byte 40"},
        {"truncated_event.mid", "truncated: track 1 ends inside a 0x90 message at byte 25"},
        {"missing_track.mid", "truncated: the header declares 3 tracks, the file holds 1"},
        {"long_vlq.mid", "malformed: track 1 has a delta time longer than four bytes at byte 22"},
        {"no_status.mid",
         "malformed: track 1 has data byte 0x3C with no status in force at byte 23"},
        {"realtime_event.mid",
         "malformed: track 1 has status 0xF8, which is not a track event at byte 23"},
        {"sysex_too_long.mid",
         "truncated: track 1 ends inside an event of 33554431 bytes at byte 23"},
        {"header_short.mid", "truncated: the header runs past the end of the file"},
        {"format2.mid", "format 2 (independent sequences) is not played; formats 0 and 1 are"},
        {"not_midi.mid", "not a standard MIDI file (a RIFF MIDI file with no data chunk)"},
        {"riff_midi.rmi", ""},
    };
    size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ReadResult r = Parse(ReadFile(entry.path()));
        for (const auto& [file, error] : expected)
            if (file == name) {
                ++seen;
                EXPECT_EQ(r.error, error);
                EXPECT_EQ(r.song.has_value(), error.empty());
            }
        if (!r.song) continue;
        std::vector<Recorded> again;
        for (const Event& e : r.song->events) {
            auto d = r.song->data(e);
            again.push_back({static_cast<uint32_t>(e.time / 1000000),
                             {d.begin(), d.end()},
                             e.kind != Kind::Short});
        }
        ReadResult back = Parse(WriteFormat0(again));
        ASSERT_TRUE(back.song) << back.error;
        ASSERT_EQ(back.song->events.size(), again.size());
        for (size_t i = 0; i < again.size(); ++i) {
            auto d = back.song->data(back.song->events[i]);
            EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), again[i].bytes);
            EXPECT_EQ(back.song->events[i].time, uint64_t{again[i].milliseconds} * 1000000);
        }
    }
    EXPECT_EQ(seen, expected.size());
}

// Two tracks at 96 ticks a quarter: the tempo doubles at tick 96 (in the first track), the
// second track uses running status, a SysEx, an escape holding a clock, and a SysEx sent in
// two packets. Meta events are not played.
TEST(SmfReader, AppliesTheTempoMapAcrossTracksWithRunningStatusSysExAndEscapes) {
    ReadResult r = Parse(ReadFile(kCorpus / "format1_tempo.mid"));
    ASSERT_TRUE(r.song) << r.error;
    EXPECT_EQ(r.song->format, 1);
    EXPECT_EQ(r.song->trackCount, 2);
    EXPECT_EQ(r.song->tempoChanges, 2u);
    const std::vector<Played> expected = {
        {0, Kind::Short, {0x90, 0x3C, 0x64}},
        {250000000, Kind::Short, {0x90, 0x3C, 0x00}},
        {500000000, Kind::Short, {0xC5, 0x07}},
        {500000000, Kind::Short, {0xC5, 0x08}},
        {500000000, Kind::SysEx, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        // Ten ticks at 250000 us a quarter after the change: 26.041666 ms.
        {526041666, Kind::Escape, {0xF8}},
        {526041666, Kind::SysEx, {0xF0, 0x43, 0x10}},
        {539062500, Kind::Escape, {0x11, 0xF7}},
    };
    EXPECT_EQ(Events(*r.song), expected);
}

// Running status goes on across a lyric and a SysEx, as many files use it and other readers
// play them; with no channel status before it, a data byte is still refused.
TEST(SmfReader, KeepsTheChannelRunningStatusAcrossMetaAndSysExEvents) {
    // clang-format off
    const std::vector<uint8_t> file = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x00, 0x60,
        'M', 'T', 'r', 'k', 0, 0, 0, 25,
        0x00, 0x90, 0x3C, 0x64,
        0x00, 0xFF, 0x05, 0x02, 'l', 'a',   // a lyric
        0x60, 0x3C, 0x00,
        0x00, 0xF0, 0x02, 0x01, 0xF7,
        0x60, 0x40, 0x64,
        0x00, 0xFF, 0x2F, 0x00};
    // clang-format on
    ReadResult r = Parse(file);
    ASSERT_TRUE(r.song) << r.error;
    EXPECT_EQ(Events(*r.song), (std::vector<Played>{
                                   {0, Kind::Short, {0x90, 0x3C, 0x64}},
                                   {500000000, Kind::Short, {0x90, 0x3C, 0x00}},
                                   {500000000, Kind::SysEx, {0xF0, 0x01, 0xF7}},
                                   {1000000000, Kind::Short, {0x90, 0x40, 0x64}},
                               }));
    std::string error;
    EXPECT_NE(Player::Open(file, error), nullptr) << error;
    std::vector<uint8_t> noStatus = file;
    noStatus.erase(noStatus.begin() + 22, noStatus.begin() + 26);  // the first note
    noStatus[21] = 21;
    EXPECT_EQ(Parse(noStatus).error,
              "malformed: track 1 has data byte 0x3C with no status in force at byte 29");
}

TEST(SmfReader, TimesSmpteDivisionsInFramesAndSkipsAlienChunks) {
    ReadResult smpte = Parse(ReadFile(kCorpus / "smpte.mid"));
    ASSERT_TRUE(smpte.song) << smpte.error;
    // 25 frames of 40 ticks: a tick a millisecond, so tick 1000 is one second.
    EXPECT_EQ(Events(*smpte.song),
              (std::vector<Played>{{1000000000, Kind::Short, {0x90, 0x3C, 0x64}}}));
    ReadResult alien = Parse(ReadFile(kCorpus / "alien_chunk.mid"));
    ASSERT_TRUE(alien.song) << alien.error;
    EXPECT_EQ(Events(*alien.song), (std::vector<Played>{{0, Kind::Escape, {0xF3, 0x01}},
                                                        {5208333, Kind::Escape, {0xF6}}}));
}

// A RIFF MIDI file plays the standard MIDI file of its data chunk, found past the other chunks
// (an odd-length one padded to an even length) whatever the RIFF header's length says; its
// faults are told at their offsets in the whole file. Other files that are not standard MIDI
// files are told what they are.
TEST(SmfReader, PlaysTheStandardMidiFileInsideARiffMidiFile) {
    std::vector<uint8_t> riff = ReadFile(kCorpus / "riff_midi.rmi");
    ReadResult r = Parse(riff);
    ASSERT_TRUE(r.song) << r.error;
    EXPECT_EQ(Events(*r.song), (std::vector<Played>{{0, Kind::Short, {0x90, 0x3C, 0x64}},
                                                    {500000000, Kind::Short, {0x90, 0x3C, 0x00}}}));
    std::vector<uint8_t> wrongLength = riff;
    wrongLength[4] = 0;
    EXPECT_TRUE(Parse(wrongLength).song);
    std::vector<uint8_t> cut(riff.begin(), riff.end() - 3);  // the end of track cut off
    EXPECT_EQ(Parse(cut).error,
              "truncated: a chunk of the RIFF MIDI file runs past the end of "
              "the file at byte 26");
    std::vector<uint8_t> damaged = riff;
    damaged[0x3E] = 0x80;  // the second note's velocity
    EXPECT_EQ(Parse(damaged).error,
              "malformed: track 1 has 0x80 where a data byte of 0x90 belongs at byte 62");
    std::vector<uint8_t> wave = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    EXPECT_EQ(Parse(wave).error,
              "not a standard MIDI file (a RIFF file, but not a RIFF MIDI file)");
}

TEST(SmfReader, LoadRefusesWhatItCannotReadBeforeReadingIt) {
    fs::path dir = fs::temp_directory_path() / ("oxal-smf-" + std::to_string(getpid()));
    fs::create_directories(dir);
    { std::ofstream(dir / "big.mid").put('M'); }
    fs::resize_file(dir / "big.mid", kMaxFileBytes + 1);
    EXPECT_EQ(Load(dir / "big.mid").error,
              "too large: 8388609 bytes, the limit is 8388608 (8 MiB)");
    EXPECT_EQ(Load(dir / "none.mid").error, "no such file");
    EXPECT_EQ(Load(dir).error, "not a regular file");
    fs::remove_all(dir);
}

// A recording: a tick is a millisecond; channel messages are plain events, a SysEx that came
// in two buffers is an F0 event and an F7 continuation, and real-time and system-common
// messages, which a track cannot hold as events, are escapes.
// The player makes, one at a time, exactly the events the reader lists, at the same times, and
// refuses every file the reader refuses with the same words; also a file whose tracks change the
// tempo at the ticks of each other's events.
TEST(SmfPlayer, MakesTheReadersEventsInTurnAndRefusesWhatItRefuses) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const auto& entry : fs::directory_iterator(kCorpus))
        files.push_back({entry.path().filename().string(), ReadFile(entry.path())});
    // clang-format off
    const std::vector<uint8_t> tempos = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0x00, 0x60,
        'M', 'T', 'r', 'k', 0, 0, 0, 19,
        0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40,             // a note at 0 and 96
        0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,                   // 1 s a quarter at 96
        0x00, 0xFF, 0x2F, 0x00,
        'M', 'T', 'r', 'k', 0, 0, 0, 19,
        0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,                   // 0.5 s a quarter at 96
        0x00, 0xF0, 0x02, 0x01, 0xF7, 0x60, 0xC1, 0x05, 0x00, 0xFF, 0x2F, 0x00};
    // clang-format on
    files.push_back({"tempo changes in both tracks", tempos});
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        ReadResult r = Parse(bytes);
        std::string error;
        std::unique_ptr<Player> p = Player::Open(bytes, error);
        if (!r.song) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(error, r.error);
            continue;
        }
        ASSERT_NE(p, nullptr) << error;
        if (name == "tempo changes in both tracks") {
            // 96 ticks at 0.5 s, then 0.5 s a quarter again from the second track's change.
            EXPECT_EQ(r.song->duration(), 1000000000u);
            EXPECT_EQ(p->events(), 4u);
        }
        EXPECT_EQ(p->format(), r.song->format);
        EXPECT_EQ(p->trackCount(), r.song->trackCount);
        EXPECT_EQ(p->events(), r.song->events.size());
        EXPECT_EQ(p->duration(), r.song->duration());
        for (int pass = 0; pass < 2; ++pass) {
            Player::Event e;
            for (const Event& want : r.song->events) {
                ASSERT_TRUE(p->next(e));
                auto d = r.song->data(want);
                EXPECT_EQ(e.time, want.time);
                EXPECT_EQ(e.kind, want.kind);
                EXPECT_EQ(e.bytes, std::vector<uint8_t>(d.begin(), d.end()));
            }
            EXPECT_FALSE(p->next(e));
            p->rewind();
        }
    }
}

TEST(SmfWriter, WritesFormat0AtOneTickAMillisecond) {
    std::vector<Recorded> in = {
        {0, {0x90, 0x3C, 0x64}},         {3, {0xF8}},
        {130, {0xF0, 0x43, 0x10}, true}, {131, {0x4C, 0xF7}, true},
        {200, {0xF2, 0x10, 0x00}},
    };
    std::vector<uint8_t> file = WriteFormat0(in);
    // clang-format off
    const std::vector<uint8_t> expected = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xF4,  // 500 ticks a quarter
        'M', 'T', 'r', 'k', 0, 0, 0, 35,
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,                // 500000 us a quarter
        0x00, 0x90, 0x3C, 0x64,
        0x03, 0xF7, 0x01, 0xF8,
        0x7F, 0xF0, 0x02, 0x43, 0x10,                            // 127 ms later
        0x01, 0xF7, 0x02, 0x4C, 0xF7,
        0x45, 0xF7, 0x03, 0xF2, 0x10, 0x00,
        0x00, 0xFF, 0x2F, 0x00};
    // clang-format on
    EXPECT_EQ(file, expected);
    ReadResult back = Parse(file);
    ASSERT_TRUE(back.song) << back.error;
    EXPECT_EQ(back.song->events[2].time, 130000000u);
}

// A silence longer than a delta time holds (2^28 ticks, 74.6 hours at a tick a millisecond) is
// bridged by empty text events: every delta time stays within four bytes.
TEST(SmfWriter, BridgesASilenceLongerThanADeltaTimeHoldsWithEmptyTextEvents) {
    std::vector<Recorded> in = {{0, {0x90, 0x3C, 0x64}}, {2 * 0x0FFFFFFFu + 5, {0x80, 0x3C, 0x40}}};
    std::vector<uint8_t> file = WriteFormat0(in);
    // clang-format off
    const std::vector<uint8_t> track = {
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,
        0x00, 0x90, 0x3C, 0x64,
        0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00,
        0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00,
        0x05, 0x80, 0x3C, 0x40,
        0x00, 0xFF, 0x2F, 0x00};
    // clang-format on
    ASSERT_EQ(file.size(), 22 + track.size());
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 22, file.end()), track);
    EXPECT_EQ(file[21], track.size());
}

// A SysEx longer than an event's length can say (2^28 - 1 bytes, as a delta time) goes as an F0
// event of that length and an F7 packet at the same time with the rest, as a SysEx sent in
// pieces is written, where its length wrapped into a fifth byte no reader takes.
TEST(SmfWriter, SplitsASysExLongerThanAnEventLengthHoldsIntoPackets) {
    constexpr size_t kLongest = 0x0FFFFFFF;
    Format0Writer writer;
    std::vector<uint8_t> sysEx(kLongest + 3, 0x11);
    sysEx.front() = 0xF0;
    sysEx.back() = 0xF7;
    writer.add(7, sysEx, true);
    sysEx.clear();
    sysEx.shrink_to_fit();
    writer.add(8, std::vector<uint8_t>{0x90, 0x3C, 0x64}, false);
    std::vector<uint8_t> file = writer.finish();
    const size_t track = 22 + 7;  // after the header, the track's header and the tempo
    ASSERT_EQ(file.size(), track + 6 + kLongest + 5 + 4 + 4);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + track, file.begin() + track + 6),
              (std::vector<uint8_t>{0x07, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F}));
    size_t packet = track + 6 + kLongest;
    EXPECT_EQ(file[packet - 1], 0x11);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + packet, file.end()),
              (std::vector<uint8_t>{0x00, 0xF7, 0x02, 0x11, 0xF7, 0x01, 0x90, 0x3C, 0x64, 0x00,
                                    0xFF, 0x2F, 0x00}));
}

// What the sequencer sends for each kind of event: an escape that is exactly one short message
// goes as a short message, any other as a long one.
TEST(SmfPlaying, EscapesGoShortOnlyWhenTheyHoldOneWholeShortMessage) {
    ReadResult r = Parse(ReadFile(kCorpus / "format1_tempo.mid"));
    ASSERT_TRUE(r.song);
    std::vector<run::Item> items = run::ItemsOf(*r.song);
    std::vector<bool> longData;
    for (const auto& i : items) longData.push_back(i.longData);
    EXPECT_EQ(longData, (std::vector<bool>{false, false, false, false, true, false, true, true}));
}

}  // namespace
}  // namespace oxal::smf
