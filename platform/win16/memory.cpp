#include "win16/memory.h"

namespace oxal::win16 {

// Selectors are LDT selectors of ring 3: index * 8 + 7. The first 0x40 indices are the
// system's own.
static constexpr uint32_t kFirstIndex = 0x40;

SegmentedMemory::SegmentedMemory() {
    ldt_.resize(kFirstIndex);
}

uint16_t SegmentedMemory::allocate(uint32_t size) {
    ++allocations_;
    if (failAt_) {
        if (--failAt_ == 0) return 0;
    }
    if (size == 0 || size > 16u * 1024 * 1024) return 0;
    uint32_t tiles = (size + 0xFFFF) / 0x10000;
    // Find `tiles` consecutive free descriptors at the end of the table.
    uint32_t first = static_cast<uint32_t>(ldt_.size());
    if (first + tiles > 8192) return 0;
    ldt_.resize(first + tiles);
    Block b;
    b.data.reset(static_cast<uint8_t*>(std::calloc(size, 1)));
    if (!b.data) return 0;
    b.size = size;
    b.firstSelector = static_cast<uint16_t>(first * 8 + 7);
    b.selectors = static_cast<uint16_t>(tiles);
    b.live = true;
    auto index = static_cast<int16_t>(blocks_.size());
    for (uint32_t t = 0; t < tiles; ++t) {
        uint32_t offset = t * 0x10000;
        uint32_t left = size - offset;
        ldt_[first + t] = Descriptor{b.data.get() + offset, left > 0x10000 ? 0x10000 : left, index,
                                     static_cast<uint16_t>(t)};
    }
    blocks_.push_back(std::move(b));
    // The handle is the block's first selector with the low bit clear, as KERNEL's moveable
    // handles differ from their selectors.
    return static_cast<uint16_t>(blocks_.back().firstSelector - 1);
}

bool SegmentedMemory::free(uint16_t handle) {
    uint32_t index = (static_cast<uint32_t>(handle) + 1) / 8;
    if (index >= ldt_.size() || ldt_[index].block < 0 || ldt_[index].tile != 0) return false;
    Block& b = blocks_[ldt_[index].block];
    if (!b.live) return false;
    for (uint32_t t = 0; t < b.selectors; ++t) ldt_[index + t] = Descriptor{};
    b.data.reset();
    b.live = false;
    return true;
}

uint32_t SegmentedMemory::lock(uint16_t handle) {
    uint32_t index = (static_cast<uint32_t>(handle) + 1) / 8;
    if (index >= ldt_.size() || ldt_[index].block < 0 || ldt_[index].tile != 0) return 0;
    Block& b = blocks_[ldt_[index].block];
    ++b.locks;
    return static_cast<uint32_t>(b.firstSelector) << 16;
}

bool SegmentedMemory::unlock(uint16_t handle) {
    uint32_t index = (static_cast<uint32_t>(handle) + 1) / 8;
    if (index >= ldt_.size() || ldt_[index].block < 0) return false;
    Block& b = blocks_[ldt_[index].block];
    if (b.locks) --b.locks;
    return b.locks != 0;
}

uint32_t SegmentedMemory::size(uint16_t handle) const {
    uint32_t index = (static_cast<uint32_t>(handle) + 1) / 8;
    if (index >= ldt_.size() || ldt_[index].block < 0) return 0;
    return blocks_[ldt_[index].block].size;
}

uint16_t SegmentedMemory::lockCount(uint16_t handle) const {
    uint32_t index = (static_cast<uint32_t>(handle) + 1) / 8;
    if (index >= ldt_.size() || ldt_[index].block < 0) return 0;
    return blocks_[ldt_[index].block].locks;
}

uint32_t SegmentedMemory::blocksLive() const {
    uint32_t n = 0;
    for (const auto& b : blocks_) n += b.live ? 1 : 0;
    return n;
}

}  // namespace oxal::win16
