// oxal play and record against real far ends, run as a user runs them: a pseudo-terminal pair
// of the test's own standing in for a serial device, the pseudo-terminal oxal makes, and TCP on
// the loopback interface. The tests assert the bytes and their order, the exit status and the
// files; how well the times are kept is the benchmark's business.
#include <gtest/gtest.h>

// termios2 only (<termios.h> would clash).
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "smf.h"
#include "fill_unread.h"
#include "support/testing.h"

extern char** environ;

namespace oxal::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write(const fs::path& p, const Bytes& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// oxal running in the background, standard output and error to files; or, with
// `closedOutput`, standard output a pipe that nobody reads any more.
class Running {
public:
    Running(const std::vector<std::string>& args, const fs::path& dir, bool closedOutput = false)
        : out_(dir / ("stdout-" + std::to_string(counter_))),
          err_(dir / ("stderr-" + std::to_string(counter_))) {
        ++counter_;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe[2] = {-1, -1};
        if (closedOutput && pipe2(pipe, O_CLOEXEC) == 0) {
            // The reading end goes before the command starts: closed after, it could still take
            // what a quick run writes while this process waits for its turn on a busy machine.
            close(pipe[0]);
            pipe[0] = -1;
            posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        } else
            posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> all = {OXAL_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, OXAL_BINARY, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : pipe)
            if (fd >= 0) close(fd);
    }
    ~Running() {
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string out() const { return Slurp(out_); }
    std::string err() const { return Slurp(err_); }

    // Waits until `text` appears in what it printed on `stream` (1 or 2), or it ends.
    bool waitFor(const std::string& text, int stream = 2) {
        auto until = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < until) {
            if ((stream == 1 ? out() : err()).find(text) != std::string::npos) return true;
            if (ended()) return (stream == 1 ? out() : err()).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The text that follows `prefix` on its line of standard error.
    std::string after(const std::string& prefix) {
        if (!waitFor(prefix)) return "";
        std::string e = err();
        size_t at = e.find(prefix) + prefix.size();
        return e.substr(at, e.find_first_of(" \n", at) - at);
    }
    void signal(int number) { kill(pid_, number); }
    // The exit status, or -1 if it did not exit by itself within 30 s (it is killed then).
    int wait() {
        auto until = Clock::now() + std::chrono::seconds(30);
        while (!ended() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!ended()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            status_ = -1;
        }
        return status_;
    }

private:
    static constexpr int kRunning = -2;
    bool ended() {
        if (status_ != kRunning) return true;
        int s = 0;
        if (waitpid(pid_, &s, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        return true;
    }
    static inline int counter_ = 0;
    fs::path out_, err_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

// The hidden temporary files of outputs left in `dir`.
std::vector<std::string> Leftovers(const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".oxal-") != std::string::npos)
            left.push_back(e.path().filename().string());
    return left;
}

// Reads fd until it ends (end of file, an error, or the other side gone) or `until` bytes have
// come (0: no limit), at most 30 s.
Bytes ReadAll(int fd, size_t until = 0) {
    Bytes got;
    auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit && (until == 0 || got.size() < until)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t b[512];
        size_t room = until ? std::min(sizeof b, until - got.size()) : sizeof b;
        ssize_t n = read(fd, b, room);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        got.insert(got.end(), b, b + n);
    }
    return got;
}

// Reads what fd still has, until nothing more comes for a fifth of a second.
Bytes ReadRest(int fd) {
    Bytes got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) break;
        uint8_t b[512];
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) break;
        got.insert(got.end(), b, b + n);
    }
    return got;
}

void WriteAll(int fd, const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 20);
            continue;
        }
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
}

// The bytes of the TX lines of a wire log, in order.
Bytes TxOf(const std::string& log) {
    Bytes out;
    std::istringstream in(log);
    std::string time, direction, value;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> time >> direction >> value && direction == "TX")
            out.push_back(static_cast<uint8_t>(std::stoul(value, nullptr, 16)));
    }
    return out;
}

