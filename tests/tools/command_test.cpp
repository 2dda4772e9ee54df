// oxal play, record and demo, run as a user runs them: exit status, what is printed, the files
// written, and the bytes and times on the wire.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "command_runner.h"
#include "smf.h"
#include "support/testing.h"

extern char** environ;

namespace oxal::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(__FILE__).parent_path() / "smf_corpus";

struct CommandResult {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the binary with these arguments (no shell), standard output and error to files.
CommandResult Oxal(const std::vector<std::string>& args, const fs::path& scratch) {
    fs::path out = scratch / "stdout", err = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {OXAL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    CommandResult r{-1, "", ""};
    if (posix_spawn(&pid, OXAL_BINARY, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = Slurp(out);
    r.err = Slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// A scratch folder with a windows directory in it.
struct Scratch {
    Scratch() : windir("[OXALMID.DRV]\nSerialPort=1\n") {
        dir = windir.path() / "scratch";
        fs::create_directories(dir);
    }
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        return names;
    }
    WindowsDirectory windir;
    fs::path dir;
};

std::string Member(const std::string& json, const std::string& name) {
    size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 3;
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

std::string Write(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p.string();
}

// Every bad input: one line naming the file or option and the problem, status 2, and nothing
// written: no recording, no log, no trace, and the user's SYSTEM.INI as it was.
TEST(OxalCommand, BadInputIsOneLineAndStatusTwoWithNothingWritten) {
    Scratch s;
    std::string song = (kCorpus / "format1_tempo.mid").string();
    std::string empty = Write(s.dir / "empty.mid", {});
    std::string systemIni = s.windir.read("SYSTEM.INI");
    std::vector<std::string> outputs = {"--record",     s / "rec.mid", "--wire-log",
                                        s / "wire.log", "--trace",     s / "trace.vcd"};
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"play", empty}, empty + ": empty file"},
        {{"play", s / "missing.mid"}, s / "missing.mid: no such file"},
        {{"play", (kCorpus / "truncated_event.mid").string()},
         (kCorpus / "truncated_event.mid").string() +
             ": truncated: track 1 ends inside a 0x90 message at byte 25"},
        {{"play", (kCorpus / "not_midi.mid").string()},
         (kCorpus / "not_midi.mid").string() + ": not a standard MIDI file (no MThd header)"},
        {{"play", song, "--port", "5"}, "--port 5: not a port this PC has (it has COM1 to COM4)"},
        {{"play", song, "--port", "0"}, "--port 0: not a port this PC has (it has COM1 to COM4)"},
        {{"play", song, "--baud", "0"}, "--baud 0: not a rate the UART can make (1 to 115200)"},
        {{"play", song, "--baud", "115201"},
         "--baud 115201: not a rate the UART can make (1 to 115200)"},
        {{"play", song, "--baud", "fast"},
         "--baud fast: not a rate the UART can make (1 to 115200)"},
        {{"play", song, "--mode", "turbo"}, "--mode turbo: not a mode (enhanced or standard)"},
        {{"play", song, "--speed", "2"}, "The following arguments were not expected: 2 --speed"},
        {{"record", "--wire-in", empty}, empty + ": empty file: no bytes to send"},
        {{"record", "--wire-in", s / "none.bin"}, s / "none.bin: no such file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--windir", s.windir.path().string()});
        if (c.args[0] == "play") args.insert(args.end(), outputs.begin(), outputs.end());
        CommandResult r = Oxal(args, s.windir.path());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, 6 + c.error.size()), "oxal: " + c.error) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(s.Files(), (std::vector<std::string>{"empty.mid"}));
    }
    // An output that cannot be created is refused before anything runs, and the outputs made
    // before it are taken away again.
    CommandResult r = Oxal({"play", song, "--windir", s.windir.path().string(), "--record",
                            s / "rec.mid", "--wire-log", s / "no/such/dir/wire.log"},
                           s.windir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "oxal: --wire-log " + s / "no/such/dir/wire.log" + ": No such file or directory\n");
    EXPECT_EQ(s.Files(), (std::vector<std::string>{"empty.mid"}));
    EXPECT_EQ(s.windir.read("SYSTEM.INI"), systemIni);
}

