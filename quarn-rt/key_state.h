// The keyboard as one tick sees it: a snapshot of the 256 virtual keys, taken once per tick
// without window messages, and the questions the trackers ask of it.
//
// While the game's window is in front the snapshot asks the Windows asynchronous key state for
// every code; otherwise it copies the game's own key state, so keys typed into another window
// never reach the framework.
#pragma once
#include "base/types.h"
#include "quarn-rt/keys.h"

namespace quarn_rt {

using namespace base;

// One byte per virtual-key code; bit 7 set means down.
struct KeySnapshot {
    u8 vk[256];
};

inline constexpr u8 KEY_DOWN_BIT = 0x80;

// The key's code is down; for Shift, Ctrl and Alt also when the left or right code of the set is.
bool key_down(const KeySnapshot& snap, Key key);
// The key is down, and each of Ctrl, Shift and Alt is down exactly when its flag is set: extra
// modifiers held make the combination not held.
bool combo_held(KeyCombo c, const KeySnapshot& snap);

// The foreground window belongs to this process (no foreground window, or no window functions:
// false).
bool game_window_focused();

// This tick's snapshot. Focused: the asynchronous key state of codes 8..254 (all up when the
// function is missing). Not focused: the game's key buffer, copied until its index reads the same
// before and after (at most four copies); all up off the measured build or when it cannot be read.
KeySnapshot key_snapshot();

}  // namespace quarn_rt
