// The Windows 3.1 KERNEL, USER and DOS services that the driver library calls, with the types
// of the 16-bit API. Far pointers are 32-bit selector:offset values; MapFarPointer turns one into
// an address the code can use, as the processor's segment load would.
#pragma once
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint16_t;
using BOOL = int16_t;
using LONG = int32_t;
using HANDLE = uint16_t;
using HINSTANCE = uint16_t;
using HWND = uint16_t;
using HDRVR = uint16_t;
using HGLOBAL = uint16_t;
using HFILE = int16_t;
using LRESULT = int32_t;
using LPARAM = int32_t;
using WPARAM = uint16_t;
using FARPTR = uint32_t;   // selector in the high word, offset in the low word
using FARPROC = uint32_t;  // a far code address

constexpr FARPTR MakeFarPointer(uint16_t selector, uint16_t offset) {
    return (static_cast<uint32_t>(selector) << 16) | offset;
}
constexpr uint16_t SelectorOf(FARPTR p) {
    return static_cast<uint16_t>(p >> 16);
}
constexpr uint16_t OffsetOf(FARPTR p) {
    return static_cast<uint16_t>(p);
}

// A segment as the local descriptor table holds it: where its bytes lie and how many may be
// touched. The memory manager keeps its own notes in the rest.
struct SegmentDescriptor {
    uint8_t* base;    // host address of the segment's first byte
    uint32_t extent;  // bytes in the segment plus one; 0 for a selector not in use
    uint16_t block;   // the memory manager's: 1 + the index of the block, 0 for none
    uint16_t tile;    // the memory manager's: which 64 KB of the block, from 0
};
// Every selector has an entry: index = selector / 8.
constexpr uint32_t kLocalDescriptors = 8192;
// The table of the running machine; every entry empty while none runs. Only the machine's memory
// manager writes it.
extern const SegmentDescriptor* localDescriptorTable;
[[noreturn]] void FarPointerFault(FARPTR pointer, uint32_t length);

// Loads the selector and answers the address of `length` bytes at the far pointer. A pointer
// whose bytes do not lie within its segment raises a general-protection fault. Inline: the
// driver reaches every header and every byte it stores through here.
inline void* MapFarPointer(FARPTR pointer, uint32_t length) {
    const SegmentDescriptor& d = localDescriptorTable[pointer >> 19];
    uint32_t offset = pointer & 0xFFFF;
    // A selector of the local table at ring 3 has its low three bits set.
    if ((pointer & 0x70000) != 0x70000 || uint64_t{offset} + length >= d.extent) [[unlikely]]
        FarPointerFault(pointer, length);
    return d.base + offset;
}
template <class T>
T* FarRecord(FARPTR pointer) {
    return static_cast<T*>(MapFarPointer(pointer, sizeof(T)));
}
// KERNEL's __AHINCR: the selector step from one 64 KB tile of a huge block to the next.
uint16_t GetAhIncr();

// The far address of a routine of the calling module, as the loader fixes it up.
FARPROC CodeAddress(void (*routine)());

// DOS services through INT 21h (DOS3Call). Only the registers used are modelled.
struct DosRegisters {
    uint16_t ax, bx, cx, dx, ds, es;
    uint16_t di;
    uint16_t flags;  // bit 0: carry, set when the function failed (AX holds the error)
};
constexpr uint16_t kFlagCarry = 0x0001;
void DOS3Call(DosRegisters& registers);

// KERNEL
UINT GetPrivateProfileInt(const char* section, const char* key, int16_t defaultValue,
                          const char* file);
int16_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                char* buffer, int16_t size, const char* file);
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);
BOOL WriteProfileString(const char* section, const char* key, const char* value);
DWORD GetVersion();
UINT GetSystemDirectory(char* buffer, UINT size);

// USER: the communications driver's extended functions.
constexpr int16_t GETMAXCOM = 9;
constexpr int16_t GETBASEIRQ = 10;
LONG EscapeCommFunction(int16_t comIndex, int16_t function);

// USER: installable-driver support.
LRESULT DefDriverProc(DWORD driverId, HDRVR driver, UINT message, LPARAM param1, LPARAM param2);

// KERNEL: global memory. Blocks are moveable; a lock answers a far pointer to the block.
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
HGLOBAL GlobalAlloc(UINT flags, DWORD bytes);
FARPTR GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);  // 0 when freed, the handle when it could not be
DWORD GlobalSize(HGLOBAL block);
// The handle of the block a selector belongs to in the low word, the selector in the high word.
DWORD GlobalHandle(UINT selector);
