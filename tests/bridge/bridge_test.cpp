// oxal bridge against a real JACK server: each case starts a private server with the dummy
// backend, runs the bridge as a user does, and talks to it through JACK's example clients or a
// small client of its own. The cases assert content and order, never timing.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge_clock.h"
#include "jack_client.h"
#include "support/testing.h"

extern char** environ;

namespace oxal::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Generous: a CI machine may be slow and busy.
constexpr auto kPatience = 30s;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int Lines(const std::string& text) {
    int n = 0;
    for (char c : text)
        if (c == '\n') ++n;
    return n;
}

// A child process with its standard output and error in files. It gets SIGTERM when the test
// process dies, so that no server outlives a test that crashed or timed out.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& server, const fs::path& out,
            const fs::path& err, std::chrono::milliseconds patience = 5s, int stopSignal = SIGTERM)
        : patience_(patience), stopSignal_(stopSignal) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "JACK_DEFAULT_SERVER=", 20) != 0) env.push_back(*e);
        env.push_back("JACK_DEFAULT_SERVER=" + server);
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> all = args;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(127);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Process() {
        if (running()) {
            signal(stopSignal_);
            if (wait(patience_) == kStillRunning) {
                ::kill(pid_, SIGKILL);
                wait(5s);
            }
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && status_ == kStillRunning; }
    void signal(int s) const {
        if (running()) ::kill(pid_, s);
    }
    static constexpr int kStillRunning = -1000;
    // The exit status, -signal when killed, or kStillRunning after the time.
    int wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0 || status_ != kStillRunning) return status_;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int s = 0;
            pid_t r = waitpid(pid_, &s, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(s) ? WEXITSTATUS(s) : -WTERMSIG(s);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end) return kStillRunning;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    std::chrono::milliseconds patience_;
    int stopSignal_;
    pid_t pid_ = -1;
    int status_ = kStillRunning;
};

void QuietJack(const char*) {}

jack_client_t* OpenClient(const std::string& name, const std::string& server) {
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
    jack_status_t status;
    return jack_client_open(name.c_str(), jack_options_t(JackNoStartServer | JackServerName),
                            &status, server.c_str());
}

