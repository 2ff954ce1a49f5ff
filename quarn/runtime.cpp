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

namespace {

constexpr Str MOD_NAME = "quarn-brennik";
constexpr Str MOD_VERSION = "0.1.1";

// <game folder>\quarn.log, from the host's module path (the folder of the game executable).
WString log_path() {
    u16 buf[1024];
    auto f = cell_fn<GetModuleFileNameWFn>(QUARN_LINK.get_module_file_name_w);
    u32 n = f ? f(nullptr, buf, 1024) : 0;
    if (n == 0 || n >= 1024) return WString();
    while (n > 0 && buf[n - 1] != '\\' && buf[n - 1] != '/') n--;
    WString w = WString::from_units(CSpan<u16>(buf, n));
    w.append_utf8("quarn.log");
    return w;
}

}  // namespace

StartResult start(Option<u32> home_thread) {
    if (!link_valid()) return {2, nullptr};
    WString path = log_path();
    log_open(path.is_empty() ? nullptr : path.c_str());
    log_args("QUarn 0.3.11-beta.4 running {} {} (mod {} of {}); game timestamp {:#010x}", MOD_NAME, MOD_VERSION,
             u32(QUARN_LINK.mod_slot) + 1, u32(mod_count()), QUARN_LINK.game_timestamp);
    if (home_thread)
        log_args("running actions on thread {} (the thread of the first cheat-input call)", *home_thread);
    else
        log_line("registered early, before the game's UI loads; actions run on the first cheat-input call's thread");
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
