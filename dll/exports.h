// The exported functions' portable halves. The input hook's register-saving stub and the
// forwarding exports are machine code of their own (quarn-rt/exports.win.cpp), whose stub calls
// quarn_rt_input_hook_dispatch.
#pragma once
#include "base/types.h"
#include "quarn-rt/host_link.h"

namespace dll {

using namespace base;

// Once per call of the game's cheat-input handler: takes the game table, then BUSY, then starts
// or ticks.
void input_hook_dispatch();

}  // namespace dll

QUARN_EXPORT void quarn_early_init();
QUARN_EXPORT base::i32 quarn_queue_action(const char* name, base::u64 len);
QUARN_EXPORT base::i32 quarn_unload();
