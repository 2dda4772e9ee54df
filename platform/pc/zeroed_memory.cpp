#include "pc/zeroed_memory.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace oxal::pc {

namespace {

// From this size on a block has pages of its own. Under AddressSanitizer every block comes from
// the heap, where the sanitizer watches its bounds.
#if defined(__SANITIZE_ADDRESS__)
#define OXAL_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXAL_HEAP_ONLY 1
#endif
#endif
#ifdef OXAL_HEAP_ONLY
constexpr size_t kMappedFrom = SIZE_MAX;
#else
constexpr size_t kMappedFrom = 64 * 1024;
#endif

}  // namespace

void* AllocateZeroed(size_t size, bool populate) {
    if (size < kMappedFrom) return std::calloc(size, 1);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void PopulateZeroed(void* p, size_t size, size_t length) {
#ifdef MADV_POPULATE_WRITE
    // A block below kMappedFrom comes from the heap, which madvise is not given.
    if (p && size >= kMappedFrom && length > 0)
        madvise(p, length < size ? length : size, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)size;
    (void)length;
#endif
}

void FreeZeroed(void* p, size_t size) {
    if (!p) return;
    if (size < kMappedFrom)
        std::free(p);
    else
        munmap(p, size);
}

void* NewPopulated(size_t size) {
    void* p = AllocateZeroed(size ? size : 1, true);
    if (!p) throw std::bad_alloc();
    return p;
}

void DeletePopulated(void* p, size_t size) {
    FreeZeroed(p, size ? size : 1);
}

}  // namespace oxal::pc
