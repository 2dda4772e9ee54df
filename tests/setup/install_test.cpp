// DRV_INSTALL and DRV_REMOVE as the host sends them: what SETUP.INF and SYSTEM.INI hold
// afterwards and which error box the user sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "mmhost.h"
#include "setup/ini.h"
#include "support/testing.h"
#include "win16user.h"

namespace oxal::testing {
namespace {

const std::string kSetupEntry =
    "OXALMID= 1:oxalmid.drv, \"MIDI\", \"OXAL Serial Midi Driver\",1:oxalvxd.386,,";

TEST(Install, WritesOneSetupEntryInTheSystemDirectory) {
    TestMachine m;
    EXPECT_EQ(m->sendDriverMessage(DRV_INSTALL, 0, 0), DRVCNF_RESTART);
    EXPECT_EQ(m->sendDriverMessage(DRV_INSTALL, 0x1234, 0x5678), DRVCNF_RESTART);
    EXPECT_EQ(m.windir.read("SYSTEM/SETUP.INF"),
              "[Installable.Drivers]\r\n" + kSetupEntry + "\r\n");
    // Installing writes no line into SYSTEM.INI.
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), Crlf("[OXALMID.DRV]\nSerialPort=1\n"));
}

struct RemovalCase {
    const char* name;
    std::string systemIni;
    uint16_t windowsVersion;
    std::string after;  // SYSTEM.INI after one DRV_REMOVE
    bool box;
};

class Removal : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(Removal, DeletesTheDeviceLineAndTheSettings) {
    const RemovalCase& c = GetParam();
    WindowsDirectory windir(c.systemIni);
    MachineOptions options = TestOptions(windir);
    options.windowsVersion = c.windowsVersion;
    Machine machine(options);
    EXPECT_EQ(machine.sendDriverMessage(DRV_REMOVE, 0, 0), DRVCNF_RESTART);
    EXPECT_EQ(windir.read("SYSTEM.INI"), Crlf(c.after));
    const auto& boxes = machine.user().messageBoxes;
    if (!c.box) {
        EXPECT_TRUE(boxes.empty());
        return;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, 0);
    EXPECT_EQ(boxes[0].text, "Error removing the Enhanced Mode driver OXALVXD.386 from SYSTEM.INI");
    EXPECT_EQ(boxes[0].caption, "OXAL Serial Midi Driver");
    EXPECT_EQ(boxes[0].style, MB_SYSTEMMODAL | MB_ICONHAND | MB_OK);
}

constexpr uint16_t k310 = 0x0A03, k300 = 0x0003;

INSTANTIATE_TEST_SUITE_P(
    Cases, Removal,
    ::testing::Values(
        RemovalCase{"DeviceLineFound",
                    "[386Enh]\ndevice=*vcd\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=1\n"
                    "HardBox=1\n",
                    k310, "[386Enh]\ndevice=*vcd\n", false},
        RemovalCase{"NoDeviceLineNoHardBox", "[386Enh]\ndevice=*vcd\n[OXALMID.DRV]\nSerialPort=1\n",
                    k310, "[386Enh]\ndevice=*vcd\n", false},
        RemovalCase{"NoDeviceLineHardBoxOn310",
                    "[386Enh]\ndevice=*vcd\n[OXALMID.DRV]\nSerialPort=1\nHardBox=1\n", k310,
                    "[386Enh]\ndevice=*vcd\n", true},
        RemovalCase{"NoDeviceLineHardBoxOn30",
                    "[386Enh]\ndevice=*vcd\n[OXALMID.DRV]\nSerialPort=1\nHardBox=1\n", k300,
                    "[386Enh]\ndevice=*vcd\n", false},
        RemovalCase{"CapitalLettersDoNotMatch",
                    "[386Enh]\ndevice=OXALVXD.386\n[OXALMID.DRV]\nHardBox=7\n", k310,
                    "[386Enh]\ndevice=OXALVXD.386\n", true},
        RemovalCase{"NoSystemIniSection", "[OXALMID.DRV]\nHardBox=1\n[boot]\nshell=progman.exe\n",
                    k310, "[boot]\nshell=progman.exe\n", true}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

TEST(Remove, TwoDeviceLinesTakeTwoRemovals) {
    TestMachine m(
        "[386Enh]\ndevice=oxalvxd.386\ndevice=*vcd\ndevice=oxalvxd.386\n"
        "[OXALMID.DRV]\nSerialPort=1\n");
    EXPECT_EQ(m->sendDriverMessage(DRV_REMOVE, 0, 0), DRVCNF_RESTART);
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), Crlf("[386Enh]\ndevice=*vcd\ndevice=oxalvxd.386\n"));
    EXPECT_EQ(m->sendDriverMessage(DRV_REMOVE, 0, 0), DRVCNF_RESTART);
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), Crlf("[386Enh]\ndevice=*vcd\n"));
    EXPECT_EQ(m->sendDriverMessage(DRV_REMOVE, 0, 0), DRVCNF_RESTART);
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), Crlf("[386Enh]\ndevice=*vcd\n"));
    EXPECT_TRUE(m->user().messageBoxes.empty());
}