// A private JACK server: the dummy backend, no realtime scheduling, synchronous mode with a
// long client timeout so that a busy machine slows the graph down instead of dropping cycles.
class JackServer {
public:
    JackServer()
        : name_(ServerName()),
          process_({"jackd", "-n", name_, "-r", "-S", "-t", "10000", "-p", "32", "-d", "dummy",
                    "-r", "48000", "-p", "256"},
                   name_, dir_.path() / "jackd.out", dir_.path() / "jackd.err", kPatience) {
        auto end = std::chrono::steady_clock::now() + kPatience;
        while (process_.running() && std::chrono::steady_clock::now() < end) {
            if (jack_client_t* c = OpenClient("probe", name_)) {
                jack_client_close(c);
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
            process_.wait(0ms);
        }
    }
    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    std::string log() const {
        return Slurp(dir_.path() / "jackd.out") + Slurp(dir_.path() / "jackd.err");
    }
    int stop() {
        process_.signal(SIGTERM);
        return process_.wait(kPatience);
    }

private:
    // JACK keeps its servers in a registry of eight places, and frees the place of a server
    // that died only for a server of the same name: so the name stays the same from run to run
    // of one build (whose tests take turns), and differs between builds.
    static std::string ServerName() {
        char hash[32];
        std::snprintf(hash, sizeof hash, "%08zx", std::hash<std::string>{}(OXAL_BINARY)&0xFFFFFFFF);
        return std::string("oxal-test-") + hash;
    }
    WindowsDirectory dir_;  // a scratch folder for the server's output
    std::string name_;
    Process process_;
    bool ready_ = false;
};

// Stops the server when the case ends, before the clients declared ahead of it go.
struct ServerStopsFirst {
    JackServer& server;
    ~ServerStopsFirst() { server.stop(); }
};

// Waits until the clients that own a sending and a receiving port are active (JACK connects only
// ports of active clients): until a client of the test's own can connect to both, through ports
// of its own that carry nothing.
int SilentProcess(jack_nframes_t frames, void* port) {
    jack_midi_clear_buffer(jack_port_get_buffer(static_cast<jack_port_t*>(port), frames));
    return 0;
}
bool ActiveClients(const JackServer& server, const char* sender, const char* receiver) {
    jack_client_t* c = OpenClient("watcher", server.name());
    if (!c) return false;
    jack_port_t* in = jack_port_register(c, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_port_t* out = jack_port_register(c, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    bool done = false;
    if (in && out && jack_set_process_callback(c, SilentProcess, out) == 0 &&
        jack_activate(c) == 0) {
        std::string mine = jack_port_name(in), theirs = jack_port_name(out);
        bool from = false, to = false;
        for (auto end = std::chrono::steady_clock::now() + kPatience;
             !(from && to) && std::chrono::steady_clock::now() < end;) {
            from = from || jack_connect(c, sender, mine.c_str()) == 0;
            to = to || jack_connect(c, theirs.c_str(), receiver) == 0;
            if (!(from && to)) std::this_thread::sleep_for(20ms);
        }
        done = from && to;
        jack_deactivate(c);
    }
    jack_client_close(c);
    return done;
}

// A JACK client of the test's own: an output port that sends the messages it is given, one every
// few periods, and an input port that keeps every event it gets. The process callback only
// touches two ring buffers.
class Tester {
public:
    explicit Tester(const std::string& server) {
        client_ = OpenClient("tester", server);
        if (!client_) return;
        out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        toSend_ = jack_ringbuffer_create(1 << 16);
        got_ = jack_ringbuffer_create(1 << 20);
        jack_set_process_callback(client_, Process, this);
        ok_ = out_ && in_ && jack_activate(client_) == 0;
    }
    ~Tester() {
        if (client_) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
        if (toSend_) jack_ringbuffer_free(toSend_);
        if (got_) jack_ringbuffer_free(got_);
    }
    bool ok() const { return ok_; }

    void send(const std::vector<Bytes>& messages) {
        for (const Bytes& m : messages) {
            // In one write, which the process thread sees whole or not at all.
            uint32_t size = static_cast<uint32_t>(m.size());
            std::vector<char> whole(sizeof size + size);
            std::memcpy(whole.data(), &size, sizeof size);
            std::memcpy(whole.data() + sizeof size, m.data(), size);
            jack_ringbuffer_write(toSend_, whole.data(), whole.size());
        }
    }
    // Everything received so far, waiting until there are `count` events or the time is up.
    const std::vector<Bytes>& receive(size_t count) {
        auto end = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            drain();
            if (received_.size() >= count || std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(10ms);
        }
        return received_;
    }
    // Waits a little longer for anything that should not come.
    const std::vector<Bytes>& settle() {
        std::this_thread::sleep_for(300ms);
        drain();
        return received_;
    }

private:
    static int Process(jack_nframes_t frames, void* self) {
        return static_cast<Tester*>(self)->process(frames);
    }
    int process(jack_nframes_t frames) {
        void* out = jack_port_get_buffer(out_, frames);
        jack_midi_clear_buffer(out);
        // One message every four periods, a few frames into the period.
        uint32_t next = 0;
        if (++cycle_ % 4 == 0 && Whole(toSend_, next)) {
            if (jack_midi_data_t* to = jack_midi_event_reserve(out, 17, next)) {
                jack_ringbuffer_read_advance(toSend_, sizeof next);
                jack_ringbuffer_read(toSend_, reinterpret_cast<char*>(to), next);
            }
        }
        void* in = jack_port_get_buffer(in_, frames);
        for (uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, in, i) != 0) continue;
            uint32_t size = static_cast<uint32_t>(e.size);
            if (jack_ringbuffer_write_space(got_) < sizeof size + size) continue;
            jack_ringbuffer_write(got_, reinterpret_cast<const char*>(&size), sizeof size);
            jack_ringbuffer_write(got_, reinterpret_cast<const char*>(e.buffer), size);
        }
        return 0;
    }
    // A message's size and bytes wait in the ring, both: the process thread writes them one
    // after the other, and may be stopped in between.
    static bool Whole(jack_ringbuffer_t* ring, uint32_t& size) {
        size_t space = jack_ringbuffer_read_space(ring);
        if (space < sizeof size) return false;
        jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&size), sizeof size);
        return space >= sizeof size + size;
    }
    void drain() {
        uint32_t size;
        while (Whole(got_, size)) {
            jack_ringbuffer_read_advance(got_, sizeof size);
            Bytes b(size);
            jack_ringbuffer_read(got_, reinterpret_cast<char*>(b.data()), size);
            received_.push_back(std::move(b));
        }
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_ringbuffer_t* toSend_ = nullptr;
    jack_ringbuffer_t* got_ = nullptr;
    uint64_t cycle_ = 0;
    std::vector<Bytes> received_;
    bool ok_ = false;
};

