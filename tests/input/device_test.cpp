// The input device's messages and results, its queue of buffers, and how the client hears of
// them through function and window callbacks.
#include <gtest/gtest.h>

#include <cstring>

#include "input_client.h"
#include "oxalmid.h"

namespace oxal::testing {
namespace {

using Texts = std::vector<std::string>;

TEST(MidMessage, AnswersByDriverStateDeviceAndMessage) {
    {
        TestMachine t("[OXALMID.DRV]\n");  // no port: the driver is not enabled
        EXPECT_EQ(t->midMessage(0, MIDM_GETNUMDEVS, 0, 0), 0u);
        EXPECT_EQ(t->midMessage(0, MIDM_OPEN, 0, 0), MMSYSERR_NOTENABLED);
        EXPECT_EQ(midiInGetNumDevs(), 0u);
    }
    TestMachine t;
    struct {
        UINT device, message;
        DWORD result;
    } cases[] = {
        {0, MIDM_GETNUMDEVS, 1},
        {1, MIDM_GETNUMDEVS, MMSYSERR_BADDEVICEID},
        {1, MIDM_OPEN, MMSYSERR_BADDEVICEID},
        {0, MIDM_PREPARE, MMSYSERR_NOTSUPPORTED},
        {0, MIDM_UNPREPARE, MMSYSERR_NOTSUPPORTED},
        {0, 63, MMSYSERR_NOTSUPPORTED},
        {0, MODM_DATA, MMSYSERR_NOTSUPPORTED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t->midMessage(c.device, c.message, 0, 0), c.result)
            << c.device << " " << c.message;
    EXPECT_EQ(midiInGetNumDevs(), 1u);
}

TEST(MidMessage, GetDevCapsCopiesAtMostTheRecord) {
    TestMachine t;
    Machine& m = *t;
    FARPTR caps = m.memory().lock(m.memory().allocate(100));
    uint8_t* bytes = m.memory().map(caps, 100);
    const uint8_t expected[38] = {1,   0,   17,  0,   0,   1,   'O', 'X', 'A', 'L', ' ', 'S', 'e',
                                  'r', 'i', 'a', 'l', ' ', 'M', 'i', 'd', 'i', ' ', 'D', 'r', 'i',
                                  'v', 'e', 'r', 0,   0,   0,   0,   0,   0,   0,   0,   0};
    for (UINT size : {10, 100}) {
        std::memset(bytes, 0xAA, 100);
        EXPECT_EQ(midiInGetDevCaps(0, caps, size), 0u);
        size_t n = size < 38 ? size : 38;
        EXPECT_EQ(std::memcmp(bytes, expected, n), 0) << size;
        EXPECT_EQ(bytes[n], 0xAA) << size;
    }
    EXPECT_EQ(midiInGetDevCaps(1, caps, 38), MMSYSERR_BADDEVICEID);
}

TEST(InputOpen, FunctionCallbackHearsOpenAndCloseWithTheHandleAndInstance) {
    TestMachine t;
    Machine& m = *t;
    auto client = std::make_unique<InputClient>(m);
    ASSERT_EQ(client->openResult, 0u);
    EXPECT_TRUE(m.pc().uart(0)->out2());  // reception on only while open
    ASSERT_EQ(midiInClose(client->handle), 0u);
    EXPECT_FALSE(m.pc().uart(0)->out2());
    ASSERT_EQ(client->notes.size(), 2u);
    for (const Notification& n : client->notes) {
        EXPECT_EQ(n.device, client->handle);
        EXPECT_EQ(n.instance, InputClient::kInstance);
        EXPECT_EQ(n.p1, 0u);
        EXPECT_EQ(n.p2, 0u);
    }
    EXPECT_EQ(client->notes[0].message, MIM_OPEN);
    EXPECT_EQ(client->notes[1].message, MIM_CLOSE);
    EXPECT_EQ(midiInClose(client->handle), MMSYSERR_INVALHANDLE);  // the handle is gone
}

TEST(InputOpen, ASecondOpenIsRefusedAndTheFirstClientKeepsTheDevice) {
    TestMachine t;
    InputClient first(*t);
    InputClient second(*t);
    EXPECT_EQ(second.openResult, MMSYSERR_ALLOCATED);
    EXPECT_EQ(second.handle, 0u);
    EXPECT_TRUE(second.notes.empty());
    midiInStart(first.handle);
    SendAndSettle(*t, {0x90, 0x3C, 0x64});
    EXPECT_EQ(first.Describe(), (Texts{"DATA 643C90"}));
}

TEST(InputOpen, HostRefusesBadFlagsAndDevices) {
    TestMachine t;
    HMIDIIN h = 7;
    EXPECT_EQ(midiInOpen(&h, 1, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(midiInOpen(&h, 0, 0, 0, CALLBACK_TASK), MMSYSERR_INVALFLAG);
    EXPECT_EQ(midiInOpen(&h, 0, 0, 0, 0x00100000), MMSYSERR_INVALFLAG);
    EXPECT_EQ(midiInOpen(nullptr, 0, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    EXPECT_EQ(midiInStart(0x1234), MMSYSERR_INVALHANDLE);
    EXPECT_FALSE(t->pc().uart(0)->out2());  // nothing reached the driver
}

// The window gets the message number, the handle as wParam and the first parameter as lParam.
TEST(InputOpen, WindowCallbackGetsPostedMessages) {
    TestMachine t;
    Machine& m = *t;
    std::vector<WindowMessage> got;
    uint16_t hwnd = m.createWindow([&](const WindowMessage& w) { got.push_back(w); });
    HMIDIIN h = 0;
    ASSERT_EQ(midiInOpen(&h, 0, hwnd, 0, CALLBACK_WINDOW), 0u);
    FARPTR buffer = NewHeader(m, 16);
    midiInPrepareHeader(h, buffer, sizeof(MIDIHDR));
    midiInAddBuffer(h, buffer, sizeof(MIDIHDR));
    midiInStart(h);
    SendAndSettle(m, {0x90, 0x3C, 0x64, 0xF4, 0xF0, 0x01, 0xF7});
    midiInReset(h);
    midiInClose(h);
    EXPECT_TRUE(got.empty());  // nothing runs until the application pumps
    m.pumpMessages();
    struct {
        UINT message;
        DWORD lParam;
    } expected[] = {{MIM_OPEN, 0},
                    {MIM_DATA, 0x643C90},
                    {MIM_ERROR, 0xF4},
                    {MIM_LONGDATA, buffer},
                    {MIM_CLOSE, 0}};
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].hwnd, hwnd);
        EXPECT_EQ(got[i].message, expected[i].message) << i;
        EXPECT_EQ(got[i].wParam, h) << i;
        EXPECT_EQ(got[i].lParam, expected[i].lParam) << i;
    }
}

// A function callback flagged but given as 0 must never be called: the host would jump to 0.
TEST(InputOpen, ACallbackOfZeroIsNeverCalledAndBuffersStillComeBack) {
    TestMachine t;
    Machine& m = *t;
    HMIDIIN h = 0;
    ASSERT_EQ(midiInOpen(&h, 0, 0, 0, CALLBACK_FUNCTION), 0u);
    FARPTR a = NewHeader(m, 16), b = NewHeader(m, 16);
    for (FARPTR x : {a, b}) {
        ASSERT_EQ(midiInPrepareHeader(h, x, sizeof(MIDIHDR)), 0u);
        ASSERT_EQ(midiInAddBuffer(h, x, sizeof(MIDIHDR)), 0u);
    }
    midiInStart(h);
    SendAndSettle(m, {0x90, 0x3C, 0x64, 0xF4, 0xF8, 0xF0, 0x01, 0xF7});
    EXPECT_TRUE(HeaderAt(m, a).dwFlags & MHDR_DONE);
    EXPECT_EQ(Recorded(m, a), (std::vector<uint8_t>{0xF0, 0x01, 0xF7}));
    EXPECT_EQ(midiInStop(h), 0u);
    EXPECT_TRUE(HeaderAt(m, b).dwFlags & MHDR_DONE);
    EXPECT_EQ(midiInClose(h), 0u);
}

TEST(InputBuffers, AddBufferWantsAPreparedHeaderOfAtLeastFourBytes) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    struct {
        DWORD length;
        bool prepare;
        UINT result;
    } cases[] = {{16, false, MIDIERR_UNPREPARED}, {3, true, MIDIERR_UNPREPARED}, {4, true, 0}};
    for (const auto& c : cases) {
        FARPTR h = NewHeader(m, c.length);
        if (c.prepare) {
            ASSERT_EQ(midiInPrepareHeader(client.handle, h, sizeof(MIDIHDR)), 0u);
        }
        EXPECT_EQ(HeaderAt(m, h).dwFlags, c.prepare ? MHDR_PREPARED : 0u);
        EXPECT_EQ(midiInAddBuffer(client.handle, h, sizeof(MIDIHDR)), c.result) << c.length;
    }
    // The host prepares and unprepares itself, since the driver does not.
    FARPTR h = NewHeader(m, 4);
    midiInPrepareHeader(client.handle, h, sizeof(MIDIHDR));
    EXPECT_EQ(midiInUnprepareHeader(client.handle, h, sizeof(MIDIHDR)), 0u);
    EXPECT_EQ(HeaderAt(m, h).dwFlags, 0u);
    EXPECT_EQ(midiInAddBuffer(client.handle, h, sizeof(MIDIHDR) - 1), MMSYSERR_INVALPARAM);
}

TEST(InputBuffers, AddBufferResetsTheHeaderAndKeepsOtherFlags) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    FARPTR h = NewHeader(m, 8);
    MIDIHDR& hdr = HeaderAt(m, h);
    hdr.dwUser = 0xCAFE;
    hdr.dwFlags = MHDR_DONE | 0x80;
    midiInPrepareHeader(client.handle, h, sizeof(MIDIHDR));
    hdr.dwBytesRecorded = 99;
    hdr.lpNext = 0x12345678;
    hdr.reserved = 5;
    ASSERT_EQ(midiInAddBuffer(client.handle, h, sizeof(MIDIHDR)), 0u);
    EXPECT_EQ(hdr.dwBytesRecorded, 0u);
    EXPECT_EQ(hdr.lpNext, 0u);
    EXPECT_EQ(hdr.reserved, 0u);
    EXPECT_EQ(hdr.dwUser, 0xCAFEu);
    EXPECT_EQ(hdr.dwFlags, MHDR_PREPARED | MHDR_INQUEUE | 0x80);  // the host marks it queued
}

TEST(InputBuffers, HostRefusesAHeaderWhoseDataLieOutsideMemory) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    FARPTR h = NewHeader(m, 16);
    HeaderAt(m, h).dwBufferLength = 17;  // one byte past the block
    EXPECT_EQ(midiInPrepareHeader(client.handle, h, sizeof(MIDIHDR)), MMSYSERR_INVALPARAM);
    HeaderAt(m, h).dwBufferLength = 16;
    EXPECT_EQ(midiInPrepareHeader(client.handle, h, sizeof(MIDIHDR)), 0u);
}

// A header the driver holds is neither queued a second time (the queue would become a loop)
// nor unprepared; once it is back, both work.
TEST(InputBuffers, AQueuedHeaderIsNotQueuedAgainNorUnprepared) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    FARPTR h = client.AddBuffer(16);
    EXPECT_EQ(midiInAddBuffer(client.handle, h, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiInUnprepareHeader(client.handle, h, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
    EXPECT_EQ(HeaderAt(m, h).lpNext, 0u);
    EXPECT_EQ(midiInReset(client.handle), 0u);
    EXPECT_EQ(client.Describe(), (Texts{"LONG 0:"}));
    EXPECT_EQ(midiInUnprepareHeader(client.handle, h, sizeof(MIDIHDR)), 0u);
    EXPECT_EQ(midiInAddBuffer(client.handle, h, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
    EXPECT_EQ(midiInClose(client.handle), 0u);
}

TEST(InputBuffers, CloseWithABufferQueuedIsRefusedUntilResetReturnsIt) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(16);
    EXPECT_EQ(midiInClose(client.handle), MIDIERR_STILLPLAYING);
    EXPECT_TRUE(m.pc().uart(0)->out2());  // still open: still receiving
    midiInStart(client.handle);
    SendAndSettle(m, {0x90, 0x3C, 0x64});
    EXPECT_EQ(midiInReset(client.handle), 0u);
    EXPECT_EQ(midiInClose(client.handle), 0u);
    EXPECT_EQ(client.Describe(), (Texts{"DATA 643C90", "LONG 0:", "MSG 962"}));
    EXPECT_TRUE(client.notes[2].flags & MHDR_DONE);
}

TEST(InputBuffers, StopReturnsOnlyTheFirstBufferEvenEmpty) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(16);
    client.AddBuffer(16);
    midiInStart(client.handle);
    EXPECT_EQ(midiInStop(client.handle), 0u);
    EXPECT_EQ(client.Describe(), (Texts{"LONG 0:"}));
    EXPECT_EQ(HeaderAt(m, client.buffers[0]).dwBytesRecorded, 0u);
    EXPECT_EQ(HeaderAt(m, client.buffers[1]).dwFlags, MHDR_PREPARED | MHDR_INQUEUE);
    midiInStart(client.handle);
    SendAndSettle(m, {0xF0, 0x01, 0xF7});
    EXPECT_EQ(client.Describe(), (Texts{"LONG 0:", "LONG 1: F0 01 F7"}));
}

TEST(InputBuffers, ResetReturnsEveryBufferInQueueOrder) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    for (int i = 0; i < 3; ++i) client.AddBuffer(16);
    midiInStart(client.handle);
    SendAndSettle(m, {0xF0, 0x01});  // the first holds part of a message
    EXPECT_EQ(midiInReset(client.handle), 0u);
    EXPECT_EQ(client.Describe(), (Texts{"LONG 0: F0 01", "LONG 1:", "LONG 2:"}));
    EXPECT_EQ(driverState.inputQueue, 0u);
    // Reset stops: later bytes are parsed but not delivered.
    SendAndSettle(m, {0x90, 0x3C, 0x64});
    EXPECT_EQ(client.notes.size(), 4u);
    EXPECT_EQ(midiInClose(client.handle), 0u);
}

// A client that queues every buffer again as soon as it comes back, from its callback: the
// reset returns the buffers that were queued when it began, each once, and ends; those queued
// again stay for the next start.
TEST(InputBuffers, ResetEndsWhenTheClientQueuesBuffersAgainFromItsCallback) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    for (int i = 0; i < 2; ++i) client.AddBuffer(16);
    int again = 0;
    client.onNotify = [&](const Notification& n) {
        if (n.message != MIM_LONGDATA || ++again > 10) return;  // a bound, so a fault cannot hang
        EXPECT_EQ(midiInAddBuffer(client.handle, n.p1, sizeof(MIDIHDR)), 0u);
    };
    EXPECT_EQ(midiInReset(client.handle), 0u);
    EXPECT_EQ(client.Describe(), (Texts{"LONG 0:", "LONG 1:"}));
    EXPECT_EQ(driverState.inputQueue, client.buffers[0]);
    EXPECT_EQ(HeaderAt(m, client.buffers[0]).lpNext, client.buffers[1]);
    client.onNotify = nullptr;
    midiInStart(client.handle);
    SendAndSettle(m, {0xF0, 0x01, 0xF7});
    EXPECT_EQ(client.Describe(), (Texts{"LONG 0:", "LONG 1:", "LONG 0: F0 01 F7"}));
}

// Closing without a stop: the device stops delivering at once.
TEST(InputBuffers, CloseWhileStartedDeliversNothingMore) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    midiInStart(client.handle);
    ASSERT_EQ(midiInClose(client.handle), 0u);
    SendAndSettle(m, {0x90, 0x3C, 0x64});
    EXPECT_EQ(client.Describe(), (Texts{"MSG 962"}));
    EXPECT_EQ(m.pc().uart(0)->charactersReceived(), 3u);
    EXPECT_EQ(driverState.inputState, InputClosed);
}

