// Round-trip latency through oxal bridge, measured in JACK frames: a message leaves a JACK client
// at a known frame, goes through OXALMID onto the line, back through the loopback plug and
// OXALMID's input, and returns to a JACK client, whose frame of arrival gives the latency.
//
//   jack_latency [--chain] [--samples N] [--size BYTES]
//
// Without --chain one client both sends and receives, as jack_midi_latency_test does: the graph
// then has a loop, and JACK runs one of the two clients a period behind the other. With --chain a
// sender and a receiver client stand on either side of the bridge and the graph has no loop.
// Prints minimum, median, 99th percentile and maximum in milliseconds.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Record {
    uint32_t id;
    jack_nframes_t frame;
};

struct Side {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
};

struct Run {
    Side out, in;
    size_t size = 3;
    uint32_t samples = 500;
    uint32_t every = 4;  // periods between two messages
    std::atomic<uint32_t> sent{0};
    uint64_t cycles = 0;
    jack_ringbuffer_t* sends = nullptr;     // Record per message sent
    jack_ringbuffer_t* receives = nullptr;  // Record per message received
};

// The message for an id: a Note On whose key and velocity carry it, or a SysEx of `size` bytes
// that carries it in its first data bytes.
void Encode(uint32_t id, size_t size, jack_midi_data_t* m) {
    if (size <= 3) {
        m[0] = 0x90;
        m[1] = static_cast<uint8_t>(id & 0x7F);
        m[2] = static_cast<uint8_t>(1 + (id >> 7) % 127);
        return;
    }
    m[0] = 0xF0;
    m[1] = 0x7D;
    m[2] = static_cast<uint8_t>(id & 0x7F);
    m[3] = static_cast<uint8_t>((id >> 7) & 0x7F);
    for (size_t i = 4; i + 1 < size; ++i) m[i] = static_cast<uint8_t>(i & 0x7F);
    m[size - 1] = 0xF7;
}

bool Decode(const jack_midi_event_t& e, size_t size, uint32_t& id) {
    if (e.size != size) return false;
    if (size <= 3) {
        if (e.buffer[0] != 0x90) return false;
        id = e.buffer[1] | ((e.buffer[2] - 1u) << 7);
        return true;
    }
    if (e.buffer[0] != 0xF0 || e.buffer[1] != 0x7D) return false;
    id = e.buffer[2] | (e.buffer[3] << 7);
    return true;
}

void Send(Run& r, jack_nframes_t frames) {
    void* out = jack_port_get_buffer(r.out.port, frames);
    jack_midi_clear_buffer(out);
    if (++r.cycles % r.every != 0 || r.sent >= r.samples) return;
    // Somewhere in the period, a different place each time.
    jack_nframes_t offset = static_cast<jack_nframes_t>((r.cycles * 37) % frames);
    jack_midi_data_t* m = jack_midi_event_reserve(out, offset, r.size);
    if (!m) return;
    uint32_t id = r.sent;
    Encode(id, r.size, m);
    Record rec{id, jack_last_frame_time(r.out.client) + offset};
    jack_ringbuffer_write(r.sends, reinterpret_cast<const char*>(&rec), sizeof rec);
    r.sent = id + 1;
}

void Receive(Run& r, jack_nframes_t frames) {
    void* in = jack_port_get_buffer(r.in.port, frames);
    jack_nframes_t start = jack_last_frame_time(r.in.client);
    for (uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
        jack_midi_event_t e;
        uint32_t id;
        if (jack_midi_event_get(&e, in, i) != 0 || !Decode(e, r.size, id)) continue;
        Record rec{id, start + e.time};
        jack_ringbuffer_write(r.receives, reinterpret_cast<const char*>(&rec), sizeof rec);
    }
}

int ProcessBoth(jack_nframes_t frames, void* arg) {
    Run& r = *static_cast<Run*>(arg);
    Send(r, frames);
    Receive(r, frames);
    return 0;
}
int ProcessSender(jack_nframes_t frames, void* arg) {
    Send(*static_cast<Run*>(arg), frames);
    return 0;
}
int ProcessReceiver(jack_nframes_t frames, void* arg) {
    Receive(*static_cast<Run*>(arg), frames);
    return 0;
}

