// One run of the simulated PC as the oxal command drives it, from the host: a machine booted on
// the user's windows directory (or on a private copy of it when the run changes the port or the
// rate), the observers that log and trace the serial line and the far end. Inside the machine run
// the applications of apps/: an input client that records what arrives and a sequencer that
// plays a song through the output device from a multimedia timer callback.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis.h"
#include "apps/input_client.h"
#include "apps/sequencer.h"
#include "far_end.h"
#include "machine.h"
#include "real_time.h"
#include "smf.h"
#include "waveform.h"
#include "win16/midiin.h"
#include "win16/midiout.h"
#include "wire_log.h"

namespace oxal::run {

enum class FarEnd {
    Loopback,  // a plug joins TX to RX: what is sent comes back
    WireOut,   // nothing connected; the transmitted bytes go to a file
    Null,      // nothing connected
    Real,      // a real far end (Settings::real): the run goes in step with the host's clock
};

// How a run that plays or listens ended.
enum class Ending {
    Done,     // the song was played, the time was up, the bytes were fed
    Stopped,  // a signal stopped it
    Gone,     // the real far end closed or failed (Session::farEndFailure says how)
};

struct Settings {
    WindowsMode mode = WindowsMode::Standard;
    std::filesystem::path windir;  // the user's windows directory, prepared
    int port = 0;                  // 1-8 to use for this run, 0 to keep SYSTEM.INI's
    uint32_t baud = 0;             // a normalised rate to use for this run, 0 to keep
    FarEnd farEnd = FarEnd::Loopback;
    std::filesystem::path wireOut, wireLog, trace;  // empty: not written
    bool input = true;                              // open the input device and record
    bool output = true;                             // open the output device
    std::string progressLabel;  // shown on a terminal for runs longer than a second; empty: none
    // With FarEnd::Real: the far end, open. The session sets it to the UART's rate and format
    // when it starts, and from play or listen (by when its other side must be there) runs the
    // machine in step with the host against it.
    host::FarEnd* real = nullptr;
};

using oxal::Incoming;

struct Figures {
    uint64_t messagesOut = 0, bytesOut = 0;  // handed to the output device
    uint64_t messagesIn = 0, bytesIn = 0;    // delivered to the input client (SysEx whole)
    uint64_t errorsIn = 0;                   // MIM_ERROR and broken SysEx notifications
    uint64_t wireTx = 0, wireRx = 0;         // characters on the line
    // Of the characters received on the line: delivered, discarded by the MIDI rules, lost
    // (see analysis.h), adding up to wireRx; the lost ones by cause.
    uint64_t bytesDelivered = 0, bytesDiscarded = 0, bytesLost = 0;
    uint64_t lostUartOverrun = 0, lostRing = 0, lostNoBuffer = 0, lostOther = 0;
    uint64_t spliced = 0;   // notifications that match nothing on the line
    uint64_t overruns = 0;  // the UART's count
    uint64_t latencySamples = 0;
    pc::Nanoseconds latencyMean = 0, latencyMedian = 0, latencyMax = 0;
    double txUtilisation = 0, rxUtilisation = 0;  // busy share of the time the line was used
    pc::Nanoseconds playTime = 0;                 // from the first message to the quiet line
    pc::Nanoseconds virtualTime = 0;              // of the whole run
    // Loopback: what came back is what was sent. From a far end that sends: every message it
    // sent arrived, and nothing else.
    bool identical = false;
};

class Session {
public:
    // Boots the machine and opens what the settings ask for. On failure answers null with a
    // one-line reason in `error` and `badInput` set when the reason is the command line's
    // (an output file that cannot be created).
    static std::unique_ptr<Session> Start(const Settings& settings, std::string& error,
                                          bool& badInput);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Machine& machine() { return *machine_; }
    int comPort() const { return portIndex_ + 1; }
    uint32_t baud() const;
    uint8_t lineControl() const;
    host::LineFormat lineFormat() const { return {uart_->divisor(), uart_->lcr()}; }
    // The UART still holds a character to send.
    bool transmitting() const { return uart_->transmitting(); }

    // Plays the items (or the song's events) from a periodic 1 ms timer event, while the far
    // end sends `incoming` if given, and runs until the line is quiet. A run against a real far
    // end that a signal stops ends as a sequencer ends: a Note Off for every note still
    // sounding, the sustain pedal let go, All Notes Off on every channel the song used.
    Ending play(const std::vector<Item>& items, const Incoming* incoming = nullptr);
    Ending play(const smf::Song& song, const Incoming* incoming = nullptr);
    Ending play(smf::Player& player, const Incoming* incoming = nullptr);
    // The far end sends these bytes; runs until the line is quiet.
    void feed(const Incoming& incoming);
    // Receives from the real far end for `duration` (0: until a signal or the far end goes).
    Ending listen(pc::Nanoseconds duration);
    // Stops and closes the devices and writes the files. Answers an error text, or empty.
    std::string finish();

    // Every message the input client receives, whole, in the order of delivery: a SysEx that
    // spans several buffers when its last piece comes, a real-time byte that arrived inside it
    // before it. Called at interrupt time in the machine, and from finish() for a SysEx that
    // the end of the run cut short.
    std::function<void(const Received&)> onMessage;

    // Complete after finish().
    const Figures& figures() const { return figures_; }

