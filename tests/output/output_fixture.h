// An application with the MIDI output device open, and what it sees: its notifications and
// the bytes on COM1's line.
#pragma once
#include <functional>
#include <vector>

#include "win16/midiout.h"
#include "oxalmid.h"
#include "support/testing.h"

namespace oxal::testing {

struct Notification {
    UINT message;
    HDRVR handle;
    DWORD instance, p1, p2;
    size_t wireBytes;  // TX bytes on the line when it arrived
};

inline std::vector<uint8_t> Wire(Machine& m) {
    return m.pc().line(0)->transmitted();
}

inline std::vector<pc::WireByte> WireLog(Machine& m) {
    std::vector<pc::WireByte> out;
    for (const auto& w : m.pc().line(0)->log())
        if (!w.toPc) out.push_back(w);
    return out;
}

// A function-callback client. `onNotify` runs inside the callback, for clients that call the
// device again from there.
struct OutputClient {
    explicit OutputClient(Machine& m, DWORD instance = 0x0BADCAFE)
        : machine(m), instance(instance) {
        callback = m.addCallback([this](HDRVR h, UINT msg, DWORD inst, DWORD p1, DWORD p2) {
            notes.push_back({msg, h, inst, p1, p2, Wire(machine).size()});
            if (onNotify) onNotify(notes.back());
        });
    }
    UINT open() { return midiOutOpen(&handle, 0, callback, instance, CALLBACK_FUNCTION); }
    UINT send(DWORD message) { return midiOutShortMsg(handle, message); }

    Machine& machine;
    DWORD instance;
    FARPROC callback = 0;
    HMIDIOUT handle = 0;
    std::vector<Notification> notes;
    std::function<void(const Notification&)> onNotify;
};

// A MIDIHDR followed by its data in one global block; prepared unless asked otherwise.
inline FARPTR NewHeader(HMIDIOUT out, const std::vector<uint8_t>& data, bool prepare = true) {
    HGLOBAL block = GlobalAlloc(GHND, static_cast<DWORD>(sizeof(MIDIHDR) + data.size()));
    FARPTR p = GlobalLock(block);
    MIDIHDR* h = FarRecord<MIDIHDR>(p);
    h->lpData = p + sizeof(MIDIHDR);
    h->dwBufferLength = static_cast<DWORD>(data.size());
    if (!data.empty())
        std::copy(data.begin(), data.end(),
                  static_cast<uint8_t*>(MapFarPointer(h->lpData, h->dwBufferLength)));
    if (prepare) {
        EXPECT_EQ(midiOutPrepareHeader(out, p, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    return p;
}

inline DWORD Flags(FARPTR header) {
    return FarRecord<MIDIHDR>(header)->dwFlags;
}

}  // namespace oxal::testing
