// DRV_INSTALL and DRV_REMOVE as the host sends them: what SETUP.INF and SYSTEM.INI hold
// afterwards and which error box the user sees.
#include <gtest/gtest.h>

#include "mmhost.h"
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

TEST(Remove, AFullDiskKeepsSystemIniAndShowsTheBox) {
    const std::string before = "[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nHardBox=1\n";
    TestMachine m(before);
    m->dosFiles().shortWrite(3);
    EXPECT_EQ(m->sendDriverMessage(DRV_REMOVE, 0, 0), DRVCNF_RESTART);
    // The device line is still there; the settings section is gone all the same.
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), Crlf("[386Enh]\ndevice=oxalvxd.386\n"));
    EXPECT_EQ(m->user().messageBoxes.size(), 1u);
}

}  // namespace
}  // namespace oxal::testing
