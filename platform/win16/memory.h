// Win16 segmented memory: global blocks reached through LDT selectors. A block larger than
// 64 KB gets consecutive selectors, __AHINCR (8) apart, each mapping the next 64 KB tile, so a
// huge pointer steps its selector by 8 for every 64 KB.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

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

    // Host address of `length` bytes at a far pointer, or null when they leave the segment.
    // Inline: the driver reaches every byte it stores through here.
    uint8_t* map(uint32_t farPointer, uint32_t length) {
        uint32_t selector = farPointer >> 16;
        uint32_t offset = farPointer & 0xFFFF;
        if ((selector & 7) != 7) return nullptr;
        uint32_t index = selector / 8;
        if (index >= ldt_.size()) return nullptr;
        const Descriptor& d = ldt_[index];
        if (d.block < 0 || static_cast<uint64_t>(offset) + length > d.limit) return nullptr;
        return d.base + offset;
    }
    // Host address of the block behind a handle when the block is exactly `size` bytes, or null:
    // what locking it, mapping its start and unlocking it again would give, without the steps.
    uint8_t* blockOfSize(uint16_t handle, uint32_t size) {
        uint32_t index = (static_cast<uint32_t>(handle) + 1) / 8;
        if (index >= ldt_.size()) return nullptr;
        const Descriptor& d = ldt_[index];
        if (d.block < 0 || d.tile != 0 || blocks_[d.block].size != size) return nullptr;
        return d.base;
    }
    uint32_t blocksLive() const;

    // Failure injection: the n-th allocation from now (1 = the next) fails.
    void failAllocation(unsigned n) { failAt_ = n; }
    uint64_t allocations() const { return allocations_; }

private:
    // Blocks come zero-filled from calloc, which for a large block is fresh pages that need no
    // clearing.
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    struct Block {
        std::unique_ptr<uint8_t[], Free> data;
        uint32_t size = 0;
        uint16_t firstSelector = 0;
        uint16_t selectors = 0;
        uint16_t locks = 0;
        bool live = false;
    };
    // 16 bytes: the table never holds more than 8192, so neither a block's index nor a tile's
    // needs more than 16 bits.
    struct Descriptor {
        uint8_t* base = nullptr;  // host address of the tile
        uint32_t limit = 0;       // bytes in the tile
        int16_t block = -1;
        uint16_t tile = 0;  // of the block, from 0
    };
    std::vector<Block> blocks_;
    std::vector<Descriptor> ldt_;
    unsigned failAt_ = 0;
    uint64_t allocations_ = 0;
};

}  // namespace oxal::win16