int OpenOtherSide(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// A pseudo-terminal pair of the test's own: the slave's path is given to --serial, the master
// is the cable's far side.
struct PtyPair {
    PtyPair() {
        // Close-on-exec throughout: oxal must not inherit the test's side of the cable.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        char name[128];
        ptsname_r(master, name, sizeof name);
        path = name;
        // The slave stays open on the test's side too, so that the master reads no hang-up
        // while oxal opens and closes it.
        slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // Raw from the start, so that bytes the test writes before oxal has set the device
        // are not taken for a terminal's input.
        termios2 t{};
        ioctl(master, TCGETS2, &t);
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        ioctl(master, TCSETS2, &t);
    }
    ~PtyPair() {
        close(slave);
        close(master);
    }
    int master = -1, slave = -1;
    std::string path;
};

termios2 SettingsOf(int fd) {
    termios2 t{};
    ioctl(fd, TCGETS2, &t);
    return t;
}

bool SameSettings(const termios2& a, const termios2& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_ispeed == b.c_ispeed && a.c_ospeed == b.c_ospeed &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A listening socket of the test's own on the loopback interface.
struct Server {
    Server() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 1);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Server() { close(fd); }
    int accept() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd;
    uint16_t port;
};

int ConnectTo(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

struct Scratch {
    Scratch() {
        dir = windir.path() / "scratch";
        fs::create_directories(dir);
    }
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
    WindowsDirectory windir;
    fs::path dir;
};

// Half a second of a song: programs, a SysEx, notes on three channels with running status in
// the file, pitch bend, pressure, a controller.
std::string ShortSong(const Scratch& s) {
    std::vector<smf::Recorded> song = {
        {0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, true},
        {5, {0xC0, 0x05}},
        {5, {0xC9, 0x00}},
    };
    for (uint32_t i = 0; i < 20; ++i) {
        uint32_t t = 10 + i * 25;
        uint8_t n = static_cast<uint8_t>(48 + i);
        song.push_back({t, {0x90, n, 0x64}});
        song.push_back({t, {0x99, 42, 0x50}});
        song.push_back({t + 3, {0xE1, 0x00, static_cast<uint8_t>(0x40 + i)}});
        song.push_back({t + 20, {0x80, n, 0x40}});
        song.push_back({t + 20, {0x99, 42, 0x00}});
        song.push_back({t + 21, {0xD1, static_cast<uint8_t>(i * 4)}});
    }
    song.push_back({520, {0xB0, 0x07, 0x64}});
    std::string path = s / "short.mid";
    Write(path, smf::WriteFormat0(song));
    return path;
}

// Ten seconds of a song that holds notes: chords held on channels 1 and 2 (the pedal down on
// channel 2) and a note every 100 ms on channel 10.
std::string LongSong(const Scratch& s) {
    std::vector<smf::Recorded> song = {
        {0, {0x90, 60, 0x64}},   {0, {0x90, 64, 0x64}},  {0, {0x91, 36, 0x64}},
        {0, {0xB1, 0x40, 0x7F}}, {10, {0x91, 43, 0x64}}, {20, {0x81, 43, 0x40}},
    };
    for (uint32_t t = 0; t < 10000; t += 100) {
        song.push_back({t, {0x99, 36, 0x64}});
        song.push_back({t + 50, {0x89, 36, 0x40}});
    }
    song.push_back({10000, {0x80, 60, 0x40}});
    std::string path = s / "long.mid";
    Write(path, smf::WriteFormat0(song));
    return path;
}

// What a receiver makes of a stream of bytes: which notes are left sounding (held by a key or
// by the pedal), and the channels that got All Notes Off after their last Note On.
struct Listener {
    std::set<std::pair<int, int>> keys;  // (channel, note)
    std::set<std::pair<int, int>> held;  // released while the pedal was down
    std::set<int> pedal, silenced;

    void hear(const Bytes& bytes) {
        uint8_t status = 0;
        Bytes data;
        bool sysex = false;
        for (uint8_t b : bytes) {
            if (b >= 0xF8) continue;
            if (b == 0xF0) sysex = true;
            if (b >= 0x80) {
                if (b != 0xF0) sysex = false;
                status = b >= 0xF0 ? 0 : b;
                data.clear();
                continue;
            }
            if (sysex || !status) continue;
            data.push_back(b);
            int kind = status & 0xF0, channel = status & 0x0F;
            size_t need = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
            if (data.size() < need) continue;
            message(kind, channel, data);
            data.clear();
        }
    }
    void message(int kind, int channel, const Bytes& d) {
        std::pair<int, int> key{channel, d[0]};
        if (kind == 0x90 && d[1] != 0) {
            keys.insert(key);
            silenced.erase(channel);
        } else if (kind == 0x80 || kind == 0x90) {
            if (keys.erase(key) && pedal.count(channel)) held.insert(key);
        } else if (kind == 0xB0 && d[0] == 0x40) {
            if (d[1] >= 0x40) {
                pedal.insert(channel);
            } else {
                pedal.erase(channel);
                std::erase_if(held, [&](const auto& k) { return k.first == channel; });
            }
        } else if (kind == 0xB0 && d[0] == 0x7B) {
            silenced.insert(channel);
            std::erase_if(keys, [&](const auto& k) { return k.first == channel; });
            if (!pedal.count(channel))
                std::erase_if(held, [&](const auto& k) { return k.first == channel; });
        }
    }
};

// The far end the test runs: how oxal is told of it, how the test gets its side.
enum class Far { Pty, Serial, Tcp, Listen };

// Starts oxal with `args` and the far end, and answers the descriptor of the test's side of
// it (the caller closes it), or -1.
struct Connected {
    std::unique_ptr<Running> run;
    int fd = -1;
    std::unique_ptr<PtyPair> pair;
    std::unique_ptr<Server> server;
};

Connected Start(Far far, std::vector<std::string> args, const Scratch& s) {
    Connected c;
    switch (far) {
        case Far::Pty: {
            args.push_back("--pty");
            c.run = std::make_unique<Running>(args, s.dir);
            std::string path = c.run->after("oxal: pseudo-terminal ");
            if (!path.empty()) c.fd = OpenOtherSide(path);
            break;
        }
        case Far::Serial:
            c.pair = std::make_unique<PtyPair>();
            args.insert(args.end(), {"--serial", c.pair->path});
            c.run = std::make_unique<Running>(args, s.dir);
            c.fd = fcntl(c.pair->master, F_DUPFD_CLOEXEC, 0);
            break;
        case Far::Tcp:
            c.server = std::make_unique<Server>();
            args.insert(args.end(), {"--tcp", "127.0.0.1:" + std::to_string(c.server->port)});
            c.run = std::make_unique<Running>(args, s.dir);
            c.fd = c.server->accept();
            break;
        case Far::Listen: {
            args.insert(args.end(), {"--listen", "0"});
            c.run = std::make_unique<Running>(args, s.dir);
            std::string where = c.run->after("oxal: listening on ");
            if (!where.empty())
                c.fd = ConnectTo(
                    static_cast<uint16_t>(std::stoul(where.substr(where.rfind(':') + 1))));
            break;
        }
    }
    return c;
}

class OxalRealFarEnd : public ::testing::TestWithParam<Far> {};

INSTANTIATE_TEST_SUITE_P(, OxalRealFarEnd,
                         ::testing::Values(Far::Pty, Far::Serial, Far::Tcp, Far::Listen),
                         [](const auto& info) -> std::string {
                             switch (info.param) {
                                 case Far::Pty:
                                     return "Pty";
                                 case Far::Serial:
                                     return "Serial";
                                 case Far::Tcp:
                                     return "Tcp";
                                 case Far::Listen:
                                     return "Listen";
                             }
                             return "Unknown";
                         });

// A file played to the far end arrives byte for byte as --wire-out writes it, in its order,
// and the wire log of the run holds every byte.
TEST_P(OxalRealFarEnd, APlayedFileArrivesAsWireOutWritesIt) {
    Scratch s;
    std::string song = ShortSong(s);
    std::vector<std::string> common = {"play", song, "--windir", s.windir.path().string(),
                                       "--quiet"};
    std::vector<std::string> wireOut = common;
    wireOut.insert(wireOut.end(), {"--wire-out", s / "wire.bin"});
    Running reference(wireOut, s.dir);
    ASSERT_EQ(reference.wait(), 0) << reference.err();
    std::string expected = Slurp(s / "wire.bin");
    ASSERT_GT(expected.size(), 300u);

    std::vector<std::string> args = common;
    args.insert(args.end(), {"--wire-log", s / "wire.log"});
    Connected c = Start(GetParam(), args, s);
    ASSERT_GE(c.fd, 0) << c.run->err();
    Bytes got = ReadAll(c.fd, expected.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    ASSERT_EQ(c.run->wait(), 0) << c.run->err();
    close(c.fd);
    Bytes logged = TxOf(Slurp(s / "wire.log"));
    EXPECT_EQ(std::string(logged.begin(), logged.end()), expected);
    EXPECT_NE(c.run->out().find("real time"), std::string::npos) << c.run->out();
}

// What the far end sends is delivered as record --wire-in delivers the same bytes: the same
// messages in the same order, time stamps aside. The run ends on Ctrl-C once the live monitor
// has shown the last message, and --out is complete.
TEST_P(OxalRealFarEnd, BytesFromTheFarEndAreDeliveredAsWireInDeliversThem) {
    Scratch s;
    Bytes bytes = {0xF0, 0x43, 0x10, 0x4C};
    for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<uint8_t>(i & 0x7F));
    bytes.push_back(0xF7);
    for (uint8_t n = 40; n < 70; ++n) bytes.insert(bytes.end(), {0x90, n, 0x64, n, 0x00});
    bytes.insert(bytes.end(), {0xFE, 0xC3, 0x11, 0xF8, 0xE3, 0x00, 0x40, 0xB3, 0x7B, 0x00});
    Write(s.dir / "in.bin", bytes);
    std::vector<std::string> common = {"record", "--windir", s.windir.path().string(), "--quiet"};
    std::vector<std::string> wireIn = common;
    wireIn.insert(wireIn.end(), {s / "in.bin", "--out", s / "reference.mid"});
    Running reference(wireIn, s.dir);
    ASSERT_EQ(reference.wait(), 0) << reference.err();

    std::vector<std::string> args = common;
    args.insert(args.end(), {"--out", s / "real.mid", "--print"});
    Connected c = Start(GetParam(), args, s);
    ASSERT_GE(c.fd, 0) << c.run->err();
    WriteAll(c.fd, bytes);
    EXPECT_TRUE(c.run->waitFor("DATA  B3 7B 00", 1)) << c.run->out();
    c.run->signal(SIGINT);
    EXPECT_EQ(c.run->wait(), 130) << c.run->err();
    close(c.fd);

    smf::ReadResult want = smf::Load(s / "reference.mid"), got = smf::Load(s / "real.mid");
    ASSERT_TRUE(want.song) << want.error;
    ASSERT_TRUE(got.song) << got.error;
    auto messages = [](const smf::Song& song) {
        std::vector<Bytes> m;
        for (const auto& e : song.events) {
            auto d = song.data(e);
            m.emplace_back(d.begin(), d.end());
        }
        return m;
    };
    EXPECT_EQ(messages(*got.song), messages(*want.song));
    EXPECT_GT(got.song->events.size(), 30u);
}

// Ctrl-C or SIGTERM in the middle of a file: what reached the far end leaves no note sounding
// (Note Off for the held notes, the pedal up, All Notes Off on each channel used), the serial
// device's settings are as they were, and the status is 128 + the signal.
TEST(OxalRealFarEndStop, ASignalInTheMiddleLeavesNoNoteSoundingAndTheLineAsItWas) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Scratch s;
        std::string song = LongSong(s);
        PtyPair pair;
        // A device left cooked at another rate, as a user's may be.
        termios2 before = SettingsOf(pair.master);
        before.c_lflag = ICANON | ECHO | ISIG;
        before.c_iflag = ICRNL | IXON;
        before.c_cflag = (before.c_cflag & ~CBAUD) | B2400 | CRTSCTS;
        ioctl(pair.master, TCSETS2, &before);
        before = SettingsOf(pair.master);

        Running run({"play", song, "--windir", s.windir.path().string(), "--quiet", "--serial",
                     pair.path, "--wire-log", s / "wire.log"},
                    s.dir);
        // Until the second drum hit has gone out.
        Bytes got = ReadAll(pair.master, 20);
        ASSERT_EQ(got.size(), 20u) << run.err();
        run.signal(sig);
        EXPECT_EQ(run.wait(), 128 + sig) << run.err();
        Bytes rest = ReadRest(pair.master);
        got.insert(got.end(), rest.begin(), rest.end());

        Listener ear;
        ear.hear(got);
        EXPECT_TRUE(ear.keys.empty());
        EXPECT_TRUE(ear.held.empty());
        EXPECT_TRUE(ear.pedal.empty());
        EXPECT_EQ(ear.silenced, (std::set<int>{0, 1, 9}));
        EXPECT_TRUE(SameSettings(SettingsOf(pair.master), before));
        // The wire log is complete too.
        EXPECT_EQ(TxOf(Slurp(s / "wire.log")), got);
    }
}