// oxal bridge on the server, with its output in files.
class Bridge {
public:
    Bridge(const JackServer& server, std::vector<std::string> args)
        : server_(server.name()),
          process_(Args(args, windir_), server.name(), windir_.path() / "bridge.out",
                   windir_.path() / "bridge.err") {}
    // Its ports are there (or it has ended).
    bool ready() {
        jack_client_t* c = OpenClient("watcher", server_);
        if (!c) return false;
        auto end = std::chrono::steady_clock::now() + kPatience;
        bool found = false;
        while (!found && process_.wait(0ms) == Process::kStillRunning &&
               std::chrono::steady_clock::now() < end) {
            found = jack_port_by_name(c, "oxal:midi_in") && jack_port_by_name(c, "oxal:midi_out");
            if (!found) std::this_thread::sleep_for(20ms);
        }
        jack_client_close(c);
        // The banner is printed once the ports are connected.
        while (found && Slurp(windir_.path() / "bridge.out").find("Ctrl-C") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return found;
    }
    void signal(int s) { process_.signal(s); }
    int wait() { return process_.wait(kPatience); }
    pid_t pid() const { return process_.pid(); }
    std::string out() const { return Slurp(windir_.path() / "bridge.out"); }
    std::string err() const { return Slurp(windir_.path() / "bridge.err"); }

private:
    static std::vector<std::string> Args(std::vector<std::string> args,
                                         const WindowsDirectory& windir) {
        args.insert(args.begin(), {OXAL_BINARY, "bridge", "--windir", windir.path().string()});
        return args;
    }
    // SYSTEM.INI as a user's: COM1, and OXALVXD for enhanced mode.
    WindowsDirectory windir_{
        "[386Enh]\ndevice=*vpicd\ndevice=*vcd\ndevice=oxalvxd.386\n\n[OXALMID.DRV]\nSerialPort="
        "1\n"};
    std::string server_;
    Process process_;
};

std::string Hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size() && i < 24; ++i) {
        std::snprintf(t, sizeof t, "%s%02X", i ? " " : "", b[i]);
        s += t;
    }
    if (b.size() > 24) s += " ... (" + std::to_string(b.size()) + " bytes)";
    return s;
}
std::vector<std::string> Hex(const std::vector<Bytes>& list) {
    std::vector<std::string> out;
    for (const Bytes& b : list) out.push_back(Hex(b));
    return out;
}

Bytes LongSysex() {
    Bytes b{0xF0, 0x7D};
    for (int i = 0; i < 300; ++i) b.push_back(static_cast<uint8_t>(i % 128));
    b.push_back(0xF7);
    return b;
}

