// End-to-end scenarios: OXALMID loaded by the multimedia system, in standard mode or in
// enhanced mode with OXALVXD, and applications on both of its devices.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "input/input_client.h"
#include "support/testing.h"
#include "win16/midiout.h"
#include "win386/win386.h"

namespace oxal::testing {

inline constexpr char kScenarioIni[] =
    "[386Enh]\ndevice=*vpicd\ndevice=*vcd\ndevice=oxalvxd.386\n\n[OXALMID.DRV]\nSerialPort=1\n";

inline const char* ModeName(WindowsMode mode) {
    return mode == WindowsMode::Enhanced ? "enhanced" : "standard";
}

// A MIDIHDR followed by its data in one global block, prepared for output.
inline FARPTR OutputHeader(HMIDIOUT out, const std::vector<uint8_t>& data) {
    HGLOBAL block = GlobalAlloc(GHND, static_cast<DWORD>(sizeof(MIDIHDR) + data.size()));
    FARPTR p = GlobalLock(block);
    MIDIHDR* h = FarRecord<MIDIHDR>(p);
    h->lpData = p + sizeof(MIDIHDR);
    h->dwBufferLength = static_cast<DWORD>(data.size());
    std::copy(data.begin(), data.end(),
              static_cast<uint8_t*>(MapFarPointer(h->lpData, h->dwBufferLength)));
    EXPECT_EQ(midiOutPrepareHeader(out, p, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    return p;
}

inline std::vector<uint8_t> SysEx(size_t length, uint8_t seed = 0) {
    std::vector<uint8_t> s{0xF0};
    for (size_t i = 0; i + 2 < length; ++i)
        s.push_back(static_cast<uint8_t>((i * 7 + seed) & 0x7F));
    s.push_back(0xF7);
    return s;
}

// Every System Exclusive byte the client got back, in order.
inline std::vector<uint8_t> LongBytes(const InputClient& client) {
    std::vector<uint8_t> out;
    for (const Notification& n : client.notes)
        if (n.message == MIM_LONGDATA) out.insert(out.end(), n.bytes.begin(), n.bytes.end());
    return out;
}

// Bytes that crossed the line to the PC, that reached the client, and the difference.
struct Figures {
    uint64_t sent = 0, received = 0, lost = 0;
    bool operator==(const Figures&) const = default;
};
inline void PrintTo(const Figures& f, std::ostream* os) {
    *os << "{sent " << f.sent << ", received " << f.received << ", lost " << f.lost << "}";
}
inline void Report(const char* scenario, WindowsMode mode, const Figures& f) {
    std::printf("[ FIGURES  ] %-40s %-8s sent %6llu received %6llu lost %6llu\n", scenario,
                ModeName(mode), static_cast<unsigned long long>(f.sent),
                static_cast<unsigned long long>(f.received),
                static_cast<unsigned long long>(f.lost));
}

}  // namespace oxal::testing
