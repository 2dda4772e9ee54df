// Zero-filled host memory for the machine's large stores: the kernel's linear memory, the global
// blocks of Windows' memory, the descriptor table. A large block is mapped afresh from the
// system for each machine, so its pages are zero and untouched until the machine uses them; from
// the C heap, a machine made after another would get memory the first one freed, which calloc
// clears in full.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace oxal::pc {

// `size` zeroed bytes (size > 0), or null when the host has no memory for them. `populate`: the
// caller is about to write all of them, so a large block's pages are made at once, in one go,
// rather than one by one as the writes reach them.
void* AllocateZeroed(size_t size, bool populate = false);
// Returns a block from AllocateZeroed, with the size it was asked for.
void FreeZeroed(void* p, size_t size);

// Makes the pages of the first `length` bytes of a block of `size` from AllocateZeroed at once,
// for a caller about to write them; a hint that may do nothing.
void PopulateZeroed(void* p, size_t size, size_t length);
// For a class whose constructor clears tables that span many pages: `operator new` and
// `operator delete` of its own, through these.
void* NewPopulated(size_t size);  // throws std::bad_alloc
void DeletePopulated(void* p, size_t size);

// Owns a block from AllocateZeroed.
struct FreeZeroedBlock {
    size_t size = 0;
    void operator()(void* p) const { FreeZeroed(p, size); }
};
template <typename T>
using ZeroedBlock = std::unique_ptr<T[], FreeZeroedBlock>;

// `count` zeroed T (a type whose all-zero bytes are a valid empty value), or an empty pointer.
template <typename T>
ZeroedBlock<T> MakeZeroed(size_t count) {
    size_t size = count * sizeof(T);
    return ZeroedBlock<T>(static_cast<T*>(AllocateZeroed(size)), FreeZeroedBlock{size});
}

}  // namespace oxal::pc
