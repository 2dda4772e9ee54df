// USER's wsprintf: the flags, widths and sizes the driver's dialogs use, as Windows formats them.
#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"
#include "win16user.h"

namespace oxal::testing {
namespace {

// Checks on the way that the count wsprintf returns equals the length of the text up to its NUL,
// so every expectation below covers the result as well.
std::string Format(const char* format, auto... args) {
    char buffer[1100];
    int16_t n = wsprintf(buffer, format, args...);
    EXPECT_EQ(n, static_cast<int16_t>(std::string(buffer).size())) << format;
    return buffer;
}

TEST(Wsprintf, NumbersTakeSignPrecisionZerosAndWidthInThatOrder) {
    EXPECT_EQ(Format("%d|%i", 0, -32768), "0|-32768");
    // 70000 - 65536 = 4464.
    EXPECT_EQ(Format("%d", 70000), "4464");  // a plain %d is 16 bits
    EXPECT_EQ(Format("%ld", static_cast<int32_t>(-2000000000)), "-2000000000");
    EXPECT_EQ(Format("%u|%lu", 65535u, static_cast<uint32_t>(4000000000u)), "65535|4000000000");
    EXPECT_EQ(Format("%x|%X|%lx", 0xabcu, 0xabcu, static_cast<uint32_t>(0xDEADBEEF)),
              "abc|ABC|deadbeef");
    // The sign counts toward the width, and zeros go between it and the digits: -42 in five places
    // is -0042.
    EXPECT_EQ(Format("[%5d][%-5d][%05d][%05d]", -42, -42, -42, 42), "[  -42][-42  ][-0042][00042]");
    // Precision pads the digits alone, so -7 becomes -007 before the width applies; neither ever
    // shortens a number.
    EXPECT_EQ(Format("[%.3d][%6.3d][%-6.3d][%.3d]", 7, 7, -7, 12345),
              "[007][   007][-007  ][12345]");
    EXPECT_EQ(Format("[%04X][%2d]", 0xabu, 12345), "[00AB][12345]");
}

TEST(Wsprintf, CharactersAndStringsArePaddedAndCut) {
    EXPECT_EQ(Format("[%c][%3c][%-3c]", 'A', 'B', 'C'), "[A][  B][C  ]");
    EXPECT_EQ(Format("[%s][%6s][%-4s][%.2s]", "hi", "ab", "cd", "hello"), "[hi][    ab][cd  ][he]");
    EXPECT_EQ(Format("[%s]", static_cast<const char*>(nullptr)), "[]");
    // An unknown conversion loses its percent sign and keeps its letter.
    EXPECT_EQ(Format("100%% %q"), "100% q");
    EXPECT_EQ(Format("end%"), "end");
}

}  // namespace
}  // namespace oxal::testing
