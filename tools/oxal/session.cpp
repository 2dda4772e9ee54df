#include "session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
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

// The application's loop looks at its buffers this often (virtual time).
constexpr Nanoseconds kSlice = 10 * kMillisecond;
// A run ends once the line has been quiet this long: well past the enhanced-mode device's
// 40 ms hold-off and any character still in the UART.
constexpr Nanoseconds kQuiet = 200 * kMillisecond;
double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Copies the files of the directory `from` and of the directories in it into `to`, links
// followed. What is neither (a pipe, a socket, a device, a link to nothing) is no file the
// machine reads, and neither is a directory that a link leads back to from inside itself: they
// are left out, rather than ending the run.
std::error_code CopyFiles(const fs::path& from, const fs::path& to,
                          std::vector<std::pair<dev_t, ino_t>>& within) {
    std::error_code ec;
    struct stat dir {};
    if (::stat(from.c_str(), &dir) != 0) return {errno, std::generic_category()};
    std::pair<dev_t, ino_t> id{dir.st_dev, dir.st_ino};
    if (std::find(within.begin(), within.end(), id) != within.end()) return ec;
    within.push_back(id);
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::end(it); it.increment(ec)) {
        std::error_code e;
        fs::file_status status = fs::status(it->path(), e);
        fs::path copy = to / it->path().filename();
        if (fs::is_regular_file(status)) {
            fs::copy_file(it->path(), copy, e);
        } else if (fs::is_directory(status) && fs::create_directory(copy, e)) {
            e = CopyFiles(it->path(), copy, within);
        } else {
            e.clear();
        }
        if (e) return e;
    }
    within.pop_back();
    return ec;
}

// Copies the windows directory's files, so that the run's settings never reach the user's.
std::string CopyWindowsDirectory(const fs::path& from, fs::path& to) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path();
    std::string pattern = (base / "oxal-run-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        return "cannot make a private copy of the windows directory in " + base.string() + ": " +
               std::strerror(errno);
    to = name.data();
    std::error_code ec;
    // Links are followed: a SYSTEM.INI that links elsewhere is copied, so that the run's settings
    // never reach the file it links to.
    std::vector<std::pair<dev_t, ino_t>> within;
    ec = CopyFiles(from, to, within);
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
    // nothing should have run by then. The trace follows once the machine is up.
    fs::path windir = settings.windir;
    std::string e = s->openOutputFiles();
    if (!e.empty()) {
        badInput = true;
    } else if (settings.port || settings.baud) {
        e = s->copyWindowsDirectory();
        windir = s->copy_;
    }
    if (e.empty()) e = s->boot(windir);
    if (e.empty()) {
        e = s->openTrace();
        badInput = !e.empty();
    }
    if (e.empty()) {
        s->attachObservers();
        s->started_ = s->machine_->now();
        s->stopNow_ = [] { return StopSignal() != 0; };
        if (settings.farEnd == FarEnd::Real)
            s->realTime_ = std::make_unique<RealTimeLine>(*s->machine_, *s->line_, *settings.real);
        e = s->openDevices();
    }
    if (!e.empty()) {
        error = e;
        return nullptr;
    }
    s->created_.clear();  // from here on the files are the run's result
    return s;
}

std::string Session::openOutputFiles() {
    if (!settings_.wireLog.empty()) {
        std::string e = wireLog_.open(settings_.wireLog);
        if (!e.empty()) return "--wire-log " + settings_.wireLog.string() + ": " + e;
        created_.push_back(settings_.wireLog);
    }
    if (!settings_.wireOut.empty()) {
        wireOut_ = std::fopen(settings_.wireOut.c_str(), "wb");
        if (!wireOut_)
            return "--wire-out " + settings_.wireOut.string() + ": " + std::strerror(errno);
        created_.push_back(settings_.wireOut);
    }
    return "";
}

// The run's own copy of the windows directory, with the port and the rate the run asks for.
std::string Session::copyWindowsDirectory() {
    std::string e = CopyWindowsDirectory(settings_.windir, copy_);
    if (!e.empty()) return e;
    // Stored as the port dialog and the Advanced dialog store them.
    win16::DosFileSystem files(copy_);
    win16::Profiles profiles(files);
    if ((settings_.port &&
         !profiles.writeString("OXALMID.DRV", "SerialPort", std::to_string(settings_.port).c_str(),
                               "SYSTEM.INI")) ||
        (settings_.baud &&
         !profiles.writeString("OXALMID.DRV", "BaudRate", std::to_string(settings_.baud).c_str(),
                               "SYSTEM.INI")))
        return std::string(settings_.port ? "--port" : "--baud") +
               ": the run's copy of SYSTEM.INI cannot take the setting";
    return "";
}

