// oxal info, run as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/testing.h"

namespace oxal::testing {
namespace {

struct CommandRun {
    int status;
    std::string out;
    std::string err;
};

CommandRun Oxal(const std::string& args) {
    // Tests run in parallel processes: each needs its own file for standard error.
    static int calls = 0;
    std::string errFile =
        std::filesystem::temp_directory_path() /
        ("oxal-info-test-" + std::to_string(getpid()) + "-" + std::to_string(calls++) + ".err");
    std::string cmd = std::string(OXAL_BINARY) + " " + args + " 2>" + errFile;
    CommandRun r{};
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 512> buf;
    while (fgets(buf.data(), buf.size(), p)) r.out += buf.data();
    r.status = WEXITSTATUS(pclose(p));
    FILE* e = fopen(errFile.c_str(), "r");
    while (e && fgets(buf.data(), buf.size(), e)) r.err += buf.data();
    if (e) fclose(e);
    std::remove(errFile.c_str());
    return r;
}

TEST(OxalInfo, PrintsWhatTheDriverFoundAsTextAndJson) {
    WindowsDirectory w(
        "[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=2\nBaudRate=9600\nParity=ODD\n");
    CommandRun text = Oxal("info --windir " + w.path().string());
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("COM port           COM2"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("base address       0x2F8"), std::string::npos);
    EXPECT_NE(text.out.find("divisor            12 (9600 baud)"), std::string::npos);
    EXPECT_NE(text.out.find("line control       0x0B (8 data bits, odd parity, 1 stop bit)"),
              std::string::npos);
    CommandRun json = Oxal("info --json --windir " + w.path().string());
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"port\":2,\"base\":760,\"irq\":3,\"divisor\":12,\"lcr\":11,"
                            "\"enabled\":true}"),
              std::string::npos)
        << json.out;
}

TEST(OxalInfo, SaysWhyTheDriverIsNotEnabled) {
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=7\n");
    CommandRun r = Oxal("info --json --windir " + w.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"enabled\":false,\"reason\":\"SerialPort=7 is not a port this PC has\""),
              std::string::npos)
        << r.out;
    // The value as SYSTEM.INI writes it, which the driver read as 0 or as -1: it is there.
    for (const std::string value : {"-1", "65535", "+1", "0x2", ""}) {
        WindowsDirectory odd("[OXALMID.DRV]\nSerialPort=" + value + "\n");
        const std::string why = "SerialPort=" + value + " is not a port this PC has";
        r = Oxal("info --windir " + odd.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("driver             not enabled: " + why + "\n"), std::string::npos)
            << r.out;
        odd.write("in.bin", "\xFE");
        r = Oxal("record " + (odd.path() / "in.bin").string() + " --windir " + odd.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "oxal: the driver is not enabled: " + why + "\n");
    }
}

// Only the commands that run the machine make a windows directory; the ones that show or
// change the setup say that there is none and leave the folder as it is.
TEST(OxalInfo, WithoutSystemIniTheSetupCommandsSaySoAndCreateNothing) {
    WindowsDirectory w;
    std::filesystem::remove(w.path() / "SYSTEM.INI");
    std::filesystem::path fresh = w.path() / "new" / "windows";
    for (const std::string command : {"info", "install", "remove", "setup"}) {
        for (const std::filesystem::path& dir : {w.path(), fresh}) {
            CommandRun r = Oxal(command + " --windir " + dir.string());
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.out, "") << command;
            EXPECT_EQ(r.err, "oxal: " + dir.string() +
                                 (dir == fresh ? ": no such windows directory"
                                               : ": no SYSTEM.INI in this windows directory") +
                                 " (oxal play, record and demo make one on first use)\n")
                << command;
        }
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(w.path()))
        names.push_back(std::filesystem::relative(e.path(), w.path()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SYSTEM", "WIN.INI"}));
}

// A SYSTEM.INI that is a link to nothing, or to itself, is there but cannot be read, and the
// commands say that, as play does, rather than that there is none.
TEST(OxalInfo, ALinkForSystemIniThatLeadsNowhereIsSaidToBeUnreadable) {
    for (const std::string to : {"nothing", "SYSTEM.INI"}) {
        WindowsDirectory w;
        std::filesystem::remove(w.path() / "SYSTEM.INI");
        std::filesystem::create_symlink(to, w.path() / "SYSTEM.INI");
        const std::string why =
            to == "nothing" ? "No such file or directory" : "Too many levels of symbolic links";
        for (const std::string command : {"info", "install", "remove"}) {
            CommandRun r = Oxal(command + " --windir " + w.path().string());
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.err, "oxal: " + (w.path() / "SYSTEM.INI").string() +
                                 ": cannot be read: " + why + "\n")
                << command;
        }
    }
}