// A file played into the loopback plug comes back whole in both modes; the recording holds the
// same messages with the driver's time stamps (the clock left out, as recordings leave out
// real-time bytes), and the wire log and trace show the bytes.
TEST(OxalCommand, PlayLoopsBackAndRecordsLogsAndTraces) {
    for (const char* mode : {"enhanced", "standard"}) {
        SCOPED_TRACE(mode);
        Scratch s;
        // Notes, a program change with running status and a clock: no SysEx, which standard
        // mode cannot take back while it sends.
        std::vector<smf::Recorded> piece = {{0, {0x90, 0x3C, 0x64}},
                                            {100, {0x90, 0x3C, 0x00}},
                                            {100, {0xF8}},
                                            {250, {0xC5, 0x07}},
                                            {250, {0xC5, 0x08}}};
        std::string song = Write(s.dir / "song.mid", smf::WriteFormat0(piece));
        CommandResult r = Oxal(
            {"play", song, "--mode", mode, "--json", "--windir", s.windir.path().string(),
             "--record", s / "rec.mid", "--wire-log", s / "wire.log", "--trace", s / "trace.vcd"},
            s.windir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Member(r.out, "mode"), std::string("\"") + mode + "\"");
        EXPECT_EQ(Member(r.out, "events"), "5");
        EXPECT_EQ(Member(r.out, "messages_out"), "5");
        EXPECT_EQ(Member(r.out, "bytes_out"), "11");
        EXPECT_EQ(Member(r.out, "wire_tx"), "11");
        EXPECT_EQ(Member(r.out, "messages_in"), "5");
        EXPECT_EQ(Member(r.out, "bytes_lost"), "0");
        EXPECT_EQ(Member(r.out, "identical"), "true");

        smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
        ASSERT_TRUE(rec.song) << rec.error;
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint64_t> times;
        for (const auto& e : rec.song->events) {
            auto d = rec.song->data(e);
            got.push_back({d.begin(), d.end()});
            times.push_back(e.time / 1000000);
        }
        EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{
                           {0x90, 0x3C, 0x64}, {0x90, 0x3C, 0x00}, {0xC5, 0x07}, {0xC5, 0x08}}));
        // The sequencer keeps the file's timing to the timer's millisecond.
        ASSERT_EQ(times.size(), 4u);
        EXPECT_NEAR(static_cast<double>(times[1] - times[0]), 100, 1);
        EXPECT_NEAR(static_cast<double>(times[2] - times[0]), 250, 1);
        ExpectMidoReadsTheSame(s.dir / "rec.mid", s.dir);

        // Wire log: a line a character in each direction; in the plug TX and RX end together,
        // one character time (260.417 us at 38400 baud) apart.
        std::istringstream log(Slurp(s.dir / "wire.log"));
        std::string header, line;
        std::getline(log, header);
        EXPECT_EQ(header.substr(0, 10), "# time_us ");
        std::vector<std::string> lines;
        while (std::getline(log, line))
            if (line[0] != '#') lines.push_back(line);
        ASSERT_EQ(lines.size(), 22u);
        auto time = [](const std::string& l) { return std::stod(l.substr(0, l.find(' '))); };
        EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " TX 90");
        EXPECT_EQ(lines[1].substr(lines[1].find(' ')), " RX 90");
        EXPECT_EQ(time(lines[0]), time(lines[1]));
        EXPECT_NEAR(time(lines[2]) - time(lines[0]), 260.417, 0.001);
        EXPECT_EQ(lines[21].substr(lines[21].find(' ')), " RX 08");

        // The trace: five signals, and the TX line going low for the first start bit.
        std::string vcd = Slurp(s.dir / "trace.vcd");
        for (const char* var :
             {"$var wire 1 ! tx $end", "$var wire 1 \" rx $end", "$var wire 1 # irq4 $end",
              "$var wire 1 $ out2 $end", "$var wire 1 % if $end", "$timescale 1ns $end"})
            EXPECT_NE(vcd.find(var), std::string::npos) << var;
        long long firstTx = std::llround(time(lines[0]) * 1000);
        // The start bit of the first character began one character time before its stop bit
        // ended (10 bits of 26041.67 ns).
        EXPECT_NE(vcd.find("#" + std::to_string(firstTx - 260417) + "\n0!\n0\"\n"),
                  std::string::npos)
            << vcd.substr(0, 600);
    }
}