// Boots the machine on `windir` and finds the port the driver was enabled on.
std::string Session::boot(const fs::path& windir) {
    machine_ = std::make_unique<Machine>(StandardMachineOptions(windir, settings_.mode));
    Machine& m = *machine_;
    int16_t serialPort =
        static_cast<int16_t>(m.profiles().getInt("OXALMID.DRV", "SerialPort", -1, "SYSTEM.INI"));
    if (!m.midiDriver()) return "the multimedia system found no oxalmid.drv to load";
    portIndex_ = serialPort - 1;
    std::string text;
    if (m.enableResult() != 0 || portIndex_ < 0 || portIndex_ >= m.pc().comPortCount() ||
        !m.pc().uart(portIndex_))
        // Named as SYSTEM.INI writes it: -1, 65535 or +1 is there, and not 0 or missing.
        return !m.profiles().lookup("OXALMID.DRV", "SerialPort", &text, "SYSTEM.INI")
                   ? "the driver is not enabled: SYSTEM.INI names no port "
                     "([OXALMID.DRV] SerialPort is missing)"
                   : "the driver is not enabled: SerialPort=" + text + " is not a port this PC has";
    uart_ = m.pc().uart(portIndex_);
    line_ = m.pc().line(portIndex_);
    line_->setFarEnd(settings_.farEnd == FarEnd::Loopback ? pc::SerialLine::FarEnd::Loopback
                                                          : pc::SerialLine::FarEnd::Open);
    if (settings_.farEnd == FarEnd::Real) {
        // The driver has programmed the UART by now; nothing has been sent.
        std::string e = settings_.real->setFormat({uart_->divisor(), uart_->lcr()});
        if (!e.empty()) return e;
    }
    // The session keeps what it needs of the wire itself.
    line_->setLogging(false);
    return "";
}

std::string Session::openTrace() {
    if (settings_.trace.empty()) return "";
    Machine& m = *machine_;
    WaveformTrace::Initial initial;
    initial.irq = uart_->irqLine();
    initial.out2 = uart_->out2();
    initial.interruptFlag = m.execution().interruptsEnabled();
    std::string e =
        trace_.open(settings_.trace, comPort(), m.pc().comPort(portIndex_).irq, m.now(), initial);
    if (!e.empty()) return "--trace " + settings_.trace.string() + ": " + e;
    created_.push_back(settings_.trace);
    return "";
}

