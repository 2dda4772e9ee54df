// The profile functions on real INI files, with Windows' rules.
#include <gtest/gtest.h>

#include <cstring>

#include "support/testing.h"
#include "win16.h"

namespace oxal::testing {
namespace {

TEST(Profile, SectionsAndKeysIgnoreCaseAndValuesAreCutToTheBuffer) {
    TestMachine m("[Sound]\nBeep = yes \n[OXALMID.DRV]\nBaudRate=38400\n");
    char buffer[8];
    EXPECT_EQ(GetPrivateProfileString("oxalmid.drv", "baudrate", "x", buffer, 8, "SYSTEM.INI"), 5);
    EXPECT_STREQ(buffer, "38400");
    EXPECT_EQ(GetPrivateProfileString("Sound", "BEEP", "x", buffer, 3, "system.ini"), 2);
    EXPECT_STREQ(buffer, "ye");  // cut to the buffer less its zero; blanks around the value go
    EXPECT_EQ(GetPrivateProfileString("Sound", "Missing", "dflt", buffer, 8, "SYSTEM.INI"), 4);
    EXPECT_STREQ(buffer, "dflt");
    // A null key lists the section's keys, each with its zero, and a zero after the last.
    char list[32];
    std::memset(list, 'x', sizeof list);
    EXPECT_EQ(GetPrivateProfileString("Sound", nullptr, "", list, 32, "SYSTEM.INI"), 5);
    EXPECT_EQ(std::memcmp(list, "Beep\0\0", 6), 0);
}

TEST(Profile, AKeyGivenSeveralTimesYieldsEveryValueInFileOrder) {
    TestMachine m(
        "[386Enh]\ndevice=*vpicd\nDevice = oxalvxd.386\nother=x\ndevice=\n"
        "device=c:\\vxd\\b.386\n[More]\ndevice=no\n");
    EXPECT_EQ(m->profiles().values("386enh", "DEVICE", "SYSTEM.INI"),
              (std::vector<std::string>{"*vpicd", "oxalvxd.386", "c:\\vxd\\b.386"}));
    EXPECT_TRUE(m->profiles().values("None", "device", "SYSTEM.INI").empty());
}

TEST(Profile, IntegersParseLeadingDigitsAndFallBackToTheDefault) {
    TestMachine m("[S]\nA=42\nB=7x\nC=abc\nD=-1\nE=\n");
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 5, "SYSTEM.INI"), 42);
    EXPECT_EQ(GetPrivateProfileInt("S", "B", 5, "SYSTEM.INI"), 7);
    EXPECT_EQ(GetPrivateProfileInt("S", "C", 5, "SYSTEM.INI"), 0);
    EXPECT_EQ(GetPrivateProfileInt("S", "D", 5, "SYSTEM.INI"), 0xFFFF);
    EXPECT_EQ(GetPrivateProfileInt("S", "E", 5, "SYSTEM.INI"), 0);
    EXPECT_EQ(GetPrivateProfileInt("S", "F", -1, "SYSTEM.INI"), 0xFFFF);
    EXPECT_EQ(GetPrivateProfileInt("T", "A", 100, "SYSTEM.INI"), 100);
}

TEST(Profile, WritesReplaceAddAndDeleteKeepingTheRestOfTheFile) {
    TestMachine m("; settings\n[A]\nx=1\ny=2\n\n[B]\nz=3\n");
    EXPECT_TRUE(WritePrivateProfileString("a", "X", "10", "SYSTEM.INI"));
    EXPECT_TRUE(WritePrivateProfileString("A", "w", "0", "SYSTEM.INI"));
    EXPECT_TRUE(WritePrivateProfileString("A", "y", nullptr, "SYSTEM.INI"));  // delete a key
    EXPECT_TRUE(WritePrivateProfileString("C", "k", "v", "SYSTEM.INI"));
    EXPECT_EQ(m.windir.read("SYSTEM.INI"),
              Crlf("; settings\n[A]\nX=10\nw=0\n\n[B]\nz=3\n\n[C]\nk=v\n"));
    EXPECT_TRUE(WritePrivateProfileString("B", nullptr, nullptr, "SYSTEM.INI"));      // a section
    EXPECT_TRUE(WritePrivateProfileString(nullptr, nullptr, nullptr, "SYSTEM.INI"));  // flush
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), Crlf("; settings\n[A]\nX=10\nw=0\n\n[C]\nk=v\n"));
    EXPECT_TRUE(WriteProfileString("windows", "load", "clock.exe"));
    EXPECT_EQ(m.windir.read("WIN.INI"), Crlf("[windows]\nload=clock.exe\n"));
}

TEST(Profile, FilesResolveInsideTheWindowsDirectoryOnly) {
    TestMachine m;
    char system[64];
    UINT n = GetSystemDirectory(system, sizeof system);
    EXPECT_STREQ(system, "C:\\WINDOWS\\SYSTEM");
    EXPECT_EQ(n, 17);
    std::string setup = std::string(system) + "\\SETUP.INF";
    EXPECT_TRUE(WritePrivateProfileString("Installable.Drivers", "K", "v", setup.c_str()));
    EXPECT_EQ(m.windir.read("SYSTEM/SETUP.INF"), Crlf("[Installable.Drivers]\nK=v\n"));
    // Paths that leave C:\WINDOWS are refused rather than written.
    for (const char* outside : {"C:\\AUTOEXEC.BAT", "D:\\X.INI", "C:\\WINDOWS\\..\\X.INI",
                                "..\\X.INI", "C:\\WINDOWS\\SYSTEM\\..\\..\\X.INI"})
        EXPECT_FALSE(WritePrivateProfileString("S", "K", "V", outside)) << outside;
}

TEST(Memory, HugeBlocksStepTheirSelectorByAhIncrEvery64K) {
    TestMachine m;
    HGLOBAL h = GlobalAlloc(GHND, 0x18000);
    ASSERT_NE(h, 0);
    FARPTR p = GlobalLock(h);
    EXPECT_EQ(OffsetOf(p), 0);
    auto& mem = m->memory();
    uint8_t* last = static_cast<uint8_t*>(MapFarPointer(p + 0xFFFF, 1));
    FARPTR next = MakeFarPointer(static_cast<uint16_t>(SelectorOf(p) + GetAhIncr()), 0);
    uint8_t* after = static_cast<uint8_t*>(MapFarPointer(next, 1));
    EXPECT_EQ(after, last + 1);  // one block, tiled by selectors 8 apart
    EXPECT_EQ(mem.map(next + 0x7FFF, 1), after + 0x7FFF);
    EXPECT_EQ(mem.map(next + 0x8000, 1), nullptr);  // past the block's end
    EXPECT_EQ(mem.map(p + 0xFFFF, 2), nullptr);     // a far pointer never crosses its segment
    EXPECT_EQ(*after, 0);                           // zero-filled
    EXPECT_EQ(GlobalSize(h), 0x18000u);
    EXPECT_EQ(GlobalFree(h), 0);
    EXPECT_EQ(mem.map(p, 1), nullptr);
    EXPECT_EQ(GlobalFree(h), h);  // freed twice: refused
    mem.failAllocation(2);
    EXPECT_NE(GlobalAlloc(GHND, 16), 0);
    EXPECT_EQ(GlobalAlloc(GHND, 16), 0);
    EXPECT_NE(GlobalAlloc(GHND, 16), 0);
}

}  // namespace
}  // namespace oxal::testing
