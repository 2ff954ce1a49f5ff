#include "quarn/tick.h"

#include "quarn-rt/game_build.h"
#include "quarn-rt/files.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/hotkeys.h"
#include "quarn-rt/key_masks.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/log.h"
#include "quarn/actions.h"
#include "quarn/i18n_game.h"
#include "quarn-rt/pad_controls.h"
#include "quarn-rt/pad_input.h"
#include "quarn/events.h"
#include "quarn/menu_tick.h"
#include "quarn/pad_menu.h"
#include "quarn/phone.h"
#include "quarn/profile.h"
#include "quarn/runtime.h"
#include "quarn/speech/phase.h"
#include "quarn/store.h"
#include "quarn/teleport.h"
#include "quarn/world.h"
#include "quarn-rt/game/entities.h"

namespace quarn {

using namespace quarn_rt;

namespace {

u64 age(u64 now, u64 then) { return now > then ? now - then : 0; }

}  // namespace

void push_unique(Vec<u64>& list, u64 id) {
    for (u64 x : list)
        if (x == id) return;
    list.push(id);
}

HandoverOutcome home_thread_handover(HomeThread& h, u32 tid, u64 now_ms, Vec<u64>& triggered) {
    HandoverOutcome out;
    u32 changes_before = h.home_changes;
    if (tid != h.home_thread) {
        if (age(now_ms, h.last_home_tick_ms) < HOME_SILENCE_MS) {
            out.foreign = true;
        } else {
            h.home_thread = tid;
            h.home_changes++;
        }
    }
    if (out.foreign) {
        for (u64 id : triggered) {
            bool parked = false;
            for (const ParkedPress& p : h.parked)
                if (p.id == id) parked = true;
            if (!parked) h.parked.push(ParkedPress{id, now_ms});
        }
        triggered.clear();
        bool known = false;
        for (u32 t : h.foreign_threads)
            if (t == tid) known = true;
        if (!known && h.foreign_threads.len() < MAX_FOREIGN_THREADS) {
            h.foreign_threads.push(tid);
            out.note_due = true;
        }
    } else {
        h.last_home_tick_ms = now_ms;
        Vec<u64> merged;
        for (const ParkedPress& p : h.parked) {
            if (age(now_ms, p.first_seen) <= PARKED_PRESS_MAX_AGE_MS) push_unique(merged, p.id);
            else out.dropped++;
        }
        for (u64 id : triggered) push_unique(merged, id);
        h.parked.clear();
        triggered = move(merged);
    }
    out.log_change = h.home_changes != changes_before && h.home_changes < HOME_CHANGE_LOG_LIMIT;
    return out;
}

bool player_exists() {
    if (!game_offsets_usable()) return false;
    Option<u64> player = read_u64(game_base() + game::LOCAL_PED);
    return player && *player != 0;
}

void run_start_hooks(FrameworkState& s, u64 now_ms) {
    if (s.start_hooks.is_empty() || !player_exists()) return;
    Vec<StartHook> hooks = move(s.start_hooks);
    s.start_hooks = Vec<StartHook>();
    HandlerCtx ctx = handler_ctx(s, now_ms);
    for (StartHook& hook : hooks) {
        Res<> r = hook(ctx);
        if (r.is_err()) log_args("start hook failed: {}", r.error());
        hook.reset();
    }
}

void profile_phase(FrameworkState& s, u64 now_ms) {
    borrow_exclusive(&s.cell.borrow);
    Vec<String> lines = profile_report(s.cell.rt.profile, s.settings.profile_ms, now_ms);
    for (const String& line : lines) log_line(line);
    release_exclusive(&s.cell.borrow);
}

void claim_fired_keys(FrameworkState& s, const Vec<usize>& fired, const KeySnapshot& keys, u64 now_ms) {
    Vec<CSpan<KeyCombo>> combos;
    for (usize index : fired) {
        const Vec<KeyCombo>& list = s.hotkeys.bindings[index].combos;
        combos.push(CSpan<KeyCombo>(list.data(), list.len()));
    }
    borrow_shared(&s.cell.borrow);
    hotkey_keys_claim(s.cell.rt.bus, CSpan<CSpan<KeyCombo>>(combos.data(), combos.len()), keys, now_ms);
    release_shared(&s.cell.borrow);
}

void images_phase(FrameworkState& s) {
    borrow_shared(&s.cell.borrow);
    String text = image_list_text(CSpan<ImageEntry>(s.cell.rt.images.data(), s.cell.rt.images.len()));
    release_shared(&s.cell.borrow);
    push_images(s.overlay, text, link().mod_slot, menu_movie_ops());
}

void tick_state(FrameworkState& s, u32 tid, u64 now_ms) {
    Vec<u64> triggered;
    quarn_rt::controls_tick_begin();
    // The heartbeat into this mod's bus slot. One key snapshot serves the whole tick; fired
    // action hotkeys come first in the triggered list. With registered button prompts, prompt
    // input may filter the fired actions and add to them.
    if (s.cell.rt.bus.attached) {
        borrow_shared(&s.cell.borrow);
        quarn_rt::bus_heartbeat(s.cell.rt.bus, now_ms);
        release_shared(&s.cell.borrow);
    } else {
        borrow_exclusive(&s.cell.borrow);
        quarn_rt::bus_retry_attach(s.cell.rt.bus, now_ms);
        release_exclusive(&s.cell.borrow);
    }
    KeySnapshot keys = key_snapshot();
    Vec<usize> fired = hotkeys_fired(s.hotkeys, keys, now_ms);
    if (!s.cell.rt.prompts.registered.is_empty()) {
        bool menu_open = false;
        for (const MenuSlot& slot : s.menus) menu_open = menu_open || slot.is_open();
        bool held = bus_input_held(now_ms) || menu_open || s.cell.rt.text_prompt;
        prompt_input_phase(s.cell.rt.prompts, s.cell.rt.bus, keys, pad_poll(now_ms), held, fired, now_ms);
    }
    for (usize index : fired) push_unique(triggered, u64(index));
    // Queued names.
    drain_action_queue(s, triggered);
    // Menu input, and the hold-back of the game's controls.
    menu_input_phase(s, keys, now_ms, triggered);
    // Its last step: with a phone app registered, the phone's hold-back of the game's controls,
    // when no menu's hold-off lies ahead. One pad sample serves it and the phone phases.
    PadState phone_pad;
    if (s.phone) {
        phone_pad = merge_pad_sources(sample_inputs(keys, now_ms));
        bool menu_holds = false;
        for (const MenuSlot& slot : s.menus) menu_holds = menu_holds || now_ms < slot.holdoff_until;
        if (!menu_holds) phone_hold_back(s, keys, phone_pad, now_ms);
    }
    // The keys of this tick's fired hotkeys claimed in this mod's key-mask record.
    if (s.cell.rt.bus.attached) claim_fired_keys(s, fired, keys, now_ms);
    HandoverOutcome h = home_thread_handover(s.home, tid, now_ms, triggered);
    if (h.log_change) log_args("actions now run on thread {} (the previous one stopped calling)", tid);
    if (h.dropped)
        log_args("dropped {} hotkey press(es) queued on another thread for over {} ms", h.dropped,
                 PARKED_PRESS_MAX_AGE_MS);
    if (h.foreign) {
        if (h.note_due)
            log_args("the cheat-input handler also ran on thread {}; presses seen there are queued for the home thread",
                     tid);
        return;
    }
    // Under the exclusive borrow: player and world upkeep, the teleport probe,
    // streaming, attached objects, released movies, the store flush and deferred commands. Nothing
    // in this program requests upkeep.
    borrow_exclusive(&s.cell.borrow);
    // Player upkeep and world overrides.
    world_upkeep_before_teleport(s.cell.rt.upkeep, now_ms);
    // The teleport probe, only while a teleport runs.
    teleport_probe(s.cell.rt.teleport, now_ms);
    // Streaming, attached markers, movies being released.
    world_upkeep_after_teleport(s.cell.rt.upkeep, now_ms);
    // The store (the game folder is looked up only when the store has something to do).
    if (store_flush_due(s.cell.rt.store, now_ms)) store_flush(s.cell.rt.store, game_dir(), now_ms);
    // Deferred game commands.
    world_upkeep_deferred(s.cell.rt.upkeep, now_ms);
    release_exclusive(&s.cell.borrow);
    // The game's own language follows `quarn.game_language`.
    game_language_tick(s.language, now_ms);
    run_start_hooks(s, now_ms);
    // Scheduled tasks and the event pump, sampled together as "timers".
    u64 timers_start = s.settings.profile_actions ? clock_us() : 0;
    run_scheduled_tasks(s, now_ms);
    pump_events(s, now_ms);
    if (s.settings.profile_actions) profile_sample(&s.cell.borrow, "timers", timers_start);
    rerun_waiting_actions(s, now_ms);
    if (!triggered.is_empty()) dispatch_triggered(s, triggered, now_ms);
    // Remembered menu values handed back once the player has been there a while (and read again
    // after actions), then the table of menu rows on keys and pad chords.
    if (!s.menus.is_empty()) {
        HandlerCtx ctx = handler_ctx(s, now_ms);
        StoreAccess store = store_access(ctx);
        if (!s.remember.handed_back || s.remember.refresh_at != 0)
            remembered_values_phase(s.menus, s.remember, player_exists(), ctx, store, now_ms);
        rebuild_row_key_table(s.row_keys, s.menus, store);
    }
    // The pad menu, from this tick's key snapshot and pad sample.
    pad_menu_tick(s, keys, now_ms);
    // A text prompt asked for, then the menus' commands and drawing.
    text_prompt_phase(s, now_ms);
    menu_phase(s, now_ms);
    // Button prompts drawn, only with registered prompts.
    if (!s.cell.rt.prompts.registered.is_empty()) prompt_draw_phase(s.cell.rt.prompts, s.cell.rt.bus, now_ms);
    // The image overlay, from the image list.
    images_phase(s);
    // Speech: the board step, then every mod's lines drawn by the elected mod (the others drain).
    speech_phase(s, now_ms);
    // The phone surface, only with a registered phone app.
    if (s.phone) phone_tick(s, keys, phone_pad, now_ms);
    if (s.settings.profile_ms) profile_phase(s, now_ms);
}

}  // namespace quarn
