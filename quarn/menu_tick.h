// The menus inside the tick: opening and closing a menu on request, menu input, text
// prompt requests, the open menu's commands and drawing, and taking the
// menus off the screen at unload.
#pragma once
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/key_state.h"
#include "quarn/state.h"

namespace quarn {

using namespace base;

// The open menu's commands from keys and pads, the hold-off after a menu closed, which
// triggered ids survive while a menu is open, and the hold-back of the game's controls.
void menu_input_phase(FrameworkState& s, const quarn_rt::KeySnapshot& keys, u64 now_ms, Vec<u64>& triggered);

void text_prompt_phase(FrameworkState& s, u64 now_ms);

// The menus' commands and drawing, for every slot.
void menu_phase(FrameworkState& s, u64 now_ms);

// Unload: every menu and text prompt dropped, the movies taken off the screen and out of the game.
void menus_unload(FrameworkState& s, u64 now_ms);

// Raises the bus's input hold to `until` (nothing without a bus) and holds the game's controls
// back for this tick.
void hold_game_input(u64 until, u64 now_ms);

}  // namespace quarn
