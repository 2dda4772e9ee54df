// What an application does with its global memory: headers and buffers made and reached through
// far pointers, a huge buffer copied 64 KB tile by tile.
#pragma once
#include <cstdint>
#include <vector>

#include "machine.h"
#include "win16/midiin.h"
#include "win16/midiout.h"

namespace oxal::run {

// Writes bytes to a buffer in segmented memory through its huge pointer, 64 KB tile by tile.
void CopyToFar(win16::SegmentedMemory& memory, FARPTR p, const uint8_t* bytes, uint32_t length);
std::vector<uint8_t> CopyFromFar(win16::SegmentedMemory& memory, FARPTR p, uint32_t length);
// The same into `out`, which it replaces (its room is used again).
void CopyFromFar(win16::SegmentedMemory& memory, FARPTR p, uint32_t length,
                 std::vector<uint8_t>& out);
inline MIDIHDR* HeaderAt(Machine& m, FARPTR header) {
    return reinterpret_cast<MIDIHDR*>(m.memory().map(header, sizeof(MIDIHDR)));
}
// A header with a data buffer of its own, `length` bytes; 0 when the memory is short.
FARPTR NewHeader(Machine& m, DWORD length);
// `count` headers with data buffers of `length` bytes each (a divisor of 64 KB), as an application
// makes so many: two global blocks, headers and data, carved up, each piece inside one 64 KB
// tile. A tile's headers lie side by side from its start.
struct HeaderSet {
    FARPTR headers = 0;  // the first tile's first header; 0 when the memory was short
    size_t count = 0;

    static constexpr size_t kPerTile = 0x10000 / sizeof(MIDIHDR);
    // The header after `h`: the next in its tile, or the next tile's first.
    static FARPTR next(FARPTR h) {
        uint32_t offset = OffsetOf(h) + sizeof(MIDIHDR);
        if (offset + sizeof(MIDIHDR) <= 0x10000) return h + sizeof(MIDIHDR);
        return MakeFarPointer(static_cast<uint16_t>(SelectorOf(h) + win16::kAhIncr), 0);
    }
};
HeaderSet MakeHeaders(Machine& m, size_t count, DWORD length);
// The same as a list of far pointers; none when the memory is short.
std::vector<FARPTR> NewHeaders(Machine& m, size_t count, DWORD length);
// Queues the input buffers in `returned` again, each emptied, at task time; `returned` is left
// empty. Answers how many the device took.
size_t AddBuffersAgain(Machine& m, HMIDIIN in, std::vector<FARPTR>& returned);

}  // namespace oxal::run