std::string Session::openDevices() {
    if (settings_.input) {
        openInput();
        if (!input_.isOpen()) return "the MIDI input device could not be opened";
    }
    if (settings_.output && midiOutOpen(&midiOut_, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
        return "the MIDI output device could not be opened";
    return "";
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

// Every character received, when its stop bit ends (the line counts every character itself).
// The analysis comes last, so that the call it makes ends the function and the usual case
// needs no frame; a character with the far end's next bytes to hand over goes its own way.
void Session::CharacterReceived(void* session, Nanoseconds time, uint8_t value) {
    Session& s = *static_cast<Session*>(session);
    if (--s.untilTopUp_ == 0) [[unlikely]]
        return s.characterReceivedWithMore(time, value);
    s.analysis_.wire(time, value);
}

// A received character when the far end's next bytes are to be handed over.
void Session::characterReceivedWithMore(Nanoseconds time, uint8_t value) {
    if (incoming_) topUpIncoming();
    countToTopUp();
    analysis_.wire(time, value);
}

// A character into the files that keep what the line carried.
void Session::record(const pc::WireByte& w, Nanoseconds start) {
    if (!w.toPc && wireOut_ && std::fputc(w.value, wireOut_) == EOF) wireOutFailed_ = true;
    wireLog_.character(w);
    if (tracing_) trace_.character(w, start, uart_->lcr());
}

void Session::attachObservers() {
    Machine& m = *machine_;
    int irq = m.pc().comPort(portIndex_).irq;
    bool tracing = !settings_.trace.empty();
    tracing_ = tracing;
    recording_ = wireOut_ || !settings_.wireLog.empty() || tracing;
    line_->restartFigures();
    line_->onReceived(CharacterReceived, this);
    // A character the PC sent, with no file to keep it, needs no observer.
    if (recording_)
        line_->onCharacter = [this](const pc::WireByte& w, Nanoseconds start) { record(w, start); };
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

// What the input client took, at interrupt time, as the analysis of the line sees it.
inline void Session::taken(const Received& r) {
    if (r.message == MIM_DATA) {
        analysis_.shortMessage(r.time, r.bytes);
    } else if (r.message == MIM_ERROR) {
        analysis_.error(r.time, r.bytes[0]);
        ++figures_.errorsIn;
    } else {
        if (!r.bytes.empty()) analysis_.sysExPiece(r.time, r.bytes);
        if (r.message == kMimLongError) ++figures_.errorsIn;
    }
}

// A whole message, counted and handed to the run's receivers.
inline void Session::handOn(const Received& r) {
    ++figures_.messagesIn;
    figures_.bytesIn += r.bytes.size();
    if (onMessage) onMessage(r);
}

// What the input client received, at interrupt time.
inline void Session::received(const Received& r) {
    if (settings_.farEnd == FarEnd::Loopback)
        comparison_.received(r.bytes, r.message != MIM_DATA && r.message != MIM_ERROR);
    deliverJoined(r);
}

// Every notification the input client took but a short message outside a SysEx (those are
// shortMessageIn's), at interrupt time: to the analysis and, when it holds something (an empty
// MIM_LONGDATA does not), on to the run's receivers.
inline void Session::notification(const Received& r, bool starved) {
    taken(r);
    if (starved) [[unlikely]]
        analysis_.noBufferQueued();
    if (r.message != MIM_LONGDATA || !r.bytes.empty()) received(r);
}

// Inside a SysEx a short message takes the way every other notification takes.
void Session::shortMessageInSysEx(Nanoseconds time, DWORD stamp, uint32_t key) {
    uint8_t b[3];
    Received r{time, stamp, MIM_DATA, {b, b + ShortMessageBytes(key, b)}};
    notification(r, false);
}

// A short message that came back through the loopback plug other than the oldest sent.
void Session::shortMessageNotWaited(Nanoseconds time, DWORD stamp, uint32_t key) {
    uint8_t b[3];
    comparison_.received({b, ShortMessageBytes(key, b)}, false);
    shortMessageOn(time, stamp, key);
}

// Counted and handed on, built in the room kept for it (one that comes while another is with
// the receivers, from a handler, makes its own), and to the analysis last.
void Session::shortMessageOn(Nanoseconds time, DWORD stamp, uint32_t key) {
    ++figures_.messagesIn;
    figures_.bytesIn += key >> 24;
    if (onMessage) {
        uint8_t b[3];
        size_t n = ShortMessageBytes(key, b);
        if (handingShort_) [[unlikely]] {
            Received own{time, stamp, MIM_DATA, {b, b + n}};
            onMessage(own);
        } else {
            handingShort_ = true;
            shortIn_.time = time;
            shortIn_.stamp = stamp;
            shortIn_.message = MIM_DATA;
            shortIn_.bytes.assign(b, b + n);
            onMessage(shortIn_);
            handingShort_ = false;
        }
    }
    analysis_.shortMessageKey(time, key);
}

// As notification() takes a short message outside a SysEx: to the comparison, counted and
// handed on, and to the analysis last.
void Session::ShortMessageIn(void* session, Nanoseconds time, DWORD stamp, DWORD message) {
    Session& s = *static_cast<Session*>(session);
    uint8_t status = static_cast<uint8_t>(message);
    if (status - 0x80u >= 0x70u) [[unlikely]]
        return s.systemMessageIn(time, stamp, message);
    s.shortMessageIn(time, stamp, ShortMessageKey(message));
}

// A system common or real-time message: its key, out of line.
void Session::systemMessageIn(Nanoseconds time, DWORD stamp, DWORD message) {
    shortMessageIn(time, stamp, SystemMessageKey(message));
}

inline void Session::shortMessageIn(Nanoseconds time, DWORD stamp, uint32_t key) {
    if (sysExOpen_) [[unlikely]]
        return shortMessageInSysEx(time, stamp, key);
    if (settings_.farEnd == FarEnd::Loopback && !comparison_.tookShort(key)) [[unlikely]]
        return shortMessageNotWaited(time, stamp, key);
    if (onMessage) return shortMessageOn(time, stamp, key);
    ++figures_.messagesIn;
    figures_.bytesIn += key >> 24;
    analysis_.shortMessageKey(time, key);
}

void Session::openInput() {
    input_.onNotification = [this](const Received& r, bool starved) { notification(r, starved); };
    input_.onShortMessage(ShortMessageIn, this);
    input_.open(*machine_, settings_.mode);
}

void Session::deliverJoined(const Received& r) {
    if (r.message == kMimLongError) {
        // The SysEx ends here, broken: handed on as such, with the pieces before it. A loss
        // right after a buffer filled breaks it with an empty buffer.
        if (sysExOpen_ && (r.bytes.empty() || r.bytes[0] != 0xF0)) {
            sysEx_.bytes.insert(sysEx_.bytes.end(), r.bytes.begin(), r.bytes.end());
        } else {
            if (sysExOpen_) {
                handOn(sysEx_);
            }
            sysEx_.bytes = r.bytes;
        }
        sysExOpen_ = false;
        sysEx_.time = r.time;
        sysEx_.stamp = r.stamp;
        sysEx_.firstPieceBefore = 0;
        sysEx_.message = kMimLongError;
        if (onMessage) onMessage(sysEx_);
        sysEx_.bytes.clear();
        return;
    }
    bool piece = r.message == MIM_LONGDATA;
    // A byte from F8 up, the undefined F9 and FD that come as errors too, falls anywhere and
    // leaves a SysEx going on.
    bool realTime = r.bytes.size() == 1 && r.bytes[0] >= 0xF8 && !piece;
    if (sysExOpen_ && (!piece || r.bytes[0] == 0xF0) && !realTime) {
        // Something other than a continuation: the SysEx before it ends as it stands.
        sysExOpen_ = false;
        handOn(sysEx_);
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
        sysExFirstStamp_ = r.stamp;
    }
    sysEx_.time = r.time;
    sysEx_.stamp = r.stamp;
    sysEx_.firstPieceBefore = r.stamp - sysExFirstStamp_;
    sysEx_.message = MIM_LONGDATA;
    sysEx_.bytes.insert(sysEx_.bytes.end(), r.bytes.begin(), r.bytes.end());
    if (sysEx_.bytes.back() == 0xF7) {
        sysExOpen_ = false;
        handOn(sysEx_);
        sysEx_.bytes.clear();
    }
}

void Session::serviceInput() {
    input_.requeue();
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
    inPlace_ = incoming_ && incoming_->times.empty() && !realTime_;
    if (inPlace_) {
        const uint8_t* bytes = incoming_->bytes.data();
        line_->sendInPlace(bytes, bytes, playStart_);
    }
    incomingHanded_ = received();
    if (incoming_) topUpIncoming();
    countToTopUp();
}

// The far end's next bytes are due once fewer than half of kAhead wait: that many characters
// on, as the line counts them (one at each CharacterReceived), or at the next when fewer wait
// already.
void Session::countToTopUp() {
    uint64_t waiting = incomingHanded_ - received();
    untilTopUp_ = !incoming_ ? UINT64_MAX : waiting >= kAhead / 2 ? waiting - (kAhead / 2 - 1) : 1;
}

void Session::topUpIncoming() {
    const Incoming& in = *incoming_;
    if (incomingHanded_ - received() >= kAhead / 2) return;
    size_t end = std::min(in.bytes.size(), incomingNext_ + kAhead);
    if (incomingNext_ >= end) return;
    if (inPlace_) {
        incomingHanded_ += end - incomingNext_;
        incomingNext_ = end;
        line_->growInPlace(in.bytes.data() + end);
        return;
    }
    if (in.times.empty()) {
        incomingBatch_.assign(in.bytes.begin() + static_cast<ptrdiff_t>(incomingNext_),
                              in.bytes.begin() + static_cast<ptrdiff_t>(end));
        line_->send(incomingBatch_, playStart_);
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

// The bytes handed over in place that the line has not taken (a run a signal stopped) go into
// its queue, for the caller's bytes may be gone before the line takes them; from now on they
// are handed over as copies.
void Session::endIncoming() {
    if (!inPlace_) return;
    inPlace_ = false;
    const uint8_t* next = line_->inPlaceNext();
    const uint8_t* end = incoming_->bytes.data() + incomingNext_;
    line_->sendInPlace(nullptr, nullptr, 0);
    if (next == end) return;
    incomingBatch_.assign(next, end);
    line_->send(incomingBatch_, playStart_);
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
        quietAt_ = line_->figures().any ? line_->figures().last : m.now();
        return;
    }
    closing_ = true;
    stopNow_ = SecondStopSignal;
    // What the far end sends from now on is not part of the run.
    if (realTime_) realTime_->stopReading();
    for (;;) {
        if (!advance(kSlice)) break;
        serviceInput();
        Nanoseconds last = line_->figures().any ? line_->figures().last : playStart_;
        // On a slow line the characters still in the UART take longer than the quiet wait.
        if (line_->farEndIdle() && incomingDone() && !uart_->transmitting() &&
            m.now() >= last + kQuiet)
            break;
    }
    quietAt_ = line_->figures().any ? line_->figures().last : m.now();
}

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
    // Only a run against a real far end that a signal stops sends what leaves nothing sounding.
    Sequencer seq(m, midiOut_, items, settings_.farEnd == FarEnd::Loopback ? &comparison_ : nullptr,
                  realTime_ != nullptr);
    seq.prepareHeaders();
    Nanoseconds end = items.endTime();
    if (items.size() && midiOut_) {
        seq.start();
        while (seq.playing()) {
            if (!advance(kSlice)) {
                ending = stopped();
                break;
            }
            serviceInput();
            showProgress(end);
        }
        seq.stop();
        if (ending == Ending::Stopped && realTime_) silence(seq);
    }
    runUntilQuiet();
    endIncoming();
    seq.unprepareHeaders();
    messagesOut_ += seq.messages();
    bytesOut_ += seq.bytes();
    return ending;
}

// A play against a real far end that a signal stopped leaves nothing sounding. The
// application's own loop sends what silences it, at task time; the driver's queue is given time
// to empty now and then, for it takes no more than it holds.
void Session::silence(Sequencer& seq) {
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
    endIncoming();
}

std::string Session::finish() {
    // The reset hands back every queued buffer, with whatever part of a SysEx it holds.
    input_.close();
    if (sysExOpen_) {
        // A SysEx the end of the run cut short, as far as it came.
        sysExOpen_ = false;
        handOn(sysEx_);
        sysEx_.bytes.clear();
    }
    if (midiOut_) {
        midiOutClose(midiOut_);
        midiOut_ = 0;
    }
    // The last characters leave for a real far end as their times come.
    if (paced()) realTime_->drain(SecondStopSignal);
    incoming_ = nullptr;
    untilTopUp_ = UINT64_MAX;
    if (progressShown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    std::string error = closeFiles();
    countFigures();
    return error;
}

// Closes the wire log, the trace and the wire-out file; answers the first error, or empty.
std::string Session::closeFiles() {
    std::string error;
    std::string e = wireLog_.close();
    if (!e.empty()) error = "--wire-log " + settings_.wireLog.string() + ": " + e;
    e = trace_.close(machine_->now());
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

// The figures of the run, from what the observers saw, the analysis and the UART's count.
void Session::countFigures() {
    Machine& m = *machine_;
    Figures& f = figures_;
    f.messagesOut = messagesOut_;
    f.bytesOut = bytesOut_;
    const pc::SerialLine::Figures& wire = line_->figures();
    f.wireTx = wire.characters[0];
    f.wireRx = wire.characters[1];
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
    Nanoseconds span = wire.any && wire.last > wire.first ? wire.last - wire.first : 0;
    if (span) {
        f.txUtilisation = static_cast<double>(wire.busy[0]) / static_cast<double>(span);
        f.rxUtilisation = static_cast<double>(wire.busy[1]) / static_cast<double>(span);
    }
    f.playTime = quietAt_ > playStart_ ? quietAt_ - playStart_ : 0;
    f.virtualTime = m.now() - started_;
    if (settings_.farEnd == FarEnd::Loopback)
        f.identical = comparison_.identical();
    else
        f.identical = c.lost == 0 && c.spliced == 0;
}

}  // namespace oxal::run