    // The real far end: why it went (one line, empty while it is there), and how late the
    // bytes left for it against their times.
    std::string farEndFailure() const { return realTime_ ? realTime_->failure() : ""; }
    Pacing pacing() const { return realTime_ ? realTime_->pacing() : Pacing{}; }
    // The line in step with the host against a real far end, for a run that drives the machine
    // itself; null without a real far end.
    RealTimeLine* realTime() { return realTime_.get(); }
    // What a stopped play sent to leave nothing sounding: Note Offs, pedals let go, All Notes
    // Off.
    struct Silenced {
        size_t notes = 0, pedals = 0, channels = 0;
    };
    Silenced silenced() const { return silenced_; }

private:
    Session() = default;
    // The steps of Start; each answers an error text, or empty.
    std::string openOutputFiles();
    std::string copyWindowsDirectory();
    std::string boot(const std::filesystem::path& windir);
    std::string openTrace();
    std::string openDevices();
    std::string closeFiles();
    void countFigures();
    void attachObservers();
    static void CharacterReceived(void* session, pc::Nanoseconds time, uint8_t value);
    [[gnu::noinline]] void characterReceivedWithMore(pc::Nanoseconds time, uint8_t value);
    void record(const pc::WireByte& w, pc::Nanoseconds start);
    void openInput();
    void notification(const Received& r, bool starved);
    // A short message the input client took, as the driver packed it: the usual notification,
    // with no Received built unless a receiver wants one. The message goes on as its key (see
    // ShortMessageKey); the steps that call out are out of line, so that the usual way needs no
    // frame.
    static void ShortMessageIn(void* session, pc::Nanoseconds time, DWORD stamp, DWORD message);
    [[gnu::noinline]] void systemMessageIn(pc::Nanoseconds time, DWORD stamp, DWORD message);
    [[gnu::always_inline]] void shortMessageIn(pc::Nanoseconds time, DWORD stamp, uint32_t key);
    [[gnu::noinline]] void shortMessageInSysEx(pc::Nanoseconds time, DWORD stamp, uint32_t key);
    [[gnu::noinline]] void shortMessageNotWaited(pc::Nanoseconds time, DWORD stamp, uint32_t key);
    [[gnu::noinline]] void shortMessageOn(pc::Nanoseconds time, DWORD stamp, uint32_t key);
    void taken(const Received& r);
    void received(const Received& r);
    void handOn(const Received& r);
    // Joins SysEx pieces into whole messages and hands every message on in the order of
    // delivery (a short message outside a SysEx is shortMessageIn's).
    void deliverJoined(const Received& r);
    void serviceInput();
    Ending playFrom(ItemSource& source, const Incoming* incoming);
    void silence(Sequencer& seq);
    void startIncoming(const Incoming* incoming);
    void topUpIncoming();
    // What the line has not taken of the bytes handed over in place when the run ends is
    // queued on it as a copy.
    void endIncoming();
    bool incomingDone() const;
    void runUntilQuiet();
    void showProgress(pc::Nanoseconds end);
    // Lets `duration` of virtual time pass: at once, or in step with the host against a real
    // far end that is still there. Answers false when the run stopped or the far end went.
    bool advance(pc::Nanoseconds duration);
    bool paced() const { return realTime_ && !realTime_->gone(); }
    // Ties the machine's clock to the host's when a real-time run starts.
    void startClocks();
    Ending stopped() const {
        return realTime_ && realTime_->gone() ? Ending::Gone : Ending::Stopped;
    }

    Settings settings_;
    std::filesystem::path copy_;  // the private windows directory, removed at the end
    std::unique_ptr<Machine> machine_;
    int portIndex_ = 0;
    pc::Uart* uart_ = nullptr;
    pc::SerialLine* line_ = nullptr;
    WireLog wireLog_;
    WaveformTrace trace_;
    std::FILE* wireOut_ = nullptr;
    bool wireOutFailed_ = false;
    std::vector<std::filesystem::path> created_;

    // The wire, as the figures need it: the line counts it (from attachObservers() on).
    uint64_t received() const { return line_->figures().characters[1]; }
    pc::Nanoseconds started_ = 0, playStart_ = 0, quietAt_ = 0;
    ReceiveAnalysis analysis_;
    SentComparison comparison_;
    Figures figures_;

    bool tracing_ = false;
    bool recording_ = false;  // a wire log, --wire-out or a trace takes every character

    // What the far end sends, handed to the line a little ahead of time: enough waiting that the
    // line never runs dry between two bytes (it takes one at a time).
    static constexpr uint64_t kAhead = 64;
    const Incoming* incoming_ = nullptr;
    size_t incomingNext_ = 0;  // the next byte to hand over
    // Bytes back to back, without a real far end that sends on the same line, are handed over
    // in place (SerialLine::sendInPlace), up to incomingNext_.
    bool inPlace_ = false;
    uint64_t incomingHanded_ = 0;
    std::vector<uint8_t> incomingBatch_;  // the bytes handed over last, its room kept
    // Characters to come until the far end's next bytes are due (see countToTopUp); none due
    // without bytes to hand over.
    uint64_t untilTopUp_ = UINT64_MAX;
    void countToTopUp();

    InputClient input_;
    Received shortIn_{};         // a short message as its receivers see it, its room kept
    bool handingShort_ = false;  // shortIn_ is with them
    Received sysEx_{};           // the SysEx being joined from its pieces
    bool sysExOpen_ = false;
    uint32_t sysExFirstStamp_ = 0;  // the stamp of its first piece
    // Output client.
    HMIDIOUT midiOut_ = 0;
    uint64_t messagesOut_ = 0, bytesOut_ = 0;

    // Progress on a terminal.
    bool terminal_ = false;
    double wallStart_ = 0;
    double lastProgress_ = 0;
    bool progressShown_ = false;

    // A real far end.
    std::unique_ptr<RealTimeLine> realTime_;
    bool clocksStarted_ = false;
    Silenced silenced_;
    bool closing_ = false;           // the run has ended; what is left is to let the line go quiet
    std::function<bool()> stopNow_;  // what advance asks: the stop, or in closing a second one
};

}  // namespace oxal::run
