// Menu keys: the presses of the 86 keys from one tick to the next, with the same re-press guard
// as hotkeys, the quick taps that fell between two ticks (counted on the bus), and what each key
// means to a menu.
#pragma once
#include "base/option.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/keys.h"
#include "quarn-rt/menu_input.h"

namespace quarn_rt {

using namespace base;

// A release this recent (or newer) swallows the next press of the same key.
inline constexpr u64 KEY_RELEASE_KEEP_MS = 49;

struct KeyTracker {
    bool held[KEY_COUNT] = {};
    bool held_before[KEY_COUNT] = {};  // held at the previous step, for the tap counters
    bool released[KEY_COUNT] = {};     // a release record exists
    u64 release_ms[KEY_COUNT] = {};
};

// The keys newly pressed in this step, in key order. A key pressed again while its release
// record (at most 49 ms old) exists becomes held without a press.
Vec<Key> key_presses(KeyTracker& t, const KeySnapshot& snap, u64 now_ms);
// Keys down now count as held, release records are cleared: used when a menu opens or closes so
// that keys already down are not taken as presses.
void key_tracker_reset(KeyTracker& t, const KeySnapshot& snap);

// A menu's copy of the bus's 256 tap counters.
struct TapCopy {
    bool taken = false;  // the first call only keeps the copy
    u32 counts[256] = {};
};

// The bus's tap counters for reading, when the block holds its magic.
Option<const u32*> bus_tap_counters();

// Adds the keys tapped between two ticks to `presses` (after key_presses ran on `t` this tick):
// a key whose counter moved since the copy, that is not down now, was not held at the previous
// step and is not already a press. `counters` null reads as all zero.
void tap_presses(TapCopy& copy, const u32* counters, const KeyTracker& t, const KeySnapshot& snap,
                 Vec<Key>& presses);

// What a key means to a menu; shift picks upper-case letters and '_' on Minus.
Option<MenuInput> key_menu_input(Key key, bool shift);
// The navigation bits of every key down in the snapshot (read without shift).
u8 keyboard_nav_bits(const KeySnapshot& snap);

}  // namespace quarn_rt
