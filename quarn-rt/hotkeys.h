// Hotkeys: the held and released state of a list of key-combination bindings, stepped once per
// tick with that tick's key snapshot. A binding fires when one of its combinations goes down
// while none was held; a press within REPRESS_GUARD_MS of the binding's last release is
// swallowed (key bounce, or a modifier let go and pressed again).
#pragma once
#include "base/span.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/keys.h"

namespace quarn_rt {

using namespace base;

inline constexpr u64 REPRESS_GUARD_MS = 50;

struct HotkeyBinding {
    Vec<KeyCombo> combos;  // fires when any of them goes down; empty: never
    bool held = false;
    bool released = false;  // release_ms is set
    u64 release_ms = 0;
};

struct HotkeyTracker {
    Vec<HotkeyBinding> bindings;
};

// Appends a binding (not held, no release yet); its index is the previous binding count.
void hotkey_add_binding(HotkeyTracker& t, CSpan<KeyCombo> combos);

// Steps every binding in order with this tick's snapshot; the indices of the bindings that fired.
Vec<usize> hotkeys_fired(HotkeyTracker& t, const KeySnapshot& snap, u64 now_ms);

}  // namespace quarn_rt
