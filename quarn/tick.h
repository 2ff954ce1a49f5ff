// The tick: every duty of the framework, once per call of the game's cheat-input handler, in a
// fixed order, on the home thread (everything up to the home-thread hand-over runs on any calling
// thread).
#pragma once
#include "base/types.h"
#include "base/vec.h"
#include "quarn/state.h"

namespace quarn {

using namespace base;

// Ids below this are action indices; at or above it, menu rows bound to keys.
inline constexpr u64 MENU_ROW_ID_BASE = 0x1000000;
// The home thread is replaced once it has not ticked for this long.
inline constexpr u64 HOME_SILENCE_MS = 501;
// A press parked on a foreign thread runs on the home thread while at most this old.
inline constexpr u64 PARKED_PRESS_MAX_AGE_MS = 2000;
inline constexpr usize MAX_FOREIGN_THREADS = 8;
// Home-thread changes after this many are no longer logged.
inline constexpr u32 HOME_CHANGE_LOG_LIMIT = 6;

struct HandoverOutcome {
    bool foreign = false;
    bool note_due = false;      // first sight of this foreign thread (logs it)
    bool log_change = false;    // home_changes changed in this call and is below the limit
    u64 dropped = 0;            // parked presses older than the limit
};

// The home-thread hand-over, without logging: decides whether the caller (thread `tid`) is home, parks or
// delivers presses, and rewrites `triggered` (emptied on a foreign thread; parked ids first on
// the home thread).
HandoverOutcome home_thread_handover(HomeThread& h, u32 tid, u64 now_ms, Vec<u64>& triggered);

// Adds an id unless the list holds it already.
void push_unique(Vec<u64>& list, u64 id);

// The game's player global (game base + 0xAB56E38) is not 0; false on a game build other than the
// measured one.
bool player_exists();

// The keys of the action hotkeys fired this tick (`fired`, their indices) claimed in this
// mod's key-mask record on the bus, and the keys let go released from it.
void claim_fired_keys(FrameworkState& s, const Vec<usize>& fired, const quarn_rt::KeySnapshot& keys, u64 now_ms);

// The start hooks, once, in the first tick that finds the player.
void run_start_hooks(FrameworkState& s, u64 now_ms);

// The profile report, when one is due.
void profile_phase(FrameworkState& s, u64 now_ms);

// The image list's text handed to the image overlay, once a tick after the menus.
void images_phase(FrameworkState& s);

void tick_state(FrameworkState& s, u32 tid, u64 now_ms);

}  // namespace quarn