jack_client_t* Open(const char* name) {
    jack_status_t status;
    jack_client_t* c = jack_client_open(name, JackNoStartServer, &status);
    if (!c) std::fprintf(stderr, "jack_latency: no JACK server (status 0x%x)\n", status);
    return c;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    Run r;
    bool chain = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--chain") {
            chain = true;
        } else if (a == "--samples" && i + 1 < argc) {
            r.samples = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--size" && i + 1 < argc) {
            r.size = static_cast<size_t>(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: jack_latency [--chain] [--samples N] [--size BYTES]\n");
            return 2;
        }
    }
    if (r.size < 3 || r.size > 4096 || r.samples < 1 || r.samples > 16384) {
        std::fprintf(stderr, "jack_latency: --size 3 to 4096, --samples 1 to 16384\n");
        return 2;
    }
    r.sends = jack_ringbuffer_create(sizeof(Record) * 32768);
    r.receives = jack_ringbuffer_create(sizeof(Record) * 32768);
    r.out.client = Open(chain ? "latency_out" : "latency");
    if (!r.out.client) return 1;
    r.in.client = chain ? Open("latency_in") : r.out.client;
    if (!r.in.client) return 1;
    r.out.port =
        jack_port_register(r.out.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    r.in.port = jack_port_register(r.in.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    uint32_t rate = jack_get_sample_rate(r.out.client);
    uint32_t period = jack_get_buffer_size(r.out.client);
    // The line must be free before the next message: its character times, with room to spare.
    double characterMs = static_cast<double>(r.size) * 10.0 / 38400.0 * 1000.0;
    double periodMs = 1000.0 * period / rate;
    r.every = std::max<uint32_t>(4, static_cast<uint32_t>(2 * characterMs / periodMs) + 2);
    if (chain) {
        jack_set_process_callback(r.out.client, ProcessSender, &r);
        jack_set_process_callback(r.in.client, ProcessReceiver, &r);
        jack_activate(r.in.client);
        jack_activate(r.out.client);
    } else {
        jack_set_process_callback(r.out.client, ProcessBoth, &r);
        jack_activate(r.out.client);
    }
    if (jack_connect(r.out.client, jack_port_name(r.out.port), "oxal:midi_in") != 0 ||
        jack_connect(r.in.client, "oxal:midi_out", jack_port_name(r.in.port)) != 0) {
        std::fprintf(stderr, "jack_latency: cannot connect to oxal:midi_in and oxal:midi_out\n");
        return 1;
    }

    std::vector<jack_nframes_t> sentAt(r.samples, 0), gotAt(r.samples, 0);
    std::vector<bool> got(r.samples, false);
    uint32_t received = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        Record rec;
        while (jack_ringbuffer_read(r.sends, reinterpret_cast<char*>(&rec), sizeof rec) ==
               sizeof rec)
            if (rec.id < r.samples) sentAt[rec.id] = rec.frame;
        while (jack_ringbuffer_read(r.receives, reinterpret_cast<char*>(&rec), sizeof rec) ==
               sizeof rec) {
            if (rec.id < r.samples && !got[rec.id]) {
                got[rec.id] = true;
                gotAt[rec.id] = rec.frame;
                ++received;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            }
        }
        if (received == r.samples) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    jack_client_close(r.out.client);
    if (chain) jack_client_close(r.in.client);

    std::vector<double> ms;
    for (uint32_t i = 0; i < r.samples; ++i)
        if (got[i]) ms.push_back(1000.0 * static_cast<double>(gotAt[i] - sentAt[i]) / rate);
    double floorMs = characterMs + periodMs;
    std::printf("%s, %zu-byte messages, %u Hz, %u frames a period (%.3f ms)\n",
                chain ? "chain: sender -> oxal -> receiver" : "loop: one client out and in", r.size,
                rate, period, periodMs);
    std::printf("received   %zu of %u\n", ms.size(), r.samples);
    if (ms.empty()) return 1;
    std::printf("floor      %.3f ms (%.3f ms on the line + one period)\n", floorMs, characterMs);
    std::printf("latency    min %.3f  median %.3f  p99 %.3f  max %.3f ms\n",
                *std::min_element(ms.begin(), ms.end()), Percentile(ms, 0.5), Percentile(ms, 0.99),
                *std::max_element(ms.begin(), ms.end()));
    std::printf("over floor min %+.3f  median %+.3f  p99 %+.3f  max %+.3f ms\n",
                *std::min_element(ms.begin(), ms.end()) - floorMs, Percentile(ms, 0.5) - floorMs,
                Percentile(ms, 0.99) - floorMs, *std::max_element(ms.begin(), ms.end()) - floorMs);
    return ms.size() == r.samples ? 0 : 1;
}
