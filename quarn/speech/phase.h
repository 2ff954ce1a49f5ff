// The speech phase of the tick and the speech steps of unload, over the framework state.
#pragma once
#include "base/types.h"

namespace quarn {

using base::u64;

struct FrameworkState;

// Election, board step, and the drawing (or the drain) of every mod's speech lines; timed under
// the profile scope "speech".
void speech_phase(FrameworkState& s, u64 now_ms);
// Every line off the screen and out of the board, the speech movie hidden and unregistered.
void speech_unload_state(FrameworkState& s);

}  // namespace quarn