// The device line and the settings go together or not at all: whatever stops the write leaves
// SYSTEM.INI byte for byte as it was, and the user who asked for the box sees it.
TEST(Remove, IsAllOrNothing) {
    const std::string before = Crlf(
        "[boot]\nshell=progman.exe\n[386Enh]\ndevice=*vcd\ndevice=oxalvxd.386\n[OXALMID.DRV]\n"
        "SerialPort=1\nHardBox=1\n");
    namespace fs = std::filesystem;
    auto noWriteBits = [](const fs::path& p) {
        fs::permissions(p,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    };
    struct Case {
        const char* name;
        std::function<void(TestMachine&)> inject;
    };
    const std::vector<Case> cases = {
        {"full disk", [](TestMachine& m) { m->files().faults().spaceLeft = 20; }},
        {"short write", [](TestMachine& m) { m->dosFiles().shortWrite(3); }},
        {"failed flush", [](TestMachine& m) { m->files().faults().failFlushAt = 1; }},
        {"read-only SYSTEM.INI",
         [&](TestMachine& m) { noWriteBits(m.windir.path() / "SYSTEM.INI"); }},
        {"unwritable windows directory", [&](TestMachine& m) { noWriteBits(m.windir.path()); }},
        {"longer than the editor takes",
         [&](TestMachine& m) {
             m.windir.write("SYSTEM.INI",
                            before + std::string(kIniMaxLength + 1 - before.size(), ';'));
         }},
    };
    for (const Case& c : cases) {
        TestMachine m("");
        m.windir.write("SYSTEM.INI", before);
        c.inject(m);
        std::string start = m.windir.read("SYSTEM.INI");
        EXPECT_EQ(m->sendDriverMessage(DRV_REMOVE, 0, 0), DRVCNF_RESTART) << c.name;
        fs::permissions(m.windir.path(), fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(m.windir.read("SYSTEM.INI"), start) << c.name;
        EXPECT_EQ(m->user().messageBoxes.size(), 1u) << c.name;
        EXPECT_TRUE(m->files().changes().empty()) << c.name;
    }
}

// The files of users whose SYSTEM.INI is not plain CR LF text lose exactly the device line and
// the settings section, and keep every other byte.
TEST(Remove, TakesOutExactlyTheTwoPiecesOfAnyText) {
    const std::string nul("\0", 1);
    struct Case {
        const char* name;
        std::string before, after;
    };
    const std::vector<Case> cases = {
        {"lone CR, settings first", "[OXALMID.DRV]\rSerialPort=1\r[386Enh]\rdevice=oxalvxd.386\r",
         "[386Enh]\r"},
        {"mixed line ends",
         "[386Enh]\ndevice=oxalvxd.386\r\ndevice=*vcd\r[OXALMID.DRV]\r\nSerialPort=1\n[x]\rk=1",
         "[386Enh]\ndevice=*vcd\r[x]\rk=1"},
        {"NUL bytes before and in the lines",
         "[boot]\r\nshell=prog" + nul + "man.exe\r\n[386Enh]\r\ndevice=oxalvxd.386\r\n" + nul +
             "\r\n[OXALMID.DRV]\r\nSerialPort=1\r\n",
         "[boot]\r\nshell=prog" + nul + "man.exe\r\n[386Enh]\r\n" + nul + "\r\n"},
        {"settings name in other letters", "[386Enh]\ndevice=oxalvxd.386\n[ oxalmid.drv ]\nx=1\n",
         "[386Enh]\n"},
        {"no final line end", "[386Enh]\r\ndevice=oxalvxd.386\r\n[OXALMID.DRV]\r\nSerialPort=1",
         "[386Enh]\r\n"},
        // Headers too long for the editor's scratch strings, or holding a NUL byte, still end
        // the section before them: the sections they open stay whole.
        {"long header after the settings",
         "[386Enh]\r\ndevice=oxalvxd.386\r\n[OXALMID.DRV]\r\nSerialPort=1\r\n[drivers] ;" +
             std::string(300, 'x') + "\r\nmidi=oxalmid.drv\r\n",
         "[386Enh]\r\n[drivers] ;" + std::string(300, 'x') + "\r\nmidi=oxalmid.drv\r\n"},
        {"settings header with a long comment after its name",
         "[386Enh]\r\ndevice=oxalvxd.386\r\n[OXALMID.DRV]" + std::string(250, ' ') +
             "; settings\r\nSerialPort=1\r\n[x]\r\n",
         "[386Enh]\r\n[x]\r\n"},
        // The settings section is the one the profile functions read: a line that only looks
        // like its header behind a control byte belongs to the section before, and stays.
        {"control byte before a settings header",
         "[386Enh]\r\ndevice=oxalvxd.386\r\n\x0C[OXALMID.DRV]\r\ndevice=*vcd\r\n"
         "[OXALMID.DRV]\r\nSerialPort=1\r\n",
         "[386Enh]\r\n\x0C[OXALMID.DRV]\r\ndevice=*vcd\r\n"},
        {"byte order mark before the settings header",
         "\xEF\xBB\xBF[OXALMID.DRV]\r\nSerialPort=1\r\n[386Enh]\r\ndevice=oxalvxd.386\r\n",
         "\xEF\xBB\xBF[386Enh]\r\n"},
        {"header with a NUL byte after the settings",
         "[OXALMID.DRV]\nSerialPort=1\n[dri" + nul + "vers]\nmidi=oxalmid.drv\n[386Enh]\n" +
             "device=oxalvxd.386\n",
         "[dri" + nul + "vers]\nmidi=oxalmid.drv\n[386Enh]\n"},
    };
    for (const Case& c : cases) {
        TestMachine m("");
        m.windir.write("SYSTEM.INI", c.before);
        m->sendDriverMessage(DRV_REMOVE, 0, 0);
        EXPECT_EQ(m.windir.read("SYSTEM.INI"), c.after) << c.name;
        EXPECT_TRUE(m->user().messageBoxes.empty()) << c.name;
        EXPECT_EQ(m->files().changes().size(), 1u) << c.name;  // one write
    }
}

// What removal reports as taken out is the lines it cut, also behind the byte order mark that
// stays at the start of the file.
TEST(Remove, ReportsTheLinesItTookOutBehindAByteOrderMark) {
    TestMachine m("");
    m.windir.write(
        "SYSTEM.INI",
        "\xEF\xBB\xBF[OXALMID.DRV]\r\nSerialPort=1\r\n[386Enh]\r\ndevice=oxalvxd.386\r\n");
    m->sendDriverMessage(DRV_REMOVE, 0, 0);
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), "\xEF\xBB\xBF[386Enh]\r\n");
    ASSERT_EQ(m->files().changes().size(), 1u);
    EXPECT_EQ(m->files().changes()[0].removed,
              (std::vector<std::string>{"[OXALMID.DRV]", "SerialPort=1", "device=oxalvxd.386"}));
    EXPECT_TRUE(m->files().changes()[0].added.empty());
}

}  // namespace
}  // namespace oxal::testing
