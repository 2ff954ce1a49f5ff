/*
 * Turns key snapshots into the indices of fired bindings by comparing each binding's state now
 * with the flags its previous step left, so the order of the steps matters.
 */
#include "quarn-rt/hotkeys.h"

namespace quarn_rt {

namespace {

bool any_combo_held(const HotkeyBinding& b, const KeySnapshot& snap) {
    for (const KeyCombo& c : b.combos)
        if (combo_held(c, snap)) return true;
    return false;
}

// A release stamped in the future counts as just now.
u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

}  // namespace

void hotkey_add_binding(HotkeyTracker& t, CSpan<KeyCombo> combos) {
    HotkeyBinding b;
    b.combos = Vec<KeyCombo>::from(combos);
    t.bindings.push(move(b));
}

Vec<usize> hotkeys_fired(HotkeyTracker& t, const KeySnapshot& snap, u64 now_ms) {
    Vec<usize> fired;
    for (usize i = 0; i < t.bindings.len(); i++) {
        HotkeyBinding& b = t.bindings[i];
        if (any_combo_held(b, snap)) {
            // With a release at 1000 ms, a press at 1049 is guarded and one at 1050 fires.
            bool guarded = b.released && since(now_ms, b.release_ms) < REPRESS_GUARD_MS;
            if (!b.held && !guarded) fired.push(i);
            // Set even for a swallowed press, so keeping the combination down does not fire it
            // once the guard runs out.
            b.held = true;
        } else {
            if (b.held) {
                b.released = true;
                b.release_ms = now_ms;
            }
            b.held = false;
        }
    }
    return fired;
}

}  // namespace quarn_rt