// Standard output closed under a live monitor (piped into head, say) ends the run as a signal
// does: the device's settings put back, the recording written, no temporary file left.
TEST(OxalRealFarEndStop, AClosedStandardOutputEndsTheRunAsASignalDoes) {
    Scratch s;
    PtyPair pair;
    termios2 before = SettingsOf(pair.master);
    before.c_cflag = (before.c_cflag & ~CBAUD) | B2400;
    ioctl(pair.master, TCSETS2, &before);
    before = SettingsOf(pair.master);
    // What a keyboard sends, waiting before the run starts.
    WriteAll(pair.master, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x40});
    Running run({"record", "--windir", s.windir.path().string(), "--quiet", "--print", "--serial",
                 pair.path, "--out", s / "rec.mid"},
                s.dir, true);
    EXPECT_EQ(run.wait(), 128 + SIGPIPE) << run.err();
    EXPECT_EQ(run.err(), "oxal: stopped by SIGPIPE\n");
    EXPECT_TRUE(SameSettings(SettingsOf(pair.master), before));
    smf::ReadResult rec = smf::Load(s / "rec.mid");
    ASSERT_TRUE(rec.song) << rec.error;
    ASSERT_FALSE(rec.song->events.empty());
    auto first = rec.song->data(rec.song->events[0]);
    EXPECT_EQ(Bytes(first.begin(), first.end()), (Bytes{0x90, 0x3C, 0x64}));
    EXPECT_EQ(Leftovers(s.dir), std::vector<std::string>{});

    // A run in virtual time whose report finds standard output closed does not end as a success.
    Running play({"play", ShortSong(s), "--windir", s.windir.path().string(), "--quiet"}, s.dir,
                 true);
    EXPECT_EQ(play.wait(), 128 + SIGPIPE) << play.err();
}