// What a JACK program plays: channel messages of every kind, system common and real-time
// messages, a GM System On and a 303-byte SysEx.
const std::vector<Bytes> kMessages = {
    {0x90, 0x3C, 0x64},
    {0xC3, 0x05},
    {0xB0, 0x07, 0x64},
    {0xF8},
    {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
    {0xE2, 0x00, 0x40},
    {0xA0, 0x3C, 0x20},
    {0xD1, 0x40},
    {0xF2, 0x10, 0x20},
    {0xFA},
    LongSysex(),
    {0x80, 0x3C, 0x40},
    {0xFC},
};

struct ModeCase {
    const char* name;
    const char* mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

// The pseudo-terminal that a bridge run with --pty names on standard error, opened raw as the far
// end's side of the line, once the bridge is ready.
void OpenFarEnd(Bridge& bridge, std::string* path, int* fd) {
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         path->empty() && std::chrono::steady_clock::now() < end;) {
        std::string err = bridge.err();
        size_t at = err.find("/dev/pts/");
        if (at != std::string::npos && err.find(' ', at) != std::string::npos)
            *path = err.substr(at, err.find(' ', at) - at);
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(path->empty()) << bridge.err();
    *fd = open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(*fd, 0) << *path;
    termios raw;
    tcgetattr(*fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(*fd, TCSANOW, &raw);
    ASSERT_TRUE(bridge.ready()) << bridge.err();
}

class BridgeRoundTrip : public ::testing::TestWithParam<ModeCase> {};

// Through the loopback plug every message comes back on the output port as it was sent, the
// SysEx whole, in order; --connect wired the test's client to both ports.
TEST_P(BridgeRoundTrip, NotesAndSysexComeBackByteForByte) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Tester tester(server.name());
    ASSERT_TRUE(tester.ok());
    Bridge bridge(server, {"--mode", GetParam().mode, "--connect", "tester"});
    ASSERT_TRUE(bridge.ready()) << bridge.err();
    EXPECT_NE(bridge.out().find("ports      oxal:midi_in -> OXALMID output, oxal:midi_out <- "
                                "OXALMID input\n"),
              std::string::npos)
        << bridge.out();
    EXPECT_NE(bridge.out().find("connected  tester:out -> oxal:midi_in\n"
                                "connected  oxal:midi_out -> tester:in\n"),
              std::string::npos)
        << bridge.out();
    tester.send(kMessages);
    EXPECT_EQ(Hex(tester.receive(kMessages.size())), Hex(kMessages));
    EXPECT_EQ(Hex(tester.settle()), Hex(kMessages));
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.wait(), 130) << bridge.err();
    // And All Notes Off at the end on the four channels used.
    EXPECT_NE(bridge.out().find("sent       17 messages, 346 bytes"), std::string::npos)
        << bridge.out();
}

INSTANTIATE_TEST_SUITE_P(Modes, BridgeRoundTrip,
                         ::testing::Values(ModeCase{"Standard", "standard"},
                                           ModeCase{"Enhanced", "enhanced"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An event that holds several messages (running status among them) comes back as those messages,
// and a SysEx sent in two events comes back as one.
TEST(Bridge, EventsWithSeveralMessagesOrPartOfASysexComeBackAsMessages) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Tester tester(server.name());
    ASSERT_TRUE(tester.ok());
    Bridge bridge(server, {"--connect", "tester"});
    ASSERT_TRUE(bridge.ready()) << bridge.err();
    tester.send({{0x90, 0x3C, 0x40, 0x3E, 0x40},
                 {0xF0, 0x7D, 0x01, 0x02},
                 {0x03, 0x04, 0xF7},
                 {0xC0, 0x05, 0xF8, 0xC1, 0x06}});
    const std::vector<Bytes> expected = {{0x90, 0x3C, 0x40},
                                         {0x90, 0x3E, 0x40},
                                         {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0xF7},
                                         {0xC0, 0x05},
                                         {0xF8},
                                         {0xC1, 0x06}};
    EXPECT_EQ(Hex(tester.receive(expected.size())), Hex(expected));
    EXPECT_EQ(Hex(tester.settle()), Hex(expected));
}

// A pseudo-terminal as the far end: what JACK programs send comes out of it byte for byte, what is
// written into it comes out of the output port, and its closing ends the bridge with one line.
TEST(Bridge, APseudoTerminalCarriesBothWaysAndItsClosingEndsTheBridge) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Tester tester(server.name());
    ASSERT_TRUE(tester.ok());
    Bridge bridge(server, {"--pty", "--connect", "tester"});
    std::string path;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(OpenFarEnd(bridge, &path, &fd));

    const std::vector<Bytes> play = {
        {0x90, 0x3C, 0x64}, {0xF0, 0x43, 0x10, 0x4C, 0xF7}, {0x80, 0x3C, 0x40}};
    tester.send(play);
    Bytes expected, got;
    for (const Bytes& b : play) expected.insert(expected.end(), b.begin(), b.end());
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         got.size() < expected.size() && std::chrono::steady_clock::now() < end;) {
        uint8_t buffer[64];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
        else
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Hex(got), Hex(expected));

    const Bytes keyboard = {0x91, 0x40, 0x50, 0x40, 0x00, 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    ASSERT_EQ(write(fd, keyboard.data(), keyboard.size()), static_cast<ssize_t>(keyboard.size()));
    const std::vector<Bytes> messages = {
        {0x91, 0x40, 0x50}, {0x91, 0x40, 0x00}, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}};
    EXPECT_EQ(Hex(tester.receive(messages.size())), Hex(messages));

    close(fd);
    EXPECT_EQ(bridge.wait(), 1);
    std::string err = bridge.err();
    EXPECT_NE(err.find("oxal: the other side of the pseudo-terminal " + path + " was closed\n"),
              std::string::npos)
        << err;
    EXPECT_NE(bridge.out().find("wire: pty " + path + " (38400 baud 8N1, real time)\n"),
              std::string::npos)
        << bridge.out();
}

// At 100 baud a character takes 100 ms, longer than the bridge waits for the line to go quiet
// at its end: it ends only once the UART has sent what it holds, so the far end gets the last
// bytes of what silences the notes.
TEST(Bridge, OnASlowLineTheLastCharactersInTheUartStillReachTheFarEnd) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Tester tester(server.name());
    ASSERT_TRUE(tester.ok());
    Bridge bridge(server, {"--pty", "--baud", "100", "--connect", "tester"});
    std::string path;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(OpenFarEnd(bridge, &path, &fd));
    auto readUntil = [fd](Bytes& got, size_t count) {
        for (auto end = std::chrono::steady_clock::now() + kPatience;
             got.size() < count && std::chrono::steady_clock::now() < end;) {
            uint8_t buffer[64];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
            else if (n == 0 || errno != EAGAIN)
                break;
            else
                std::this_thread::sleep_for(10ms);
        }
    };
    Bytes got;
    tester.send({{0x90, 0x3C, 0x64}});
    readUntil(got, 3);
    ASSERT_EQ(Hex(got), "90 3C 64");
    bridge.signal(SIGINT);
    readUntil(got, 9);
    EXPECT_EQ(bridge.wait(), 130) << bridge.err();
    // The Note Off and All Notes Off on the channel used.
    EXPECT_EQ(Hex(got), "90 3C 64 80 3C 40 B0 7B 00");
    close(fd);
}

