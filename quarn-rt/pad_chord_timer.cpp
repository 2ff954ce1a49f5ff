/*
 * Follows a chord through press, hold and release, with all state kept in the caller's
 * PadChordTimer.
 */
#include "quarn-rt/pad_chord_timer.h"

namespace quarn_rt {

namespace {

// A time stamped in the future counts as just now.
u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

}  // namespace

bool pad_chord_step(PadChordTimer& t, u16 chord, u16 down, u64 hold_ms, u64 now_ms) {
    if (chord == 0 || down != chord) {
        // last_seen moves only while the full chord is down, so a gap of 119 ms keeps the original
        // start time, while 120 ms ends the hold and rearms it.
        if (t.timing && since(now_ms, t.last_seen) >= PAD_CHORD_GAP_MS) {
            t.timing = false;
            t.fired = false;
        }
        return false;
    }
    if (!t.timing) {
        t.timing = true;
        t.since = now_ms;
    }
    t.last_seen = now_ms;
    if (since(now_ms, t.since) >= hold_ms && !t.fired) {
        t.fired = true;
        return true;
    }
    return false;
}

}  // namespace quarn_rt