// A far end that never takes the bytes (a device nobody reads, full) ends the run with one line
// and status 1, also when the file has been played to its end by then; the report and the wire
// log hold what was done.
TEST(OxalRealFarEndStop, AFarEndThatTakesNoMoreBytesIsAFailureEvenAfterTheLastNote) {
    Scratch s;
    std::string song = ShortSong(s);
    PtyPair pair;
    // The far side reads nothing: what the device holds for it is full before the run starts.
    ASSERT_TRUE(FillUnread(pair.slave, pair.master));
    Running run({"play", song, "--windir", s.windir.path().string(), "--quiet", "--serial",
                 pair.path, "--wire-log", s / "wire.log"},
                s.dir);
    EXPECT_EQ(run.wait(), 1) << run.err();
    std::string err = run.err();
    EXPECT_EQ(err.rfind("oxal: " + pair.path + " takes no more bytes: ", 0), 0u) << err;
    EXPECT_EQ(err.substr(err.size() - 10), " not sent\n") << err;
    EXPECT_NE(run.out().find("sent "), std::string::npos) << run.out();
    EXPECT_GT(TxOf(Slurp(s / "wire.log")).size(), 300u);
}

// A far end that closes in the middle ends the run with one line naming it and status 1; the
// report and the files hold what was done until then.
TEST_P(OxalRealFarEnd, AFarEndThatClosesInTheMiddleEndsTheRunWithOneLine) {
    Scratch s;
    std::string song = LongSong(s);
    Connected c = Start(GetParam(),
                        {"play", song, "--windir", s.windir.path().string(), "--quiet",
                         "--wire-log", s / "wire.log"},
                        s);
    ASSERT_GE(c.fd, 0) << c.run->err();
    Bytes got = ReadAll(c.fd, 12);
    ASSERT_EQ(got.size(), 12u);
    std::string name = GetParam() == Far::Pty ? c.run->after("oxal: pseudo-terminal ") : "";
    close(c.fd);
    // A serial device whose far side goes away is hung up, as a USB adapter pulled out is.
    auto hangUp = [](Connected& c) {
        if (!c.pair) return;
        close(c.pair->slave);
        close(c.pair->master);
        c.pair->slave = c.pair->master = -1;
    };
    hangUp(c);
    EXPECT_EQ(c.run->wait(), 1);
    std::string err = c.run->err();
    std::string last = err.substr(err.rfind("oxal: "));
    switch (GetParam()) {
        case Far::Pty:
            EXPECT_EQ(last,
                      "oxal: the other side of the pseudo-terminal " + name + " was closed\n");
            break;
        case Far::Serial:
            EXPECT_EQ(last, "oxal: " + c.pair->path +
                                " hung up (the device is gone or its line dropped)\n");
            break;
        default:
            EXPECT_NE(last.find(" closed the connection\n"), std::string::npos) << last;
    }
    EXPECT_NE(c.run->out().find("sent "), std::string::npos) << c.run->out();
    Bytes logged = TxOf(Slurp(s / "wire.log"));
    ASSERT_GE(logged.size(), got.size());
    EXPECT_EQ(Bytes(logged.begin(), logged.begin() + 12), got);

    // A recording whose far end goes keeps what came before.
    Connected r = Start(GetParam(),
                        {"record", "--windir", s.windir.path().string(), "--quiet", "--print",
                         "--out", s / "rec.mid"},
                        s);
    ASSERT_GE(r.fd, 0) << r.run->err();
    WriteAll(r.fd, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x40});
    EXPECT_TRUE(r.run->waitFor("DATA  80 3C 40", 1));
    close(r.fd);
    hangUp(r);
    EXPECT_EQ(r.run->wait(), 1) << r.run->err();
    smf::ReadResult rec = smf::Load(s / "rec.mid");
    ASSERT_TRUE(rec.song) << rec.error;
    EXPECT_EQ(rec.song->events.size(), 2u);
}