// With --json a far end that goes is in the one object the bridge prints, and in one line on
// standard error.
TEST(Bridge, WithJsonTheFailureIsInItsOneObject) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Bridge bridge(server, {"--pty", "--json"});
    std::string path;
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         path.empty() && std::chrono::steady_clock::now() < end;) {
        std::string err = bridge.err();
        size_t at = err.find("/dev/pts/");
        if (at != std::string::npos && err.find(' ', at) != std::string::npos)
            path = err.substr(at, err.find(' ', at) - at);
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(path.empty()) << bridge.err();
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << path;
    // No banner with --json: the bridge runs once JACK takes connections to its ports.
    ASSERT_TRUE(ActiveClients(server, "oxal:midi_out", "oxal:midi_in")) << bridge.err();
    close(fd);
    EXPECT_EQ(bridge.wait(), 1);
    std::string out = bridge.out(), err = bridge.err();
    EXPECT_EQ(Lines(out), 1) << out;
    std::string failure = "the other side of the pseudo-terminal " + path + " was closed";
    EXPECT_NE(out.find(",\"error\":\"" + failure + "\"}\n"), std::string::npos) << out;
    EXPECT_EQ(err.substr(err.rfind("oxal: ")), "oxal: " + failure + "\n") << err;
}

// A run of short SysEx messages back to back arrives in enhanced mode as one burst when the
// virtual device's hold-off window closes: every message still comes out whole, none lost for
// want of an input buffer.
TEST(Bridge, ABurstOfShortSysexMessagesComesOutWhole) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Tester tester(server.name());
    ASSERT_TRUE(tester.ok());
    Bridge bridge(server, {"--pty", "--connect", "tester"});
    std::string path;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(OpenFarEnd(bridge, &path, &fd));

    std::vector<Bytes> messages;
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        Bytes m = {0xF0, 0x7D, static_cast<uint8_t>(i & 0x7F), 0xF7};
        messages.push_back(m);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    // More than the pseudo-terminal holds at once: written as it drains.
    for (size_t at = 0; at < stream.size();) {
        ssize_t n = write(fd, stream.data() + at, stream.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (n < 0 && errno == EAGAIN)
            std::this_thread::sleep_for(10ms);
        else
            FAIL() << "write: " << std::strerror(errno);
    }
    EXPECT_EQ(Hex(tester.receive(messages.size())), Hex(messages));
    close(fd);
    EXPECT_EQ(bridge.wait(), 1);
}

