/*
 * Passes a tick on with the host thread id added, which needs a non-null state, and answers action
 * lookups.
 */
#include "quarn/runtime.h"

#include "quarn-rt/host.h"
#include "quarn/actions.h"
#include "quarn/state.h"
#include "quarn/tick.h"

namespace quarn {

void tick(FrameworkState* state, u64 now_ms) { tick_state(*state, quarn_rt::host_thread_id(), now_ms); }

bool has_action(const FrameworkState* state, Str name) { return state && find_action(*state, name).is_some(); }

}  // namespace quarn
