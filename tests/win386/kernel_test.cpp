// The enhanced-mode kernel seen by a device of its own: loading, trapping and its cost, the
// VMs' virtual interrupt flags and PICs, ownership, and the timer IRQ reflected to the System
// VM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcio.h"
#include "support/testing.h"
#include "win386/win386.h"

namespace oxal::testing {
namespace {

// A device that virtualises COM2 and records what the VCD calls.
struct Calls {
    std::vector<uint32_t> control;  // system control messages
    std::vector<std::string> port;  // port procedures, in order
    LINEAR record = 0;
    // What VCD_Virtualize_Port returned in FakeCriticalInit; 1 when COM2 was taken.
    uint32_t virtualised = 0;
};
// Global because the fakes are plain functions with no context argument to record through. The
// Kernel fixture empties it before each machine starts.
Calls g_calls;

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

uint32_t FakeControl(uint32_t message, VMHANDLE) {
    g_calls.control.push_back(message);
    return VXD_SUCCESS;
}
// Logs the message, then the new owner, then the old one, in hexadecimal; 0 stands for no owner.
uint32_t FakeOwner(LINEAR, uint32_t message, VMHANDLE now, VMHANDLE was) {
    g_calls.port.push_back("owner " + Hex(message) + " " + Hex(now) + " " + Hex(was));
    return VXD_SUCCESS;
}
uint32_t FakeHardware(LINEAR record) {
    g_calls.port.push_back("hardware");
    InPortByte(static_cast<uint16_t>(LinearRecord<VcdComRecord>(record)->portBase));
    return IRQ_NOT_MINE;
}
// Withdraws the VM's request at its EOI, so that one VPICD_Set_Int_Request leads to one run of the
// VM's handler.
void FakeEoi(LINEAR, IRQHANDLE irq, VMHANDLE vm) {
    g_calls.port.push_back("eoi");
    VPICD_Clear_Int_Request(irq, vm);
}
void FakeMask(LINEAR, IRQHANDLE, VMHANDLE vm, uint32_t masking) {
    g_calls.port.push_back(std::string(masking ? "mask " : "unmask ") + Hex(vm));
}
void FakeIret(LINEAR, IRQHANDLE, VMHANDLE) {
    g_calls.port.push_back("iret");
}
uint8_t FakeRead(LINEAR, VMHANDLE, uint16_t port) {
    g_calls.port.push_back("read " + Hex(port));
    return InPortByte(port);  // one bus cycle in ring 0
}
// Only records: unlike FakeRead it passes nothing on to the bus.
void FakeWrite(LINEAR, VMHANDLE, uint16_t port, uint8_t value) {
    g_calls.port.push_back("write " + Hex(port) + " " + Hex(value));
}
const VcdPortProcList kFakeProcs = {FakeOwner,
                                    FakeHardware,
                                    nullptr,
                                    FakeEoi,
                                    FakeMask,
                                    FakeIret,
                                    {{FakeRead, FakeWrite},
                                     {FakeRead, FakeWrite},
                                     {FakeRead, FakeWrite},
                                     {FakeRead, FakeWrite},
                                     {FakeRead, FakeWrite},
                                     {FakeRead, FakeWrite},
                                     {FakeRead, FakeWrite}}};

// Takes COM2 during Sys_Critical_Init, so the port is already virtualised when the fixture's
// constructor returns. The record's linear address is kept for the tests that map it.
uint32_t FakeCriticalInit(uint32_t message, VMHANDLE vm) {
    FakeControl(message, vm);
    if (message == Sys_Critical_Init)
        g_calls.virtualised = VCD_Virtualize_Port(2, 1, 16, 0, &kFakeProcs, &g_calls.record);
    return VXD_SUCCESS;
}
// Adds 0x100 so that its entries stand apart from FakeControl's in the shared list.
// Sys_Critical_Init is 0, so the refused call shows up as exactly 0x100.
uint32_t FailingControl(uint32_t message, VMHANDLE) {
    g_calls.control.push_back(0x100 + message);
    return message == Sys_Critical_Init ? VXD_FAILURE : VXD_SUCCESS;
}

// The init order 0x70000000 is higher than kFailingDdb's 0x10000000, so this device starts second
// although the default ini names it first.
const VxdDescriptorBlock kFakeDdb = {nullptr,
                                     0x030A,
                                     0,
                                     1,
                                     0,
                                     0,
                                     {'F', 'A', 'K', 'E', ' ', ' ', ' ', ' '},
                                     0x70000000,
                                     FakeCriticalInit,
                                     nullptr,
                                     nullptr,
                                     0,
                                     0,
                                     0,
                                     nullptr,
                                     0};
const VxdDescriptorBlock kFailingDdb = {nullptr,
                                        0x030A,
                                        0,
                                        1,
                                        0,
                                        0,
                                        {'F', 'A', 'I', 'L', ' ', ' ', ' ', ' '},
                                        0x10000000,
                                        FailingControl,
                                        nullptr,
                                        nullptr,
                                        0,
                                        0,
                                        0,
                                        nullptr,
                                        0};
void NoData() {}
// The ini gives a full path in capitals for this image; the match goes by file name without regard
// to case.
const VirtualDeviceImage kFakeImage = {"fake.386", "FAKE", "fake", NoData, &kFakeDdb};
const VirtualDeviceImage kFailingImage = {"fail.386", "FAIL", "fail", NoData, &kFailingDdb};

// Builds a whole enhanced-mode machine from an ini text and a set of COM ports. The default ini
// has a built-in device, the two images below it in this fixture's options, and one file that does
// not exist.
struct Kernel {
    explicit Kernel(const std::string& ini =
                        "[386Enh]\ndevice=*vpicd\ndevice=C:\\WINDOWS\\SYSTEM\\FAKE.386\n"
                        "device=fail.386\ndevice=missing.386\n",
                    std::vector<pc::ComPortConfig> ports = pc::DefaultComPorts())
        : windir(ini) {
        // Must come before the machine is made: starting it already calls the fakes, and clearing
        // later would drop those entries.
        g_calls = Calls{};
        MachineOptions o = TestOptions(windir, WindowsMode::Enhanced);
        o.pc.ports = std::move(ports);
        o.midiDriver = "";
        // Both images are on offer in every test, but only those the ini names are loaded.
        o.virtualDevices = {&kFakeImage, &kFailingImage};
        machine = std::make_unique<Machine>(std::move(o));
    }
    Machine& m() { return *machine; }
    Win386& k() { return *machine->win386(); }
    // Declared before the machine, so it is created first and destroyed last; the machine's
    // options are built from it.
    WindowsDirectory windir;
    std::unique_ptr<Machine> machine;
};

TEST(Kernel, LoadsTheNamedDevicesInInitOrderAndStopsTalkingToOnesThatFail) {
    Kernel t;
    ASSERT_EQ(t.k().devices().size(), 2u);
    EXPECT_EQ(t.k().devices()[0].fileName, "fail.386");  // lower init order first
    // A failed device stays in the list, marked as such, instead of being removed.
    EXPECT_TRUE(t.k().devices()[0].failed);
    EXPECT_EQ(t.k().devices()[1].fileName, "FAKE.386");
    EXPECT_FALSE(t.k().devices()[1].failed);
    EXPECT_EQ(t.k().missingDevices(), (std::vector<std::string>{"missing.386"}));
    // The failing device appears once, at the front. The later messages all come from FakeControl,
    // which shows that nothing more was sent to the other after its failure.
    EXPECT_EQ(g_calls.control, (std::vector<uint32_t>{0x100, Sys_Critical_Init, Device_Init,
                                                      Init_Complete, Sys_VM_Init}));
}

TEST(Kernel, VmHandlesAreControlBlocksInLinearMemoryAndEachVmHasItsOwnVectors) {
    Kernel t;
    VMHANDLE sys = t.k().systemVm(), vm2 = t.k().secondVm();
    EXPECT_NE(sys, vm2);
    EXPECT_GE(sys, Win386::kLinearBase);
    EXPECT_NE(MapLinear(vm2, Win386::kControlBlockSize), nullptr);
    uint32_t before = t.m().execution().getVector(0x0B);
    // runInVm makes vm2 current only for the duration of the callback, so the vector set here must
    // not show up in the System VM on the next line, yet must still be there when vm2 runs again.
    t.k().runInVm(vm2, [&] { t.m().execution().setVector(0x0B, 0x12345678); });
    EXPECT_EQ(t.m().execution().getVector(0x0B), before);
    t.k().runInVm(vm2, [&] { EXPECT_EQ(t.m().execution().getVector(0x0B), 0x12345678u); });
}

TEST(Kernel, TrappedAccessesCostTheRoundTripOnTopOfTheirHandlersBusCycles) {
    Kernel t;
    ASSERT_EQ(g_calls.virtualised, 1u);
    VMHANDLE sys = t.k().systemVm();
    struct Case {
        uint16_t port;
        bool trap;
        pc::Nanoseconds cost;
    };
    // The PIC is always trapped and costs only the trip; a trapped UART register costs the
    // trip and the handler's one bus cycle; an untrapped one a bus cycle, also once its trapping
    // is off again.
    t.k().setPortOwner(1, sys);
    // The third case is 5000 for the trip plus 1000 for the InPortByte in FakeRead, 6000 ns. The
    // first asks for trapping of the PIC port to be turned off and still pays the trip.
    const Case cases[] = {
        {0x21, false, 5000}, {0x2FD, false, 1000}, {0x2FD, true, 6000}, {0x2FD, false, 1000}};
    for (const Case& c : cases) {
        if (c.trap)
            Enable_Local_Trapping(sys, c.port);
        else
            Disable_Local_Trapping(sys, c.port);
        pc::Nanoseconds before = t.m().now();
        InPortByte(c.port);
        EXPECT_EQ(t.m().now() - before, c.cost) << c.port << c.trap;
    }
    // Only the trapped read reached FakeRead; the untrapped one after it left no entry.
    EXPECT_EQ(g_calls.port.back(), "read 2FD");
}

TEST(Kernel, TheVcdTellsTheDeviceOfEveryOwnerChangeAndAnswersNonOwnersFromTheirImage) {
    Kernel t;
    VMHANDLE sys = t.k().systemVm(), vm2 = t.k().secondVm();
    t.m().pc().setBusLogging(true);
    OutPortByte(0x2FB, 0x03);  // the first to touch the free port takes it
    // vm2 is not the owner here: its write stays in its own image and is read back from there,
    // while the line status answers 0x60, an idle transmitter with nothing received.
    t.k().runInVm(vm2, [] {
        OutPortByte(0x2FC, 0x0B);
        EXPECT_EQ(InPortByte(0x2FC), 0x0B);
        EXPECT_EQ(InPortByte(0x2FD), 0x60);
    });
    t.k().setPortOwner(1, vm2);
    t.k().setPortOwner(1, vm2);  // no change, no message
    t.k().setPortOwner(1, 0);
    // Three changes give three messages, each with the new owner before the old. No "write" entry
    // appears because local trapping was never enabled, so the owner's write went straight to the
    // UART.
    EXPECT_EQ(g_calls.port, (std::vector<std::string>{"owner 0 " + Hex(sys) + " 0",
                                                      "owner 0 " + Hex(vm2) + " " + Hex(sys),
                                                      "owner 0 0 " + Hex(vm2)}));
    // The System VM's write is the sole bus access in the range; nothing vm2 did reached the
    // hardware.
    EXPECT_EQ(Accesses(t.m().pc().busLogFor(0x2F8, 0x2FF)), (std::vector<Access>{W(0x2FB, 0x03)}));
    EXPECT_EQ(t.k().registerImage(vm2, 1)[kImageMcr], 0x0B);
    EXPECT_EQ(t.k().registerImage(sys, 1)[kImageLcr], 0x03);
}

TEST(Kernel, MaskChangesEoisAndReturnsOfAVirtualisedIrqGoToTheDevice) {
    Kernel t;
    VMHANDLE sys = t.k().systemVm();
    IRQHANDLE irq = t.k().irqHandle(3);
    ASSERT_NE(irq, 0u);
    int calls = 0;
    // Vector 0x0B is 8 + 3, where the VM's master PIC puts IRQ 3.
    t.m().execution().setVector(0x0B, t.m().pc().code().add(
                                          [&] {
                                              ++calls;
                                              // A specific EOI: 0x60 plus the line number 3.
                                              OutPortByte(0x20, 0x63);
                                          },
                                          "test IRQ 3"));
    OutPortByte(0x21, 0xF0);  // unmask IRQ 3
    DisableInterrupts();
    VPICD_Set_Int_Request(irq, sys);
    t.m().runFor(pc::kMillisecond);
    EXPECT_EQ(calls, 0);  // the VM's interrupts are off
    EXPECT_EQ(VPICD_Get_Complete_Status(irq, sys), VPICD_Stat_Virt_Dev_Req);
    // The waiting request is delivered within this call, with no further machine time needed.
    EnableInterrupts();
    EXPECT_EQ(calls, 1);
    // 0xF8 sets bit 3 again, while bits 0 to 2 stay clear as before.
    OutPortByte(0x21, 0xF8);
    EXPECT_EQ(VPICD_Get_Complete_Status(irq, sys), VPICD_Stat_Virt_Mask);
    // The EOI comes before the return because the handler sends it while still running. "hardware"
    // is absent, as the request was made through the service and not by the UART.
    EXPECT_EQ(g_calls.port,
              (std::vector<std::string>{"unmask " + Hex(sys), "eoi", "iret", "mask " + Hex(sys)}));
    // The real PIC keeps IRQ 3 open for the device whatever the VM masks.
    EXPECT_EQ(t.m().pc().pic().master().imr() & 0x08, 0);
}

TEST(Kernel, TheVpicdServicesKeepTheIrqsOfEveryVirtualisedPortApart) {
    // Four ports on four lines: more IRQ handles than the services keep at hand.
    std::vector<pc::ComPortConfig> ports = pc::DefaultComPorts();
    // The vector counts from 0 and the services from 1, so ports[2] is COM3 and ports[3] is COM4.
    ports[2].irq = 5;
    ports[3].irq = 7;
    Kernel t("[386Enh]\ndevice=fake.386\n", ports);
    VMHANDLE sys = t.k().systemVm(), vm2 = t.k().secondVm();
    // COM2 is left out because FakeCriticalInit has already taken it.
    for (uint32_t com : {1u, 3u, 4u}) {
        LINEAR record = 0;
        ASSERT_EQ(VCD_Virtualize_Port(com, 1, 0, 0, &kFakeProcs, &record), 1u);
    }
    std::vector<IRQHANDLE> handles;
    // Ordered by port, COM1 to COM4, so the positions in the results below are port numbers less
    // one.
    for (int irq : {4, 3, 5, 7}) handles.push_back(t.k().irqHandle(irq));
    for (IRQHANDLE h : handles) ASSERT_NE(h, 0u);
    // Reads the pending bit of each handle for one VM, in the order of handles, so that a request
    // landing on the wrong line or VM shows as a misplaced true.
    auto requests = [&](VMHANDLE vm) {
        std::vector<bool> r;
        for (IRQHANDLE h : handles)
            r.push_back(VPICD_Get_Complete_Status(h, vm) & VPICD_Stat_Virt_Dev_Req);
        return r;
    };
    VPICD_Set_Int_Request(handles[2], sys);
    VPICD_Set_Int_Request(handles[1], vm2);
    VPICD_Set_Int_Request(handles[3], sys);
    EXPECT_EQ(requests(sys), (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(requests(vm2), (std::vector<bool>{false, true, false, false}));
    // Clearing COM4's request and setting COM1's must leave COM3's alone: {0,0,1,1} becomes
    // {1,0,1,0}.
    VPICD_Clear_Int_Request(handles[3], sys);
    VPICD_Set_Int_Request(handles[0], sys);
    EXPECT_EQ(requests(sys), (std::vector<bool>{true, false, true, false}));
    // A handle that is no IRQ's, or a VM that does not exist, changes nothing.
    VPICD_Set_Int_Request(0, sys);
    VPICD_Set_Int_Request(handles[1], sys + 1);
    EXPECT_EQ(requests(sys), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(VPICD_Get_Complete_Status(handles[1], sys + 1), 0u);
}

TEST(Kernel, AVpicdServiceStopsTheRunOnAHandleOutsideLinearMemoryOrOutsideEnhancedMode) {
    {
        Kernel t;
        VMHANDLE sys = t.k().systemVm();
        // The base is 0x80100000, so this is 0x800FFFFE, the address the message must name. A
        // descriptor starting there would end inside the valid range, so its start has to be
        // checked as well as its end.
        IRQHANDLE outside = Win386::kLinearBase - 2;  // its descriptor straddles the base
        // The death statements run in a child process, so the kernel here lives on for the checks
        // that follow.
        EXPECT_DEATH(VPICD_Set_Int_Request(outside, sys), "page fault at linear address 800FFFFE");
        EXPECT_DEATH(VPICD_Get_Complete_Status(Win386::kLinearBase + Win386::kLinearSize, sys),
                     "page fault at linear address 80300000");
        EXPECT_DEATH(VPICD_Phys_EOI(outside), "page fault at linear address 800FFFFE");
        VPICD_Phys_EOI(0);  // no IRQ's: nothing happens
    }
    // The kernel is gone with the scope above. The same zero handle that was ignored there now
    // stops the run, so the mode is checked before the handle.
    EXPECT_DEATH(VPICD_Phys_EOI(0), "outside enhanced mode");
    EXPECT_DEATH(VPICD_Get_Status(Win386::kLinearBase, Win386::kLinearBase),
                 "outside enhanced mode");
    EXPECT_DEATH(VPICD_Clear_Int_Request(Win386::kLinearBase, 0), "outside enhanced mode");
}

// The VM's own PIC initialises as an 8259A: with SNGL in ICW1 no ICW3 follows ICW2.
TEST(Kernel, AVirtualPicTakesIcw3OnlyInCascadeMode) {
    // The two values differ in bit 1, SNGL. Were ICW3 expected after 0x13 too, 0x01 would be taken
    // for it and 0xF7 for ICW4, and the mask checked below would not be 0xF7.
    for (uint8_t icw1 : {0x11, 0x13}) {
        Kernel t;
        OutPortByte(0x20, icw1);
        OutPortByte(0x21, 0x50);                      // ICW2
        if (!(icw1 & 0x02)) OutPortByte(0x21, 0x04);  // ICW3: the slave on line 2
        OutPortByte(0x21, 0x01);                      // ICW4
        OutPortByte(0x21, 0xF7);                      // OCW1
        const Win386::VirtualMachine& vm = t.k().vm(t.k().systemVm());
        EXPECT_EQ(vm.vectorBase[0], 0x50) << int(icw1);
        EXPECT_EQ(vm.imr[0], 0xF7) << int(icw1);
    }
}

TEST(Kernel, TheTimerIrqReachesTheSystemVmOnlyWhileItsInterruptsAreOn) {
    Kernel t;
    int ticks = 0;
    t.m().execution().setVector(0x08, t.m().pc().code().add(
                                          [&] {
                                              ++ticks;
                                              OutPortByte(0x20, 0x20);
                                          },
                                          "test IRQ 0"));
    OutPortByte(0x43, 0x36);  // channel 0 as the BIOS sets it: mode 3, 65536 counts
    OutPortByte(0x40, 0x00);
    // A count of 0 written low byte then high byte means 65536, a period of about 54.9 ms.
    OutPortByte(0x40, 0x00);
    DisableInterrupts();
    // About 3.6 periods, so three timer edges pass. One is reflected and waits, one is latched by
    // the real PIC, and the third is lost because a line latches a single edge.
    t.m().runFor(200 * pc::kMillisecond);
    EXPECT_EQ(ticks, 0);
    // DisableInterrupts cleared only the System VM's virtual flag; the real one stays on so the
    // kernel keeps receiving interrupts.
    EXPECT_TRUE(t.m().pc().interruptFlag());                  // the VM's flag is its own
    EXPECT_EQ(t.m().pc().pic().master().imr() & 0x01, 0x01);  // held masked until the VM ends it
    EnableInterrupts();
    // The one reflected, then the edge the real PIC latched while the IRQ was held masked.
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(t.m().pc().pic().master().imr() & 0x01, 0x00);
    // By 750 ms in all, 13 periods have passed, three of them in the first 200 ms. The ten new
    // ones add to the 2 ticks already counted and make 12.
    t.m().runFor(550 * pc::kMillisecond);
    EXPECT_EQ(ticks, 12);  // 18.2 a second
}

TEST(Kernel, GetProfileDecimalIntReadsDecimalsOrAnswersTheDefault) {
    Kernel t("[386Enh]\n[S]\nA=12\nB= 7 \nC=abc\nD=-3\nE=42x\n");
    // The first argument is the default, chosen as 9 so that it differs from every number in the
    // section.
    EXPECT_EQ(Get_Profile_Decimal_Int(9, "S", "A"), 12u);
    EXPECT_EQ(Get_Profile_Decimal_Int(9, "S", "B"), 7u);
    EXPECT_EQ(Get_Profile_Decimal_Int(9, "S", "C"), 9u);
    // A negative number is accepted and comes back as its 32-bit two's complement.
    EXPECT_EQ(Get_Profile_Decimal_Int(9, "S", "D"), 0xFFFFFFFDu);
    // Reading stops at the first character that is no digit, and what came before counts.
    EXPECT_EQ(Get_Profile_Decimal_Int(9, "S", "E"), 42u);
    EXPECT_EQ(Get_Profile_Decimal_Int(9, "S", "Z"), 9u);
}

TEST(Kernel, MapLinearReachesWhatTheKernelAllocatedAndFaultsOutsideIt) {
    {
        Kernel t;
        VcdComRecord* com = LinearRecord<VcdComRecord>(g_calls.record);
        EXPECT_EQ(static_cast<void*>(com), t.k().map(g_calls.record, sizeof(VcdComRecord)));
        // The 16 bytes past the record match the 16 that FakeCriticalInit passes to
        // VCD_Virtualize_Port.
        EXPECT_NE(MapLinear(g_calls.record, sizeof(VcdComRecord) + 16), nullptr);
        EXPECT_NE(MapLinear(Win386::kLinearBase, 0), nullptr);
        // The range begins one byte before the base and ends inside, so a valid last byte is not
        // enough.
        EXPECT_DEATH(MapLinear(Win386::kLinearBase - 1, 2),
                     "page fault at linear address 800FFFFF");
        // In 32 bits the address plus this size wraps to one below the record, so an end computed
        // that way would look valid; the range must fault all the same.
        EXPECT_DEATH(MapLinear(g_calls.record, 0xFFFFFFFF), "page fault");
        EXPECT_DEATH(MapLinear(Win386::kLinearBase + Win386::kLinearSize, 1), "page fault");
    }
    // With no kernel running every address faults, even an empty range.
    EXPECT_DEATH(MapLinear(Win386::kLinearBase, 0), "outside enhanced mode");
}

}  // namespace
}  // namespace oxal::testing
