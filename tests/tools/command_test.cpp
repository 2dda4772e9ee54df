// oxal play, record and demo, run as a user runs them: exit status, what is printed, the files
// written, and the bytes and times on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// How to start the command: standard input from a file (else /dev/null), standard output to a
// file of its own (else one in the scratch folder) or closed, and variables added to the
// environment.
struct Spawn {
    std::string input = "/dev/null";
    std::vector<std::string> environment;
    std::string output;
    bool closeOutput = false;
};

// Starts the binary with these arguments (no shell), standard output and error to files in
// `scratch`; answers its process id, or -1.
pid_t Start(const std::vector<std::string>& args, const fs::path& scratch, const Spawn& how = {}) {
    fs::path out = scratch / "stdout", err = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, how.input.c_str(), O_RDONLY, 0);
    if (how.closeOutput)
        posix_spawn_file_actions_addclose(&actions, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1,
                                         how.output.empty() ? out.c_str() : how.output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {OXAL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = how.environment;
    std::vector<char*> env;
    for (auto& v : variables) env.push_back(v.data());
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid;
    int started = posix_spawn(&pid, OXAL_BINARY, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

// Waits for a process that Start began and collects what it printed.
CommandResult Finish(pid_t pid, const fs::path& scratch) {
    CommandResult r{-1, "", ""};
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    fs::path out = scratch / "stdout", err = scratch / "stderr";
    r.out = Slurp(out);
    r.err = Slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

CommandResult Oxal(const std::vector<std::string>& args, const fs::path& scratch,
                   const Spawn& how = {}) {
    return Finish(Start(args, scratch, how), scratch);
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
    std::vector<std::string> outputs = {"--out",        s / "rec.mid", "--wire-log",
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
         (kCorpus / "not_midi.mid").string() +
             ": not a standard MIDI file (a RIFF MIDI file with no data chunk)"},
        {{"play", song, "--port", "5"}, "--port 5: not a port this PC has (it has COM1 to COM4)"},
        {{"play", song, "--port", "0"}, "--port 0: not a port this PC has (it has COM1 to COM4)"},
        {{"play", song, "--baud", "0"}, "--baud 0: not a rate the UART can make (1 to 115200)"},
        {{"play", song, "--baud", "115201"},
         "--baud 115201: not a rate the UART can make (1 to 115200)"},
        {{"play", song, "--baud", "fast"}, "--baud fast: not a number (a rate from 1 to 115200)"},
        {{"play", song, "--mode", "turbo"}, "--mode turbo: not a mode (enhanced or standard)"},
        {{"play", song, "--speed", "2"}, "The following arguments were not expected: 2 --speed"},
        {{"record", empty}, empty + ": empty file: no bytes to send"},
        {{"record", s / "none.bin"}, s / "none.bin: no such file"},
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
        CommandResult r =
            Oxal({"play", song, "--mode", mode, "--json", "--windir", s.windir.path().string(),
                  "-o", s / "rec.mid", "--wire-log", s / "wire.log", "--trace", s / "trace.vcd"},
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
        std::string startBit = '#' + std::to_string(firstTx - 260417);
        EXPECT_NE(vcd.find(startBit + "\n0!\n0\"\n"), std::string::npos) << vcd.substr(0, 600);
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

// At 10 baud a character takes a second, longer than the quiet wait at the end of a run: the
// run waits for the characters still in the UART, and every byte sent is on the line and in
// the file, at its time.
TEST(OxalCommand, OnASlowLineTheLastCharactersInTheUartStillReachTheLine) {
    Scratch s;
    // clang-format off
    std::string song = WriteBytes(s.dir / "note.mid", {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60,
        'M', 'T', 'r', 'k', 0, 0, 0, 12,
        0x00, 0x90, 0x3C, 0x64, 0x0A, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    // clang-format on
    CommandResult r =
        Oxal({"play", song, "--baud", "10", "--wire-out", s / "wire.bin", "--wire-log",
              s / "wire.log", "--json", "--windir", s.windir.path().string()},
             s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Member(r.out, "bytes_out"), "6");
    EXPECT_EQ(Member(r.out, "wire_tx"), "6");
    std::string wire = Slurp(s.dir / "wire.bin");
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.end()),
              (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
    // Back to back, one character (10 bits at 10 baud, a divisor of 11520) a second.
    std::string log = Slurp(s.dir / "wire.log");
    size_t first = log.find(" TX 90\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.rfind('\n', first) + 1),
              "1001040.857 TX 90\n2001040.857 TX 3C\n3001040.857 TX 64\n"
              "4001040.857 TX 80\n5001040.857 TX 3C\n6001040.857 TX 00\n");

    // The loopback plug brings all of it back.
    r = Oxal({"play", song, "--baud", "10", "--check", "-q", "--windir", s.windir.path().string()},
             s.windir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// An F7 escape's bytes go on the line as they stand, also Active Sensing and System Reset,
// which the driver takes only in a long message; what is counted as sent is what went out.
TEST(OxalCommand, EscapesOfActiveSensingAndSystemResetReachTheLine) {
    Scratch s;
    // clang-format off
    std::string song = WriteBytes(s.dir / "escapes.mid", {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60,
        'M', 'T', 'r', 'k', 0, 0, 0, 20,
        0x00, 0xF7, 0x01, 0xFE, 0x00, 0xF7, 0x01, 0xFF, 0x00, 0xF7, 0x01, 0xF8,
        0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00});
    // clang-format on
    CommandResult r = Oxal({"play", song, "--wire-out", s / "wire.bin", "--json", "--windir",
                            s.windir.path().string()},
                           s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Member(r.out, "messages_out"), "4");
    EXPECT_EQ(Member(r.out, "bytes_out"), "6");
    EXPECT_EQ(Member(r.out, "wire_tx"), "6");
    std::string wire = Slurp(s.dir / "wire.bin");
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.end()),
              (std::vector<uint8_t>{0xFE, 0xFF, 0xF8, 0x90, 0x3C, 0x64}));
}

// --port and --baud reach the run even when the user's SYSTEM.INI is read-only or a link, and
// never the file itself; the windows directory may hold other things than files.
TEST(OxalCommand, PortAndRateReachTheRunButNeverTheUsersSystemIni) {
    Scratch s;
    std::string song = (kCorpus / "format1_tempo.mid").string();
    WindowsDirectory elsewhere;
    std::string linked = elsewhere.read("SYSTEM.INI");
    for (const char* kind : {"read-only", "link", "pipe and odd links beside it"}) {
        SCOPED_TRACE(kind);
        WindowsDirectory w;
        fs::path ini = w.path() / "SYSTEM.INI";
        if (kind == std::string("link")) {
            fs::remove(ini);
            fs::create_symlink(elsewhere.path() / "SYSTEM.INI", ini);
        } else if (kind == std::string("read-only")) {
            fs::permissions(ini, fs::perms(0444));
        } else {
            ASSERT_EQ(mkfifo((w.path() / "SYSTEM" / "PIPE").c_str(), 0644), 0);
            fs::create_symlink(w.path() / "nothing", w.path() / "GONE");
            fs::create_symlink(".", w.path() / "SYSTEM" / "ROUND");
        }
        std::string before = Slurp(ini);
        CommandResult r = Oxal({"play", song, "--null", "--json", "-p", "3", "-b", "9600",
                                "--windir", w.path().string()},
                               s.windir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Member(r.out, "port"), "3");
        EXPECT_EQ(Member(r.out, "baud"), "9600");
        EXPECT_EQ(Slurp(ini), before);
        EXPECT_EQ(elsewhere.read("SYSTEM.INI"), linked);
    }
}

// Raw bytes fed in at line rate: running status, a clock between messages, a SysEx, and an
// undefined status, printed with their time stamps and saved as a format 0 file (without the
// clock and the undefined status).
TEST(OxalCommand, RecordPrintsAndSavesWhatTheInputDeviceReceived) {
    Scratch s;
    std::string wire = Write(s.dir / "in.bin", {0x90, 0x3C, 0x64, 0x3C, 0x00, 0xF8, 0xF0, 0x01,
                                                0x02, 0xF7, 0xC5, 0x07, 0x08, 0xF4});
    CommandResult r = Oxal({"record", wire, "--mode", "standard", "--print", "--out", s / "rec.mid",
                            "--windir", s.windir.path().string()},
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

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

const char* const kCommands = "demo, play, record, bridge, setup, install, remove, info";

// Command lines a user types, each with its exit status and the first line it prints on
// standard output and on standard error.
TEST(OxalCommand, CommandLinesAnswerWithTheirStatusAndFirstLines) {
    Scratch s;
    std::string w = s.windir.path().string();
    std::string song = (kCorpus / "format1_tempo.mid").string();
    std::string in = Write(s.dir / "in.bin", {0x90, 0x3C, 0x64, 0x3C, 0x00, 0xF8});
    WindowsDirectory noPort("[boot]\nshell=progman.exe\n");
    WindowsDirectory unreadable;
    fs::remove(unreadable.path() / "SYSTEM.INI");
    fs::create_directory(unreadable.path() / "SYSTEM.INI");
    std::string unreadableIni = (unreadable.path() / "SYSTEM.INI").string();
    std::string played = song + ": format 1, 2 tracks, 8 events, 0.539 s";
    std::string notCommand = std::string("frobnicate: not a command; the commands are ") +
                             kCommands + " (see oxal --help)";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // first lines; empty: nothing printed
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, "oxal 1.02", ""},
        {{},
         2,
         "",
         std::string("oxal: a command is required: ") + kCommands + " (see oxal --help)"},
        {{"frobnicate"}, 2, "", "oxal: " + notCommand},
        {{"frobnicate", "--json"}, 2, "{\"error\":\"" + notCommand + "\"}", "oxal: " + notCommand},
        {{"play", song, "--windir", w, "--port", "x"},
         2,
         "",
         "oxal: --port x: not a number (this PC has COM1 to COM4)"},
        {{"play", song, "--windir", w, "-p", "9", "--json"},
         2,
         "{\"error\":\"--port 9: not a port this PC has (it has COM1 to COM4)\"}",
         "oxal: --port 9: not a port this PC has (it has COM1 to COM4)"},
        {{"play", song, "--windir", w, "--speed", "2", "--json"},
         2,
         "{\"error\":\"The following arguments were not expected: 2 --speed (see oxal --help)\"}",
         "oxal: The following arguments were not expected: 2 --speed (see oxal --help)"},
        {{"play", song, "--windir", w, "--wire-out", ""},
         2,
         "",
         "oxal: --wire-out: an empty value (see oxal --help)"},
        {{"play", song, "--windir", ""}, 2, "", "oxal: --windir: an empty value (see oxal --help)"},
        {{"record", "--pty", "--duration", ""},
         2,
         "",
         "oxal: --duration: an empty value (see oxal --help)"},
        {{"bridge", "--sysex-piece", ""},
         2,
         "",
         "oxal: --sysex-piece: an empty value (see oxal --help)"},
        {{"play", "", "--windir", w}, 2, "", "oxal: file: an empty value (see oxal --help)"},
        // One line, whatever the name holds.
        {{"play", "no\nsuch\x1b[2J.mid", "--windir", w},
         2,
         "",
         "oxal: no\\x0Asuch\\x1B[2J.mid: no such file"},
        {{"play", song, "--windir", w, "--record", s / "x.mid", "--null"},
         2,
         "",
         "oxal: --record excludes --null"},
        {{"play", song, "--windir", w, "--check", "--null"},
         2,
         "",
         "oxal: --null excludes --check (see oxal --help)"},
        {{"play", song, "--windir", w, "-q", "-m", "standard", "-p", "2", "-b", "9600", "--null"},
         0,
         played,
         ""},
        // Standard mode loses the SysEx sent back while it sends: played all the same, and
        // only --check makes that a failure.
        {{"play", song, "--windir", w, "-q", "-m", "standard"}, 0, played, ""},
        {{"play", song, "--windir", w, "-q", "-m", "standard", "--check"},
         1,
         played,
         "oxal: --check: what came back differs from what was sent (9 of 22 bytes on the line "
         "lost)"},
        {{"play", song, "--windir", s / "windows", "-q", "--check"}, 0, played, ""},
        {{"play", song, "--windir", w, "-o", "-", "--wire-log", "-"},
         2,
         "",
         "oxal: --wire-log -: standard output is already taken by --out"},
        {{"play", song, "--windir", w, "--wire-log", s / "same", "--trace", s / "./same"},
         2,
         "",
         "oxal: --trace " + s / "./same" + ": the same file as --wire-log"},
        {{"play", song, "--windir", w, "--wire-log", s.dir.string()},
         2,
         "",
         "oxal: --wire-log " + s.dir.string() + ": is a directory"},
        {{"play", song, "--windir", unreadable.path().string()},
         2,
         "",
         "oxal: " + unreadableIni + ": cannot be read: Is a directory"},
        {{"record", "--windir", w},
         2,
         "",
         "oxal: file is required, or a far end (--serial, --pty, --tcp or --listen) (see oxal "
         "record --help)"},
        {{"record", in, "--wire-in", in, "--windir", w},
         2,
         "",
         "oxal: --wire-in names the input a second time: give the file once"},
        {{"record", "--wire-in", in, "--windir", w, "-q"},
         0,
         "received   3 messages, 7 bytes, 0 errors; of 6 bytes on the line 0 lost, 0 discarded "
         "by the MIDI rules",
         ""},
        {{"info", "--windir", w},
         0,
         "OXAL Serial MIDI on a simulated PC, Windows 3.1 in enhanced mode",
         ""},
        {{"info", "-m", "turbo", "--windir", w},
         2,
         "",
         "oxal: --mode turbo: not a mode (enhanced or standard)"},
        {{"info", "--windir", unreadable.path().string(), "--json"},
         2,
         "{\"error\":\"" + unreadableIni + ": cannot be read: Is a directory\"}",
         "oxal: " + unreadableIni + ": cannot be read: Is a directory"},
        // A SYSTEM.INI that names no port says so, in both modes, and prints no table.
        {{"demo", "-q", "--windir", noPort.path().string()},
         1,
         "",
         "oxal: the driver is not enabled: SYSTEM.INI names no port ([OXALMID.DRV] SerialPort "
         "is missing)"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE("oxal" + line);
        CommandResult r = Oxal(c.args, s.windir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(FirstLine(r.out), c.out);
        EXPECT_EQ(FirstLine(r.err), c.err);
    }
}

struct Target {
    std::string path, text;
};

std::vector<Target> ExistingTargets(const Scratch& s, const std::vector<std::string>& names) {
    std::vector<Target> targets;
    for (const auto& n : names) {
        targets.push_back({s / n, "what the user had in " + n + "\n"});
        std::ofstream(targets.back().path, std::ios::binary) << targets.back().text;
        fs::permissions(targets.back().path, fs::perms(0640));
    }
    return targets;
}

void ExpectUntouched(const std::vector<Target>& targets) {
    for (const Target& t : targets) EXPECT_EQ(Slurp(t.path), t.text) << t.path;
}

// An existing file named as an output is left exactly as it was whenever the run does not
// succeed: an output named later that cannot be made, a run that cannot start. A run that
// succeeds replaces it whole, with its permissions, through a link where there is one, and
// leaves no temporary file behind.
TEST(OxalCommand, OutputFilesChangeOnlyWhenTheRunSucceeds) {
    Scratch s;
    std::string song = (kCorpus / "format1_tempo.mid").string();
    std::string w = s.windir.path().string();
    std::vector<Target> targets =
        ExistingTargets(s, {"rec.mid", "wire.log", "trace.vcd", "wire.bin"});
    std::set<std::string> files;
    for (const auto& f : s.Files()) files.insert(f);
    auto listing = [&s] {
        std::set<std::string> now;
        for (const auto& f : s.Files()) now.insert(f);
        return now;
    };

    std::vector<std::string> all = {"-o",           s / "rec.mid", "--wire-log",
                                    s / "wire.log", "--trace",     s / "trace.vcd"};
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    WindowsDirectory badPort("[OXALMID.DRV]\nSerialPort=7\n");
    const std::vector<Case> failing = {
        {{"play", song, "--windir", w, "-o", s / "rec.mid", "--wire-log", s / "wire.log", "--trace",
          s / "no/such/dir/trace.vcd"},
         2},
        {{"play", song, "--windir", w, "--wire-out", s / "wire.bin", "--trace", s / "trace.vcd",
          "--wire-log", s / "no/such/dir/wire.log"},
         2},
        {{"record", (kCorpus / "format0.mid").string(), "--windir", w, "-o", s / "rec.mid",
          "--trace", s / "trace.vcd", "--wire-log", s.dir.string()},
         2},
        {{"play", song, "--windir", badPort.path().string(), "-o", s / "rec.mid", "--wire-log",
          s / "wire.log", "--trace", s / "trace.vcd"},
         1},
    };
    for (const Case& c : failing) {
        SCOPED_TRACE(c.args.back());
        CommandResult r = Oxal(c.args, s.windir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        ExpectUntouched(targets);
        EXPECT_EQ(listing(), files);
    }

    // Success: every target replaced, its permissions kept, and, for a privileged user who
    // can give a file away, its owner too.
    const bool privileged = geteuid() == 0;
    const uid_t owner = 65534;
    for (const char* name : {"rec.mid", "wire.log", "trace.vcd"}) {
        if (privileged) {
            ASSERT_EQ(chown((s / name).c_str(), owner, owner), 0) << name;
        }
    }
    CommandResult r = Oxal({"play", song, "--windir", w, "-q", "-o", s / "rec.mid", "--wire-log",
                            s / "wire.log", "--trace", s / "trace.vcd"},
                           s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(s / "rec.mid").substr(0, 4), "MThd");
    EXPECT_EQ(Slurp(s / "wire.log").substr(0, 10), "# time_us ");
    EXPECT_NE(Slurp(s / "trace.vcd").find("$timescale 1ns $end"), std::string::npos);
    for (const char* name : {"rec.mid", "wire.log", "trace.vcd"})
        EXPECT_EQ(fs::status(s / name).permissions(), fs::perms(0640)) << name;
    if (privileged) {
        for (const char* name : {"rec.mid", "wire.log", "trace.vcd"}) {
            struct stat st {};
            ASSERT_EQ(stat((s / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_uid, owner) << name;
            EXPECT_EQ(st.st_gid, owner) << name;
        }
    }
    EXPECT_EQ(listing(), files);

    // A link stays a link; the file it names is the one replaced.
    fs::create_symlink(s / "wire.bin", s / "link.bin");
    r = Oxal({"play", song, "--windir", w, "-q", "--wire-out", s / "link.bin"}, s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(s / "link.bin"));
    EXPECT_EQ(Slurp(s / "wire.bin").size(), 22u);
    // A link to a file not made yet makes it, as a shell's redirection does; one into a
    // directory that is not there is refused. Either way the link stays.
    fs::create_symlink("new.bin", s / "new-link.bin");
    fs::create_symlink("no/such/dir/new.bin", s / "lost-link.bin");
    r = Oxal({"play", song, "--windir", w, "-q", "--wire-out", s / "new-link.bin"},
             s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(s / "new-link.bin"));
    EXPECT_EQ(Slurp(s / "new.bin").size(), 22u);
    r = Oxal({"play", song, "--windir", w, "-q", "--wire-out", s / "lost-link.bin"},
             s.windir.path());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(FirstLine(r.err),
              "oxal: --wire-out " + s / "lost-link.bin" + ": No such file or directory");
    EXPECT_TRUE(fs::is_symlink(s / "lost-link.bin"));
    // A name as long as a name can be, 255 bytes, whose temporary's would be longer.
    std::string longest = std::string(251, 'n') + ".bin";
    r = Oxal({"play", song, "--windir", w, "-q", "--wire-out", s / longest}, s.windir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(s / longest).size(), 22u);

    // A device is written as it stands, also by two outputs.
    r = Oxal({"play", song, "--windir", w, "-q", "--wire-log", "/dev/null", "--trace", "/dev/null"},
             s.windir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    r = Oxal({"play", song, "--windir", w, "-q", "--wire-out", "/dev/null"}, s.windir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // So is a pipe, also through a link that only the system resolves (/dev/stderr here, the
    // report going to /dev/null).
    RunResult piped =
        RunProgram("/bin/bash",
                   {"-c", "set -o pipefail; \"$0\" \"$@\" 2>&1 >/dev/null | wc -c", OXAL_BINARY,
                    "play", song, "--windir", w, "-q", "--wire-out", "/dev/stderr"},
                   s.dir);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "22\n");
}

// Waits until a temporary file of the run has something in it: the run is under way. Answers
// false when the process ended first.
bool WaitForTemporary(pid_t pid, const fs::path& dir, const std::string& prefix) {
    for (int i = 0; i < 3000; ++i) {
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return false;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::error_code ec;
            if (e.path().filename().string().rfind(prefix, 0) == 0 && e.file_size(ec) > 0 && !ec)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Ctrl-C or SIGTERM in the middle of a long run: exit status 128 + the signal, every output
// left as it was, no temporary file, and no private windows directory left in TMPDIR.
TEST(OxalCommand, SigintAndSigtermEndARunLeavingEveryOutputAsItWas) {
    Scratch s;
    // Six hours of a note a second, and 4 MiB of dense traffic at line rate (18 minutes).
    std::vector<smf::Recorded> piece;
    for (uint32_t i = 0; i < 6 * 3600; ++i)
        piece.push_back({i * 1000, {static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), 0x3C, 0x40}});
    std::string song = Write(s.dir / "long.mid", smf::WriteFormat0(piece));
    std::vector<uint8_t> traffic(4u << 20);
    for (size_t i = 0; i < traffic.size(); ++i)
        traffic[i] = i % 3 == 0 ? 0x90 : static_cast<uint8_t>(i & 0x7F);
    std::string wire = Write(s.dir / "long.bin", traffic);
    // TMPDIR for the run, outside the windows directory that is copied into it.
    WindowsDirectory elsewhere;
    fs::path tmp = elsewhere.path() / "tmp";
    fs::create_directory(tmp);
    std::vector<Target> targets = ExistingTargets(s, {"rec.mid", "wire.log", "trace.vcd"});
    struct Case {
        int signal;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {SIGINT, {"play", song}, "oxal: stopped by SIGINT; every output file was left as it was\n"},
        {SIGTERM,
         {"record", wire},
         "oxal: stopped by SIGTERM; every output file was left as it was\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        // --port makes the run boot on a private copy of the windows directory.
        args.insert(args.end(),
                    {"--windir", s.windir.path().string(), "--port", "2", "-o", s / "rec.mid",
                     "--wire-log", s / "wire.log", "--trace", s / "trace.vcd"});
        std::set<std::string> before;
        for (const auto& f : s.Files()) before.insert(f);
        pid_t pid =
            Start(args, s.windir.path(), {"/dev/null", {"TMPDIR=" + tmp.string()}, {}, false});
        ASSERT_GT(pid, 0);
        bool running = WaitForTemporary(pid, s.dir, ".wire.log.oxal-");
        kill(pid, c.signal);
        CommandResult r = Finish(pid, s.windir.path());
        ASSERT_TRUE(running) << r.status << " " << r.err << r.out;
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        EXPECT_EQ(r.err, c.message);
        ExpectUntouched(targets);
        std::set<std::string> after;
        for (const auto& f : s.Files()) after.insert(f);
        EXPECT_EQ(after, before);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// A run with --port whose private copy cannot be made names the folder it was to go in (TMPDIR),
// and changes nothing.
TEST(OxalCommand, APrivateCopyThatCannotBeMadeNamesTheFolder) {
    Scratch s;
    std::string song = (kCorpus / "format1_tempo.mid").string();
    std::string ini = Slurp(s.windir.path() / "SYSTEM.INI");
    fs::path missing = s.dir / "missing";
    CommandResult r =
        Oxal({"play", song, "--windir", s.windir.path().string(), "--port", "2", "--null"},
             s.windir.path(), {"/dev/null", {"TMPDIR=" + missing.string()}, {}, false});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "oxal: cannot make a private copy of the windows directory in " +
                         missing.string() + ": No such file or directory\n");
    EXPECT_EQ(Slurp(s.windir.path() / "SYSTEM.INI"), ini);
    EXPECT_FALSE(fs::exists(missing));
}

// An output that is a named pipe waits for a reader to open it; a signal meanwhile ends the run
// as a signal does, every other output left as it was.
TEST(OxalCommand, ASignalWhileAnOutputPipeWaitsForItsReaderIsAStop) {
    Scratch s;
    std::string song = (kCorpus / "format1_tempo.mid").string();
    std::vector<Target> targets = ExistingTargets(s, {"rec.mid"});
    fs::path fifo = s.dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* option : {"--wire-log", "--trace"}) {
        SCOPED_TRACE(option);
        pid_t pid = Start({"play", song, "--windir", s.windir.path().string(), "-q", "--json", "-o",
                           s / "rec.mid", option, fifo.string()},
                          s.windir.path());
        ASSERT_GT(pid, 0);
        // Waiting in the open of the pipe.
        std::string wchan;
        for (int i = 0; i < 2000 && wchan != "wait_for_partner"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            wchan = Slurp("/proc/" + std::to_string(pid) + "/wchan");
        }
        EXPECT_EQ(wchan, "wait_for_partner");
        kill(pid, SIGTERM);
        CommandResult r = Finish(pid, s.windir.path());
        EXPECT_EQ(r.status, 143) << r.err;
        EXPECT_EQ(r.err, "oxal: stopped by SIGTERM; every output file was left as it was\n");
        EXPECT_EQ(r.out,
                  "{\"error\":\"stopped by SIGTERM; every output file was left as it was\"}\n");
        ExpectUntouched(targets);
    }
}

// Starts `record` of 20000 notes with its recording to standard output, a pipe of 64 KiB that
// nobody reads yet, and --wire-log to wire.log; answers once the pipe is full, the run ended and
// its recording being copied out. `readEnd` is the pipe's other side.
pid_t StartRecordingIntoAFullPipe(const Scratch& s, int& readEnd) {
    std::vector<uint8_t> notes;
    for (int i = 0; i < 20000; ++i)
        notes.insert(notes.end(), {static_cast<uint8_t>(i % 2 ? 0x80 : 0x90),
                                   static_cast<uint8_t>(i % 128), 0x40});
    std::string wire = Write(s.dir / "notes.bin", notes);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    EXPECT_EQ(fcntl(out[0], F_SETPIPE_SZ, 65536), 65536);  // less than the recording
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string err = s / "stderr";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {
        OXAL_BINARY, "record", wire, "--windir",   s.windir.path().string(),
        "-q",        "-o",     "-",  "--wire-log", s / "wire.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, OXAL_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    readEnd = out[0];
    int queued = 0;
    for (int i = 0; i < 2000 && queued < 65536 && pid > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ioctl(out[0], FIONREAD, &queued), 0);
    }
    EXPECT_EQ(queued, 65536);
    return pid;
}

// A signal that comes while the outputs are being put in place (here while the recording is
// copied to a standard output that nobody reads yet) does not undo them, and the message says
// they were written.
TEST(OxalCommand, ASignalDuringTheFinalWriteSaysTheOutputsWereWritten) {
    Scratch s;
    std::vector<Target> targets = ExistingTargets(s, {"wire.log"});
    int readEnd = -1;
    pid_t pid = StartRecordingIntoAFullPipe(s, readEnd);
    ASSERT_GT(pid, 0);
    kill(pid, SIGINT);
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = read(readEnd, buffer, sizeof buffer)) > 0;)
        data.append(buffer, static_cast<size_t>(n));
    close(readEnd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_EQ(Slurp(s / "stderr"),
              "oxal: stopped by SIGINT as the run ended; every output file was already written\n");
    EXPECT_EQ(data.substr(0, 4), "MThd");
    EXPECT_GT(data.size(), 60000u);
    EXPECT_EQ(Slurp(s / "wire.log").substr(0, 10), "# time_us ");
}

// A second signal gives up a standard output that takes nothing, which would otherwise hold
// the command for as long as its reader waits; what else there was to put in place is.
TEST(OxalCommand, ASecondSignalEndsAFinalWriteThatCannotGoOn) {
    Scratch s;
    std::vector<Target> targets = ExistingTargets(s, {"wire.log"});
    int readEnd = -1;
    pid_t pid = StartRecordingIntoAFullPipe(s, readEnd);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Another signal than the first: two of one kind still pending together would be one.
    kill(pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "still writing after a second signal";
    }
    close(readEnd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    EXPECT_EQ(Slurp(s / "stderr"),
              "oxal: stopped by SIGTERM as the run ended; some output files were already "
              "written\n");
    EXPECT_EQ(Slurp(s / "wire.log").substr(0, 10), "# time_us ");
}

// "-" is standard input where a file is read and standard output where one is written; the
// report then goes to standard error.
TEST(OxalCommand, DashReadsStandardInputAndWritesStandardOutput) {
    Scratch s;
    std::string song = (kCorpus / "format1_tempo.mid").string();
    CommandResult r =
        Oxal({"play", "-", "--wire-out", "-", "-q", "--windir", s.windir.path().string()},
             s.windir.path(), {song, {}, {}, false});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        std::vector<uint8_t>(r.out.begin(), r.out.end()),
        (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x90, 0x3C, 0x00, 0xC5, 0x07, 0xC5, 0x08, 0xF0,
                              0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xF8, 0xF0, 0x43, 0x10, 0x11, 0xF7}));
    EXPECT_EQ(FirstLine(r.err), "standard input: format 1, 2 tracks, 8 events, 0.539 s");

    std::string in = Write(s.dir / "in.bin", {0x90, 0x3C, 0x64, 0x3C, 0x00});
    r = Oxal({"record", "-", "-o", "-", "-q", "--json", "--windir", s.windir.path().string()},
             s.windir.path(), {in, {}, {}, false});
    ASSERT_EQ(r.status, 0) << r.err;
    smf::ReadResult rec = smf::Parse(std::vector<uint8_t>(r.out.begin(), r.out.end()));
    ASSERT_TRUE(rec.song) << rec.error;
    EXPECT_EQ(rec.song->events.size(), 2u);
    EXPECT_EQ(Member(r.err, "file"), "\"-\"");
    EXPECT_EQ(Member(r.err, "out"), "\"-\"");
}

// Without HOME the per-user windows directory is in the home the password file gives, not in
// the directory the command runs in.
TEST(OxalCommand, WithoutHomeTheWindowsDirectoryIsInTheUsersHome) {
    Scratch s;
    const struct passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    RunResult r =
        RunProgram("/usr/bin/env",
                   {"-u", "HOME", "-u", "XDG_DATA_HOME", OXAL_BINARY, "info", "--json"}, s.dir);
    std::string expected = "\"" + (fs::path(user->pw_dir) / ".local/share/oxal/windows").string();
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

// A report, a JSON object or a help text that cannot reach standard output (a full disk, a
// closed descriptor) is no success: one line on standard error, and status 1 unless the
// command had already failed. Written into /dev/null it is written.
TEST(OxalCommand, AReportThatCannotReachStandardOutputIsNoSuccess) {
    Scratch s;
    std::string w = s.windir.path().string();
    std::string song = (kCorpus / "format1_tempo.mid").string();
    std::string in = Write(s.dir / "in.bin", {0x90, 0x3C, 0x64});
    Spawn full, closed, discarded;
    full.output = "/dev/full";
    closed.closeOutput = true;
    discarded.output = "/dev/null";
    struct Case {
        std::vector<std::string> args;
        const Spawn& how;
        int status;
        std::string err;  // its last line
    };
    const std::string noSpace =
        "oxal: standard output: cannot write the report: No space left "
        "on device";
    const std::vector<Case> cases = {
        {{"play", song, "-q", "--windir", w}, full, 1, noSpace},
        {{"play", song, "-q", "--json", "--windir", w}, full, 1, noSpace},
        {{"play", song, "-q", "--windir", w},
         closed,
         1,
         "oxal: standard output: cannot write the report: Bad file descriptor"},
        {{"record", in, "-q", "--windir", w}, full, 1, noSpace},
        {{"info", "--windir", w}, full, 1, noSpace},
        {{"play", "--help"},
         full,
         1,
         "oxal: standard output: cannot write: No space left on device"},
        // A failure keeps its own status.
        {{"play", song, "-p", "9", "--json", "--windir", w},
         full,
         2,
         "oxal: standard output: cannot write the report"},
        // Only the remark that this SYSTEM.INI loads no OXALVXD, which is why bytes were lost.
        {{"play", song, "-q", "--json", "--windir", w},
         discarded,
         0,
         "oxal: SYSTEM.INI loads no oxalvxd.386 in its [386Enh] section, so enhanced mode runs "
         "without OXALVXD and loses what arrives while Windows is busy: add the line "
         "device=oxalvxd.386 there"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE("oxal" + line + (&c.how == &closed ? " >&-" : " >" + c.how.output));
        CommandResult r = Oxal(c.args, s.windir.path(), c.how);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string last = r.err;
        while (!last.empty() && last.back() == '\n') last.pop_back();
        last = last.substr(last.find_last_of('\n') + 1);
        EXPECT_EQ(last, c.err);
    }
}

// A standard descriptor closed by the caller lends its number to no file the command opens:
// what is printed goes nowhere rather than into a wire log or the recording.
TEST(OxalCommand, AClosedStandardDescriptorLeavesTheOutputFilesAlone) {
    Scratch s;
    std::string w = s.windir.path().string();
    std::vector<uint8_t> notes;
    for (int i = 0; i < 1000; ++i) notes.insert(notes.end(), {0x90, 0x3C, 0x40});
    std::string in = Write(s.dir / "notes.bin", notes);
    Spawn closed;
    closed.closeOutput = true;
    CommandResult r =
        Oxal({"record", in, "-q", "--print", "--wire-log", s / "wire.log", "--windir", w},
             s.windir.path(), closed);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "oxal: standard output: cannot write the report: Bad file descriptor\n");
    std::string log = Slurp(s / "wire.log");
    EXPECT_EQ(log.substr(0, 10), "# time_us ");
    EXPECT_EQ(log.find("DATA"), std::string::npos);

    // Standard error closed: the report meant for it is not mixed into the recording.
    RunResult recorded = RunProgram("/bin/bash",
                                    {"-c", "exec \"$0\" \"$@\" 2>&-", OXAL_BINARY, "record", in,
                                     "-q", "-o", "-", "--windir", w},
                                    s.dir);
    EXPECT_EQ(recorded.status, 0);
    smf::ReadResult back =
        smf::Parse(std::vector<uint8_t>(recorded.out.begin(), recorded.out.end()));
    ASSERT_TRUE(back.song) << back.error;
    EXPECT_EQ(back.song->events.size(), 1000u);
    EXPECT_EQ(recorded.out.find("received"), std::string::npos);
}

// Writes `bytes` into a named pipe once a reader has opened it (waiting up to 20 s for one);
// false when none came or a write failed.
bool FeedPipe(const fs::path& fifo, const std::string& bytes) {
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) usleep(10000);
    }
    if (fd < 0) return false;
    fcntl(fd, F_SETFL, 0);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == bytes.size();
}

// A SysEx that comes in several buffers is printed when its last came, as it is delivered, and
// saved where its first came: played again, it then takes the time it took to come, and the note
// behind it leaves about when it came instead of after the whole SysEx again.
TEST(OxalCommand, RecordingPlacesASysExInSeveralBuffersWhereItsFirstCame) {
    Scratch s;
    // F0, 1000 data bytes, F7, then a note.
    std::vector<uint8_t> wire(1005, 0x11);
    wire[0] = 0xF0;
    wire[1001] = 0xF7;
    wire[1002] = 0x90;
    wire[1003] = 0x3C;
    wire[1004] = 0x64;
    CommandResult r =
        Oxal({"record", Write(s.dir / "in.bin", wire), "--mode", "standard", "--print", "--out",
              s / "rec.mid", "--windir", s.windir.path().string()},
             s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 22), "     260 ms  LONG  F0 ");
    EXPECT_NE(r.out.find("\n     261 ms  DATA  90 3C 64\n"), std::string::npos) << r.out;
    smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
    ASSERT_TRUE(rec.song) << rec.error;
    ASSERT_EQ(rec.song->events.size(), 2u);
    EXPECT_EQ(rec.song->data(rec.song->events[0]).size(), 1002u);
    EXPECT_EQ(rec.song->events[0].time, 66000000u);  // its first buffer of 256 bytes
    EXPECT_EQ(rec.song->events[1].time, 261000000u);
    ExpectMidoReadsTheSame(s.dir / "rec.mid", s.dir);
}

// A MIDI file or a recording's input named as a pipe (a named one, a shell's <(...), /dev/stdin
// on a pipe) or a character device is read to its end as "-" is, and held to the same 8 MiB; a
// directory is still refused.
TEST(OxalCommand, PipesAndDevicesNamedAsInputAreReadToTheirEnd) {
    Scratch s;
    std::string windir = s.windir.path().string();
    fs::path fifo = s.dir / "song.mid";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = Start({"play", fifo.string(), "--wire-out", "-", "-q", "--windir", windir},
                      s.windir.path());
    EXPECT_TRUE(FeedPipe(fifo, Slurp(kCorpus / "format1_tempo.mid")));
    CommandResult r = Finish(pid, s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        std::vector<uint8_t>(r.out.begin(), r.out.end()),
        (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x90, 0x3C, 0x00, 0xC5, 0x07, 0xC5, 0x08, 0xF0,
                              0x7E, 0x7F, 0x09, 0x01, 0xF7, 0xF8, 0xF0, 0x43, 0x10, 0x11, 0xF7}));
    EXPECT_EQ(FirstLine(r.err), fifo.string() + ": format 1, 2 tracks, 8 events, 0.539 s");

    // /dev/stdin on a pipe, as `... | oxal record /dev/stdin` gives it: a pipe already written
    // and closed, standard input opened from it.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    EXPECT_EQ(write(ends[1], "\x90\x3C\x64\x3C\x00", 5), 5);
    close(ends[1]);
    Spawn piped;
    piped.input = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ends[0]);
    pid = Start({"record", "/dev/stdin", "--print", "--windir", windir}, s.windir.path(), piped);
    close(ends[0]);
    r = Finish(pid, s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("received")),
              "       0 ms  DATA  90 3C 64\n       1 ms  DATA  90 3C 00\n");

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"play", "/dev/zero"}, "/dev/zero: too large: more than 8388608 bytes (8 MiB)"},
        {{"record", "/dev/zero"}, "/dev/zero: too large: more than 8388608 bytes (8 MiB)"},
        {{"play", "/dev/null"}, "/dev/null: empty file"},
        {{"record", "/dev/null"}, "/dev/null: empty file: no bytes to send"},
        {{"play", s.dir.string()}, s.dir.string() + ": not a regular file"},
        {{"record", s.dir.string()}, s.dir.string() + ": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--windir", windir});
        r = Oxal(args, s.windir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "oxal: " + c.error + "\n");
    }
}

// record --json carries the virtual time and the latency figures, as play does.
TEST(OxalCommand, RecordJsonCarriesTimeAndLatencyAsPlayDoes) {
    Scratch s;
    std::string in = Write(s.dir / "in.bin", {0x90, 0x3C, 0x64, 0x3C, 0x00});
    CommandResult r =
        Oxal({"record", in, "--mode", "standard", "--json", "--windir", s.windir.path().string()},
             s.windir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(Member(r.out, "virtual_seconds"), "<none>") << r.out;
    EXPECT_EQ(Member(r.out, "play_seconds"), "0.001302");
    EXPECT_NE(r.out.find("\"latency_us\":{\"median\":"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"samples\":2}"), std::string::npos) << r.out;
}

// Every "--name" in a text (a lower-case letter, then letters and dashes), in order.
std::vector<std::string> LongOptionsIn(const std::string& text) {
    std::vector<std::string> names;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at)) {
        size_t end = at + 2;
        if (end < text.size() && text[end] >= 'a' && text[end] <= 'z') {
            while (end < text.size() &&
                   ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '-'))
                ++end;
            names.push_back(text.substr(at, end - at));
            at = end;
        } else {
            ++at;
        }
    }
    return names;
}

// The manual page and the bash completion name every option that --help shows.
TEST(OxalCommand, ManualPageAndCompletionNameEveryOption) {
    Scratch s;
    const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();
    std::string manual = Slurp(source / "tools/oxal/oxal.1");
    std::string completion = Slurp(source / "tools/oxal/completion.bash");
    ASSERT_FALSE(manual.empty());
    ASSERT_FALSE(completion.empty());
    for (const std::string command :
         {"demo", "play", "record", "bridge", "setup", "install", "remove", "info"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(manual.find(".SS " + command), std::string::npos);
        EXPECT_NE(completion.find(command), std::string::npos);
        CommandResult r = Oxal({command, "--help"}, s.windir.path());
        ASSERT_EQ(r.status, 0);
        for (std::string name : LongOptionsIn(r.out)) {
            if (name == "--help" || name == "--help-all") continue;
            std::string roff;
            for (char c : name) roff += c == '-' ? "\\-" : std::string(1, c);
            EXPECT_NE(manual.find(roff), std::string::npos) << name;
            EXPECT_NE(completion.find(name), std::string::npos) << name;
        }
    }
}

// The bash completion, sourced into a shell without the bash-completion package (so without
// extglob), offers what each command's --help lists, and MIDI files for play.
TEST(OxalCommand, BashCompletionOffersEachCommandsOptionsAndMidiFiles) {
    Scratch s;
    const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();
    std::ofstream(s / "song.mid") << "x";
    std::ofstream(s / "notes.txt") << "x";
    // The words typed so far, the last one being completed; what the completion offers, sorted.
    auto complete = [&](const std::string& words) {
        std::string script = "source '" + (source / "tools/oxal/completion.bash").string() +
                             "'; COMP_WORDS=(" + words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _oxal; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort -u";
        RunResult r = RunProgram("bash", {"--norc", "--noprofile", "-c", script}, s.dir);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    for (const std::string command :
         {"demo", "play", "record", "bridge", "setup", "install", "remove", "info"}) {
        SCOPED_TRACE(command);
        CommandResult r = Oxal({command, "--help"}, s.windir.path());
        ASSERT_EQ(r.status, 0);
        std::set<std::string> listed;
        for (const std::string& name : LongOptionsIn(r.out)) listed.insert(name);
        std::string expected;
        for (const std::string& name : listed) expected += name + "\n";
        std::string offered;
        std::istringstream words(complete("oxal " + command + " --"));
        for (std::string word; std::getline(words, word);)
            if (word.rfind("--", 0) == 0) offered += word + "\n";
        EXPECT_EQ(offered, expected);
    }
    EXPECT_EQ(complete("oxal play '" + s.dir.string() + "/'"), s / "song.mid" + "\n");
}

}  // namespace
}  // namespace oxal::testing
