// One run of the simulated PC as the oxal command drives it: a machine booted on the user's
// windows directory (or on a private copy of it when the run changes the port or the rate), the
// observers that log and trace the serial line, an input client that records what arrives and a
// sequencer that plays a song through the output device from a multimedia timer callback.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"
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
};

// A notification the input client took, as it came.
struct Received {
    pc::Nanoseconds time;  // virtual time of the callback
    uint32_t stamp;        // the driver's time stamp: milliseconds since input was started
    UINT message;          // MIM_DATA, MIM_LONGDATA or MIM_ERROR
    std::vector<uint8_t> bytes;
};

// A message to send, at a time from the start of playing.
struct Item {
    uint64_t time;  // nanoseconds
    bool longData;  // midiOutLongMsg rather than midiOutShortMsg
    std::vector<uint8_t> bytes;
};
// What a sequencer sends for a song: a channel or system-common message as a short message; a
// SysEx event, or an escape that is not exactly one short message, as a long message.
std::vector<Item> ItemsOf(const smf::Song& song);

struct Figures {
    uint64_t messagesOut = 0, bytesOut = 0;  // handed to the output device
    uint64_t messagesIn = 0, bytesIn = 0;    // delivered to the input client (SysEx whole)
    uint64_t errorsIn = 0;                   // MIM_ERROR notifications
    uint64_t wireTx = 0, wireRx = 0;         // characters on the line
    uint64_t bytesLost = 0;                  // received on the line, never delivered
    uint64_t overruns = 0;                   // the UART's count
    uint64_t latencySamples = 0;
    pc::Nanoseconds latencyMean = 0, latencyMedian = 0, latencyMax = 0;
    double txUtilisation = 0, rxUtilisation = 0;  // busy share of the time the line was used
    pc::Nanoseconds playTime = 0;                 // from the first message to the quiet line
    pc::Nanoseconds virtualTime = 0;              // of the whole run
    bool identical = false;                       // loopback: what came back is what was sent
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

    // Plays the items from a periodic 1 ms timer event and runs until the line is quiet.
    void play(const std::vector<Item>& items);
    // The far end sends these bytes back to back from now; runs until the line is quiet.
    void feed(const std::vector<uint8_t>& bytes);
    // Stops and closes the devices and writes the files. Answers an error text, or empty.
    std::string finish();

    const std::vector<Received>& received() const { return received_; }
    // What came in as whole messages: short messages as they came, SysEx pieces joined into
    // their messages (a piece that does not start with F0 continues the one before).
    std::vector<Received> messages() const;
    Figures figures() const;

private:
    Session() = default;
    void attachObservers();
    void openInput();
    void serviceInput();
    void runUntilQuiet();
    void showProgress(pc::Nanoseconds end);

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

    // The wire, as the analysis needs it.
    struct RxByte {
        pc::Nanoseconds time;
        uint8_t value;
    };
    std::vector<RxByte> rx_;
    uint64_t tx_ = 0;
    pc::Nanoseconds txBusy_ = 0, rxBusy_ = 0;
    pc::Nanoseconds firstCharacter_ = 0, lastCharacter_ = 0;
    bool anyCharacter_ = false;
    pc::Nanoseconds started_ = 0, playStart_ = 0, quietAt_ = 0;

    // Input client.
    HMIDIIN midiIn_ = 0;
    std::vector<FARPTR> returned_;  // headers back from the driver, to queue again at task time
    std::vector<Received> received_;
    // Output client.
    HMIDIOUT midiOut_ = 0;
    std::vector<Item> sent_;
    uint64_t messagesOut_ = 0, bytesOut_ = 0;

    // Progress on a terminal.
    bool terminal_ = false;
    double wallStart_ = 0;
    double lastProgress_ = 0;
    bool progressShown_ = false;
};

}  // namespace oxal::run
