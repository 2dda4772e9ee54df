/*
 * Carries MIDI events between a JACK client's two ports and the thread that runs the machine,
 * through one ring for each direction. Open builds the client, rings and semaphore; activate()
 * must follow before events flow, and before connect(), since JACK connects only active clients.
 * Input goes from process() through toMachine_ to receive(), with the semaphore waking wait().
 * Output goes from send() through waiting_ and fromMachine_ to process(), which writes it one
 * period late. Each ring has one writer and one reader, and a record in it is a Header followed by
 * its bytes.
 */
#include "jack_client.h"

#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "bridge_clock.h"

namespace oxal::bridge {

namespace {

// What crosses a ring ahead of an event's bytes.
struct Header {
    jack_time_t time;  // JACK's clock, microseconds
    uint32_t size;
    // Fills the struct to 16 bytes, so that copying it as raw bytes carries no indeterminate
    // padding.
    uint32_t unused;
};

// JACK's own messages would mix with ours; the last one is kept for a failure's line.
std::mutex g_messageLock;
// Guarded by g_messageLock, since JACK may report from a thread other than the one that reads it.
std::string g_lastMessage;

void KeepMessage(const char* text) {
    std::lock_guard<std::mutex> lock(g_messageLock);
    g_lastMessage = text ? text : "";
}

void IgnoreMessage(const char*) {}

std::string LastMessage() {
    std::lock_guard<std::mutex> lock(g_messageLock);
    return g_lastMessage;
}

// Writes a header and its bytes so that the reader sees both or neither.
bool WriteWhole(jack_ringbuffer_t* ring, const Header& header, const void* bytes) {
    // A record that does not fit leaves the ring untouched, so the caller can retry it or count it
    // as dropped.
    size_t total = sizeof header + header.size;
    if (jack_ringbuffer_write_space(ring) < total) return false;
    jack_ringbuffer_data_t v[2];
    // The free space may wrap round the end of the ring, so it comes as two segments.
    jack_ringbuffer_get_write_vector(ring, v);
    const char* parts[2] = {reinterpret_cast<const char*>(&header),
                            static_cast<const char*>(bytes)};
    size_t lengths[2] = {sizeof header, header.size};
    size_t segment = 0, at = 0;
    for (int p = 0; p < 2; ++p) {
        size_t done = 0;
        while (done < lengths[p]) {
            // The first segment is used up. With 10 bytes free before the end, a 16-byte header
            // puts 10 there and 6 at the start of the second segment, and the event's bytes follow
            // at offset 6. The space check above guarantees that the second segment has room.
            if (at == v[segment].len) {
                ++segment;
                at = 0;
            }
            size_t n = std::min(lengths[p] - done, v[segment].len - at);
            std::memcpy(v[segment].buf + at, parts[p] + done, n);
            done += n;
            at += n;
        }
    }
    // Moves the write position once, after both parts are copied: this is what keeps the reader
    // from seeing a header without its bytes.
    jack_ringbuffer_write_advance(ring, total);
    return true;
}

// Makes a client name match literally in a port pattern: "a.b" becomes "a\.b", which does not
// match "axb".
std::string EscapeForRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::unique_ptr<JackLink> JackLink::Open(const Options& options, std::string& error,
                                         Failure& failure) {
    // Holds for every early return except the missing server; None is set only once everything is
    // in place.
    failure = Failure::Other;
    jack_set_error_function(KeepMessage);
    jack_set_info_function(IgnoreMessage);
    // From here the destructor undoes whatever has been set up, so each failure below can simply
    // return null.
    std::unique_ptr<JackLink> link(new JackLink());
    const char* environment = std::getenv("JACK_DEFAULT_SERVER");
    link->serverName_ = !options.serverName.empty()   ? options.serverName
                        : environment && *environment ? environment
                                                      : "default";
    jack_status_t status = jack_status_t(0);
    int flags = JackNoStartServer;
    // JackServerName tells jack_client_open that a server name follows the status argument, so the
    // flag and the extra argument must go together.
    if (!options.serverName.empty()) flags |= JackServerName;
    link->client_ =
        options.serverName.empty()
            ? jack_client_open(options.clientName.c_str(), jack_options_t(flags), &status)
            : jack_client_open(options.clientName.c_str(), jack_options_t(flags), &status,
                               options.serverName.c_str());
    if (!link->client_) {
        if (status & JackServerFailed) {
            failure = Failure::NoServer;
            error = "no JACK server is running (server \"" + link->serverName_ +
                    "\"): start one (jackd, or a PipeWire session with its JACK support), "
                    "or name it with JACK_DEFAULT_SERVER";
        } else if (status & JackNameNotUnique) {
            error = "the JACK client name \"" + options.clientName + "\" is taken";
        } else if (status & JackVersionError) {
            error = "the JACK server speaks another protocol version than this libjack";
        } else {
            std::string message = LastMessage();
            char code[16];
            std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(status));
            error = "cannot open a JACK client on server \"" + link->serverName_ + "\" (status " +
                    code + (message.empty() ? "" : ": " + message) + ")";
        }
        return nullptr;
    }
    link->in_ =
        jack_port_register(link->client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    link->out_ =
        jack_port_register(link->client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!link->in_ || !link->out_) {
        error = "cannot register the JACK MIDI ports";
        return nullptr;
    }
    link->toMachine_ = jack_ringbuffer_create(options.ringBytes);
    link->fromMachine_ = jack_ringbuffer_create(options.ringBytes);
    if (!link->toMachine_ || !link->fromMachine_) {
        error = "no memory for the JACK ring buffers";
        return nullptr;
    }
    // Half of what the empty ring holds, with room for the header.
    link->largestEvent_ =
        std::max<size_t>(jack_ringbuffer_write_space(link->fromMachine_) / 2, sizeof(Header) + 1) -
        sizeof(Header);
    // Locked, where the limits allow, so that the process thread never waits for a page.
    jack_ringbuffer_mlock(link->toMachine_);
    jack_ringbuffer_mlock(link->fromMachine_);
    // Private to this process and starting at zero, so the first wait sleeps until something is
    // posted.
    if (sem_init(&link->wake_, 0, 0) != 0) {
        error = std::string("cannot make a semaphore: ") + std::strerror(errno);
        return nullptr;
    }
    // Lets the destructor tell an initialised semaphore from one that was never made.
    link->semaphore_ = true;
    // Both clocks are the host's monotonic clock on Linux; the difference is measured anyway.
    uint64_t before = HostNow();
    // Read between two host readings and compared with their midpoint. For host readings of
    // 5000000 and 5004000 ns the midpoint is 5002 us, so a JACK time of 5010 gives a difference of
    // 8. Halving before adding keeps the sum from overflowing.
    jack_time_t jack = jack_get_time();
    uint64_t after = HostNow();
    link->jackMinusHost_ =
        static_cast<int64_t>(jack) - static_cast<int64_t>((before / 2 + after / 2) / 1000);
    // JACK keeps this raw pointer, so the object must stay at its address until the client is
    // closed. Both callbacks are set before activate(), as JACK requires.
    if (jack_set_process_callback(link->client_, Process, link.get()) != 0) {
        error = "cannot set the JACK process callback";
        return nullptr;
    }
    jack_on_info_shutdown(link->client_, Shutdown, link.get());
    failure = Failure::None;
    return link;
}

// The client is closed first: until then JACK's threads may still use the rings and the semaphore.
JackLink::~JackLink() {
    if (client_) {
        if (active_ && !gone()) jack_deactivate(client_);
        jack_client_close(client_);
    }
    if (toMachine_) jack_ringbuffer_free(toMachine_);
    if (fromMachine_) jack_ringbuffer_free(fromMachine_);
    if (semaphore_) sem_destroy(&wake_);
}

std::string JackLink::activate() {
    if (jack_activate(client_) != 0) return "cannot activate the JACK client";
    active_ = true;
    return "";
}

std::string JackLink::connect(const std::string& name, std::vector<std::string>& made) {
    std::vector<std::string> ports;
    // A colon marks a full port name, which is checked here so that a missing port and a port of
    // the wrong type get different messages.
    if (name.find(':') != std::string::npos) {
        jack_port_t* p = jack_port_by_name(client_, name.c_str());
        if (!p) return "--connect " + name + ": no such JACK port";
        if (std::strcmp(jack_port_type(p), JACK_DEFAULT_MIDI_TYPE) != 0)
            return "--connect " + name + ": not a MIDI port";
        ports.push_back(name);
    } else {
        // Built in steps: GCC 12 sees a false overlap in "^" + std::string (its -Wrestrict).
        std::string pattern = "^";
        pattern += EscapeForRegex(name);
        // The colon ends the client name, so that "seq" does not also match "seq2:out".
        pattern += ':';
        const char** found = jack_get_ports(client_, pattern.c_str(), JACK_DEFAULT_MIDI_TYPE, 0);
        for (const char** p = found; p && *p; ++p) ports.push_back(*p);
        if (found) jack_free(found);
        if (ports.empty())
            return "--connect " + name + ": no JACK client with MIDI ports of that name";
    }
    for (const std::string& port : ports) {
        jack_port_t* p = jack_port_by_name(client_, port.c_str());
        // A port that has vanished since the listing, or one of our own, is skipped without an
        // error.
        if (!p || jack_port_is_mine(client_, p)) continue;
        bool sends = jack_port_flags(p) & JackPortIsOutput;
        std::string from = sends ? port : outputPortName();
        std::string to = sends ? inputPortName() : port;
        // JACK connects only the ports of active clients: one that has just registered its
        // ports gets a moment to become active.
        int r = jack_connect(client_, from.c_str(), to.c_str());
        // Up to 20 more tries, 100 ms apart, give each port about two seconds. EEXIST means the
        // connection is already there, which counts as success.
        for (int tries = 0; r != 0 && r != EEXIST && tries < 20; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            r = jack_connect(client_, from.c_str(), to.c_str());
        }
        // Connections made before the failure stay, and `made` lists them.
        if (r != 0 && r != EEXIST)
            return "--connect " + name + ": cannot connect " + from + " to " + to;
        made.push_back(from + " -> " + to);
    }
    return "";
}

std::string JackLink::clientName() const {
    return jack_get_client_name(client_);
}
std::string JackLink::inputPortName() const {
    return jack_port_name(in_);
}
std::string JackLink::outputPortName() const {
    return jack_port_name(out_);
}
uint32_t JackLink::sampleRate() const {
    return jack_get_sample_rate(client_);
}
uint32_t JackLink::bufferSize() const {
    return jack_get_buffer_size(client_);
}

uint64_t JackLink::jackToHost(jack_time_t t) const {
    // A time before the host clock's zero becomes 0 instead of wrapping to a huge unsigned value.
    int64_t us = static_cast<int64_t>(t) - jackMinusHost_;
    return us > 0 ? static_cast<uint64_t>(us) * 1000 : 0;
}

jack_time_t JackLink::hostToJack(uint64_t host) const {
    // Whole microseconds only: with a difference of 8, host time 7000900 ns becomes 7008, and
    // jackToHost turns that back into 7000000.
    return static_cast<jack_time_t>(static_cast<int64_t>(host / 1000) + jackMinusHost_);
}

int JackLink::Process(jack_nframes_t frames, void* self) {
    return static_cast<JackLink*>(self)->process(frames);
}

void JackLink::Shutdown(jack_status_t, const char* reason, void* self) {
    auto* link = static_cast<JackLink*>(self);
    std::snprintf(link->goneReason_, sizeof link->goneReason_, "%s", reason ? reason : "");
    // The release store comes after the reason is written, so a thread that sees gone() true can
    // read the whole text. Call goneReason() only after that.
    link->gone_.store(true, std::memory_order_release);
    // Ends a wait() in progress, so the machine's thread learns of the loss before its deadline.
    sem_post(&link->wake_);
}

std::string JackLink::goneReason() const {
    return goneReason_;
}

// The process thread: no locks, no allocation, no system call but the semaphore's post.
int JackLink::process(jack_nframes_t frames) {
    // The frame at which this period starts; event times in the port buffers are offsets from it.
    jack_nframes_t start = jack_last_frame_time(client_);

    void* in = jack_port_get_buffer(in_, frames);
    uint32_t count = jack_midi_get_event_count(in);
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, in, i) != 0 || e.size == 0) continue;
        Header h{jack_frames_to_time(client_, start + e.time), static_cast<uint32_t>(e.size), 0};
        if (WriteWhole(toMachine_, h, e.buffer))
            any = true;
        else
            droppedIn_.fetch_add(1, std::memory_order_relaxed);
    }
    // One post serves the whole period, because the reader can go on calling receive() until it
    // answers false.
    if (any) sem_post(&wake_);

    // An event delivered at frame f of the last period goes out at f + one period: the frame of
    // this period at the same place. One delivered during this period waits for the next.
    void* out = jack_port_get_buffer(out_, frames);
    // JACK requires the output buffer to be cleared in each period before events are reserved in
    // it.
    jack_midi_clear_buffer(out);
    // The offset of the last event written; JACK takes events only in frame order, so no later one
    // may go below it.
    jack_nframes_t last = 0;
    // The rest of an event begun in an earlier period continues at the first frame of this one.
    if (partLeft_) partOffset_ = 0;
    for (;;) {
        // Zero means that the ring stands at a header; otherwise it stands at the remaining bytes
        // of an event whose header is already taken.
        if (partLeft_ == 0) {
            Header h;
            if (jack_ringbuffer_read_space(fromMachine_) < sizeof h) break;
            // Only peeked, because an event that is not yet due must stay in the ring for the next
            // period.
            jack_ringbuffer_peek(fromMachine_, reinterpret_cast<char*>(&h), sizeof h);
            jack_nframes_t frame = jack_time_to_frames(client_, h.time);
            // Subtracting unsigned and then reading the result as signed stays right when the
            // frame counter wraps.
            int32_t ahead = static_cast<int32_t>(frame - start);
            if (ahead >= 0) break;
            // With 256 frames and a start of 10000, an event at frame 9900 is 100 behind and goes
            // out at offset 156. One at frame 9000 would land at -744, so the clamp moves it up to
            // `last`.
            int64_t offset = static_cast<int64_t>(ahead) + frames;
            offset = std::clamp<int64_t>(offset, last, frames - 1);
            jack_ringbuffer_read_advance(fromMachine_, sizeof h);
            partLeft_ = h.size;
            partOffset_ = static_cast<jack_nframes_t>(offset);
            if (partLeft_ == 0) continue;
        }
        jack_nframes_t offset = std::max(partOffset_, last);
        size_t room = jack_midi_max_event_size(out);
        size_t take = std::min<size_t>(partLeft_, room);
        // An event larger than a period's buffer goes in parts, each in a buffer of its own.
        if (take == 0 || (take < partLeft_ && jack_midi_get_event_count(out) > 0)) break;
        jack_midi_data_t* to = jack_midi_event_reserve(out, offset, take);
        // partLeft_ still counts the unread bytes, so the next period takes up the event where
        // this one stopped.
        if (!to) break;
        jack_ringbuffer_read(fromMachine_, reinterpret_cast<char*>(to), take);
        partLeft_ -= static_cast<uint32_t>(take);
        last = offset;
    }
    return 0;
}

