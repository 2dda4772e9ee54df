#include "session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "boot.h"
#include "stop.h"
#include "mmhost.h"
#include "win16/dosfs.h"
#include "win16/mmtimer.h"
#include "win16/profile.h"

namespace oxal::run {

namespace fs = std::filesystem;
using pc::kMillisecond;
using pc::Nanoseconds;

namespace {

// The input client's buffers: enough for a long SysEx to continue while the application's
// task-time loop queues the returned ones again.
constexpr DWORD kInputBufferBytes = 4096;
constexpr int kInputBuffers = 16;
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

bool IsRealTime(uint8_t b) {
    return b >= 0xF8;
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

std::vector<Item> ItemsOf(const smf::Song& song) {
    std::vector<Item> items;
    items.reserve(song.events.size());
    for (const smf::Event& e : song.events) {
        auto data = song.data(e);
        Item item{e.time, e.kind != smf::Kind::Short, {data.begin(), data.end()}};
        if (e.kind == smf::Kind::Escape) {
            int count = smf::DataBytesAfter(data[0]);
            bool oneShort = data[0] >= 0x80 && data[0] != 0xF0 && data[0] != 0xF7 && count >= 0 &&
                            data.size() == static_cast<size_t>(count) + 1;
            for (size_t i = 1; oneShort && i < data.size(); ++i) oneShort = data[i] < 0x80;
            item.longData = !oneShort;
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::unique_ptr<Session> Session::Start(const Settings& settings, std::string& error,
                                        bool& badInput) {
    badInput = false;
    std::unique_ptr<Session> s(new Session());
    s->settings_ = settings;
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
            rx_.push_back({w.time, w.value});
            rxBusy_ += w.time - start;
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
    FARPROC callback = m.addCallback([this](HDRVR, UINT message, DWORD, DWORD p1, DWORD p2) {
        Machine& mm = *machine_;
        if (message == MIM_DATA) {
            uint8_t status = static_cast<uint8_t>(p1);
            int count = smf::DataBytesAfter(status);
            std::vector<uint8_t> bytes{status};
            for (int i = 0; i < count; ++i)
                bytes.push_back(static_cast<uint8_t>(p1 >> (8 * (i + 1))));
            received_.push_back({mm.now(), p2, message, std::move(bytes)});
        } else if (message == MIM_ERROR) {
            received_.push_back({mm.now(), p2, message, {static_cast<uint8_t>(p1)}});
        } else if (message == MIM_LONGDATA) {
            MIDIHDR* h = HeaderAt(mm, p1);
            if (h && h->dwBytesRecorded)
                received_.push_back({mm.now(), p2, message,
                                     CopyFromFar(mm.memory(), h->lpData, h->dwBytesRecorded)});
            // Queued again from the application's loop, at task time.
            returned_.push_back(p1);
        }
    });
    if (midiInOpen(&midiIn_, 0, callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        midiIn_ = 0;
        return;
    }
    for (int i = 0; i < kInputBuffers; ++i) {
        FARPTR h = NewHeader(m, kInputBufferBytes);
        if (!h) break;
        midiInPrepareHeader(midiIn_, h, sizeof(MIDIHDR));
        midiInAddBuffer(midiIn_, h, sizeof(MIDIHDR));
    }
    midiInStart(midiIn_);
}

void Session::serviceInput() {
    if (!midiIn_) return;
    std::vector<FARPTR> again;
    again.swap(returned_);
    for (FARPTR header : again) {
        MIDIHDR* h = HeaderAt(*machine_, header);
        if (!h) continue;
        h->dwBytesRecorded = 0;
        midiInAddBuffer(midiIn_, header, sizeof(MIDIHDR));
    }
}

void Session::showProgress(Nanoseconds end) {
    if (!terminal_) return;
    double wall = WallSeconds();
    if (wall - wallStart_ < 1.0 || wall - lastProgress_ < 0.1) return;
    lastProgress_ = wall;
    double total = static_cast<double>(end) / 1e9;
    double at = std::min(static_cast<double>(machine_->now() - playStart_) / 1e9, total);
    double share = total > 0 ? at / total : 1.0;
    // Host time left, from the pace so far.
    double left = share > 0 ? (wall - wallStart_) * (1.0 - share) / share : 0.0;
    std::fprintf(stderr, "\r%s: %.1f s of %.1f s, %3.0f %%, %.0f s left\033[K",
                 settings_.progressLabel.c_str(), at, total, share * 100.0, left);
    std::fflush(stderr);
    progressShown_ = true;
}

void Session::runUntilQuiet() {
    Machine& m = *machine_;
    while (!StopSignal()) {
        m.runFor(kSlice);
        serviceInput();
        Nanoseconds last = anyCharacter_ ? lastCharacter_ : playStart_;
        if (line_->farEndIdle() && m.now() >= last + kQuiet) break;
    }
    quietAt_ = anyCharacter_ ? lastCharacter_ : m.now();
}

namespace {

// The sequencer: state shared with its timer callback.
struct Sequencer {
    Machine* machine = nullptr;
    HMIDIOUT out = 0;
    const std::vector<Item>* items = nullptr;
    size_t next = 0;
    DWORD startMs = 0;
    UINT timer = 0;
    bool done = false;
    std::vector<FARPTR> pool;  // prepared headers for long messages
    uint32_t retryingSince = 0;
    bool retrying = false;
    uint64_t messages = 0, bytes = 0;
    std::vector<Item>* sent = nullptr;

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
        if (!item.longData) {
            DWORD message = 0;
            for (size_t i = 0; i < item.bytes.size() && i < 3; ++i)
                message |= DWORD{item.bytes[i]} << (8 * i);
            result = midiOutShortMsg(out, message);
        } else {
            FARPTR h = freeHeader();
            if (!h) return false;
            MIDIHDR* r = HeaderAt(*machine, h);
            CopyToFar(machine->memory(), r->lpData, item.bytes.data(),
                      static_cast<uint32_t>(item.bytes.size()));
            r->dwBufferLength = static_cast<DWORD>(item.bytes.size());
            r->dwBytesRecorded = 0;
            result = midiOutLongMsg(out, h, sizeof(MIDIHDR));
        }
        if (result != MMSYSERR_NOERROR) {
            if (!retrying) {
                retrying = true;
                retryingSince = nowMs;
            }
            if (nowMs - retryingSince < kRetryMilliseconds) return false;
        } else {
            ++messages;
            bytes += item.bytes.size();
            if (sent) sent->push_back(item);
        }
        retrying = false;
        return true;
    }

    void tick() {
        DWORD nowMs = timeGetTime() - startMs;
        while (next < items->size()) {
            const Item& item = (*items)[next];
            if (item.time / kMillisecond > nowMs) break;
            if (!send(item, nowMs)) break;
            ++next;
        }
        if (next >= items->size() && !done) {
            done = true;
            timeKillEvent(timer);
        }
    }
};

}  // namespace

void Session::play(const std::vector<Item>& items) {
    Machine& m = *machine_;
    playStart_ = m.now();
    Sequencer seq;
    seq.machine = &m;
    seq.out = midiOut_;
    seq.items = &items;
    seq.sent = &sent_;
    size_t longest = 0, longCount = 0;
    for (const Item& i : items)
        if (i.longData) {
            longest = std::max(longest, i.bytes.size());
            ++longCount;
        }
    size_t poolSize = std::min<size_t>(longCount, longest > 0x10000 ? 2 : 8);
    for (size_t i = 0; i < poolSize; ++i) {
        FARPTR h = NewHeader(m, static_cast<DWORD>(longest));
        if (!h) break;
        midiOutPrepareHeader(midiOut_, h, sizeof(MIDIHDR));
        seq.pool.push_back(h);
    }
    Nanoseconds end = items.empty() ? 0 : items.back().time;
    if (!items.empty() && midiOut_) {
        FARPROC callback = m.addCallback([&seq](HDRVR, UINT, DWORD, DWORD, DWORD) { seq.tick(); });
        seq.startMs = timeGetTime();
        seq.timer = timeSetEvent(1, 1, callback, 0, TIME_PERIODIC);
        while (seq.timer && !seq.done && !StopSignal()) {
            m.runFor(kSlice);
            serviceInput();
            showProgress(end);
        }
        if (seq.timer && !seq.done) timeKillEvent(seq.timer);
    }
    runUntilQuiet();
    for (FARPTR h : seq.pool) midiOutUnprepareHeader(midiOut_, h, sizeof(MIDIHDR));
    messagesOut_ += seq.messages;
    bytesOut_ += seq.bytes;
}

void Session::feed(const std::vector<uint8_t>& bytes) {
    Machine& m = *machine_;
    playStart_ = m.now();
    Nanoseconds end = static_cast<Nanoseconds>(bytes.size()) * uart_->characterTime();
    line_->send(bytes, m.now());
    while (!line_->farEndIdle() && !StopSignal()) {
        m.runFor(kSlice);
        serviceInput();
        showProgress(end);
    }
    runUntilQuiet();
}

std::string Session::finish() {
    Machine& m = *machine_;
    if (midiIn_) {
        midiInStop(midiIn_);
        // Reset hands back every queued buffer, with whatever part of a SysEx it holds.
        midiInReset(midiIn_);
        midiInClose(midiIn_);
        midiIn_ = 0;
    }
    if (midiOut_) {
        midiOutClose(midiOut_);
        midiOut_ = 0;
    }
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
    return error;
}

std::vector<Received> Session::messages() const {
    std::vector<Received> out;
    bool open = false;  // the last SysEx piece did not end with F7
    for (const Received& r : received_) {
        if (r.message != MIM_LONGDATA) {
            out.push_back(r);
            continue;
        }
        if (open && r.bytes[0] != 0xF0) {
            // Find the SysEx this piece continues: the last long message.
            for (auto it = out.rbegin(); it != out.rend(); ++it) {
                if (it->message == MIM_LONGDATA) {
                    it->bytes.insert(it->bytes.end(), r.bytes.begin(), r.bytes.end());
                    it->time = r.time;
                    break;
                }
            }
        } else {
            out.push_back(r);
        }
        open = r.bytes.back() != 0xF7;
    }
    return out;
}

Figures Session::figures() const {
    Figures f;
    f.messagesOut = messagesOut_;
    f.bytesOut = bytesOut_;
    f.wireTx = tx_;
    f.wireRx = rx_.size();
    f.overruns = uart_->overruns();
    std::vector<Received> whole = messages();
    for (const Received& r : whole) {
        if (r.message == MIM_ERROR) {
            ++f.errorsIn;
            continue;
        }
        ++f.messagesIn;
        f.bytesIn += r.bytes.size();
    }

    // Each delivered byte is matched to the received character it came from: real-time bytes
    // in their own order, all others in theirs (the parser hands real-time bytes on at once,
    // also from inside a SysEx). Characters that match nothing were lost; a byte the driver
    // made up (the F7 that closes an interrupted SysEx) matches nothing and counts for no
    // character. The latency of a notification is from the end of the stop bit of its last
    // character to the callback.
    size_t cursor[2] = {0, 0};
    constexpr size_t kWindow = 1 << 16;
    uint64_t matched = 0;
    uint64_t latencySum = 0;
    std::vector<Nanoseconds> latencies;
    auto match = [&](uint8_t b) -> std::optional<size_t> {
        size_t& c = cursor[IsRealTime(b) ? 1 : 0];
        for (size_t i = c, n = 0; i < rx_.size() && n < kWindow; ++i) {
            if (IsRealTime(rx_[i].value) != IsRealTime(b)) continue;
            ++n;
            if (rx_[i].value == b) {
                c = i + 1;
                return i;
            }
        }
        return std::nullopt;
    };
    // The next character that is not real-time, where the non-real-time cursor stands.
    auto nextOrdinary = [&]() -> int {
        for (size_t i = cursor[0]; i < rx_.size(); ++i)
            if (!IsRealTime(rx_[i].value)) return rx_[i].value;
        return -1;
    };
    for (const Received& r : received_) {
        std::optional<size_t> last;
        for (size_t k = 0; k < r.bytes.size(); ++k) {
            uint8_t b = r.bytes[k];
            if (!IsRealTime(b) && b >= 0x80) {
                // A status the line did not carry: running status (a data byte is next), or
                // the F7 the driver adds to a SysEx that another status cut short.
                int next = nextOrdinary();
                bool runningStatus = r.message == MIM_DATA && k == 0 && next >= 0 && next < 0x80;
                bool addedF7 = r.message == MIM_LONGDATA && b == 0xF7 && next != 0xF7;
                if (runningStatus || addedF7) continue;
            }
            if (auto at = match(b)) {
                ++matched;
                if (!last || rx_[*at].time > rx_[*last].time) last = at;
            }
        }
        if (last && r.time >= rx_[*last].time) {
            Nanoseconds l = r.time - rx_[*last].time;
            latencySum += l;
            latencies.push_back(l);
            f.latencyMax = std::max(f.latencyMax, l);
            ++f.latencySamples;
        }
    }
    if (f.latencySamples) {
        f.latencyMean = static_cast<Nanoseconds>(latencySum / f.latencySamples);
        auto middle = latencies.begin() + static_cast<ptrdiff_t>(latencies.size() / 2);
        std::nth_element(latencies.begin(), middle, latencies.end());
        f.latencyMedian = *middle;
    }
    f.bytesLost = rx_.size() > matched ? rx_.size() - matched : 0;

    Nanoseconds span =
        anyCharacter_ && lastCharacter_ > firstCharacter_ ? lastCharacter_ - firstCharacter_ : 0;
    if (span) {
        f.txUtilisation = static_cast<double>(txBusy_) / static_cast<double>(span);
        f.rxUtilisation = static_cast<double>(rxBusy_) / static_cast<double>(span);
    }
    f.playTime = quietAt_ > playStart_ ? quietAt_ - playStart_ : 0;
    f.virtualTime = machine_->now() - started_;

    // Loopback: what came back, in each order, is what was sent.
    if (settings_.farEnd == FarEnd::Loopback) {
        std::vector<uint8_t> sentBytes[2], gotBytes[2];
        std::vector<std::vector<uint8_t>> sentMessages[2], gotMessages[2];
        // A long message that does not begin with F0 continues the SysEx before it, as the
        // receiving side joins the pieces.
        bool open = false;
        for (const Item& i : sent_) {
            bool rt = i.bytes.size() == 1 && IsRealTime(i.bytes[0]);
            if (i.longData && open && !i.bytes.empty() && i.bytes[0] != 0xF0 &&
                !sentMessages[0].empty())
                sentMessages[0].back().insert(sentMessages[0].back().end(), i.bytes.begin(),
                                              i.bytes.end());
            else
                sentMessages[rt].push_back(i.bytes);
            if (i.longData && !i.bytes.empty()) open = i.bytes.back() != 0xF7;
        }
        for (const Received& r : whole) {
            bool rt = r.bytes.size() == 1 && IsRealTime(r.bytes[0]);
            gotMessages[rt].push_back(r.bytes);
        }
        f.identical = sentMessages[0] == gotMessages[0] && sentMessages[1] == gotMessages[1];
    }
    return f;
}

}  // namespace oxal::run
