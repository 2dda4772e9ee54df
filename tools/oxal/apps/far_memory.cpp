/*
 * Moves bytes between host vectors and the simulated machine's segmented memory, and builds there
 * the MIDI headers with their buffers that the input and output devices work on. A far pointer
 * reaches only 64 KB through one selector, so the copies and the header layout step from tile to
 * tile by adding kAhIncr to the selector. Input headers are carved once from two blocks, then
 * circulate: the driver returns them, and AddBuffersAgain empties and queues them anew.
 */
#include "apps/far_memory.h"

#include <algorithm>
#include <cstring>

namespace oxal::run {

void CopyToFar(win16::SegmentedMemory& memory, FARPTR p, const uint8_t* bytes, uint32_t length) {
    uint16_t selector = SelectorOf(p);
    uint32_t offset = OffsetOf(p);
    while (length > 0) {
        // The first piece ends at the tile's edge: from offset 0xFFF0, 0x20 bytes go as 0x10 here
        // and 0x10 at offset 0 of the next selector.
        uint32_t piece = std::min<uint32_t>(length, 0x10000 - offset);
        uint8_t* to = memory.map(MakeFarPointer(selector, static_cast<uint16_t>(offset)), piece);
        if (!to) return;
        std::memcpy(to, bytes, piece);
        bytes += piece;
        length -= piece;
        offset = 0;
        selector = static_cast<uint16_t>(selector + win16::kAhIncr);
    }
}

std::vector<uint8_t> CopyFromFar(win16::SegmentedMemory& memory, FARPTR p, uint32_t length) {
    std::vector<uint8_t> out;
    CopyFromFar(memory, p, length, out);
    return out;
}

void CopyFromFar(win16::SegmentedMemory& memory, FARPTR p, uint32_t length,
                 std::vector<uint8_t>& out) {
    out.resize(length);
    uint16_t selector = SelectorOf(p);
    uint32_t offset = OffsetOf(p);
    uint32_t at = 0;
    while (at < length) {
        uint32_t piece = std::min<uint32_t>(length - at, 0x10000 - offset);
        const uint8_t* from =
            memory.map(MakeFarPointer(selector, static_cast<uint16_t>(offset)), piece);
        // A tile that can't be mapped ends the copy, and the result shrinks to the bytes already
        // read, so its size tells how much arrived.
        if (!from) {
            out.resize(at);
            break;
        }
        std::memcpy(out.data() + at, from, piece);
        at += piece;
        offset = 0;
        selector = static_cast<uint16_t>(selector + win16::kAhIncr);
    }
}

HeaderSet MakeHeaders(Machine& m, size_t count, DWORD length) {
    auto& memory = m.memory();
    const size_t buffersPerTile = 0x10000 / length;
    size_t headerTiles = (count + HeaderSet::kPerTile - 1) / HeaderSet::kPerTile;
    // Whole tiles are allocated, even for a last one partly used, because the loop below maps
    // 0x10000 bytes of each.
    uint16_t headers = memory.allocate(static_cast<uint32_t>(headerTiles * 0x10000));
    uint16_t data = memory.allocate(static_cast<uint32_t>(count * length));
    if (!headers || !data) return {};
    // Every header is written now: their pages are made at once.
    memory.populate(
        headers,
        static_cast<uint32_t>((headerTiles - 1) * 0x10000 +
                              (count - (headerTiles - 1) * HeaderSet::kPerTile) * sizeof(MIDIHDR)));
    FARPTR headerBase = memory.lock(headers), dataBase = memory.lock(data);
    auto at = [](FARPTR base, size_t tile, size_t offset) {
        return MakeFarPointer(static_cast<uint16_t>(SelectorOf(base) + tile * win16::kAhIncr),
                              static_cast<uint16_t>(offset));
    };
    for (size_t tile = 0, i = 0; i < count; ++tile) {
        auto* r = reinterpret_cast<MIDIHDR*>(memory.map(at(headerBase, tile, 0), 0x10000));
        for (size_t k = 0; k < HeaderSet::kPerTile && i < count; ++k, ++i) {
            // With 256-byte buffers a tile holds 256, so buffer 300 lies in tile 1 at offset 44 *
            // 256 = 11264.
            r[k].lpData = at(dataBase, i / buffersPerTile, i % buffersPerTile * length);
            r[k].dwBufferLength = length;
        }
    }
    return {headerBase, count};
}

std::vector<FARPTR> NewHeaders(Machine& m, size_t count, DWORD length) {
    HeaderSet set = MakeHeaders(m, count, length);
    if (!set.headers) return {};
    std::vector<FARPTR> out;
    out.reserve(count);
    // The count ends the walk, since next() knows no last header.
    for (FARPTR h = set.headers; out.size() < count; h = HeaderSet::next(h)) out.push_back(h);
    return out;
}

size_t AddBuffersAgain(Machine& m, HMIDIIN in, std::vector<FARPTR>& returned) {
    // An interrupt taken while a buffer is added may return more: they go to `returned` anew.
    std::vector<FARPTR> again;
    again.swap(returned);
    size_t added = 0;
    for (FARPTR header : again) {
        MIDIHDR* h = HeaderAt(m, header);
        if (!h) continue;
        h->dwBytesRecorded = 0;
        if (midiInAddBuffer(in, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR) ++added;
    }
    again.clear();
    // Swapped only while `returned` is still empty; otherwise the headers an interrupt has just
    // put there would be lost.
    if (returned.empty()) returned.swap(again);  // keep the room for the next time
    return added;
}

FARPTR NewHeader(Machine& m, DWORD length) {
    auto& memory = m.memory();
    uint16_t h = memory.allocate(sizeof(MIDIHDR));
    // A length of zero still gets a block of one byte, while the header states the length asked
    // for.
    uint16_t d = memory.allocate(std::max<DWORD>(length, 1));
    if (!h || !d) return 0;
    FARPTR header = memory.lock(h);
    MIDIHDR* r = HeaderAt(m, header);
    r->lpData = memory.lock(d);
    r->dwBufferLength = length;
    return header;
}

}  // namespace oxal::run
