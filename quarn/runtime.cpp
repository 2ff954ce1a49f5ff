#include "quarn/runtime.h"

#include "base/mem.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"

namespace quarn {

using namespace quarn_rt;

// The framework's state between ticks; start-up fills it and it is never freed.
struct FrameworkState {
    Option<u32> home_thread;
    u64 ticks;
};

StartResult start(Option<u32> home_thread) {
    if (!link_valid()) return {2, nullptr};
    FrameworkState* s = create<FrameworkState>();
    s->home_thread = home_thread;
    s->ticks = 0;
    return {1, s};
}

void tick(FrameworkState* state, u64) { state->ticks++; }

bool has_action(const FrameworkState*, Str) { return false; }

i32 unload() {
    if (!link_valid()) return 1;
    int tries = 0;
    while (!busy_try_take()) {
        if (tries == 250) return -1;
        host_sleep(1);
        tries++;
    }
    Statics& st = statics();
    u64 old = st.start_tag;
    st.start_tag = 2;
    if (old != 1) {
        busy_release();
        return 1;
    }
    log_line("unloading: a hot-reload host stops this copy of the mod");
    log_line("unloaded");
    busy_release();
    return 0;
}

}  // namespace quarn