// In standard mode the driver sends a SysEx handed over whole with interrupts disabled, and
// what arrives meanwhile is overrun: a SysEx coming in then is broken by the loss. It is no
// message to hand on, with the pieces that came before the loss, and its buffer goes back into
// the input queue. What comes after it comes out as it was sent.
TEST(Bridge, ASysexThatALossBrokeIsNotHandedOn) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Tester tester(server.name());
    ASSERT_TRUE(tester.ok());
    Bridge bridge(server,
                  {"--pty", "--mode", "standard", "--sysex-piece", "0", "--connect", "tester"});
    std::string path;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(OpenFarEnd(bridge, &path, &fd));

    auto writeAll = [fd](const Bytes& stream) {
        for (size_t at = 0; at < stream.size();) {
            ssize_t n = write(fd, stream.data() + at, stream.size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
            else if (n < 0 && errno == EAGAIN)
                std::this_thread::sleep_for(5ms);
            else
                return false;
        }
        return true;
    };
    // Three seconds of SysEx from the far end; a third of a second into it, a JACK program
    // sends one of its own, which takes half a second on the line.
    Bytes dump = {0xF0};
    for (int i = 0; i < 12000; ++i) dump.push_back(static_cast<uint8_t>(i & 0x7F));
    dump.push_back(0xF7);
    bool written = false;
    std::thread keyboard([&] { written = writeAll(dump); });
    std::this_thread::sleep_for(300ms);
    Bytes own = {0xF0, 0x7D};
    own.insert(own.end(), 2000, 0x11);
    own.push_back(0xF7);
    tester.send({own});
    keyboard.join();
    ASSERT_TRUE(written) << std::strerror(errno);
    std::this_thread::sleep_for(1500ms);
    const std::vector<Bytes> after = {{0xF0, 0x7D, 0x01, 0xF7}, {0x90, 0x3C, 0x40}};
    ASSERT_TRUE(writeAll({0xF0, 0x7D, 0x01, 0xF7, 0x90, 0x3C, 0x40}));
    EXPECT_EQ(Hex(tester.receive(after.size())), Hex(after));
    EXPECT_EQ(Hex(tester.settle()), Hex(after));
    close(fd);
    EXPECT_EQ(bridge.wait(), 1);
    EXPECT_NE(bridge.out().find("received   2 messages"), std::string::npos) << bridge.out();
}

