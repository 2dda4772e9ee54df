// The multimedia system's output functions: callbacks of each kind, headers, handles.
#include <gtest/gtest.h>

#include "output/output_fixture.h"

namespace oxal::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The host turns the three notifications into posted window messages, with the handle in wParam
// and the header's far pointer in lParam. They outlive the close, since the queue is pumped only
// after midiOutClose has returned.
TEST(MidiOutHost, AWindowClientGetsItsNotificationsPostedAndPumped) {
    TestMachine t;
    Machine& m = *t;
    std::vector<WindowMessage> got;
    uint16_t hwnd = m.createWindow([&](const WindowMessage& w) { got.push_back(w); });
    HMIDIOUT h = 0;
    ASSERT_EQ(midiOutOpen(&h, 0, hwnd, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    // NewHeader also prepares the header unless its last argument is false, so the long message is
    // accepted as it stands.
    FARPTR header = NewHeader(h, {0xF0, 0xF7});
    ASSERT_EQ(midiOutLongMsg(h, header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutClose(h), MMSYSERR_NOERROR);
    // Nothing arrives until the application pumps its queue.
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(m.pumpMessages(), 3u);
    ASSERT_EQ(got.size(), 3u);
    const UINT messages[] = {MM_MOM_OPEN, MM_MOM_DONE, MM_MOM_CLOSE};
    const DWORD params[] = {0, header, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].hwnd, hwnd);
        EXPECT_EQ(got[i].message, messages[i]);
        EXPECT_EQ(got[i].wParam, h);
        EXPECT_EQ(got[i].lParam, params[i]);
    }
}

TEST(MidiOutHost, ANullCallbackClientIsNotNotifiedAndFlagsAreChecked) {
    TestMachine t;
    Machine& m = *t;
    HMIDIOUT h = 0;
    EXPECT_EQ(midiOutOpen(&h, 0, 0, 0, 0x00080000), MMSYSERR_INVALFLAG);
    EXPECT_EQ(midiOutOpen(&h, 0, 0, 0, CALLBACK_TASK), MMSYSERR_INVALFLAG);
    // A refused flag must not leave the device claimed, or the CALLBACK_NULL open that follows
    // would get MMSYSERR_ALLOCATED.
    EXPECT_EQ(+driverState.outputOpen, 0);
    ASSERT_EQ(midiOutOpen(&h, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    FARPTR header = NewHeader(h, {0xF0, 0xF7});
    ASSERT_EQ(midiOutLongMsg(h, header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // Without a callback, this flag is how the client learns that the header is back. It is
    // already set here because the call sends the message before it returns.
    EXPECT_TRUE(Flags(header) & MHDR_DONE);
    ASSERT_EQ(midiOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(m.pumpMessages(), 0u);
}

TEST(MidiOutHost, PreparesHeadersItselfAndKeepsThemUntilTheDriverHandsThemBack) {
    TestMachine t;
    OutputClient c(*t);
    ASSERT_EQ(c.open(), MMSYSERR_NOERROR);
    FARPTR h = NewHeader(c.handle, {0xF0, 0x7D, 0xF7}, false);
    EXPECT_EQ(midiOutPrepareHeader(c.handle, h, sizeof(MIDIHDR) - 1), MMSYSERR_INVALPARAM);
    EXPECT_EQ(midiOutPrepareHeader(c.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(Flags(h), MHDR_PREPARED);
    // Preparing twice is harmless: the call succeeds and the flags stay as they were.
    EXPECT_EQ(midiOutPrepareHeader(c.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(Flags(h), MHDR_PREPARED);
    // Unpreparing from the MOM_DONE callback is allowed: the header is back.
    c.onNotify = [&](const Notification& n) {
        if (n.message != MOM_DONE) return;
        EXPECT_EQ(midiOutUnprepareHeader(c.handle, n.p1, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    };
    ASSERT_EQ(midiOutLongMsg(c.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // The callback ran inside midiOutLongMsg, so MHDR_PREPARED is already gone and only MHDR_DONE
    // is left.
    EXPECT_EQ(Flags(h), MHDR_DONE);
    // Unpreparing again succeeds too, but the header stays unprepared and the next send is
    // refused.
    EXPECT_EQ(midiOutUnprepareHeader(c.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutLongMsg(c.handle, h, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
    // A header whose data leaves its segment cannot be prepared.
    FarRecord<MIDIHDR>(h)->dwBufferLength = 0x10000;
    // The length alone is no bar: the huge buffer test in modmessage_test.cpp prepares 0x10010
    // bytes out of a 0x20000 byte block.
    EXPECT_EQ(midiOutPrepareHeader(c.handle, h, sizeof(MIDIHDR)), MMSYSERR_INVALPARAM);
}

TEST(MidiOutHost, AClosedOrUnknownHandleIsRefused) {
    TestMachine t;
    Machine& m = *t;
    OutputClient c(m);
    ASSERT_EQ(c.open(), MMSYSERR_NOERROR);
    // Prepared while the handle is still good, so that the refusals below come from the handle and
    // not from the header.
    FARPTR h = NewHeader(c.handle, {0xF0, 0xF7});
    HMIDIOUT old = c.handle;
    ASSERT_EQ(midiOutClose(old), MMSYSERR_NOERROR);
    HGLOBAL other = GlobalAlloc(GHND, 14);  // a block of the record's size, not a handle
    for (HMIDIOUT bad : {old, HMIDIOUT{0}, HMIDIOUT{0x1234}, other}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(midiOutShortMsg(bad, 0x643C90), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiOutLongMsg(bad, h, sizeof(MIDIHDR)), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiOutPrepareHeader(bad, h, sizeof(MIDIHDR)), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiOutUnprepareHeader(bad, h, sizeof(MIDIHDR)), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiOutReset(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(midiOutClose(bad), MMSYSERR_INVALHANDLE);
    }
    // The device is free again by now, so it is the null result pointer that gets this open
    // refused.
    EXPECT_EQ(midiOutOpen(nullptr, 0, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    EXPECT_TRUE(Wire(m).empty());
    // MOM_OPEN and MOM_CLOSE from the valid handle; the refused calls notified nobody.
    EXPECT_EQ(c.notes.size(), 2u);
}

}  // namespace
}  // namespace oxal::testing
