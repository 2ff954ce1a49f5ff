// Holding back the game's controls: one control action for one tick, or every control the
// framework's menus and the pad chord take over. The game routines run only on the measured build.
#pragma once
#include "base/types.h"

namespace quarn_rt {

using namespace base;

// The game's control actions, in the order they are held back.
inline constexpr usize CONTROL_ACTION_COUNT = 144;
extern const u32 CONTROL_ACTION_HASHES[CONTROL_ACTION_COUNT];

// Holds back one control for this tick (pad 0, flag false); callers repeat it every tick.
void disable_control_action(u32 hash);

// Holds back every control of CONTROL_ACTION_HASHES for this tick (pad 0, flag true).
// (The game's own "all controls for 120 ms" routine joins once its expected code is known.)
void hold_back_all_controls();
// A new tick: the controls held back once in it stay held for the game's frame, so further
// calls of hold_back_all_controls in the same tick do nothing.
void controls_tick_begin();

}  // namespace quarn_rt
