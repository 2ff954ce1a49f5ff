// The pad menu: a pad chord held for a moment opens this mod's menu (or closes the open one)
// without a keyboard. It runs once per tick after the triggered actions.
#pragma once
#include "base/types.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/pad_chord_timer.h"

namespace quarn {

using namespace base;

struct FrameworkState;

// The hold-back of game controls lasts this long past the last chord button.
inline constexpr u64 PAD_CHORD_HOLD_BACK_MS = 350;

struct PadMenuState {
    quarn_rt::PadChordTimer timer;
    u16 chord = 0;    // chord in use: the settings' until an election replaces it
    u64 hold_ms = 0;  // hold time in use
    bool hosting = false;
    bool host_known = false;
    u64 held_back_until = 0;  // 0: not holding back
};

// The process-wide chord in use, which menu input reads.
u16 pad_chord_static();
void set_pad_chord_static(u16 chord);

// Each tick, with this tick's key snapshot.
void pad_menu_tick(FrameworkState& s, const quarn_rt::KeySnapshot& keys, u64 now_ms);

}  // namespace quarn
