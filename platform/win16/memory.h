// Win16 segmented memory: global blocks reached through LDT selectors. A block larger than
// 64 KB gets consecutive selectors, __AHINCR (8) apart, each mapping the next 64 KB tile, so a
// huge pointer steps its selector by 8 for every 64 KB.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "pc/zeroed_memory.h"
#include "win16.h"

namespace oxal::win16 {

constexpr uint16_t kAhIncr = 8;

class SegmentedMemory {
public:
    SegmentedMemory();

    // Allocates a block; answers its handle (0 on failure). Every block is zero-filled: a
    // stand-in for GMEM_ZEROINIT that also makes runs repeatable.
    uint16_t allocate(uint32_t size);
    bool free(uint16_t handle);
    // The far pointer to the start of a block (selector:0).
    uint32_t lock(uint16_t handle);
    bool unlock(uint16_t handle);
    uint32_t size(uint16_t handle) const;
    uint16_t lockCount(uint16_t handle) const;
    // The caller is about to write the block's first `length` bytes: their pages are made now, in
    // one go, rather than one by one as the writes reach them.
    void populate(uint16_t handle, uint32_t length);

    // Host address of `length` bytes at a far pointer, or null when they leave the segment.
    // Inline: the host reaches every header it checks through here.
    uint8_t* map(uint32_t farPointer, uint32_t length) {
        const SegmentDescriptor& d = ldt_[farPointer >> 19];
        uint32_t offset = farPointer & 0xFFFF;
        if ((farPointer & 0x70000) != 0x70000 || uint64_t{offset} + length >= d.extent)
            return nullptr;
        return d.base + offset;
    }
    // Host address of the block behind a handle when the block is exactly `size` bytes (less than
    // 64 KB), or null: what locking it, mapping its start and unlocking it again would give,
    // without the steps. A first tile that holds `size` bytes is the whole block.
    uint8_t* blockOfSize(uint16_t handle, uint32_t size) {
        if (size >= 0x10000) return nullptr;
        const SegmentDescriptor& d =
            ldt_[((static_cast<uint32_t>(handle) + 1) / 8) % kLocalDescriptors];
        if (d.tile != 0 || d.extent != size + 1) return nullptr;
        return d.base;
    }
    // The table the processor loads selectors from: kLocalDescriptors entries.
    const SegmentDescriptor* descriptors() const { return ldt_.get(); }
    uint32_t blocksLive() const;

    // Failure injection: the n-th allocation from now (1 = the next) fails.
    void failAllocation(unsigned n) { failAt_ = n; }
    uint64_t allocations() const { return allocations_; }

private:
    // Blocks come zero-filled, a large one as fresh pages that need no clearing.
    struct Block {
        pc::ZeroedBlock<uint8_t> data;
        uint32_t size = 0;
        uint16_t firstSelector = 0;
        uint16_t selectors = 0;
        uint16_t locks = 0;
        bool live = false;
    };
    const SegmentDescriptor* first(uint16_t handle) const;
    int holding(uint16_t handle) const;

    // Every selector has its entry, so that no lookup needs a bound; the entries in use lie
    // below used_.
    pc::ZeroedBlock<SegmentDescriptor> ldt_;  // every entry empty
    uint32_t used_;
    std::vector<Block> blocks_;
    unsigned failAt_ = 0;
    uint64_t allocations_ = 0;
};

// Makes `table` the one MapFarPointer reads (null: none, every selector faults).
void PublishLocalDescriptors(const SegmentDescriptor* table);

}  // namespace oxal::win16
