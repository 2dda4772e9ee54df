/*
 * Builds a fixed list of timed MIDI messages in memory and returns it by value. Events are
 * appended part by part, so their times jump back and forth while the list grows, and one sort at
 * the end puts them in playing order. Every time is in milliseconds from the start of the piece.
 */
#include "demo_piece.h"

#include <algorithm>

namespace oxal {

std::vector<smf::Recorded> DemoPiece() {
    std::vector<smf::Recorded> p;
    auto at = [&p](uint32_t ms, std::vector<uint8_t> bytes, bool longData = false) {
        p.push_back({ms, std::move(bytes), longData});
    };
    constexpr uint32_t kBeat = 500;
    constexpr uint32_t kBars = 4;
    at(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, true);  // GM System On
    at(100, {0xC0, 0x00});                              // piano
    at(100, {0xC1, 0x21});                              // finger bass
    at(100, {0xC2, 0x30});                              // strings
    at(101, {0xB0, 0x07, 0x64});
    at(101, {0xB0, 0x0A, 0x40});
    at(101, {0xB1, 0x07, 0x70});
    at(101, {0xB2, 0x07, 0x50});
    at(101, {0xB2, 0x5B, 0x30});
    at(101, {0xB9, 0x07, 0x7F});
    const uint32_t start = 200;
    // 200 + 4 * 4 * 500 = 8200 ms.
    const uint32_t end = start + kBars * 4 * kBeat;
    at(start, {0xFA});
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> notes;
    const uint8_t chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    const uint8_t roots[4] = {36, 33, 29, 31};
    const uint8_t tune[16] = {72, 74, 76, 79, 76, 74, 72, 69, 72, 76, 77, 76, 74, 71, 67, 71};
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        uint32_t b0 = start + bar * 4 * kBeat;
        for (uint8_t n : chords[bar]) {
            at(b0, {0x92, n, 0x50});
            // Released 10 ms before the next bar, because neighbouring chords share notes: 60 and
            // 64 sound in both of the first two.
            at(b0 + 4 * kBeat - 10, {0x82, n, 0x40});
        }
        for (uint32_t beat = 0; beat < 4; ++beat) {
            uint32_t t = b0 + beat * kBeat;
            at(t, {0x91, roots[bar], 0x60});
            at(t + kBeat - 20, {0x81, roots[bar], 0x40});
            at(t, {0x99, static_cast<uint8_t>(beat % 2 ? 38 : 36), 0x70});  // snare, kick
            at(t + 50, {0x89, static_cast<uint8_t>(beat % 2 ? 38 : 36), 0x00});
            for (uint32_t half = 0; half < 2; ++half) {
                uint32_t e = t + half * kBeat / 2;
                // Eight notes a bar, so the 16 entries last two bars and bar index 2 starts again
                // at entry 0.
                uint8_t n = tune[(bar * 8 + beat * 2 + half) % 16];
                at(e, {0x99, 42, 0x50});  // closed hi-hat
                at(e + 30, {0x89, 42, 0x00});
                at(e, {0x90, n, 0x64});
                at(e + kBeat / 2 - 15, {0x80, n, 0x40});
                at(e + 60, {0xD0, static_cast<uint8_t>(0x30 + half * 0x20)});
            }
            // The fourth beat bends up from the centre, 0x40; the next bar's first beat brings it
            // back.
            at(t + 100, {0xE0, 0x00, static_cast<uint8_t>(beat == 3 ? 0x48 : 0x40)});
            at(t + 120, {0xB0, 0x01, static_cast<uint8_t>(beat * 0x10)});
        }
    }
    // 24 clocks a quarter note: one every 20.833 ms, to the millisecond.
    for (uint32_t k = 0; k * kBeat < (end - start) * 24; k += 1) {
        // Adding 12, half the divisor, rounds to nearest: k = 1, 2, 3 give 21, 42, 63 ms after
        // start. Working from k each time keeps rounding errors from adding up.
        uint32_t t = start + (k * kBeat + 12) / 24;
        if (t >= end) break;
        at(t, {0xF8});
    }
    at(end, {0xFC});
    // Only the low four bits, the channel, are used: 0, 1, 2 and 9.
    for (uint8_t c : {0x80, 0x81, 0x82, 0x89})
        at(end + 10, {static_cast<uint8_t>(0xB0 | (c & 0x0F)), 0x7B, 0x00});  // all notes off
    // A bulk dump for the non-commercial manufacturer id: 4096 bytes of data.
    std::vector<uint8_t> dump = {0xF0, 0x7D, 0x01};
    // The mask keeps data bytes below 0x80, where status bytes begin. i / 128 shifts each block of
    // 128, which would otherwise repeat exactly.
    for (unsigned i = 0; i < 4096; ++i)
        dump.push_back(static_cast<uint8_t>((i * 7 + i / 128) & 0x7F));
    dump.push_back(0xF7);
    at(start + 4 * kBeat, std::move(dump), true);
    // Must be stable: events of equal time keep the order they were added, so Start at 200 ms
    // precedes the first notes and clock.
    std::stable_sort(p.begin(), p.end(), [](const smf::Recorded& a, const smf::Recorded& b) {
        return a.milliseconds < b.milliseconds;
    });
    return p;
}

}  // namespace oxal
