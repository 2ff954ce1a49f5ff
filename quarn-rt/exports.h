// The exported functions' portable halves. The input hook's register-saving stub and the
// forwarding exports are machine code of their own (exports.win.cpp).
#pragma once
#include "base/types.h"
#include "quarn-rt/host_link.h"

namespace quarn_rt {

using namespace base;

// Once per call of the game's cheat-input handler: takes the game table, then BUSY, then starts
// or ticks.
void input_hook_dispatch();

}  // namespace quarn_rt

QUARN_EXPORT void quarn_early_init();
QUARN_EXPORT base::i32 quarn_queue_action(const char* name, base::u64 len);
QUARN_EXPORT base::i32 quarn_unload();
