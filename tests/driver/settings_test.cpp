// The line settings of [OXALMID.DRV] as the UART gets them.
#include <gtest/gtest.h>

#include "oxalmid.h"
#include "support/testing.h"

namespace oxal::testing {
namespace {

struct DivisorCase {
    const char* baudLine;  // the BaudRate line, or "" for none
    uint16_t divisor;
};

TEST(ReadBaudDivisor, TurnsTheRateTextIntoTheUartDivisor) {
    const DivisorCase cases[] = {
        {"", 3},                     // no key: 38400
        {"BaudRate=9600", 12},       //
        {"BaudRate=31250", 3},       // the nearest the 1843200 Hz clock allows
        {"BaudRate=115200", 1},      //
        {"BaudRate=57600", 2},       //
        {"BaudRate=9600 baud", 12},  // parsing stops at the first non-digit
        {"BaudRate=fast", 3},        // no digits: the default rate
        {"BaudRate=", 3},            //
        {"BaudRate=0", 3},           //
        {"BaudRate=200000", 0},      // above 115200: divisor 0, written as it comes
        {"BaudRate=1", 49664},       // 115200 cut to 16 bits
        {"BaudRate=300", 384},       //
        // r * 16 wraps to 0 modulo 2^32: read as unusable, the default rate's divisor.
        {"BaudRate=268435456", 3},
        {"BaudRate=4563402752", 3},  // 17 * 2^28, and the digits wrap modulo 2^32 on the way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baudLine);
        TestMachine m(std::string("[OXALMID.DRV]\nSerialPort=1\n") + c.baudLine + "\n");
        EXPECT_EQ(ReadBaudDivisor(), c.divisor);
    }
}

struct FormatCase {
    const char* lines;
    uint8_t lcr;
};

TEST(ReadLineFormat, BuildsTheLineControlValue) {
    const FormatCase cases[] = {
        {"", 0x03},
        {"DataBits=7\nStopBits=2\nParity=EVEN\n", 0x1E},
        {"DataBits=5\nStopBits=1.5\nParity=ODD\n", 0x0C},
        {"DataBits=8\nStopBits=1.5\n", 0x03},  // 1.5 only with 5 data bits
        {"DataBits=5\nStopBits=2\n", 0x00},    // 2 only with 6 to 8
        {"DataBits=6\nStopBits=20\n", 0x05},   // prefix comparison
        {"Parity=odd\n", 0x03},                // letter case matters
        {"Parity=EVENT\n", 0x1B},
        {"DataBits=9\n", 0x00},  // wraps into the four codes
        {"DataBits=x\n", 0x03},  // non-numeric reads as 0, which wraps to 8 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        TestMachine m(std::string("[OXALMID.DRV]\nSerialPort=1\n") + c.lines);
        EXPECT_EQ(ReadLineFormat(), c.lcr);
    }
}

TEST(NormaliseBaudRate, RoundsToARateTheUartProduces) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {31250, 38400},
        {10000, 10472},
        {40000, 57600},
        {9600, 9600},
        {300, 300},
        {60000, 115200},
        {0, 38400},
        {1, 2},
        {115200, 115200},
        // Above 115200 the divisor would be 0: the fastest rate the UART makes.
        {115201, 115200},
        {4000000000u, 115200},
        // 16 * r wraps to 0: treated as the default rate.
        {268435456u, 38400},
    };
    TestMachine m;
    for (const auto& [rate, normal] : cases) EXPECT_EQ(NormaliseBaudRate(rate), normal) << rate;
}

TEST(TransmitPollBudget, CoversTwoCharacterTimesAndNeverLessThan1000) {
    EXPECT_EQ(TransmitPollBudget(3, 0x03), 1000u);      // 38400 8N1: 521 us would do
    EXPECT_EQ(TransmitPollBudget(1, 0x03), 1000u);      // 115200
    EXPECT_EQ(TransmitPollBudget(12, 0x03), 2084u);     // 9600: 2 x 1041.7 us
    EXPECT_EQ(TransmitPollBudget(384, 0x03), 66667u);   // 300 baud
    EXPECT_EQ(TransmitPollBudget(0, 0x1F), 13653334u);  // divisor 0 counts as 65536, 12 bits
}

}  // namespace
}  // namespace oxal::testing
