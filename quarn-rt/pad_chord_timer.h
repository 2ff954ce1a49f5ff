// A pad chord held for a hold time: the timer that fires it once per hold. Gaps shorter than
// PAD_CHORD_GAP_MS in the hold do not restart it; it can fire again only after the chord was
// released for that long.
#pragma once
#include "base/types.h"

namespace quarn_rt {

using namespace base;

inline constexpr u64 PAD_CHORD_GAP_MS = 120;

struct PadChordTimer {
    bool timing = false;
    u64 since = 0;
    u64 last_seen = 0;
    bool fired = false;
};

// Steps the timer with the chord's buttons that are down now (`down` = chord AND the pad's
// buttons); true when the chord fires in this step.
bool pad_chord_step(PadChordTimer& t, u16 chord, u16 down, u64 hold_ms, u64 now_ms);

}  // namespace quarn_rt
