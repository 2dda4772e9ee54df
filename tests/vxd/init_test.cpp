// Loading the device: the descriptor block, Sys_Critical_Init and the hold-off calibration.
#include <cstring>

#include "vxd_fixture.h"

namespace oxal::testing {
namespace {

TEST(Declaration, TheImageAndDescriptorBlockCarryTheDevicesValues) {
    const VirtualDeviceImage* image = OxalvxdDeviceImage();
    ASSERT_NE(image, nullptr);
    EXPECT_STREQ(image->fileName, "oxalvxd.386");
    EXPECT_STREQ(image->moduleName, "OXALVXD");
    EXPECT_STREQ(image->description, "MMSys Win386 OXALVXD Device (Version 3.x)");
    const auto* ddb = static_cast<const VxdDescriptorBlock*>(image->descriptorBlock);
    EXPECT_EQ(ddb->next, nullptr);
    // The high byte is the major version and the low byte the minor one: 0x030A is 3.10.
    EXPECT_EQ(ddb->sdkVersion, 0x030A);
    EXPECT_EQ(ddb->requestedDeviceId, 0);
    EXPECT_EQ(ddb->majorVersion, 1);
    EXPECT_EQ(ddb->minorVersion, 0);
    EXPECT_EQ(ddb->flags, 0);
    // The name field is compared over eight bytes, so the seven letters must be padded with one
    // space; a terminating zero in that place would fail.
    EXPECT_EQ(std::memcmp(ddb->name, "OXALVXD ", 8), 0);
    EXPECT_EQ(ddb->initOrder, 0x72000000u);
    EXPECT_EQ(ddb->controlProc, DeviceControl);
    EXPECT_EQ(ddb->v86ApiProc, nullptr);
    EXPECT_EQ(ddb->pmApiProc, nullptr);
    EXPECT_EQ(ddb->serviceTable, nullptr);
    EXPECT_EQ(ddb->serviceCount, 0u);
}

TEST(CriticalInit, TakesTheConfiguredPortWithItsRingAppendedToTheVcdsRecord) {
    VxdMachine v("[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=2\n");
    const auto* d = v.k().device("oxalvxd.386");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->criticalInitResult, VXD_SUCCESS);
    // SerialPort counts from 1 while port records count from 0: SerialPort=2 fills record 1 and
    // leaves record 0 empty.
    EXPECT_EQ(v.k().portRecord(0), 0u);
    ASSERT_NE(v.k().portRecord(1), 0u);
    PortRecord* p = Port(v.k().portRecord(1));
    EXPECT_EQ(p->com.portBase, 0x2F8u);
    EXPECT_EQ(p->com.clientSize, sizeof(ComDataExtension));
    EXPECT_EQ(p->com.flags, 1u);
    EXPECT_EQ(p->com.referenceData, 0u);
    EXPECT_NE(p->com.irqHandle, 0u);
    // Unary plus hands the macro a promoted copy, so it binds no reference to the record's field,
    // and a byte-sized field prints as a number.
    EXPECT_EQ(+p->ext.RingCapacity, 10240);
    EXPECT_EQ(+p->ext.CalibrationMultiplier, 40);
    EXPECT_EQ(+p->ext.RingCount, 0);
    // No window is open outside the hardware interrupt.
    EXPECT_EQ(+p->ext.HoldOffCounter, -1);
}

TEST(CriticalInit, FailsOrStaysIdleAsTheVcdAndTheSettingsAllow) {
    struct Case {
        const char* what;
        uint16_t vcdVersion;
        const char* settings;
        uint32_t result;
        // Tells how far initialisation got: 0 means it gave up before asking the VCD for the port,
        // 1 that it asked, whatever the answer.
        uint32_t virtualizeRequests;
        bool virtualised;
    };
    // 0x02FF sits just below the lowest version accepted, 0x0300. A port the VCD refuses is no
    // failure: with SerialPort=7 the request is made, no record results, and the device still
    // loads.
    const Case cases[] = {
        {"VCD 2.FF", 0x02FF, "SerialPort=1", VXD_FAILURE, 0, false},
        {"VCD 3.00", 0x0300, "SerialPort=1", VXD_SUCCESS, 1, true},
        {"VCD 3.10", 0x030A, "SerialPort=1", VXD_SUCCESS, 1, true},
        {"SerialPort absent", 0x030A, "BaudRate=9600", VXD_FAILURE, 0, false},
        {"SerialPort 0", 0x030A, "SerialPort=0", VXD_FAILURE, 0, false},
        {"no such port", 0x030A, "SerialPort=7", VXD_SUCCESS, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VxdMachine v(
            std::string("[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\n") + c.settings + "\n",
            [&](MachineOptions& o) { o.enhanced.vcdVersion = c.vcdVersion; });
        const auto* d = v.k().device("oxalvxd.386");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->criticalInitResult, c.result);
        EXPECT_EQ(v.k().virtualizeRequests(), c.virtualizeRequests);
        EXPECT_EQ(v.k().portRecord(0) != 0, c.virtualised);
    }
}

TEST(CriticalInit, ARefusedPortLeavesTheDeviceIdleAndThePortUntrapped) {
    VxdMachine v("[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=7\n");
    v.TakePort();
    // Seven ports, 0x3F8 to 0x3FE; the bound leaves out 0x3FF, the scratch register.
    for (uint16_t p = 0x3F8; p < 0x3FF; ++p) EXPECT_FALSE(v.k().localTrapping(v.k().systemVm(), p));
    // The UART answers at once: one bus cycle, no trap.
    pc::Nanoseconds before = v.m().now();
    EXPECT_EQ(InPortByte(0x3FD), 0x60);
    EXPECT_EQ(v.m().now() - before, pc::kMicrosecond);
}

TEST(DeviceControl, AnswersEveryOtherMessageWithSuccessAndDoesNothing) {
    VxdMachine v;
    // Logging begins after the machine is built, so the port accesses made while loading don't
    // count against the messages.
    v.StartLog();
    for (uint32_t message : {1u, 2u, 3u, 5u, 7u, 9u, 0x1Bu}) {
        // Starts as a failure, so a call that never ran could not pass for a success.
        uint32_t result = VXD_FAILURE;
        v.k().runInRing0([&] { result = DeviceControl(message, v.k().systemVm()); });
        EXPECT_EQ(result, VXD_SUCCESS) << message;
    }
    EXPECT_TRUE(v.m().pc().busLog().empty());
    // The single request is the one made at load; none of the messages added another.
    EXPECT_EQ(v.k().virtualizeRequests(), 1u);
}

// The calibration counts polls of port 0x61 until channel 2 runs out after 1193 clocks; the bus
// cycle sets how many fit. 999 ns gives exactly 1000 passes; at 500 ns 1998 fit, whose product
// with 40 needs more than 16 bits (no whole number of nanoseconds gives exactly 2000).
TEST(CalibrateHoldOff, CountsPollingPassesInOneMillisecondAndMultipliesBy40) {
    struct Case {
        pc::Nanoseconds busCycle;
        uint32_t pollCount;
    };
    // At 1000 ns 999 passes fit, and 999 * 40 = 39960. At 500 ns the product 79920 exceeds 65535;
    // cut to 16 bits it would read 14384.
    const Case cases[] = {{999, 40000}, {1000, 39960}, {500, 79920}};
    for (const Case& c : cases) {
        VxdMachine v(kEnhancedIni, [&](MachineOptions& o) { o.pc.busCycle = c.busCycle; });
        EXPECT_EQ(+v.x().HoldOffPollCount, c.pollCount) << c.busCycle;
    }
}

TEST(CalibrateHoldOff, ProgramsChannel2AndPollsPortBUntilItsOutputRises) {
    // Logging must be on from the options: calibration runs while the machine is being
    // constructed, so StartLog would come too late.
    VxdMachine v(kEnhancedIni, [](MachineOptions& o) { o.pc.busLogging = true; });
    std::vector<Access> log;
    for (const auto& a : v.m().pc().busLog())
        if (a.port == 0x61 || a.port == 0x42 || a.port == 0x43)
            log.push_back({a.port, a.value, a.write});
    // Seven setup accesses and at least one poll; the fixed indexes below rely on this.
    ASSERT_GE(log.size(), 8u);
    std::vector<Access> start(log.begin(), log.begin() + 7);
    uint8_t b = log[0].value;
    // 0xB0 selects channel 2, low byte then high byte, mode 0. The count is 0x04A9 = 1193. It is
    // loaded with gate and speaker bits cleared, and setting bit 0 afterwards starts the
    // countdown, so the time spent loading isn't measured.
    EXPECT_EQ(start, (std::vector<Access>{R(0x61, b), W(0x61, b & 0x0C), W(0x43, 0xB0),
                                          W(0x42, 0xA9), W(0x42, 0x04), R(0x61, log[5].value),
                                          W(0x61, (log[5].value | 1) & 0x0F)}));
    // Then only reads of port B: the passes, and the last one with bit 5 set.
    size_t polls = 0;
    for (size_t i = 7; i < log.size(); ++i) {
        ASSERT_FALSE(log[i].write);
        ASSERT_EQ(log[i].port, 0x61);
        // Bit 5 is channel 2's output, which in mode 0 rises when the count runs out. That read
        // must end the log, and the break keeps it out of the polls, matching the device's own
        // count.
        if (log[i].value & 0x20) {
            EXPECT_EQ(i, log.size() - 1);
            break;
        }
        ++polls;
    }
    EXPECT_EQ(polls * 40, +v.x().HoldOffPollCount);
    // Port B is left with the gate on and the speaker off.
    EXPECT_EQ(v.m().pc().pit().portB() & 0x03, 0x01);
}

}  // namespace
}  // namespace oxal::testing
