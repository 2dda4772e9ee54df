// An application that receives MIDI: it opens the input device with a function callback,
// queues buffers, and records every notification with the time it came.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mmhost.h"
#include "support/testing.h"
#include "win16/midiin.h"

namespace oxal::testing {

struct Notification {
    HDRVR device;
    UINT message;
    DWORD instance;
    DWORD p1;
    DWORD p2;
    pc::Nanoseconds time;
    // For MIM_LONGDATA and MIM_LONGERROR: the buffer's bytes and flags as they were when it
    // came back.
    std::vector<uint8_t> bytes;
    DWORD flags = 0;
};

// Header and data in segmented memory, as an application allocates them.
inline FARPTR NewHeader(Machine& m, DWORD length, uint16_t dataOffset = 0) {
    FARPTR header = m.memory().lock(m.memory().allocate(sizeof(MIDIHDR)));
    FARPTR data = m.memory().lock(m.memory().allocate(length + dataOffset)) + dataOffset;
    MIDIHDR* h = reinterpret_cast<MIDIHDR*>(m.memory().map(header, sizeof(MIDIHDR)));
    h->lpData = data;
    h->dwBufferLength = length;
    return header;
}
inline MIDIHDR& HeaderAt(Machine& m, FARPTR header) {
    return *reinterpret_cast<MIDIHDR*>(m.memory().map(header, sizeof(MIDIHDR)));
}
// The recorded bytes, read through the huge pointer one byte at a time.
inline std::vector<uint8_t> Recorded(Machine& m, FARPTR header) {
    const MIDIHDR& h = HeaderAt(m, header);
    std::vector<uint8_t> out;
    for (DWORD i = 0; i < h.dwBytesRecorded; ++i) {
        DWORD linear = OffsetOf(h.lpData) + i;
        FARPTR p = MakeFarPointer(
            static_cast<uint16_t>(SelectorOf(h.lpData) + (linear >> 16) * GetAhIncr()),
            static_cast<uint16_t>(linear));
        out.push_back(*m.memory().map(p, 1));
    }
    return out;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, " %02X", v);
        s += b;
    }
    return s;
}

class InputClient {
public:
    static constexpr DWORD kInstance = 0x1234ABCD;

    explicit InputClient(Machine& m, DWORD flags = CALLBACK_FUNCTION) : m_(m) {
        callback_ = m.addCallback([this](HDRVR d, UINT msg, DWORD inst, DWORD p1, DWORD p2) {
            Notification n{d, msg, inst, p1, p2, m_.now(), {}, 0};
            if (msg == MIM_LONGDATA || msg == MIM_LONGERROR) {
                n.bytes = Recorded(m_, p1);
                n.flags = HeaderAt(m_, p1).dwFlags;
            }
            notes.push_back(n);
            if (onNotify) onNotify(notes.back());
        });
        openResult =
            midiInOpen(&handle, 0, flags == CALLBACK_FUNCTION ? callback_ : 0, kInstance, flags);
    }

    // A prepared header of `length` bytes, queued.
    FARPTR AddBuffer(DWORD length) {
        FARPTR h = NewHeader(m_, length);
        EXPECT_EQ(midiInPrepareHeader(handle, h, sizeof(MIDIHDR)), 0u);
        EXPECT_EQ(midiInAddBuffer(handle, h, sizeof(MIDIHDR)), 0u);
        buffers.push_back(h);
        return h;
    }

    // The notifications after MIM_OPEN, as text: "DATA 643C90", "ERROR F4", "LONG 0: F0 43 F7",
    // "LONGERROR 1: F0 43" (the buffer's index in the order added, and what it held when it
    // came back).
    std::vector<std::string> Describe() const {
        std::vector<std::string> out;
        char b[64];
        for (const Notification& n : notes) {
            switch (n.message) {
                case MIM_DATA:
                    std::snprintf(b, sizeof b, "DATA %X", n.p1);
                    out.push_back(b);
                    break;
                case MIM_ERROR:
                    std::snprintf(b, sizeof b, "ERROR %X", n.p1);
                    out.push_back(b);
                    break;
                case MIM_LONGDATA:
                case MIM_LONGERROR: {
                    size_t i = 0;
                    while (i < buffers.size() && buffers[i] != n.p1) ++i;
                    std::snprintf(b, sizeof b,
                                  "%s %zu:", n.message == MIM_LONGDATA ? "LONG" : "LONGERROR", i);
                    out.push_back(b + Hex(n.bytes));
                    break;
                }
                case MIM_OPEN:
                    break;
                default:
                    std::snprintf(b, sizeof b, "MSG %u", n.message);
                    out.push_back(b);
                    break;
            }
        }
        return out;
    }

    Machine& m_;
    FARPROC callback_;
    HMIDIIN handle = 0;
    UINT openResult;
    std::vector<Notification> notes;
    std::vector<FARPTR> buffers;
    std::function<void(const Notification&)> onNotify;
};

// The far end sends `bytes` back to back from now; answers once the last has been taken in.
inline void SendAndSettle(Machine& m, const std::vector<uint8_t>& bytes, int port = 0) {
    pc::SerialLine* line = m.pc().line(port);
    line->send(bytes, m.now());
    m.runUntil([line] { return line->farEndIdle(); }, 60 * pc::kSecond);
    m.runFor(pc::kMillisecond);
}

}  // namespace oxal::testing
