// The real far ends and the line run in real time against them, on pseudo-terminal pairs and TCP
// sockets on the loopback interface. Content and order only: the times are the benchmark's.
#include <gtest/gtest.h>

// termios2 only, as the far ends use it (<termios.h> would clash).
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "far_end.h"
#include "real_time.h"
#include "fill_unread.h"
#include "support/testing.h"
#include "win16/midiout.h"

namespace oxal::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal pair of the test's own: `slave` plays a serial device's path, the test
// holds the master as the far side of the cable.
struct PtyPair {
    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(master);
        unlockpt(master);
        char name[128];
        ptsname_r(master, name, sizeof name);
        path = name;
        termios2 t{};
        ioctl(master, TCGETS2, &t);
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        ioctl(master, TCSETS2, &t);
    }
    ~PtyPair() { close(master); }
    int master = -1;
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

// Reads from fd until `count` bytes have come or thirty seconds have passed.
Bytes ReadSome(int fd, size_t count) {
    Bytes got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t b[256];
        ssize_t n = read(fd, b, std::min(sizeof b, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), b, b + n);
    }
    return got;
}

// A pseudo-terminal whose other side, `other`, the test holds as the program at the far end,
// seen by oxal as open.
void OpenPseudoTerminal(std::unique_ptr<host::FarEnd>& pty, int& other) {
    std::string error;
    pty = host::CreatePseudoTerminal(error);
    ASSERT_TRUE(pty) << error;
    other = open(pty->name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(pty->waitForPeer(nullptr), "");
}

// Reads through a far end until `count` bytes or an error.
Bytes ReadFarEnd(host::FarEnd& end, size_t count, std::string& error) {
    Bytes got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        pollfd p{end.fd(), POLLIN, 0};
        poll(&p, 1, 50);
        uint8_t b[256];
        long n = end.read(b, sizeof b, error);
        if (n < 0) break;
        got.insert(got.end(), b, b + n);
    }
    return got;
}

void WriteAll(host::FarEnd& end, const Bytes& bytes) {
    std::string error;
    size_t at = 0;
    while (at < bytes.size()) {
        long n = end.write(bytes.data() + at, bytes.size() - at, error);
        ASSERT_GE(n, 0) << error;
        at += static_cast<size_t>(n);
    }
}

Bytes Counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

TEST(LineFormat, NamesTheRateAndFormatOfTheDivisorAndLineControl) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        const char* text;
    };
    const Case cases[] = {
        {3, 0x03, "38400 baud 8N1"},  {12, 0x0B, "9600 baud 8O1"},
        {5, 0x1E, "23040 baud 7E2"},  {1, 0x2B, "115200 baud 8M1"},
        {1, 0x3B, "115200 baud 8S1"}, {7, 0x04, "16457.14 baud 5N1.5"},
        {0, 0x07, "1.76 baud 8N2"},   {96, 0x01, "1200 baud 6N1"},
    };
    for (const Case& c : cases) {
        host::LineFormat f{c.divisor, c.lcr};
        EXPECT_EQ(f.text(), c.text);
    }
}