bool JackLink::receive(JackEvent& event) {
    Header h;
    // A header is never visible without its bytes, so this one check covers both reads.
    if (jack_ringbuffer_read_space(toMachine_) < sizeof h) return false;
    jack_ringbuffer_read(toMachine_, reinterpret_cast<char*>(&h), sizeof h);
    event.hostTime = jackToHost(h.time);
    event.bytes.resize(h.size);
    jack_ringbuffer_read(toMachine_, reinterpret_cast<char*>(event.bytes.data()), h.size);
    return true;
}

void JackLink::send(uint64_t hostTime, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    // An event goes into the ring whole. One that even an empty ring could not hold would wait
    // for ever, and all that came after it: it goes in parts at the one time, as the output port
    // sends an event larger than a period's buffer.
    size_t largest = largestEvent_;
    jack_time_t time = hostToJack(hostTime);
    for (size_t at = 0; at < bytes.size();) {
        // The default ring of 1 << 20 bytes holds 1048575, and half of that less the 16-byte
        // header is 524271. A 600000-byte event therefore goes as 524271 and 75729 bytes.
        size_t n = std::min(bytes.size() - at, largest);
        std::vector<uint8_t> whole(sizeof(Header) + n);
        Header h{time, static_cast<uint32_t>(n), 0};
        std::memcpy(whole.data(), &h, sizeof h);
        std::memcpy(whole.data() + sizeof h, bytes.data() + at, n);
        // Queued even when the ring has room, so that an event cannot overtake those already
        // waiting.
        waiting_.push_back(std::move(whole));
        at += n;
    }
    flush();
}

