// Pads driving a menu: which source (game pad, GameInput or XInput) drives it now, and the
// navigation presses of held buttons with their automatic repeat.
#pragma once
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/menu_input.h"
#include "quarn-rt/pad_input.h"

namespace quarn_rt {

using namespace base;

inline constexpr u64 PAD_SOURCE_HOLD_MS = 120;
inline constexpr u64 NAV_REPEAT_DELAY_MS = 350;
inline constexpr u64 NAV_REPEAT_MS = 90;
// A button pressed again within this time of its release gives no press (bounce).
inline constexpr u64 NAV_RELEASE_KEEP_MS = 49;

inline constexpr u8 PAD_SOURCE_GAME_PAD = 0;
inline constexpr u8 PAD_SOURCE_GAMEINPUT = 1;
inline constexpr u8 PAD_SOURCE_XINPUT = 2;
inline constexpr u8 PAD_SOURCE_NONE = 255;

// One consumer's choice of source.
struct PadSourceState {
    u8 waiting = 0;  // the idle timer runs
    u64 idle_since = 0;
    u16 masked_buttons = 0;  // GameInput and game-pad buttons held since before the pad came into use
    u8 kb_busy_before = 0;
    u8 active = PAD_SOURCE_NONE;
};

// The active source's reading (masked buttons removed for game pad and GameInput), or an empty
// reading (connected when any part is) while no source has a button active.
PadState select_pad_source(PadSourceState& st, const InputSample& s, u64 now_ms);

struct PadNavState {
    bool held[PAD_BUTTON_COUNT] = {};
    bool repeats[PAD_BUTTON_COUNT] = {};  // next_repeat is set
    u64 next_repeat[PAD_BUTTON_COUNT] = {};
    bool released[PAD_BUTTON_COUNT] = {};  // a release record exists
    u64 release_ms[PAD_BUTTON_COUNT] = {};
    u8 repeat_disabled = 0;
};

// The buttons pressed in this step, in PadButton order.
Vec<PadButton> pad_nav(PadNavState& st, const PadState& p, u64 now_ms);
// Every active button becomes held without repeat; release records are cleared.
void pad_nav_reset(PadNavState& st, const PadState& p);

// What a navigation button means to a menu: the directions, A Select, B Back, LB PageUp,
// RB PageDown; the other buttons none.
Option<MenuInput> pad_menu_input(PadButton b);
// The navigation bits of the active navigation buttons.
u8 pad_nav_bits(const PadState& p);

}  // namespace quarn_rt