TEST(OxalRealFarEndStop, BadFarEndsAreOneLineBeforeAnythingIsSent) {
    Scratch s;
    std::string song = ShortSong(s);
    std::string w = s.windir.path().string();
    Server closed;
    std::string refused = "127.0.0.1:" + std::to_string(closed.port);
    close(closed.fd);
    closed.fd = -1;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"play", song, "--serial", "/dev/null"},
         2,
         "oxal: --serial /dev/null: not a serial device (not a terminal)\n"},
        {{"play", song, "--serial", s / "missing"},
         2,
         "oxal: --serial " + s / "missing" + ": No such file or directory\n"},
        {{"play", song, "--tcp", "localhost"},
         2,
         "oxal: --tcp localhost: not HOST:PORT (a port from 1 to 65535)\n"},
        {{"play", song, "--listen", "99999"},
         2,
         "oxal: --listen 99999: not PORT or HOST:PORT (a port from 0 to 65535)\n"},
        {{"play", song, "--tcp", refused},
         1,
         "oxal: cannot connect to " + refused + ": Connection refused\n"},
        {{"record"},
         2,
         "oxal: file is required, or a far end (--serial, --pty, --tcp or --listen) (see oxal "
         "record --help)\n"},
        {{"record", "--pty", "--duration", "soon"},
         2,
         "oxal: --duration soon: not a number of seconds (more than 0, at most 86400)\n"},
        {{"record", song, "--duration", "1"},
         2,
         "oxal: --duration 1: only with a far end (a file ends when its bytes are in)\n"},
        // An empty value is a mistake, never "no far end" (which would play into the plug).
        {{"play", song, "--serial", ""}, 2, "oxal: --serial: an empty value (see oxal --help)\n"},
        {{"play", song, "--tcp", ""}, 2, "oxal: --tcp: an empty value (see oxal --help)\n"},
        {{"record", "--listen", ""}, 2, "oxal: --listen: an empty value (see oxal --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--windir", w});
        Running run(args, s.dir);
        SCOPED_TRACE(args[args.size() - 3]);
        EXPECT_EQ(run.wait(), c.status);
        EXPECT_EQ(run.err(), c.error);
        EXPECT_EQ(run.out(), "");
    }
    // Options of two far ends at once are the command line's error.
    for (auto pair : std::vector<std::vector<std::string>>{
             {"--pty", "--loopback"}, {"--pty", "--null"}, {"--pty", "--tcp", "h:1"}}) {
        std::vector<std::string> args = {"play", song, "--windir", w};
        args.insert(args.end(), pair.begin(), pair.end());
        Running run(args, s.dir);
        EXPECT_EQ(run.wait(), 2) << pair[1];
        EXPECT_NE(run.err().find("excludes"), std::string::npos) << run.err();
    }

    // A format the device cannot take is an error before a byte is sent, and the device's
    // settings stay as they were.
    WindowsDirectory odd("[OXALMID.DRV]\nSerialPort=1\nParity=ODD\n");
    PtyPair pair;
    termios2 before = SettingsOf(pair.master);
    Running run({"play", song, "--windir", odd.path().string(), "--serial", pair.path}, s.dir);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err(),
              "oxal: " + pair.path + " cannot take 38400 baud 8O1: the host set 38400 baud 8N1\n");
    EXPECT_TRUE(SameSettings(SettingsOf(pair.master), before));
    uint8_t b;
    EXPECT_EQ(read(pair.master, &b, 1), -1);

    // A device another program holds (a terminal program, another run) is refused before
    // anything is set or sent: two runs would mix their bytes and put back each other's settings.
    PtyPair held;
    ASSERT_EQ(flock(held.slave, LOCK_EX | LOCK_NB), 0);
    before = SettingsOf(held.master);
    Running busy({"play", song, "--windir", w, "--serial", held.path}, s.dir);
    EXPECT_EQ(busy.wait(), 1);
    EXPECT_EQ(busy.err(), "oxal: " + held.path + " is in use: another program holds it\n");
    EXPECT_EQ(busy.out(), "");
    EXPECT_TRUE(SameSettings(SettingsOf(held.master), before));
    EXPECT_EQ(read(held.master, &b, 1), -1);
}

}  // namespace
}  // namespace oxal::testing
