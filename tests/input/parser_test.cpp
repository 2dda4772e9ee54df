// The MIDI parser, bytes in and notifications out: every byte travels the serial line into the
// UART and is taken by the receive interrupt.
#include <gtest/gtest.h>

#include "input_client.h"
#include "oxalmid.h"

namespace oxal::testing {
namespace {

// One row of the table and one run of the parser. The parameterised test builds a new machine for
// every row, queues the row's buffers, starts the input, sends the bytes and compares the complete
// list of notifications, so an extra or reordered one fails as surely as a missing one.
struct ParserCase {
    const char* name;
    std::vector<DWORD> buffers;  // lengths, queued before the bytes arrive
    std::vector<uint8_t> bytes;
    // In the format of InputClient::Describe. A short message prints as one hex number with the
    // status in the lowest byte and no leading zeros: 90 3C 00 packs to 0x003C90 and reads "DATA
    // 3C90".
    std::vector<std::string> expected;
};

class Parser : public ::testing::TestWithParam<ParserCase> {};

TEST_P(Parser, DeliversWhatTheByteStreamMeans) {
    const ParserCase& c = GetParam();
    TestMachine t;
    InputClient client(*t);
    ASSERT_EQ(client.openResult, 0u);
    // Lengths below 4 cannot be used here, since midiInAddBuffer refuses them. The order of the
    // lengths gives the index that "LONG n" shows.
    for (DWORD length : c.buffers) client.AddBuffer(length);
    ASSERT_EQ(midiInStart(client.handle), 0u);
    // Returns only when the line has gone idle and a further millisecond has passed, so the last
    // byte's notification is in before the comparison.
    SendAndSettle(*t, c.bytes);
    EXPECT_EQ(client.Describe(), c.expected);
}

// Two rows worth tracing. With buffers of 4 and 4, F0 01 02 03 fills the first and 04 to 07 the
// second; 08 and F7 find no buffer and vanish without a notification. In F0 01 F4 02 F7 the
// undefined F4 closes the first buffer with an F7 that was not on the wire, is then reported as an
// error, and 02 F7 still lands in the second buffer.
const ParserCase kParserCases[] = {
    {"RunningStatusForChannelMessages",
     {},
     {0x90, 0x3C, 0x64, 0x3C, 0x00},
     {"DATA 643C90", "DATA 3C90"}},
    {"RunningStatusWithOneDataByte", {}, {0xC5, 0x07, 0x08}, {"DATA 7C5", "DATA 8C5"}},
    {"ChannelPressureTakesOneDataByte", {}, {0xDF, 0x40, 0x41}, {"DATA 40DF", "DATA 41DF"}},
    {"ShorterMessageCarriesNoByteOfThePreviousOne",
     {},
     {0x90, 0x3C, 0x64, 0xC5, 0x07, 0xF1, 0x21, 0xF6},
     {"DATA 643C90", "DATA 7C5", "DATA 21F1", "DATA F6"}},
    {"RunningStatusForSystemCommon",
     {},
     {0xF2, 0x01, 0x02, 0x03, 0x04, 0xF1, 0x20, 0x21, 0xF3, 0x05, 0x06},
     {"DATA 201F2", "DATA 403F2", "DATA 20F1", "DATA 21F1", "DATA 5F3", "DATA 6F3"}},
    {"TuneRequestAtOnceAndNoDataAfterIt", {}, {0xF6, 0x3C, 0x64, 0xF6}, {"DATA F6", "DATA F6"}},
    {"RealTimeBetweenDataBytes",
     {},
     {0x90, 0x3C, 0xF8, 0x64, 0xFA, 0xFB, 0xFC},
     {"DATA F8", "DATA 643C90", "DATA FA", "DATA FB", "DATA FC"}},
    {"RealTimeInsideSysEx",
     {16},
     {0xF0, 0x01, 0xF8, 0x02, 0xF7},
     {"DATA F8", "LONG 0: F0 01 02 F7"}},
    {"ActiveSensingAndResetIgnored",
     {16},
     {0x90, 0xFE, 0x3C, 0xFF, 0x64, 0xF0, 0xFE, 0x01, 0xFF, 0xF7},
     {"DATA 643C90", "LONG 0: F0 01 F7"}},
    {"UndefinedStatusReportedAndRunningStatusKept",
     {},
     {0x90, 0x3C, 0x64, 0xF4, 0x3C, 0x00, 0xF5, 0xF9, 0xFD, 0x3D, 0xF9, 0x01},
     {"DATA 643C90", "ERROR F4", "DATA 3C90", "ERROR F5", "ERROR F9", "ERROR FD", "ERROR F9",
      "DATA 13D90"}},
    {"UndefinedStatusInsideSysExEndsTheBufferAndDataGoOn",
     {16, 16},
     {0xF0, 0x01, 0xF4, 0x02, 0xF7},
     {"LONG 0: F0 01 F7", "ERROR F4", "LONG 1: 02 F7"}},
    {"SysExInOneBuffer", {16}, {0xF0, 0x43, 0x10, 0xF7}, {"LONG 0: F0 43 10 F7"}},
    {"SysExInterruptedByAStatusIsClosedWithF7",
     {16},
     {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64},
     {"LONG 0: F0 01 02 F7", "DATA 643C90"}},
    {"SysExInterruptedByANewSysEx",
     {16, 16},
     {0xF0, 0x01, 0xF0, 0x02, 0xF7},
     {"LONG 0: F0 01 F7", "LONG 1: F0 02 F7"}},
    {"SysExAcrossBuffersRestDroppedWhenNoneIsLeft",
     {4, 4},
     {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF7},
     {"LONG 0: F0 01 02 03", "LONG 1: 04 05 06 07"}},
    {"BufferFilledExactlyThenF7AloneInTheNext",
     {4, 4},
     {0xF0, 1, 2, 3, 0xF7},
     {"LONG 0: F0 01 02 03", "LONG 1: F7"}},
    {"DataWithNoStatusInForceNeverReachABuffer",
     {16},
     {0x3C, 0xF6, 0x3D, 0xF0, 0x01, 0xF7},
     {"DATA F6", "LONG 0: F0 01 F7"}},
    {"DataAfterEndOfExclusiveNeverReachABuffer",
     {16, 16},
     {0xF0, 0x01, 0xF7, 0x3C, 0x64, 0xF0, 0x02, 0xF7},
     {"LONG 0: F0 01 F7", "LONG 1: F0 02 F7"}},
    {"SysExWithNoBufferIsLostSilently", {}, {0xF0, 1, 2, 0xF7, 0x90, 0x3C, 0x64}, {"DATA 643C90"}},
    {"DataBeforeAnyStatusIgnored", {}, {0x3C, 0x64, 0x90, 0x3C, 0x64}, {"DATA 643C90"}},
    {"EndOfExclusiveAloneIsNoMessage", {16}, {0xF7, 0x3C, 0x64}, {}},
    {"MessageCutShortByANewStatus", {}, {0x90, 0x3C, 0x80, 0x3C, 0x40}, {"DATA 403C80"}},
};

// The row's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bytes, Parser, ::testing::ValuesIn(kParserCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The parser's state survives stop, start, close and open: only delivery depends on them.
TEST(ParserState, BytesReceivedWhileStoppedMoveTheParser) {
    TestMachine t;
    InputClient client(*t);
    SendAndSettle(*t, {0x90});  // open, not started: parsed, not delivered
    EXPECT_TRUE(client.Describe().empty());
    midiInStart(client.handle);
    // Two data bytes alone make a note only if the 90 taken in before the start is still in force.
    SendAndSettle(*t, {0x3C, 0x64});
    EXPECT_EQ(client.Describe(), (std::vector<std::string>{"DATA 643C90"}));
}

TEST(ParserState, WhileStoppedNothingIsDeliveredAndSysExIsDropped) {
    TestMachine t;
    InputClient client(*t);
    client.AddBuffer(16);
    // Once started, this stream would give a real-time message, an error, a note and a filled
    // buffer, so each kind of delivery is covered.
    SendAndSettle(*t, {0xF8, 0xF4, 0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7});
    EXPECT_TRUE(client.Describe().empty());
    EXPECT_EQ(HeaderAt(*t, client.buffers[0]).dwBytesRecorded, 0u);
}

TEST(ParserState, StopInsideSysExThenANewBufferContinuesWithoutF0) {
    TestMachine t;
    InputClient client(*t);
    client.AddBuffer(16);
    midiInStart(client.handle);
    SendAndSettle(*t, {0xF0, 0x01});
    midiInStop(client.handle);  // hands the buffer back as it is
    // The stop has returned the only buffer, so without a second one the rest of the message would
    // be dropped.
    client.AddBuffer(16);
    midiInStart(client.handle);
    // The 90 cuts the message short, which is why the second buffer ends in an F7 that was never
    // sent.
    SendAndSettle(*t, {0x02, 0x03, 0x90, 0x3C, 0x64});
    EXPECT_EQ(client.Describe(),
              (std::vector<std::string>{"LONG 0: F0 01", "LONG 1: 02 03 F7", "DATA 643C90"}));
}

TEST(ParserState, RunningStatusSurvivesCloseAndReopen) {
    TestMachine t;
    {
        InputClient first(*t);
        midiInStart(first.handle);
        SendAndSettle(*t, {0x90, 0x3C, 0x64});
        // The close must come before the second open, which would otherwise be refused as already
        // allocated; InputClient does not close the device when it is destroyed.
        ASSERT_EQ(midiInClose(first.handle), 0u);
    }
    InputClient second(*t);
    midiInStart(second.handle);
    // With the 90 kept from the first client, 3D 65 packs to 0x653D90.
    SendAndSettle(*t, {0x3D, 0x65});
    EXPECT_EQ(second.Describe(), (std::vector<std::string>{"DATA 653D90"}));
}

// A buffer larger than 64 KB, starting near the end of its first tile: the bytes continue in
// the next tile's selector.
TEST(ParserState, SysExCrossesA64KBoundaryWithHugePointerArithmetic) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    FARPTR h = NewHeader(m, 0x10010, 0xFFFC);  // data at selector:FFFC, 0x10010 bytes
    ASSERT_EQ(midiInPrepareHeader(client.handle, h, sizeof(MIDIHDR)), 0u);
    ASSERT_EQ(midiInAddBuffer(client.handle, h, sizeof(MIDIHDR)), 0u);
    // AddBuffer cannot place data at an offset, so the header is queued by hand and also listed
    // here, where Describe looks up its index.
    client.buffers.push_back(h);
    midiInStart(client.handle);
    // F0 01 02 03 take offsets FFFC to FFFF; 04 05 F7 belong at offsets 0 to 2 of the next
    // selector.
    SendAndSettle(m, {0xF0, 1, 2, 3, 4, 5, 0xF7});
    EXPECT_EQ(client.Describe(), (std::vector<std::string>{"LONG 0: F0 01 02 03 04 05 F7"}));
    FARPTR data = HeaderAt(m, h).lpData;
    uint16_t next = static_cast<uint16_t>(SelectorOf(data) + GetAhIncr());
    // Checks fixed addresses rather than relying on Recorded, which does the same huge-pointer
    // arithmetic. If the offset merely wrapped, 04 would land at offset 0 of the first selector.
    EXPECT_EQ(*m.memory().map(MakeFarPointer(SelectorOf(data), 0xFFFF), 1), 0x03);
    EXPECT_EQ(*m.memory().map(MakeFarPointer(next, 0), 1), 0x04);
    EXPECT_EQ(*m.memory().map(MakeFarPointer(next, 2), 1), 0xF7);
}

}  // namespace
}  // namespace oxal::testing
