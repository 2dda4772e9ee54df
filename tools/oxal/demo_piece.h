// The piece that `oxal demo` plays.
#pragma once
#include <vector>

#include "smf.h"

namespace oxal {

// Four bars at 120 beats a minute: General MIDI System On, programs and controllers, a
// sequencer's Start, clocks at 24 a quarter note and Stop, drums, bass, chords and a tune with
// pitch bend and pressure, and a bulk dump of 4 KB in the second bar, during which the notes
// and clocks wait their turn on the wire.
std::vector<smf::Recorded> DemoPiece();

}  // namespace oxal