// A client whose close notification takes its time while a note arrives (the callback runs
// with interrupts enabled): nothing reaches it after MIM_CLOSE.
TEST(InputBuffers, NothingIsDeliveredAfterTheCloseNotification) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    midiInStart(client.handle);
    client.onNotify = [&](const Notification& n) {
        if (n.message != MIM_CLOSE) return;
        m.pc().line(0)->send({0x90, 0x3C, 0x64}, m.now());
        m.runFor(10 * pc::kMillisecond);
    };
    ASSERT_EQ(midiInClose(client.handle), 0u);
    EXPECT_EQ(client.Describe(), (Texts{"MSG 962"}));
    EXPECT_EQ(m.pc().uart(0)->charactersReceived(), 3u);
}

// Disabling and enabling the driver switches reception off and on around an open device
// without the client noticing; what arrives in between is lost.
// The parser keeps its state across a disable and an enable, unless bytes arrived meanwhile:
// the enable throws them away, and what was in progress cannot be completed across the gap.
TEST(InputOpen, DisableAndEnableKeepTheClientItsBuffersAndTheParser) {
    struct Case {
        std::vector<uint8_t> whileDisabled;
        Texts expected;
    };
    const Case cases[] = {
        {{}, {"LONG 0: F0 01 04 F7"}},
        {{0x02, 0x03}, {"LONGERROR 0: F0 01"}},  // 04 F7 without their F0 make nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.whileDisabled.size());
        TestMachine t;
        Machine& m = *t;
        InputClient client(m);
        client.AddBuffer(16);
        midiInStart(client.handle);
        SendAndSettle(m, {0xF0, 0x01});
        m.sendDriverMessage(DRV_DISABLE, 0, 0);
        EXPECT_FALSE(m.pc().uart(0)->out2());
        if (!c.whileDisabled.empty()) SendAndSettle(m, c.whileDisabled);  // nobody listens
        m.sendDriverMessage(DRV_ENABLE, 0, 0);
        SendAndSettle(m, {0x04, 0xF7});
        EXPECT_EQ(client.Describe(), c.expected);
        EXPECT_EQ(client.notes.back().p2, static_cast<DWORD>(client.notes.back().time / 1000000) -
                                              driverState.inputTimeBase);
    }
}

}  // namespace
}  // namespace oxal::testing