// JACK's example clients: jack_midiseq plays a loop of two notes into the bridge, and
// jack_midi_dump prints what the bridge hands on: the loop's messages in the loop's order.
TEST(Bridge, ExampleSequencerLoopsThroughToTheMidiDump) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    WindowsDirectory scratch;
    fs::path dump = scratch.path() / "dump.txt";
    // jack_midiseq closes its client from its signal handler, which hangs when the signal lands
    // on its process thread: it is killed, once the server has gone (a client killed under a
    // running server in synchronous mode stalls it).
    Process seq({"jack_midiseq", "seq", "9600", "0", "60", "2400", "4800", "63", "2400"},
                server.name(), scratch.path() / "seq.out", scratch.path() / "seq.err", 5s, SIGKILL);
    Process monitor({"stdbuf", "-oL", "jack_midi_dump", "dump"}, server.name(), dump,
                    scratch.path() / "dump.err");
    ServerStopsFirst serverStopsFirst{server};
    ASSERT_TRUE(seq.started() && monitor.started());
    ASSERT_TRUE(ActiveClients(server, "seq:out", "dump:input"));
    Bridge bridge(server, {"--connect", "seq:out", "--connect", "dump:input"});
    ASSERT_TRUE(bridge.ready()) << bridge.err();

    // Lines such as "  47: 90 3c 40 note on  (channel  0): pitch  60, velocity  64".
    const std::vector<std::string> loop = {"90 3c 40", "80 3c 40", "90 3f 40", "80 3f 40"};
    std::vector<std::string> seen;
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (seen.size() < 12 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        seen.clear();
        std::istringstream lines(Slurp(dump));
        for (std::string line; std::getline(lines, line);) {
            size_t colon = line.find(": ");
            if (colon != std::string::npos && line.size() >= colon + 10)
                seen.push_back(line.substr(colon + 2, 8));
        }
    }
    ASSERT_GE(seen.size(), 12u) << Slurp(dump) << bridge.err();
    size_t at = std::find(loop.begin(), loop.end(), seen[0]) - loop.begin();
    ASSERT_LT(at, loop.size()) << seen[0];
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], loop[(at + i) % loop.size()]) << i;
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(), 143);
}

struct StopCase {
    const char* name;
    int signal;
    int status;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class BridgeStop : public ::testing::TestWithParam<StopCase> {};

// A signal while notes sound and a pedal is down: Note Off for each note, the pedal let go, All
// Notes Off on the channels used, sent through the driver (and so back through the plug), then
// the status of the signal.
TEST_P(BridgeStop, SignalSilencesSoundingNotesAndEndsWithItsStatus) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Tester tester(server.name());
    ASSERT_TRUE(tester.ok());
    Bridge bridge(server, {"--connect", "tester"});
    ASSERT_TRUE(bridge.ready()) << bridge.err();
    const std::vector<Bytes> play = {{0x90, 0x3C, 0x64},
                                     {0x92, 0x40, 0x50},
                                     {0xB2, 0x40, 0x7F},
                                     {0x92, 0x43, 0x50},
                                     {0x82, 0x43, 0x00}};
    tester.send(play);
    ASSERT_EQ(tester.receive(play.size()).size(), play.size());
    bridge.signal(GetParam().signal);
    std::vector<Bytes> expected = play;
    expected.insert(expected.end(), {{0x80, 0x3C, 0x40},
                                     {0x82, 0x40, 0x40},
                                     {0xB0, 0x7B, 0x00},
                                     {0xB2, 0x40, 0x00},
                                     {0xB2, 0x7B, 0x00}});
    EXPECT_EQ(Hex(tester.receive(expected.size())), Hex(expected));
    EXPECT_EQ(bridge.wait(), GetParam().status) << bridge.err();
    EXPECT_EQ(bridge.err(), "");
    EXPECT_NE(bridge.out().find(": Note Off sent for 2 notes still sounding, 1 pedal let go, All "
                                "Notes Off on 2 channels\n"),
              std::string::npos)
        << bridge.out();
}

INSTANTIATE_TEST_SUITE_P(Signals, BridgeStop,
                         ::testing::Values(StopCase{"Interrupt", SIGINT, 130},
                                           StopCase{"Terminate", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stop signals reach the machine's thread alone: JACK's threads, the process thread among
// them, block them, so that a Ctrl-C is noticed at once and never breaks off a call into JACK.
TEST(Bridge, OnlyTheMachinesThreadTakesTheStopSignals) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Bridge bridge(server, {});
    ASSERT_TRUE(bridge.ready()) << bridge.err();
    const std::string main = std::to_string(bridge.pid());
    const uint64_t stops =
        (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
    int others = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + main + "/task")) {
        std::string status = Slurp(task.path() / "status");
        size_t at = status.find("SigBlk:");
        ASSERT_NE(at, std::string::npos) << status;
        uint64_t blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        bool isMain = task.path().filename() == main;
        EXPECT_EQ(blocked & stops, isMain ? 0 : stops) << Slurp(task.path() / "comm");
        if (!isMain) ++others;
    }
    EXPECT_GT(others, 0);
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.wait(), 130) << bridge.err();
}

