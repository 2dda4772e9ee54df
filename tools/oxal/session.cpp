#include "session.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "boot.h"
#include "stop.h"
#include "mmhost.h"
#include "oxalvxd.h"
#include "win16/dosfs.h"
#include "win16/mmtimer.h"
#include "win16/profile.h"
#include "win386/win386.h"

namespace oxal::run {

namespace fs = std::filesystem;
using pc::kMillisecond;
using pc::Nanoseconds;

namespace {

// The input client's buffers. The driver hands a buffer back at every End of Exclusive and
// whenever one is full, at interrupt time, and an application may queue buffers again only at
// task time (a callback at interrupt time may call only what the multimedia system allows
// there, and midiInAddBuffer is not among it). After a SysEx hold-off the driver takes the
// ring's bytes in back-to-back interrupts with no task time between them, so there must be a
// buffer for everything a full ring holds: 10240 entries of the shortest SysEx, F0 F7, are
// 5120 messages of one buffer each. On top of that come the byte in the virtual receive
// register and what arrives while the ring drains (some 11 us an entry, 115 ms for a full ring:
// at most 660 more messages at 115200 baud): 6144 cover all of it. A stream that keeps the
// driver away from task time longer than that (a second hold-off that begins while the ring
// drains) can still outrun them, and the figures name that loss. Standard mode has no ring: the
// UART holds one byte, so between two looks of the application's loop no more arrives than one
// slice brings (58 messages at 115200 baud), and 128 buffers do; the driver walks its queue to
// add a buffer, so a queue no longer than needed keeps that cheap. 256 bytes a buffer keeps a
// bulk dump to a few dozen buffers; 6144 of them take 1.5 MB of the machine's memory.
constexpr DWORD kInputBufferBytes = 256;
constexpr size_t kEnhancedInputBuffers = 6144;
constexpr size_t kStandardInputBuffers = 128;
// The application's loop looks at its buffers this often (virtual time).
constexpr Nanoseconds kSlice = 10 * kMillisecond;
// A run ends once the line has been quiet this long: well past the enhanced-mode device's
// 40 ms hold-off and any character still in the UART.
constexpr Nanoseconds kQuiet = 200 * kMillisecond;
// A long message the driver refuses is tried again at every tick for this long, then dropped.
constexpr uint32_t kRetryMilliseconds = 1000;

double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Writes bytes to a buffer in segmented memory through its huge pointer, 64 KB tile by tile.
void CopyToFar(win16::SegmentedMemory& memory, FARPTR p, const uint8_t* bytes, uint32_t length) {
    uint16_t selector = SelectorOf(p);
    uint32_t offset = OffsetOf(p);
    while (length > 0) {
        uint32_t piece = std::min<uint32_t>(length, 0x10000 - offset);
        uint8_t* to = memory.map(MakeFarPointer(selector, static_cast<uint16_t>(offset)), piece);
        if (!to) return;
        std::memcpy(to, bytes, piece);
        bytes += piece;
        length -= piece;
        offset = 0;
        selector = static_cast<uint16_t>(selector + win16::kAhIncr);
    }
}

std::vector<uint8_t> CopyFromFar(win16::SegmentedMemory& memory, FARPTR p, uint32_t length) {
    std::vector<uint8_t> out(length);
    uint16_t selector = SelectorOf(p);
    uint32_t offset = OffsetOf(p);
    uint32_t at = 0;
    while (at < length) {
        uint32_t piece = std::min<uint32_t>(length - at, 0x10000 - offset);
        const uint8_t* from =
            memory.map(MakeFarPointer(selector, static_cast<uint16_t>(offset)), piece);
        if (!from) {
            out.resize(at);
            break;
        }
        std::memcpy(out.data() + at, from, piece);
        at += piece;
        offset = 0;
        selector = static_cast<uint16_t>(selector + win16::kAhIncr);
    }
    return out;
}

MIDIHDR* HeaderAt(Machine& m, FARPTR header) {
    return reinterpret_cast<MIDIHDR*>(m.memory().map(header, sizeof(MIDIHDR)));
}

FARPTR NewHeader(Machine& m, DWORD length) {
    auto& memory = m.memory();
    uint16_t h = memory.allocate(sizeof(MIDIHDR));
    uint16_t d = memory.allocate(std::max<DWORD>(length, 1));
    if (!h || !d) return 0;
    FARPTR header = memory.lock(h);
    MIDIHDR* r = HeaderAt(m, header);
    r->lpData = memory.lock(d);
    r->dwBufferLength = length;
    return header;
}

// Copies the windows directory's files, so that the run's settings never reach the user's.
std::string CopyWindowsDirectory(const fs::path& from, fs::path& to) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path();
    std::string pattern = (base / "oxal-run-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        return "cannot make a private copy of the windows directory: " +
               std::string(std::strerror(errno));
    to = name.data();
    std::error_code ec;
    // Links are followed: a SYSTEM.INI that links elsewhere is copied, so that the run's settings
    // never reach the file it links to.
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec) return "cannot copy the windows directory " + from.string() + ": " + ec.message();
    // The copy is the run's own: it takes the run's settings even where the user's files are
    // read-only.
    for (auto it = fs::recursive_directory_iterator(to, ec); !ec && it != fs::end(it);
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    if (ec)
        return "cannot make the private copy of the windows directory writable: " + ec.message();
    return "";
}

}  // namespace

Item ItemOf(const smf::Song& song, const smf::Event& e) {
    return ItemOf(e.time, e.kind, song.data(e));
}

Item ItemOf(uint64_t time, smf::Kind kind, std::span<const uint8_t> data) {
    Item item{time, kind != smf::Kind::Short, {data.begin(), data.end()}};
    if (kind == smf::Kind::Escape) {
        int count = smf::DataBytesAfter(data[0]);
        bool oneShort = data[0] >= 0x80 && data[0] != 0xF0 && data[0] != 0xF7 && count >= 0 &&
                        data.size() == static_cast<size_t>(count) + 1;
        for (size_t i = 1; oneShort && i < data.size(); ++i) oneShort = data[i] < 0x80;
        item.longData = !oneShort;
    }
    return item;
}

std::vector<Item> ItemsOf(const smf::Song& song) {
    std::vector<Item> items;
    items.reserve(song.events.size());
    for (const smf::Event& e : song.events) items.push_back(ItemOf(song, e));
    return items;
}

std::unique_ptr<Session> Session::Start(const Settings& settings, std::string& error,
                                        bool& badInput) {
    badInput = false;
    std::unique_ptr<Session> s(new Session());
    s->settings_ = settings;
    // In enhanced mode what the UART did not overrun can only have been lost in the ring.
    s->analysis_ = ReceiveAnalysis(settings.mode == WindowsMode::Enhanced);
    s->terminal_ = !settings.progressLabel.empty() && isatty(STDERR_FILENO);
    s->wallStart_ = WallSeconds();

    // Output files first: a path that cannot be written is the command line's fault, and
    // nothing should have run by then.
    if (!settings.wireLog.empty()) {
        std::string e = s->wireLog_.open(settings.wireLog);
        if (!e.empty()) {
            error = "--wire-log " + settings.wireLog.string() + ": " + e;
            badInput = true;
            return nullptr;
        }
        s->created_.push_back(settings.wireLog);
    }
    if (!settings.wireOut.empty()) {
        s->wireOut_ = std::fopen(settings.wireOut.c_str(), "wb");
        if (!s->wireOut_) {
            error = "--wire-out " + settings.wireOut.string() + ": " + std::strerror(errno);
            badInput = true;
            return nullptr;
        }
        s->created_.push_back(settings.wireOut);
    }

    fs::path windir = settings.windir;
    if (settings.port || settings.baud) {
        std::string e = CopyWindowsDirectory(settings.windir, s->copy_);
        if (!e.empty()) {
            error = e;
            return nullptr;
        }
        windir = s->copy_;
        // Stored as the port dialog and the Advanced dialog store them.
        win16::DosFileSystem files(windir);
        win16::Profiles profiles(files);
        if ((settings.port &&
             !profiles.writeString("OXALMID.DRV", "SerialPort",
                                   std::to_string(settings.port).c_str(), "SYSTEM.INI")) ||
            (settings.baud &&
             !profiles.writeString("OXALMID.DRV", "BaudRate", std::to_string(settings.baud).c_str(),
                                   "SYSTEM.INI"))) {
            error = std::string(settings.port ? "--port" : "--baud") +
                    ": the run's copy of SYSTEM.INI cannot take the setting";
            return nullptr;
        }
    }

    s->machine_ = std::make_unique<Machine>(StandardMachineOptions(windir, settings.mode));
    Machine& m = *s->machine_;
    int16_t serialPort =
        static_cast<int16_t>(m.profiles().getInt("OXALMID.DRV", "SerialPort", -1, "SYSTEM.INI"));
    if (!m.midiDriver()) {
        error = "the multimedia system found no oxalmid.drv to load";
        return nullptr;
    }
    s->portIndex_ = serialPort - 1;
    if (m.enableResult() != 0 || s->portIndex_ < 0 || s->portIndex_ >= m.pc().comPortCount() ||
        !m.pc().uart(s->portIndex_)) {
        error = serialPort == -1
                    ? "the driver is not enabled: SYSTEM.INI names no port "
                      "([OXALMID.DRV] SerialPort is missing)"
                    : "the driver is not enabled: SerialPort=" + std::to_string(serialPort) +
                          " is not a port this PC has";
        return nullptr;
    }
    s->uart_ = m.pc().uart(s->portIndex_);
    s->line_ = m.pc().line(s->portIndex_);
    s->line_->setFarEnd(settings.farEnd == FarEnd::Loopback ? pc::SerialLine::FarEnd::Loopback
                                                            : pc::SerialLine::FarEnd::Open);
    if (settings.farEnd == FarEnd::Real) {
        // The driver has programmed the UART by now; nothing has been sent.
        std::string e = settings.real->setFormat({s->uart_->divisor(), s->uart_->lcr()});
        if (!e.empty()) {
            error = e;
            return nullptr;
        }
    }
    // The session keeps what it needs of the wire itself.
    s->line_->setLogging(false);

    if (!settings.trace.empty()) {
        WaveformTrace::Initial initial;
        initial.irq = s->uart_->irqLine();
        initial.out2 = s->uart_->out2();
        initial.interruptFlag = m.execution().interruptsEnabled();
        std::string e = s->trace_.open(settings.trace, s->comPort(),
                                       m.pc().comPort(s->portIndex_).irq, m.now(), initial);
        if (!e.empty()) {
            error = "--trace " + settings.trace.string() + ": " + e;
            badInput = true;
            return nullptr;
        }
        s->created_.push_back(settings.trace);
    }
    s->attachObservers();
    s->started_ = m.now();
    s->stopNow_ = [] { return StopSignal() != 0; };
    if (settings.farEnd == FarEnd::Real)
        s->realTime_ = std::make_unique<RealTimeLine>(m, *s->line_, *settings.real);

    if (settings.input) {
        s->openInput();
        if (!s->midiIn_) {
            error = "the MIDI input device could not be opened";
            return nullptr;
        }
    }
    if (settings.output) {
        if (midiOutOpen(&s->midiOut_, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
            error = "the MIDI output device could not be opened";
            return nullptr;
        }
    }
    s->created_.clear();  // from here on the files are the run's result
    return s;
}

Session::~Session() {
    if (wireOut_) std::fclose(wireOut_);
    realTime_.reset();
    machine_.reset();
    std::error_code ec;
    // A run that failed before it started leaves nothing behind.
    for (const auto& p : created_) fs::remove(p, ec);
    if (!copy_.empty()) fs::remove_all(copy_, ec);
}

uint32_t Session::baud() const {
    uint16_t d = uart_->divisor();
    return d ? 115200u / d : 0;
}

uint8_t Session::lineControl() const {
    return uart_->lcr();
}

void Session::attachObservers() {
    Machine& m = *machine_;
    int irq = m.pc().comPort(portIndex_).irq;
    bool tracing = !settings_.trace.empty();
    line_->onCharacter = [this, tracing](const pc::WireByte& w, Nanoseconds start) {
        if (!anyCharacter_) {
            firstCharacter_ = start;
            anyCharacter_ = true;
        }
        lastCharacter_ = std::max(lastCharacter_, w.time);
        if (w.toPc) {
            ++rx_;
            rxBusy_ += w.time - start;
            analysis_.wire(w.time, w.value);
            if (incoming_) topUpIncoming();
        } else {
            ++tx_;
            txBusy_ += w.time - start;
            if (wireOut_ && std::fputc(w.value, wireOut_) == EOF) wireOutFailed_ = true;
        }
        wireLog_.character(w);
        if (tracing) trace_.character(w, start, uart_->lcr());
    };
    if (!tracing) return;
    auto previousIrq = m.pc().onIrqLine;
    m.pc().onIrqLine = [this, irq, previousIrq](int line, bool level) {
        if (line == irq) trace_.change(machine_->now(), WaveformTrace::Irq, level);
        if (previousIrq) previousIrq(line, level);
    };
    auto previousMcr = uart_->onMcr;
    uart_->onMcr = [this, previousMcr](uint8_t mcr) {
        trace_.change(machine_->now(), WaveformTrace::Out2, mcr & 0x08);
        if (previousMcr) previousMcr(mcr);
    };
    auto previousFlag = m.onInterruptFlag;
    m.onInterruptFlag = [this, previousFlag](bool on) {
        trace_.change(machine_->now(), WaveformTrace::InterruptFlag, on);
        if (previousFlag) previousFlag(on);
    };
}

void Session::openInput() {
    Machine& m = *machine_;
    FARPROC callback = m.addCallback(
        [this](HDRVR, UINT message, DWORD, DWORD p1, DWORD p2) { received(message, p1, p2); });
    if (midiInOpen(&midiIn_, 0, callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        midiIn_ = 0;
        return;
    }
    // The buffers as an application makes so many: two global blocks, headers and data, carved
    // up, each piece inside one 64 KB tile.
    auto& memory = m.memory();
    constexpr size_t kHeadersPerTile = 0x10000 / sizeof(MIDIHDR);
    constexpr size_t kBuffersPerTile = 0x10000 / kInputBufferBytes;
    const size_t kInputBuffers =
        settings_.mode == WindowsMode::Enhanced ? kEnhancedInputBuffers : kStandardInputBuffers;
    size_t headerTiles = (kInputBuffers + kHeadersPerTile - 1) / kHeadersPerTile;
    uint16_t headers = memory.allocate(static_cast<uint32_t>(headerTiles * 0x10000));
    uint16_t data = memory.allocate(static_cast<uint32_t>(kInputBuffers * kInputBufferBytes));
    if (!headers || !data) return;
    FARPTR headerBase = memory.lock(headers), dataBase = memory.lock(data);
    auto at = [](FARPTR base, size_t tile, size_t offset) {
        return MakeFarPointer(static_cast<uint16_t>(SelectorOf(base) + tile * win16::kAhIncr),
                              static_cast<uint16_t>(offset));
    };
    for (size_t i = 0; i < kInputBuffers; ++i) {
        FARPTR header = at(headerBase, i / kHeadersPerTile, i % kHeadersPerTile * sizeof(MIDIHDR));
        MIDIHDR* r = HeaderAt(m, header);
        r->lpData = at(dataBase, i / kBuffersPerTile, i % kBuffersPerTile * kInputBufferBytes);
        r->dwBufferLength = kInputBufferBytes;
        midiInPrepareHeader(midiIn_, header, sizeof(MIDIHDR));
        if (midiInAddBuffer(midiIn_, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR) ++queued_;
    }
    midiInStart(midiIn_);
}

// The input client's callback, at interrupt time: it notes what came and, for a buffer, that
// it is to be queued again from the application's loop.
void Session::received(UINT message, DWORD p1, DWORD p2) {
    Machine& m = *machine_;
    Received r{m.now(), p2, message, {}};
    if (message == MIM_DATA) {
        uint8_t status = static_cast<uint8_t>(p1);
        int count = status >= 0xF8 ? 0 : smf::DataBytesAfter(status);
        r.bytes.reserve(static_cast<size_t>(1 + (count > 0 ? count : 0)));  // one allocation
        r.bytes.push_back(status);
        for (int i = 0; i < count; ++i)
            r.bytes.push_back(static_cast<uint8_t>(p1 >> (8 * (i + 1))));
        analysis_.shortMessage(r.time, r.bytes);
    } else if (message == MIM_ERROR) {
        r.bytes.push_back(static_cast<uint8_t>(p1));
        analysis_.error(r.time, r.bytes[0]);
        ++figures_.errorsIn;
    } else if (message == MIM_LONGDATA || message == kMimLongError) {
        // A buffer, whole or broken by a loss: what it holds reached the client either way.
        MIDIHDR* h = HeaderAt(m, p1);
        if (h && h->dwBytesRecorded) {
            r.bytes = CopyFromFar(m.memory(), h->lpData, h->dwBytesRecorded);
            analysis_.sysExPiece(r.time, r.bytes);
        }
        returned_.push_back(p1);
        if (queued_ > 0 && --queued_ == 0 && !finishing_) analysis_.noBufferQueued();
        if (message == kMimLongError) ++figures_.errorsIn;
        if (r.bytes.empty() && message == MIM_LONGDATA) return;
    } else {
        return;
    }
    if (settings_.farEnd == FarEnd::Loopback)
        comparison_.received(r.bytes, message != MIM_DATA && message != MIM_ERROR);
    deliverWhole(r);
}

// Joins SysEx pieces into whole messages and hands every message on in the order of delivery.
void Session::deliverWhole(const Received& r) {
    if (r.message == kMimLongError) {
        // The SysEx ends here, broken: handed on as such, with the pieces before it.
        if (sysExOpen_ && !r.bytes.empty() && r.bytes[0] != 0xF0) {
            sysEx_.bytes.insert(sysEx_.bytes.end(), r.bytes.begin(), r.bytes.end());
        } else {
            if (sysExOpen_) {
                ++figures_.messagesIn;
                figures_.bytesIn += sysEx_.bytes.size();
                if (onMessage) onMessage(sysEx_);
            }
            sysEx_.bytes = r.bytes;
        }
        sysExOpen_ = false;
        sysEx_.time = r.time;
        sysEx_.stamp = r.stamp;
        sysEx_.message = kMimLongError;
        if (onMessage) onMessage(sysEx_);
        sysEx_.bytes.clear();
        return;
    }
    bool piece = r.message == MIM_LONGDATA;
    bool realTime = r.bytes.size() == 1 && r.bytes[0] >= 0xF8 && r.message == MIM_DATA;
    if (sysExOpen_ && (!piece || r.bytes[0] == 0xF0) && !realTime) {
        // Something other than a continuation: the SysEx before it ends as it stands.
        sysExOpen_ = false;
        ++figures_.messagesIn;
        figures_.bytesIn += sysEx_.bytes.size();
        if (onMessage) onMessage(sysEx_);
        sysEx_.bytes.clear();
    }
    if (!piece) {
        if (r.message != MIM_ERROR) {
            ++figures_.messagesIn;
            figures_.bytesIn += r.bytes.size();
        }
        if (onMessage) onMessage(r);
        return;
    }
    if (!sysExOpen_) {
        sysEx_.bytes.clear();
        sysExOpen_ = true;
    }
    sysEx_.time = r.time;
    sysEx_.stamp = r.stamp;
    sysEx_.message = MIM_LONGDATA;
    sysEx_.bytes.insert(sysEx_.bytes.end(), r.bytes.begin(), r.bytes.end());
    if (sysEx_.bytes.back() == 0xF7) {
        sysExOpen_ = false;
        ++figures_.messagesIn;
        figures_.bytesIn += sysEx_.bytes.size();
        if (onMessage) onMessage(sysEx_);
        sysEx_.bytes.clear();
    }
}

void Session::serviceInput() {
    if (!midiIn_) return;
    std::vector<FARPTR> again;
    again.swap(returned_);
    for (FARPTR header : again) {
        MIDIHDR* h = HeaderAt(*machine_, header);
        if (!h) continue;
        h->dwBytesRecorded = 0;
        if (midiInAddBuffer(midiIn_, header, sizeof(MIDIHDR)) == MMSYSERR_NOERROR) ++queued_;
    }
    again.clear();
    if (returned_.empty()) returned_.swap(again);  // keep the room for the next time
}

void Session::showProgress(Nanoseconds end) {
    if (!terminal_) return;
    double wall = WallSeconds();
    if (wall - wallStart_ < 1.0 || wall - lastProgress_ < 0.1) return;
    lastProgress_ = wall;
    double total = static_cast<double>(end) / 1e9;
    if (end == 0) {
        // Open-ended (a recording until stopped): how long it has run.
        double at = static_cast<double>(machine_->now() - playStart_) / 1e9;
        std::fprintf(stderr, "\r%s: %.1f s\033[K", settings_.progressLabel.c_str(), at);
        std::fflush(stderr);
        progressShown_ = true;
        return;
    }
    double at = std::min(static_cast<double>(machine_->now() - playStart_) / 1e9, total);
    double share = total > 0 ? at / total : 1.0;
    // Host time left, from the pace so far.
    double left = share > 0 ? (wall - wallStart_) * (1.0 - share) / share : 0.0;
    std::fprintf(stderr, "\r%s: %.1f s of %.1f s, %3.0f %%, %.0f s left\033[K",
                 settings_.progressLabel.c_str(), at, total, share * 100.0, left);
    std::fflush(stderr);
    progressShown_ = true;
}

// The far end's bytes reach the line a few at a time, each batch handed over as the line takes
// the one before, so that only a few of them wait at any time.
void Session::startIncoming(const Incoming* incoming) {
    wireLog_.start(playStart_);
    incoming_ = incoming && !incoming->bytes.empty() ? incoming : nullptr;
    incomingNext_ = 0;
    incomingHanded_ = rx_;
    if (incoming_) topUpIncoming();
}

void Session::topUpIncoming() {
    // Enough waiting that the line never runs dry between two bytes: it takes one at a time.
    constexpr uint64_t kAhead = 64;
    const Incoming& in = *incoming_;
    if (incomingHanded_ - rx_ >= kAhead / 2) return;
    size_t end = std::min(in.bytes.size(), incomingNext_ + kAhead);
    if (incomingNext_ >= end) return;
    if (in.times.empty()) {
        line_->send(std::vector<uint8_t>(in.bytes.begin() + static_cast<ptrdiff_t>(incomingNext_),
                                         in.bytes.begin() + static_cast<ptrdiff_t>(end)),
                    playStart_);
    } else {
        Nanoseconds character = uart_->characterTime();
        for (size_t i = incomingNext_; i < end; ++i) {
            Nanoseconds stop = in.times[i];
            line_->sendAt(playStart_ + (stop > character ? stop - character : 0), in.bytes[i]);
        }
    }
    incomingHanded_ += end - incomingNext_;
    incomingNext_ = end;
}

bool Session::incomingDone() const {
    return !incoming_ || (incomingNext_ >= incoming_->bytes.size() && line_->farEndIdle());
}

bool Session::advance(Nanoseconds duration) {
    if (stopNow_ && stopNow_()) return false;
    if (paced()) return realTime_->runFor(duration, stopNow_) == RealTimeLine::Outcome::Ran;
    machine_->runFor(duration);
    // Once the far end has gone the run ends; what it still has to do goes in virtual time.
    return closing_ || !realTime_;
}

void Session::runUntilQuiet() {
    Machine& m = *machine_;
    // A run in virtual time that a signal stopped has nobody listening: it ends at once.
    if (StopSignal() && !realTime_) {
        quietAt_ = anyCharacter_ ? lastCharacter_ : m.now();
        return;
    }
    closing_ = true;
    stopNow_ = SecondStopSignal;
    // What the far end sends from now on is not part of the run.
    if (realTime_) realTime_->stopReading();
    for (;;) {
        if (!advance(kSlice)) break;
        serviceInput();
        Nanoseconds last = anyCharacter_ ? lastCharacter_ : playStart_;
        if (line_->farEndIdle() && incomingDone() && m.now() >= last + kQuiet) break;
    }
    quietAt_ = anyCharacter_ ? lastCharacter_ : m.now();
}

// The items to play, one at a time, from a list or from a song's events.
// The items to play, from a list, a song's events or a player that reads them from the file
// as they are wanted. The sequencer asks for them in order only.
class Session::ItemSource {
public:
    explicit ItemSource(const std::vector<Item>& items) : items_(&items) {}
    explicit ItemSource(const smf::Song& song) : song_(&song) {}
    explicit ItemSource(smf::Player& player) : player_(&player) { player.rewind(); }
    size_t size() const {
        return items_ ? items_->size() : song_ ? song_->events.size() : player_->events();
    }
    // The item at `i`, no earlier than the one asked for before.
    const Item& at(size_t i) {
        if (items_) return (*items_)[i];
        make(i);
        return item_;
    }
    uint64_t time(size_t i) {
        if (items_) return (*items_)[i].time;
        if (song_) return song_->events[i].time;
        make(i);
        return item_.time;
    }
    uint64_t endTime() { return size() ? (player_ ? player_->duration() : time(size() - 1)) : 0; }
    // The longest long message and how many there are: the output headers to prepare.
    void longMessages(size_t& longest, size_t& count) {
        longest = count = 0;
        auto note = [&](const Item& item) {
            if (!item.longData) return;
            longest = std::max(longest, item.bytes.size());
            ++count;
        };
        if (items_) {
            for (const Item& item : *items_) note(item);
        } else if (song_) {
            for (const smf::Event& e : song_->events)
                if (e.kind != smf::Kind::Short) note(ItemOf(*song_, e));
        } else {
            smf::Player::Event e;
            while (player_->next(e))
                if (e.kind != smf::Kind::Short) note(ItemOf(e.time, e.kind, e.bytes));
            player_->rewind();
        }
    }

private:
    void make(size_t i) {
        if (made_ == i) return;
        if (song_) {
            item_ = ItemOf(*song_, song_->events[i]);
        } else {
            while (made_ == SIZE_MAX || made_ < i) {
                if (!player_->next(event_)) break;
                made_ = made_ == SIZE_MAX ? 0 : made_ + 1;
            }
            item_ = ItemOf(event_.time, event_.kind, event_.bytes);
        }
        made_ = i;
    }
    const std::vector<Item>* items_ = nullptr;
    const smf::Song* song_ = nullptr;
    smf::Player* player_ = nullptr;
    smf::Player::Event event_{};
    Item item_{};
    size_t made_ = SIZE_MAX;
};

namespace {

// The sequencer: state shared with its timer callback.
template <typename Source>
struct Sequencer {
    Machine* machine = nullptr;
    HMIDIOUT out = 0;
    Source* items = nullptr;
    size_t next = 0;
    DWORD startMs = 0;
    UINT timer = 0;
    bool done = false;
    std::vector<FARPTR> pool;  // prepared headers for long messages
    uint32_t retryingSince = 0;
    bool retrying = false;
    uint64_t messages = 0, bytes = 0;
    SentComparison* comparison = nullptr;
    // What the messages sent so far leave behind: the notes sounding on each channel, the
    // channels whose sustain pedal is down, the channels used.
    std::array<std::bitset<128>, 16> sounding;
    uint16_t sustained = 0, used = 0;

    void track(const std::vector<uint8_t>& m) {
        if (m.empty() || m[0] < 0x80 || m[0] >= 0xF0) return;
        unsigned channel = m[0] & 0x0F, kind = m[0] & 0xF0;
        used = static_cast<uint16_t>(used | (1u << channel));
        if (m.size() < 3) return;
        if (kind == 0x90 && m[2] != 0)
            sounding[channel].set(m[1] & 0x7F);
        else if (kind == 0x80 || kind == 0x90)
            sounding[channel].reset(m[1] & 0x7F);
        else if (kind == 0xB0 && m[1] == 0x40)
            sustained = static_cast<uint16_t>(m[2] >= 0x40 ? sustained | (1u << channel)
                                                           : sustained & ~(1u << channel));
        else if (kind == 0xB0 && (m[1] == 0x78 || m[1] == 0x7B))  // all sound / notes off
            sounding[channel].reset();
    }

    // What a sequencer sends when it is stopped in the middle, so that nothing is left
    // sounding: a Note Off for each note, the pedal up, and All Notes Off on each channel used.
    std::vector<Item> silence() const {
        std::vector<Item> out;
        for (unsigned c = 0; c < 16; ++c) {
            uint8_t channel = static_cast<uint8_t>(c);
            for (unsigned n = 0; n < 128; ++n)
                if (sounding[c].test(n))
                    out.push_back(
                        {0,
                         false,
                         {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(n), 0x40}});
            if (sustained & (1u << c))
                out.push_back({0, false, {static_cast<uint8_t>(0xB0 | channel), 0x40, 0x00}});
        }
        for (unsigned c = 0; c < 16; ++c)
            if (used & (1u << c))
                out.push_back({0, false, {static_cast<uint8_t>(0xB0 | c), 0x7B, 0x00}});
        return out;
    }

    FARPTR freeHeader() {
        for (FARPTR h : pool) {
            MIDIHDR* r = HeaderAt(*machine, h);
            if (r && ((r->dwFlags & MHDR_DONE) || !(r->dwFlags & MHDR_INQUEUE))) return h;
        }
        return 0;
    }

    // Answers false when the item must wait for the next tick.
    bool send(const Item& item, DWORD nowMs) {
        UINT result;
        // What is sent may come back through the loopback plug before the call returns.
        SentComparison::Sent mark{};
        if (comparison) mark = comparison->sent(item.bytes, item.longData);
        if (!item.longData) {
            DWORD message = 0;
            for (size_t i = 0; i < item.bytes.size() && i < 3; ++i)
                message |= DWORD{item.bytes[i]} << (8 * i);
            result = midiOutShortMsg(out, message);
        } else {
            FARPTR h = freeHeader();
            if (!h) {
                if (comparison) comparison->unsend(mark);
                return false;
            }
            MIDIHDR* r = HeaderAt(*machine, h);
            CopyToFar(machine->memory(), r->lpData, item.bytes.data(),
                      static_cast<uint32_t>(item.bytes.size()));
            r->dwBufferLength = static_cast<DWORD>(item.bytes.size());
            r->dwBytesRecorded = 0;
            result = midiOutLongMsg(out, h, sizeof(MIDIHDR));
        }
        if (result != MMSYSERR_NOERROR) {
            if (comparison) comparison->unsend(mark);
            if (!retrying) {
                retrying = true;
                retryingSince = nowMs;
            }
            if (nowMs - retryingSince < kRetryMilliseconds) return false;
        } else {
            ++messages;
            bytes += item.bytes.size();
            if (!item.longData) track(item.bytes);
        }
        retrying = false;
        return true;
    }

    void tick() {
        DWORD nowMs = timeGetTime() - startMs;
        while (next < items->size()) {
            if (items->time(next) / kMillisecond > nowMs) break;
            if (!send(items->at(next), nowMs)) break;
            ++next;
        }
        if (next >= items->size() && !done) {
            done = true;
            timeKillEvent(timer);
        }
    }
};

}  // namespace

Ending Session::play(const std::vector<Item>& items, const Incoming* incoming) {
    ItemSource source(items);
    return playFrom(source, incoming);
}

Ending Session::play(const smf::Song& song, const Incoming* incoming) {
    ItemSource source(song);
    return playFrom(source, incoming);
}

Ending Session::play(smf::Player& player, const Incoming* incoming) {
    ItemSource source(player);
    return playFrom(source, incoming);
}

void Session::startClocks() {
    if (!realTime_ || clocksStarted_) return;
    // The far end's other side is there by now; the machine has waited for it in no time.
    realTime_->start();
    clocksStarted_ = true;
    wallStart_ = WallSeconds();
}

Ending Session::playFrom(ItemSource& items, const Incoming* incoming) {
    Machine& m = *machine_;
    Ending ending = Ending::Done;
    startClocks();
    playStart_ = m.now();
    startIncoming(incoming);
    Sequencer<ItemSource> seq;
    seq.machine = &m;
    seq.out = midiOut_;
    seq.items = &items;
    if (settings_.farEnd == FarEnd::Loopback) seq.comparison = &comparison_;
    size_t longest = 0, longCount = 0;
    items.longMessages(longest, longCount);
    size_t poolSize = std::min<size_t>(longCount, longest > 0x10000 ? 2 : 8);
    for (size_t i = 0; i < poolSize; ++i) {
        FARPTR h = NewHeader(m, static_cast<DWORD>(longest));
        if (!h) break;
        midiOutPrepareHeader(midiOut_, h, sizeof(MIDIHDR));
        seq.pool.push_back(h);
    }
    Nanoseconds end = items.endTime();
    if (items.size() && midiOut_) {
        FARPROC callback = m.addCallback([&seq](HDRVR, UINT, DWORD, DWORD, DWORD) { seq.tick(); });
        seq.startMs = timeGetTime();
        seq.timer = timeSetEvent(1, 1, callback, 0, TIME_PERIODIC);
        while (seq.timer && !seq.done) {
            if (!advance(kSlice)) {
                ending = stopped();
                break;
            }
            serviceInput();
            showProgress(end);
        }
        if (seq.timer && !seq.done) timeKillEvent(seq.timer);
        if (ending == Ending::Stopped && realTime_) {
            // The application's own loop sends these, at task time; the driver's queue is given
            // time to empty now and then, for it takes no more than it holds.
            closing_ = true;
            stopNow_ = SecondStopSignal;
            std::vector<Item> last = seq.silence();
            for (size_t i = 0; i < last.size(); ++i) {
                if (i % 64 == 63 && !advance(kMillisecond)) break;
                if (!seq.send(last[i], 0)) continue;
                const std::vector<uint8_t>& b = last[i].bytes;
                if ((b[0] & 0xF0) == 0x80)
                    ++silenced_.notes;
                else if (b[1] == 0x40)
                    ++silenced_.pedals;
                else
                    ++silenced_.channels;
            }
        }
    }
    runUntilQuiet();
    for (FARPTR h : seq.pool) midiOutUnprepareHeader(midiOut_, h, sizeof(MIDIHDR));
    messagesOut_ += seq.messages;
    bytesOut_ += seq.bytes;
    return ending;
}

Ending Session::listen(Nanoseconds duration) {
    Machine& m = *machine_;
    startClocks();
    playStart_ = m.now();
    wireLog_.start(playStart_);
    Ending ending = Ending::Done;
    Nanoseconds end = duration ? m.now() + duration : UINT64_MAX;
    while (m.now() < end) {
        if (!advance(std::min(kSlice, end - m.now()))) {
            ending = stopped();
            break;
        }
        serviceInput();
        showProgress(duration);
    }
    runUntilQuiet();
    return ending;
}

void Session::feed(const Incoming& incoming) {
    Machine& m = *machine_;
    playStart_ = m.now();
    Nanoseconds end = incoming.times.empty()
                          ? static_cast<Nanoseconds>(incoming.bytes.size()) * uart_->characterTime()
                          : incoming.times.back();
    startIncoming(&incoming);
    while (!incomingDone() && !StopSignal()) {
        m.runFor(kSlice);
        serviceInput();
        showProgress(end);
    }
    runUntilQuiet();
}

std::string Session::finish() {
    Machine& m = *machine_;
    if (midiIn_) {
        finishing_ = true;
        midiInStop(midiIn_);
        // Reset hands back every queued buffer, with whatever part of a SysEx it holds.
        midiInReset(midiIn_);
        midiInClose(midiIn_);
        midiIn_ = 0;
    }
    if (sysExOpen_) {
        // A SysEx the end of the run cut short, as far as it came.
        sysExOpen_ = false;
        ++figures_.messagesIn;
        figures_.bytesIn += sysEx_.bytes.size();
        if (onMessage) onMessage(sysEx_);
        sysEx_.bytes.clear();
    }
    if (midiOut_) {
        midiOutClose(midiOut_);
        midiOut_ = 0;
    }
    // The last characters leave for a real far end as their times come.
    if (paced()) realTime_->drain(SecondStopSignal);
    incoming_ = nullptr;
    if (progressShown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    std::string error;
    std::string e = wireLog_.close();
    if (!e.empty()) error = "--wire-log " + settings_.wireLog.string() + ": " + e;
    e = trace_.close(m.now());
    if (!e.empty() && error.empty()) error = "--trace " + settings_.trace.string() + ": " + e;
    if (wireOut_) {
        bool bad = wireOutFailed_ || std::ferror(wireOut_);
        if (std::fclose(wireOut_) != 0) bad = true;
        wireOut_ = nullptr;
        if (bad && error.empty())
            error = "--wire-out " + settings_.wireOut.string() + ": cannot write";
    }

    Figures& f = figures_;
    f.messagesOut = messagesOut_;
    f.bytesOut = bytesOut_;
    f.wireTx = tx_;
    f.wireRx = rx_;
    f.overruns = uart_->overruns();
    // OXALVXD's own count of what its ring could not keep, where it virtualises the port; with
    // no OXALVXD there is no ring.
    int64_t ringDrops = 0;
    if (Win386* kernel = m.win386())
        if (LINEAR record = kernel->portRecord(portIndex_)) ringDrops = OxalvxdRingLost(record);
    ReceiveCounts c = analysis_.finish(f.overruns, ringDrops);
    f.bytesDelivered = c.delivered;
    f.bytesDiscarded = c.discarded;
    f.bytesLost = c.lost;
    f.lostUartOverrun = c.lostUartOverrun;
    f.lostRing = c.lostRing;
    f.lostNoBuffer = c.lostNoBuffer;
    f.lostOther = c.lostOther;
    f.spliced = c.spliced;
    const LatencyStats& l = analysis_.latency();
    f.latencySamples = l.count();
    f.latencyMean = l.mean();
    f.latencyMedian = l.median();
    f.latencyMax = l.max();
    Nanoseconds span =
        anyCharacter_ && lastCharacter_ > firstCharacter_ ? lastCharacter_ - firstCharacter_ : 0;
    if (span) {
        f.txUtilisation = static_cast<double>(txBusy_) / static_cast<double>(span);
        f.rxUtilisation = static_cast<double>(rxBusy_) / static_cast<double>(span);
    }
    f.playTime = quietAt_ > playStart_ ? quietAt_ - playStart_ : 0;
    f.virtualTime = m.now() - started_;
    if (settings_.farEnd == FarEnd::Loopback)
        f.identical = comparison_.identical();
    else
        f.identical = c.lost == 0 && c.spliced == 0;
    return error;
}

}  // namespace oxal::run
