// The Windows API functions that the deliverables call, reaching the current machine (the
// processor's port I/O and interrupt flag are in pcio.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine.h"
#include "mmhost.h"
#include "win16.h"

using oxal::Machine;

void* MapFarPointer(FARPTR pointer, uint32_t length) {
    uint8_t* p = Machine::current().memory().map(pointer, length);
    if (!p) {
        std::fprintf(stderr, "oxal: general protection fault at %04X:%04X (%u bytes)\n",
                     SelectorOf(pointer), OffsetOf(pointer), length);
        std::abort();
    }
    return p;
}

uint16_t GetAhIncr() {
    return oxal::win16::kAhIncr;
}

FARPROC CodeAddress(void (*routine)()) {
    return Machine::current().pc().code().addressOf(routine, "");
}

void DOS3Call(DosRegisters& r) {
    oxal::Execution& x = Machine::current().execution();
    uint8_t function = static_cast<uint8_t>(r.ax >> 8);
    uint8_t vector = static_cast<uint8_t>(r.ax);
    switch (function) {
        case 0x25:
            x.setVector(vector, (static_cast<uint32_t>(r.ds) << 16) | r.dx);
            break;
        case 0x35: {
            uint32_t v = x.getVector(vector);
            r.es = static_cast<uint16_t>(v >> 16);
            r.bx = static_cast<uint16_t>(v);
            break;
        }
        case 0x56: {  // rename: DS:DX the old name, ES:DI the new one
            const char* from =
                static_cast<const char*>(MapFarPointer(MakeFarPointer(r.ds, r.dx), 1));
            const char* to = static_cast<const char*>(MapFarPointer(MakeFarPointer(r.es, r.di), 1));
            uint16_t error = Machine::current().dosFiles().rename(from, to);
            r.flags = error ? (r.flags | kFlagCarry) : (r.flags & ~kFlagCarry);
            if (error) r.ax = error;
            break;
        }
        default:
            r.ax = 0x0001;  // invalid function
            r.flags |= kFlagCarry;
            break;
    }
}

static std::string FileArg(const char* file) {
    return file ? file : "";
}

UINT GetPrivateProfileInt(const char* section, const char* key, int16_t defaultValue,
                          const char* file) {
    return Machine::current().profiles().getInt(section, key, defaultValue, FileArg(file));
}

int16_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                char* buffer, int16_t size, const char* file) {
    return static_cast<int16_t>(Machine::current().profiles().getString(
        section, key, defaultValue, buffer, size, FileArg(file)));
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
    return Machine::current().profiles().writeString(section, key, value, FileArg(file)) ? 1 : 0;
}

BOOL WriteProfileString(const char* section, const char* key, const char* value) {
    return Machine::current().profiles().writeString(section, key, value, "WIN.INI") ? 1 : 0;
}

DWORD GetVersion() {
    // High word: the DOS version (5.00); low word: Windows, major in the low byte.
    return 0x05000000u | Machine::current().options().windowsVersion;
}

UINT GetSystemDirectory(char* buffer, UINT size) {
    const char* dir = oxal::win16::DosFileSystem::kSystemDirectory;
    UINT n = static_cast<UINT>(std::strlen(dir));
    if (n + 1 > size) return static_cast<UINT>(n + 1);
    std::memcpy(buffer, dir, n + 1);
    return n;
}

LONG EscapeCommFunction(int16_t comIndex, int16_t function) {
    oxal::pc::Pc& pc = Machine::current().pc();
    switch (function) {
        case GETMAXCOM:
            return pc.comPortCount() - 1;
        case GETBASEIRQ: {
            if (comIndex < 0 || comIndex >= pc.comPortCount() || !pc.comPort(comIndex).present)
                return -1;
            const auto& c = pc.comPort(comIndex);
            return static_cast<LONG>((static_cast<uint32_t>(c.irq) << 16) | c.base);
        }
        default:
            return -1;
    }
}

LRESULT DefDriverProc(DWORD driverId, HDRVR driver, UINT message, LPARAM p1, LPARAM p2) {
    Machine& m = Machine::current();
    m.defDriverProcCalls.push_back({driverId, driver, message, p1, p2});
    return m.defDriverProcResult;
}

BOOL DriverCallback(DWORD callback, UINT flags, HDRVR device, UINT message, DWORD instance,
                    DWORD p1, DWORD p2) {
    Machine& m = Machine::current();
    switch (flags & DCB_TYPEMASK) {
        case DCB_FUNCTION:
            return m.callCallback(callback, device, message, instance, p1, p2) ? 1 : 0;
        case DCB_WINDOW:
            // The window gets the message with the device handle and the first parameter.
            m.postMessage({static_cast<uint16_t>(callback), static_cast<uint16_t>(message), device,
                           p1, m.now()});
            return 1;
        default:
            return 0;
    }
}

DWORD timeGetTime() {
    return static_cast<DWORD>(Machine::current().now() / oxal::pc::kMillisecond);
}

HGLOBAL GlobalAlloc(UINT, DWORD bytes) {
    return Machine::current().memory().allocate(bytes);
}
FARPTR GlobalLock(HGLOBAL block) {
    return Machine::current().memory().lock(block);
}
BOOL GlobalUnlock(HGLOBAL block) {
    return Machine::current().memory().unlock(block) ? 1 : 0;
}
HGLOBAL GlobalFree(HGLOBAL block) {
    return Machine::current().memory().free(block) ? 0 : block;
}
DWORD GlobalSize(HGLOBAL block) {
    return Machine::current().memory().size(block);
}
DWORD GlobalHandle(UINT selector) {
    // A moveable block's handle is its first selector with the low bit clear.
    uint16_t handle = static_cast<uint16_t>(selector & ~1u);
    if (!Machine::current().memory().size(handle)) return 0;
    return (static_cast<DWORD>(selector) << 16) | handle;
}
