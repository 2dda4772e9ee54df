#include "win16/memory.h"

#include <new>

namespace oxal::win16 {

// Selectors are LDT selectors of ring 3: index * 8 + 7. The first 0x40 indices are the
// system's own.
static constexpr uint32_t kFirstIndex = 0x40;

SegmentedMemory::SegmentedMemory()
    : ldt_(pc::MakeZeroed<SegmentDescriptor>(kLocalDescriptors)), used_(kFirstIndex) {
    if (!ldt_) throw std::bad_alloc();
}

// The entry of a handle's selector when it is a block's first; null otherwise.
const SegmentDescriptor* SegmentedMemory::first(uint16_t handle) const {
    uint32_t index = (static_cast<uint32_t>(handle) + 1) / 8;
    if (index >= used_) return nullptr;
    const SegmentDescriptor& d = ldt_[index];
    return d.block != 0 && d.tile == 0 ? &d : nullptr;
}

uint16_t SegmentedMemory::allocate(uint32_t size) {
    ++allocations_;
    if (failAt_) {
        if (--failAt_ == 0) return 0;
    }
    if (size == 0 || size > 16u * 1024 * 1024) return 0;
    uint32_t tiles = (size + 0xFFFF) / 0x10000;
    // Find `tiles` consecutive free descriptors at the end of the table.
    uint32_t first = used_;
    if (first + tiles > kLocalDescriptors) return 0;
    used_ = first + tiles;
    Block b;
    b.data = pc::MakeZeroed<uint8_t>(size);
    if (!b.data) return 0;
    b.size = size;
    b.firstSelector = static_cast<uint16_t>(first * 8 + 7);
    b.selectors = static_cast<uint16_t>(tiles);
    b.live = true;
    auto block = static_cast<uint16_t>(blocks_.size() + 1);
    for (uint32_t t = 0; t < tiles; ++t) {
        uint32_t offset = t * 0x10000;
        uint32_t left = size - offset;
        ldt_[first + t] =
            SegmentDescriptor{b.data.get() + offset, (left > 0x10000 ? 0x10000 : left) + 1, block,
                              static_cast<uint16_t>(t)};
    }
    blocks_.push_back(std::move(b));
    // The handle is the block's first selector with the low bit clear, as KERNEL's moveable
    // handles differ from their selectors.
    return static_cast<uint16_t>(blocks_.back().firstSelector - 1);
}

bool SegmentedMemory::free(uint16_t handle) {
    const SegmentDescriptor* d = first(handle);
    if (!d) return false;
    Block& b = blocks_[d->block - 1];
    if (!b.live) return false;
    uint32_t index = static_cast<uint32_t>(d - ldt_.get());
    for (uint32_t t = 0; t < b.selectors; ++t) ldt_[index + t] = SegmentDescriptor{};
    b.data.reset();
    b.live = false;
    return true;
}

uint32_t SegmentedMemory::lock(uint16_t handle) {
    const SegmentDescriptor* d = first(handle);
    if (!d) return 0;
    Block& b = blocks_[d->block - 1];
    ++b.locks;
    return static_cast<uint32_t>(b.firstSelector) << 16;
}

// The index of the block that holds a handle's selector, first or not; -1 for none.
int SegmentedMemory::holding(uint16_t handle) const {
    uint32_t index = (static_cast<uint32_t>(handle) + 1) / 8;
    if (index >= used_ || ldt_[index].block == 0) return -1;
    return ldt_[index].block - 1;
}

bool SegmentedMemory::unlock(uint16_t handle) {
    int i = holding(handle);
    if (i < 0) return false;
    Block& b = blocks_[i];
    if (b.locks) --b.locks;
    return b.locks != 0;
}

uint32_t SegmentedMemory::size(uint16_t handle) const {
    int i = holding(handle);
    return i < 0 ? 0 : blocks_[i].size;
}

uint16_t SegmentedMemory::lockCount(uint16_t handle) const {
    int i = holding(handle);
    return i < 0 ? 0 : blocks_[i].locks;
}

void SegmentedMemory::populate(uint16_t handle, uint32_t length) {
    const SegmentDescriptor* d = first(handle);
    if (!d) return;
    const Block& b = blocks_[d->block - 1];
    pc::PopulateZeroed(b.data.get(), b.size, length);
}

uint32_t SegmentedMemory::blocksLive() const {
    uint32_t n = 0;
    for (const auto& b : blocks_) n += b.live ? 1 : 0;
    return n;
}

}  // namespace oxal::win16
