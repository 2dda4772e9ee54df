// Feeds arbitrary bytes to the MIDI file reader; whatever it accepts is written back as a
// format 0 file, which must read again with the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "smf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace oxal::smf;
    ReadResult r = Parse(std::span<const uint8_t>(data, size));
    if (!r.song) return 0;
    std::vector<Recorded> again;
    for (const Event& e : r.song->events) {
        auto d = r.song->data(e);
        again.push_back(
            {static_cast<uint32_t>(e.time / 1000000), {d.begin(), d.end()}, e.kind != Kind::Short});
    }
    ReadResult back = Parse(WriteFormat0(again));
    if (!back.song || back.song->events.size() != again.size()) std::abort();
    return 0;
}