void JackLink::flush() {
    while (!waiting_.empty()) {
        const std::vector<uint8_t>& w = waiting_.front();
        Header h;
        std::memcpy(&h, w.data(), sizeof h);
        // Stops at the first record that does not fit, to keep the order. Nothing here retries by
        // itself, so the machine's thread must call flush() again.
        if (!WriteWhole(fromMachine_, h, w.data() + sizeof h)) break;
        waiting_.pop_front();
    }
}

bool JackLink::sending() const {
    // Looks at the places in the order an event passes through them, the last being an event
    // partly written to the port.
    return !waiting_.empty() || jack_ringbuffer_read_space(fromMachine_) > 0 || partLeft_ > 0;
}

void JackLink::wait(uint64_t hostDeadline) {
    timespec t;
    // The deadline is an absolute time in nanoseconds: 2500000000 becomes 2 s and 500000000 ns. A
    // post made before the call is not lost, since the semaphore counts it and the wait returns at
    // once.
    t.tv_sec = static_cast<time_t>(hostDeadline / 1000000000u);
    t.tv_nsec = static_cast<long>(hostDeadline % 1000000000u);
    // EINTR (a signal) and ETIMEDOUT both mean: look again.
    sem_clockwait(&wake_, CLOCK_MONOTONIC, &t);
}

}  // namespace oxal::bridge