TEST(OxalInfo, BadInputIsOneLineOnStandardErrorAndStatus2) {
    WindowsDirectory w;
    w.write("file", "not a directory");
    for (const std::string& args :
         {std::string("info --bogus"), "info --windir " + (w.path() / "file" / "x").string(),
          std::string("info --mode turbo"), std::string("frobnicate")}) {
        CommandRun r = Oxal(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_TRUE(r.out.empty()) << args;
        ASSERT_FALSE(r.err.empty()) << args;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << args << ": " << r.err;
        EXPECT_EQ(r.err.rfind("oxal: ", 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace oxal::testing

namespace oxal::testing {
namespace {

TEST(OxalDemo, SaysSoWhenSystemIniLoadsNoVirtualDevice) {
    WindowsDirectory w("[386Enh]\ndevice=*vpicd\n[OXALMID.DRV]\nSerialPort=1\n");
    CommandRun r = Oxal("demo --quiet --windir " + w.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("loads no oxalvxd.386 in its [386Enh] section"), std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace oxal::testing

namespace oxal::testing {
namespace {

// The driver reads SerialPort as a 16-bit number and OXALVXD as a 32-bit one: 65537 is COM1 to
// the driver and no port to OXALVXD, which then holds none, and enhanced mode loses what
// arrives. info says so, and so do play and demo when bytes were lost; the driver still runs on
// COM1.
TEST(OxalInfo, SaysWhenOxalvxdHoldsNoneOfThePortTheDriverUses) {
    WindowsDirectory w("[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=65537\n");
    const std::string dir = " --windir " + w.path().string();
    const std::string note =
        "OXALVXD holds no port: it reads SerialPort=65537 as port 65537, which this PC does not "
        "have, where the driver reads COM1, so enhanced mode runs without OXALVXD and loses what "
        "arrives while Windows is busy: write SerialPort=1 in [OXALMID.DRV]";
    CommandRun text = Oxal("info" + dir);
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("COM port           COM1\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("note               " + note + "\ndriver             enabled\n"),
              std::string::npos)
        << text.out;
    CommandRun json = Oxal("info --json" + dir);
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"port\":1,\"base\":1016,\"irq\":4,\"divisor\":3,\"lcr\":3,"
                            "\"enabled\":true,\"note\":\"" +
                            note + "\"}"),
              std::string::npos)
        << json.out;
    // Standard mode has no OXALVXD to miss.
    CommandRun standard = Oxal("info -m standard" + dir);
    EXPECT_EQ(standard.status, 0);
    EXPECT_EQ(standard.out.find("note"), std::string::npos) << standard.out;

    // play's notes come back through the input device while it sends.
    const std::string play =
        "play -q " +
        (std::filesystem::path(__FILE__).parent_path() / "smf_corpus" / "format1_tempo.mid")
            .string() +
        dir;
    CommandRun played = Oxal(play);
    EXPECT_EQ(played.status, 0);
    EXPECT_NE(played.out.find("lost"), std::string::npos) << played.out;
    EXPECT_EQ(played.err, "oxal: " + note + "\n");
    CommandRun demo = Oxal("demo --quiet" + dir);
    EXPECT_EQ(demo.status, 1);
    EXPECT_NE(demo.out.find("did not bring everything back.\n" + note + ".\n"), std::string::npos)
        << demo.out;
    // With the port OXALVXD can hold, nothing is said.
    w.write("SYSTEM.INI", Crlf("[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=1\n"));
    played = Oxal(play);
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.err, "");
    EXPECT_EQ(Oxal("info" + dir).out.find("note"), std::string::npos);
}

}  // namespace
}  // namespace oxal::testing