// The server going away ends the bridge with one line and status 1.
TEST(Bridge, ServerThatGoesAwayEndsItWithOneLine) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Bridge bridge(server, {});
    ASSERT_TRUE(bridge.ready()) << bridge.err();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(bridge.wait(), 1);
    std::string err = bridge.err();
    EXPECT_EQ(Lines(err), 1) << err;
    EXPECT_EQ(err.rfind("oxal: the JACK server went away", 0), 0u) << err;
}

// What the machine hands on goes into the output port's ring whole; an event larger than even
// an empty ring holds (a SysEx of more than a MiB received without a break) goes in parts at its
// one time, where it waited for ever and held back everything after it.
TEST(Bridge, AnEventLargerThanTheRingGoesOutInPartsAndWhatFollowsAfterIt) {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    ServerStopsFirst stops{server};
    Tester tester(server.name());
    ASSERT_TRUE(tester.ok());
    std::string error;
    bridge::JackLink::Failure failure;
    auto link = bridge::JackLink::Open({"link", server.name(), 4096}, error, failure);
    ASSERT_TRUE(link) << error;
    ASSERT_EQ(link->activate(), "");
    std::vector<std::string> made;
    ASSERT_EQ(link->connect("tester:in", made), "");
    Bytes sysEx(10000, 0x15);
    sysEx.front() = 0xF0;
    sysEx.back() = 0xF7;
    link->send(bridge::HostNow(), sysEx);
    link->send(bridge::HostNow(), {0x90, 0x3C, 0x64});
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (link->sending() && std::chrono::steady_clock::now() < end) {
        link->flush();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(link->sending());
    Bytes all;
    const std::vector<Bytes>* got = nullptr;
    for (size_t n = 1; n < 64; ++n) {
        got = &tester.receive(n);
        all.clear();
        for (const Bytes& b : *got) all.insert(all.end(), b.begin(), b.end());
        if (all.size() >= sysEx.size() + 3) break;
    }
    Bytes expected = sysEx;
    expected.insert(expected.end(), {0x90, 0x3C, 0x64});
    EXPECT_EQ(all, expected);
    EXPECT_GT(got->size(), 2u);
    EXPECT_EQ(got->back(), (Bytes{0x90, 0x3C, 0x64}));
}

// Failures before the bridge runs: one line on standard error and status 2.
TEST(Bridge, NoServerOrAnUnknownPortIsOneLineAndStatusTwo) {
    {
        WindowsDirectory windir;
        std::string server = "oxal-test-none-" + std::to_string(getpid());
        Process p({OXAL_BINARY, "bridge", "--windir", windir.path().string()}, server,
                  windir.path() / "out", windir.path() / "err");
        EXPECT_EQ(p.wait(kPatience), 2);
        std::string err = Slurp(windir.path() / "err");
        EXPECT_EQ(Lines(err), 1) << err;
        EXPECT_EQ(err.rfind("oxal: no JACK server is running (server \"" + server + "\")", 0), 0u)
            << err;
    }
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--connect", "nobody:out"}, "oxal: --connect nobody:out: no such JACK port\n"},
        {{"--connect", "nobody"},
         "oxal: --connect nobody: no JACK client with MIDI ports of that name\n"},
        {{"--connect", "system:playback_1"},
         "oxal: --connect system:playback_1: not a MIDI port\n"},
        {{"--sysex-piece", "-1"},
         "oxal: --sysex-piece -1: not a number of bytes (0 for whole messages, at most 65536)\n"},
        {{"--server", ""}, "oxal: --server: an empty name (see oxal --help)\n"},
        {{"--duration", "nan"},
         "oxal: --duration nan: not a number of seconds (0 or more, at most a week)\n"},
    };
    for (const Case& c : cases) {
        Bridge bridge(server, c.args);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(bridge.wait(), 2);
        EXPECT_EQ(bridge.err(), c.error);
    }
}

}  // namespace
}  // namespace oxal::testing
