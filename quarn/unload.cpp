#include "base/fmt.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/files.h"
#include "quarn-rt/log.h"
#include "quarn-rt/movie_detour.h"
#include "quarn/i18n_game.h"
#include "quarn/phone.h"
#include "quarn/menu_tick.h"
#include "quarn/runtime.h"
#include "quarn/speech/phase.h"
#include "quarn/state.h"
#include "quarn/store.h"
#include "quarn/teleport.h"
#include "quarn/world.h"

namespace quarn {

using namespace quarn_rt;

namespace {

constexpr int BUSY_RETRIES = 250;

}  // namespace

i32 unload() {
    if (!link_valid()) return UNLOAD_NOTHING_RUNNING;
    int tries = 0;
    while (!busy_try_take()) {
        if (tries == BUSY_RETRIES) return UNLOAD_BUSY;
        host_sleep(1);
        tries++;
    }
    Statics& st = statics();
    u64 old = st.start_tag;
    st.start_tag = START_STOPPED;
    if (old != START_RUNNING || !running_state()) {
        busy_release();
        return UNLOAD_NOTHING_RUNNING;
    }
    FrameworkState& s = *running_state();
    u64 now = now_ms();
    log_line("unloading: a hot-reload host stops this copy of the mod");

    // The unload hooks, taken out of the state, each once in registration order.
    s.cell.rt.unloading = 1;
    HandlerCtx ctx = handler_ctx(s, now);
    Vec<UnloadHook> hooks = move(s.unload_hooks);
    s.unload_hooks = Vec<UnloadHook>();
    for (UnloadHook& hook : hooks) {
        Res<> r = hook(ctx);
        if (r.is_err()) log_args("unload hook failed: {}", r.error());
        hook.reset();
    }
    // What upkeep and a teleport changed in the game goes back: nothing re-applies it after this.
    upkeep_undo(s.cell.rt.upkeep, world_game());
    teleport_release(s.cell.rt.teleport, teleport_game());
    // Every menu and text prompt dropped, the menu movies off the screen.
    menus_unload(s, now);
    // The phone app closes, and the surface gives the game its draw methods back.
    phone_shutdown(s, now);
    // This mod's button prompts leave the board, and a prompt line it showed is cleared.
    prompts_unload(s.cell.rt.prompts, s.cell.rt.bus);
    // The image overlay's pictures removed, its movie off the screen.
    images_unload(s.overlay, link().mod_slot, menu_movie_ops());
    // Every speech line leaves the board (its help text removed), the speech movie gets the empty
    // frame, is hidden and leaves the registry.
    speech_unload_state(s);
    // Every movie leaves the registry, and the Advance patch goes with it (or, when it cannot be
    // taken away, is left as a pass-through that needs nothing of this library).
    quarn_rt::movie_layer_let_go();
    // The game's language row gets back the edition flags added to it.
    game_language_unload(s.language);
    // This mod's exports withdrawn and its key-mask words cleared; the slot stays.
    quarn_rt::bus_detach(s.cell.rt.bus);
    // A change made less than a second ago has not been written by the tick yet.
    store_flush_now(s.cell.rt.store, game_dir(), now);

    veh_remove();
    log_line("unloaded");
    busy_release();
    return UNLOAD_DONE;
}

}  // namespace quarn
