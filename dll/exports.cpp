#include "dll/exports.h"

#include "base/atomic.h"
#include "base/utf8.h"
#include "quarn-rt/host.h"
#include "dll/bus_entry.h"
#include "quarn/runtime.h"

namespace dll {

using namespace quarn_rt;

namespace {

bool magic_is(const char* m, const char (&want)[9]) {
    for (int i = 0; i < 8; i++)
        if (m[i] != want[i]) return false;
    return true;
}

// First in every entry: keep the host's game table when its magic and version match.
void take_game_table() {
    const GameTable* t = *static_cast<const GameTable* const volatile*>(&QUARN_GAME_TABLE);
    if (t && magic_is(t->magic, "QUARGTB1") && t->version == 1) atomic_store(&statics().game_table, t);
}

void run_start(Option<u32> home) {
    Statics& st = statics();
    atomic_store(&st.link_ptr, &QUARN_LINK);
    quarn::StartResult r = quarn::start(home, u64(uptr(&quarn_bus_entry)));
    quarn::running_state() = r.tag == START_RUNNING ? r.state : nullptr;
    atomic_store(&st.start_tag, r.tag);
}

}  // namespace

void input_hook_dispatch() {
    take_game_table();
    if (!busy_try_take()) return;
    Statics& st = statics();
    u64 tag = atomic_load(&st.start_tag);
    if (tag == START_NOT_YET) {
        run_start(some(host_thread_id()));
    } else if (tag == START_RUNNING) {
        quarn::tick(quarn::running_state(), now_ms());
    }
    busy_release();
}

}  // namespace dll

extern "C" void quarn_rt_input_hook_dispatch() { dll::input_hook_dispatch(); }

using namespace quarn_rt;
using namespace dll;

QUARN_EXPORT void quarn_early_init() {
    take_game_table();
    if (!busy_try_take()) return;
    if (atomic_load(&statics().start_tag) == START_NOT_YET) run_start(None);
    busy_release();
}

QUARN_EXPORT i32 quarn_queue_action(const char* name, u64 len) {
    Str n(name, len);
    if (!utf8_valid(n)) return QUEUE_NAME_NOT_UTF8;
    if (!link_valid()) return QUEUE_NOT_STARTED;
    Statics& st = statics();
    if (busy_try_take()) {
        u64 tag = atomic_load(&st.start_tag);
        QueueResult early = QUEUE_QUEUED;
        if (tag == START_NOT_YET) early = QUEUE_NOT_STARTED;
        else if (tag != START_RUNNING) early = QUEUE_STOPPED;
        else if (!quarn::has_action(quarn::running_state(), n)) early = QUEUE_NO_SUCH_ACTION;
        busy_release();
        if (early != QUEUE_QUEUED) return early;
    }
    // BUSY held by someone else (the tick, perhaps this very call from inside an action): queue
    // without the check; the drain reports a name that matches nothing.
    // A full queue is a tick that does not run: the caller may try again later.
    return action_queue_push(n) ? QUEUE_QUEUED : QUEUE_STOPPED;
}

QUARN_EXPORT i32 quarn_unload() { return quarn::unload(); }