// A serial device is set raw at the UART's rate and format, any rate the host has (the
// standard codes and BOTHER), and given back exactly as it was. A pseudo-terminal's other side
// plays the device: it takes any rate and stop bits, but only eight data bits without parity,
// which shows what happens on a device that cannot take the format.
TEST(SerialDeviceFarEnd, TakesTheUartsRateAndFormatRawAndPutsTheOldSettingsBack) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        unsigned code;  // the speed code in c_cflag
        unsigned rate;
        tcflag_t format;
        std::string error;  // what a device that cannot take it says
    };
    const Case cases[] = {
        {3, 0x03, B38400, 38400, CS8, ""},
        {4, 0x03, BOTHER, 28800, CS8, ""},
        {12, 0x07, B9600, 9600, CS8 | CSTOPB, ""},
        {7, 0x03, BOTHER, 16457, CS8, ""},
        {1, 0x03, B115200, 115200, CS8, ""},
        {5, 0x1E, 0, 0, 0, " cannot take 23040 baud 7E2: the host set 23040 baud 8N2"},
        {12, 0x0B, 0, 0, 0, " cannot take 9600 baud 8O1: the host set 9600 baud 8N1"},
        {1, 0x2B, 0, 0, 0, " cannot take 115200 baud 8M1: the host set 115200 baud 8N1"},
        {7, 0x04, 0, 0, 0, " cannot take 16457.14 baud 5N1.5: the host set 16457 baud 8N2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((host::LineFormat{c.divisor, c.lcr}.text()));
        PtyPair pair;
        // A line left cooked, at another rate, with flow control, as a user's device may be.
        termios2 before = SettingsOf(pair.master);
        before.c_lflag = ICANON | ECHO;
        before.c_iflag = IXON | ICRNL;
        before.c_cflag = (before.c_cflag & ~CBAUD) | B1200 | CRTSCTS;
        ioctl(pair.master, TCSETS2, &before);
        before = SettingsOf(pair.master);

        std::string error;
        bool bad = true;
        auto device = host::OpenSerialDevice(pair.path, error, bad);
        ASSERT_TRUE(device) << error;
        EXPECT_FALSE(bad);
        EXPECT_EQ(device->name(), pair.path);
        if (!c.error.empty()) {
            EXPECT_EQ(device->setFormat({c.divisor, c.lcr}), pair.path + c.error);
            device.reset();
            EXPECT_TRUE(SameSettings(SettingsOf(pair.master), before));
            continue;
        }
        ASSERT_EQ(device->setFormat({c.divisor, c.lcr}), "");
        termios2 set = SettingsOf(pair.master);
        EXPECT_EQ(set.c_cflag & CBAUD, c.code);
        EXPECT_EQ(set.c_ospeed, c.rate);
        EXPECT_EQ(set.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.format);
        EXPECT_TRUE(set.c_cflag & CLOCAL);
        EXPECT_FALSE(set.c_cflag & CRTSCTS);
        EXPECT_EQ(set.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(set.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(set.c_oflag & OPOST, 0u);

        // Raw both ways: CR, LF and control characters cross as they are.
        Bytes bytes = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0xF0, 0x7E, 0xF7};
        WriteAll(*device, bytes);
        EXPECT_EQ(ReadSome(pair.master, bytes.size()), bytes);
        ASSERT_EQ(write(pair.master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(ReadFarEnd(*device, bytes.size(), error), bytes);

        device->close();
        EXPECT_TRUE(SameSettings(SettingsOf(pair.master), before));
        device.reset();  // closing twice changes nothing
        EXPECT_TRUE(SameSettings(SettingsOf(pair.master), before));
    }
}

TEST(SerialDeviceFarEnd, APathThatIsNoSerialDeviceIsTheUsersError) {
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"/dev/null", "/dev/null: not a serial device (not a terminal)"},
        {"/nonexistent/ttyUSB9", "/nonexistent/ttyUSB9: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string error;
        bool bad = false;
        EXPECT_FALSE(host::OpenSerialDevice(c.path, error, bad));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(bad);
    }
}

TEST(PseudoTerminalFarEnd, WaitsForItsOtherSideThenCarriesRawBytesAndSeesItClose) {
    std::string error;
    auto pty = host::CreatePseudoTerminal(error);
    ASSERT_TRUE(pty) << error;
    EXPECT_EQ(pty->name().rfind("/dev/pts/", 0), 0u) << pty->name();
    // Nobody there yet: the wait ends only when asked to.
    int asked = 0;
    EXPECT_EQ(pty->waitForPeer([&] { return ++asked > 2; }), "stopped");

    int other = open(pty->name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_EQ(pty->waitForPeer(nullptr), "");
    ASSERT_EQ(pty->setFormat({3, 0x03}), "");
    EXPECT_EQ(SettingsOf(other).c_ospeed, 38400u);

    Bytes out = Counting(300);  // every kind of byte, CR and LF among them
    WriteAll(*pty, out);
    EXPECT_EQ(ReadSome(other, out.size()), out);
    Bytes in = Counting(200);
    ASSERT_EQ(write(other, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    // What was written before the other side closed is read first, then the close.
    close(other);
    EXPECT_EQ(ReadFarEnd(*pty, in.size() + 1, error), in);
    EXPECT_EQ(error, "the other side of the pseudo-terminal " + pty->name() + " was closed");
}

// A socket of the test's own connected to `port` on the loopback interface.
int ConnectLoopback(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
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

uint16_t PortOf(const std::string& name) {
    return static_cast<uint16_t>(std::stoul(name.substr(name.rfind(':') + 1)));
}

TEST(TcpFarEnd, AListenerTakesOneConnectionAndCarriesBytesBothWays) {
    std::string error;
    bool bad = false;
    auto listener = host::ListenTcp("0", error, bad);
    ASSERT_TRUE(listener) << error;
    EXPECT_EQ(listener->name().rfind("127.0.0.1:", 0), 0u) << listener->name();
    uint16_t port = PortOf(listener->name());
    int peer = ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(listener->waitForPeer(nullptr), "");
    EXPECT_EQ(listener->name().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(PortOf(listener->name()), port);  // now the peer's address
    // One far end: nobody else gets in.
    EXPECT_LT(ConnectLoopback(port), 0);

    Bytes out = Counting(1000), in = Counting(700);
    WriteAll(*listener, out);
    EXPECT_EQ(ReadSome(peer, out.size()), out);
    ASSERT_EQ(write(peer, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    close(peer);
    EXPECT_EQ(ReadFarEnd(*listener, in.size() + 1, error), in);
    EXPECT_EQ(error, listener->name() + " closed the connection");
}

TEST(TcpFarEnd, AClientConnectsToHostAndPortAndSaysWhyItCannot) {
    // A listener of the test's own.
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(server, 1), 0);
    socklen_t length = sizeof a;
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &length);
    std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    std::string error;
    bool bad = true;
    auto client = host::ConnectTcp(where, error, bad);
    ASSERT_TRUE(client) << error;
    EXPECT_FALSE(bad);
    ASSERT_EQ(client->waitForPeer(nullptr), "");
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    Bytes out = Counting(500);
    WriteAll(*client, out);
    EXPECT_EQ(ReadSome(peer, out.size()), out);
    close(peer);
    EXPECT_EQ(ReadFarEnd(*client, 1, error), Bytes{});
    EXPECT_EQ(error, where + " closed the connection");

    // Nobody listening any more.
    close(server);
    client = host::ConnectTcp(where, error, bad);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->waitForPeer(nullptr), "cannot connect to " + where + ": Connection refused");

    struct Bad {
        std::string text;
        bool listen;
    };
    for (const Bad& b : {Bad{"localhost", false}, Bad{":5000", false}, Bad{"host:0", false},
                         Bad{"host:70000", false}, Bad{"host:port", false}, Bad{"", true},
                         Bad{"x:y", true}, Bad{"65536", true}}) {
        SCOPED_TRACE(b.text);
        bad = false;
        EXPECT_FALSE(b.listen ? host::ListenTcp(b.text, error, bad)
                              : host::ConnectTcp(b.text, error, bad));
        EXPECT_TRUE(bad);
        EXPECT_EQ(error.rfind(b.text + ": not ", 0), 0u) << error;
    }
}

// The machine in real time against a pseudo-terminal: what the driver sends leaves in its
// order, what the far end writes enters the UART in its order, and a far end that closes ends
// the run after what it had written has been taken in.
TEST(RealTimeLine, CarriesTheDriversBytesOutAndTheFarEndsBytesInThenSeesTheClose) {
    TestMachine t;
    Machine& m = *t;
    pc::SerialLine& line = *m.pc().line(0);
    line.setFarEnd(pc::SerialLine::FarEnd::Open);
    std::unique_ptr<host::FarEnd> pty;
    int other = -1;
    ASSERT_NO_FATAL_FAILURE(OpenPseudoTerminal(pty, other));
    pc::Uart& uart = *m.pc().uart(0);
    ASSERT_EQ(pty->setFormat({uart.divisor(), uart.lcr()}), "");

    run::RealTimeLine real(m, line, *pty);
    real.start();
    HMIDIOUT out = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    Bytes sent;
    for (uint8_t note = 40; note < 60; ++note) {
        ASSERT_EQ(midiOutShortMsg(out, 0x400090u | (DWORD{note} << 8)), MMSYSERR_NOERROR);
        sent.insert(sent.end(), {0x90, note, 0x40});
        ASSERT_EQ(real.runFor(pc::kMillisecond, nullptr), run::RealTimeLine::Outcome::Ran);
    }
    Bytes incoming = Counting(64);
    ASSERT_EQ(write(other, incoming.data(), incoming.size()),
              static_cast<ssize_t>(incoming.size()));
    auto received = [&] { return line.received().size() >= incoming.size(); };
    for (int i = 0; i < 500 && !received(); ++i)
        ASSERT_EQ(real.runFor(10 * pc::kMillisecond, nullptr), run::RealTimeLine::Outcome::Ran);
    EXPECT_EQ(real.drain(nullptr), run::RealTimeLine::Outcome::Ran);
    EXPECT_EQ(ReadSome(other, sent.size()), sent);
    EXPECT_EQ(line.received(), incoming);
    EXPECT_EQ(real.bytesWritten(), sent.size());
    EXPECT_EQ(real.pacing().bytes, sent.size());

    // The far end writes and hangs up: its bytes still cross, then the run hears the close.
    Bytes last = {0x80, 0x3C, 0x00, 0xFE};
    ASSERT_EQ(write(other, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(other);
    run::RealTimeLine::Outcome outcome = run::RealTimeLine::Outcome::Ran;
    for (int i = 0; i < 500 && outcome == run::RealTimeLine::Outcome::Ran; ++i)
        outcome = real.runFor(10 * pc::kMillisecond, nullptr);
    EXPECT_EQ(outcome, run::RealTimeLine::Outcome::Gone);
    EXPECT_EQ(real.failure(),
              "the other side of the pseudo-terminal " + pty->name() + " was closed");
    m.runFor(100 * pc::kMillisecond);
    EXPECT_EQ(real.queuedToPc(), 0u);
    Bytes all = incoming;
    all.insert(all.end(), last.begin(), last.end());
    EXPECT_EQ(line.received(), all);
    midiOutClose(out);
}

// A far end that sends far faster than the line carries loses nothing: oxal stops reading while
// the line has a backlog, and the host holds the rest.
TEST(RealTimeLine, BytesThatComeFasterThanTheLineQueueAndNoneIsDropped) {
    TestMachine t;
    Machine& m = *t;
    pc::SerialLine& line = *m.pc().line(0);
    line.setFarEnd(pc::SerialLine::FarEnd::Open);
    std::string error;
    bool bad = false;
    auto listener = host::ListenTcp("0", error, bad);
    ASSERT_TRUE(listener) << error;
    int peer = ConnectLoopback(PortOf(listener->name()));
    ASSERT_EQ(listener->waitForPeer(nullptr), "");
    run::RealTimeLine::Options options;
    options.backlog = 100;  // small, so that reading pauses many times
    run::RealTimeLine real(m, line, *listener, options);
    real.start();
    // At 38400 baud the line carries 3840 bytes a second: these 1000 arrive at once.
    Bytes burst = Counting(1000);
    ASSERT_EQ(write(peer, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    for (int i = 0; i < 300 && line.received().size() < burst.size(); ++i) {
        ASSERT_EQ(real.runFor(10 * pc::kMillisecond, nullptr), run::RealTimeLine::Outcome::Ran);
        EXPECT_LE(real.queuedToPc(), options.backlog);
    }
    EXPECT_EQ(line.received(), burst);
    close(peer);
}

// A far end that takes nothing more (a program that opened the pseudo-terminal and never reads
// it) is taken as gone once it has refused the bytes due for the patience, while the run goes
// on: what the PC sends does not pile up for as long as the run lasts.
TEST(RealTimeLine, AFarEndThatTakesNothingMoreIsTakenAsGoneWhileTheRunGoesOn) {
    TestMachine t;
    Machine& m = *t;
    pc::SerialLine& line = *m.pc().line(0);
    line.setFarEnd(pc::SerialLine::FarEnd::Open);
    std::unique_ptr<host::FarEnd> pty;
    int other = -1;
    ASSERT_NO_FATAL_FAILURE(OpenPseudoTerminal(pty, other));
    // The other side holds as much unread as it can.
    ASSERT_TRUE(FillUnread(pty->fd(), other));

    run::RealTimeLine::Options options;
    options.patience = 50 * pc::kMillisecond;
    run::RealTimeLine real(m, line, *pty, options);
    real.start();
    HMIDIOUT out = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutShortMsg(out, 0x403C90u), MMSYSERR_NOERROR);
    // Ten seconds, far more than the patience.
    run::RealTimeLine::Outcome outcome = run::RealTimeLine::Outcome::Ran;
    for (int i = 0; i < 1000 && outcome == run::RealTimeLine::Outcome::Ran; ++i)
        outcome = real.runFor(10 * pc::kMillisecond, nullptr);
    EXPECT_EQ(outcome, run::RealTimeLine::Outcome::Gone);
    EXPECT_EQ(real.failure(), pty->name() + " takes no more bytes: 3 not sent");
    EXPECT_EQ(real.bytesWritten(), 0u);
    midiOutClose(out);
    close(other);
}

}  // namespace
}  // namespace oxal::testing