// --wire-out writes the raw bytes sent, with every status byte: running status in the file is
// expanded, as the driver sends it. --port and --baud are used for the run only.
TEST(OxalCommand, WireOutHoldsTheBytesSentOnThePortAndRateOfTheRun) {
    Scratch s;
    std::string systemIni = s.windir.read("SYSTEM.INI");
    CommandResult r = Oxal({"play", (kCorpus / "format1_tempo.mid").string(), "--mode", "standard",
                            "--wire-out", s / "wire.bin", "--port", "2", "--baud", "31250",
                            "--json", "--windir", s.windir.path().string()},
                           s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // 31250 is stored as the Advanced dialog stores it, rounded to the 38400 that the UART
    // makes from the same divisor.
    EXPECT_EQ(Member(r.out, "port"), "2");
    EXPECT_EQ(Member(r.out, "baud"), "38400");
    EXPECT_EQ(Member(r.out, "messages_in"), "<none>");
    std::string wire = Slurp(s.dir / "wire.bin");
    EXPECT_EQ(
        std::vector<uint8_t>(wire.begin(), wire.end()),
        (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x90, 0x3C, 0x00, 0xC5, 0x07, 0xC5, 0x08, 0xF0,
                              0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xF8, 0xF0, 0x43, 0x10, 0x11, 0xF7}));
    EXPECT_EQ(s.windir.read("SYSTEM.INI"), systemIni);
}

// Raw bytes fed in at line rate: running status, a clock between messages, a SysEx, and an
// undefined status, printed with their time stamps and saved as a format 0 file (without the
// clock and the undefined status).
TEST(OxalCommand, RecordPrintsAndSavesWhatTheInputDeviceReceived) {
    Scratch s;
    std::string wire = Write(s.dir / "in.bin", {0x90, 0x3C, 0x64, 0x3C, 0x00, 0xF8, 0xF0, 0x01,
                                                0x02, 0xF7, 0xC5, 0x07, 0x08, 0xF4});
    CommandResult r = Oxal({"record", "--wire-in", wire, "--mode", "standard", "--print", "--out",
                            s / "rec.mid", "--windir", s.windir.path().string()},
                           s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "       0 ms  DATA  90 3C 64\n"
              "       1 ms  DATA  90 3C 00\n"
              "       1 ms  DATA  F8\n"
              "       2 ms  LONG  F0 01 02 F7\n"
              "       3 ms  DATA  C5 07\n"
              "       3 ms  DATA  C5 08\n"
              "       3 ms  ERROR F4\n"
              "received   6 messages, 15 bytes, 1 errors; of 14 bytes on the line 0 lost, 1 "
              "discarded by the MIDI rules\n"
              "line       COM1 at 38400 baud, Windows 3.1 in standard mode, 0.004 s\n"
              "wrote      " +
                  s / "rec.mid" + " (5 events)\n");
    smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
    ASSERT_TRUE(rec.song) << rec.error;
    ASSERT_EQ(rec.song->events.size(), 5u);
    auto d = rec.song->data(rec.song->events[2]);
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()),
              (std::vector<uint8_t>{0xF0, 0x01, 0x02, 0xF7}));
    EXPECT_EQ(rec.song->events[2].time, 2000000u);
    ExpectMidoReadsTheSame(s.dir / "rec.mid", s.dir);
}

// The demo brings everything back in enhanced mode and says what standard mode loses. It runs
// on a windows directory made at first use, whose SYSTEM.INI loads OXALVXD.
TEST(OxalCommand, DemoLosesNothingInEnhancedMode) {
    Scratch s;
    CommandResult r = Oxal({"demo", "--json", "--windir", s / "windows"}, s.windir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    size_t enhanced = r.out.find("\"enhanced\":{"), standard = r.out.find("\"standard\":{");
    ASSERT_NE(enhanced, std::string::npos) << r.out;
    ASSERT_NE(standard, std::string::npos) << r.out;
    std::string e = r.out.substr(enhanced, standard - enhanced), st = r.out.substr(standard);
    EXPECT_EQ(Member(e, "bytes_lost"), "0");
    EXPECT_EQ(Member(e, "identical"), "true");
    EXPECT_EQ(Member(e, "bytes_out"), Member(e, "bytes_in"));
    EXPECT_EQ(Member(st, "bytes_out"), Member(e, "bytes_out"));
    EXPECT_NE(Member(st, "bytes_lost"), "0");
    EXPECT_EQ(Member(st, "identical"), "false");
    EXPECT_EQ(Member(r.out, "lossless"), "true");
}

}  // namespace
}  // namespace oxal::testing
