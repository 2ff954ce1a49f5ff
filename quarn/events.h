// The event pump: once a tick, after the scheduled tasks, the events other mods wrote into the
// bus ring since the last tick are taken (at most the newest 256).
#pragma once
#include "base/types.h"

namespace quarn {

using namespace base;

struct FrameworkState;

struct EventPump {
    bool loss_reported = false;  // the current burst of lost events was logged
};

// Tick phase 15. Events older than the ring's newest 256 are lost; a burst of losses is logged
// once, and again only after a pump that lost nothing.
void pump_events(FrameworkState& s, u64 now_ms);

}  // namespace quarn
