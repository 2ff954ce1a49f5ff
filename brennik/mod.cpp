/*
 * Registers the mod with the framework and runs its handlers: the start and unload hooks, three
 * player actions and a repeating watchdog. Registration creates one reference-counted ModState and
 * gives each handler its own handle to it. A handler takes an exclusive borrow for a scope, so the
 * helpers that receive a plain ModState rely on their caller holding it. The start hook
 * initialises, applies the mappings once and schedules the watchdog, which later prunes and
 * reapplies them. Reload and unload both begin by restoring the drawables.
 */
#include "brennik/mod.h"

#include "brennik/apply.h"
#include "brennik/catalogue.h"
#include "brennik/mappings_file.h"
#include "brennik/mappings_store.h"
#include "brennik/menu_editor.h"

#include "base/fmt.h"
#include "quarn-rt/config.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/keys.h"
#include "quarn-rt/log.h"
#include "quarn/runtime.h"

namespace brennik {

using namespace quarn;
using namespace quarn_rt;

namespace {

// F7, no modifier: the menu's default key.
constexpr u8 KEY_F7 = 77;

// Gives 0 instead of wrapping when `a` is behind `b`, so a clock reading older than the stored one
// counts as no time passed rather than a huge interval.
u64 saturating_sub(u64 a, u64 b) { return a > b ? a - b : 0; }

}  // namespace

// The flag sits in the shared ModState, not in the handle, so a borrow through one copy of
// SharedState blocks the others too. Borrowed pairs this with release() on every return path.
ModState& SharedState::borrow() {
    if (rc_->borrowed) panic("brennik: mod state already borrowed");
    rc_->borrowed = true;
    return *rc_;
}
void SharedState::release() { rc_->borrowed = false; }

void refresh_equipped_parts(ModState& s, const HandlerCtx& ctx) {
    s.equipped_parts = scan_equipped_parts(ctx, s.installed.span());
}

// The action's outcome is its work's: a game that shows no notifications yet (it has no
// notification object) does not turn work that was done into a failure; the text goes to the log
// instead, so the player still finds it.
void toast(Str text) {
    if (!notify(text)) log_args("brennik: {} (the game shows no notifications yet)", text);
}

// Sets the flag last, once every step has run. The start hook calls this unconditionally; the
// watchdog calls it only while the flag is unset.
void ensure_initialised(ModState& s) {
    veh_install();
    create_mod_dirs();
    scan_glb_files(game_model_files(), s.glb_files);
    load_weapon_models(s);
    s.initialised = true;
}

// The order matters: replacements are undone while the old state still describes them, and the
// cache is emptied before anything is applied, so models are converted afresh. The caller must
// already hold the borrow.
ReloadCounts reload_all(ModState& s, const HandlerCtx& ctx) {
    restore_all(s);
    s.conversion_cache.clear();
    usize glb = scan_glb_files(game_model_files(), s.glb_files);
    load_weapon_models(s);
    if (s.enabled) apply_mappings(s, ctx);
    return ReloadCounts{glb, s.mappings.len()};
}

TaskTurn watchdog_tick(SharedState& state, u64 period, const HandlerCtx& ctx, u64 now_ms) {
    Borrowed s(state);
    if (!s->initialised) ensure_initialised(*s);
    bind_model_textures(*s);
    if (s->enabled && !s->mappings.is_empty()) {
        u64 t = clock_us() / 1000;
        // With ticks exactly 100 ms apart, a pass runs on every third one: 100 and 200 are below
        // the gate of 250, 300 is not. The time is stored before the work, so the interval runs
        // from start to start.
        if (saturating_sub(t, s->last_watchdog_ms) >= WATCHDOG_GATE_MS) {
            s->last_watchdog_ms = t;
            // Installs whose game objects changed are dropped, giving back only what is still
            // the mod's (the skip list empties when one was); then every enabled mapping applies.
            prune_installed(*s);
            apply_mappings(*s, ctx);
        }
    }
    return TaskTurn{true, now_ms + period};
}

Res<> on_start(SharedState& state, Str menu_key, const HandlerCtx& ctx) {
    {
        // The borrow ends with this block, before the watchdog is scheduled, because watchdog_tick
        // takes its own borrow and a nested one is fatal.
        Borrowed s(state);
        ensure_initialised(*s);
        apply_mappings(*s, ctx);
    }
    log_args("brennik: started (press {} to open Brennik menu)", menu_key);
    SharedState task_state = state;
    schedule_task(ctx,
                  TaskCallback::of([st = move(task_state)](const HandlerCtx& c, u64 now) mutable {
                      return watchdog_tick(st, WATCHDOG_PERIOD_MS, c, now);
                  }),
                  ctx.now_ms + WATCHDOG_PERIOD_MS);
    return {};
}

Res<> on_unload(SharedState& state, const HandlerCtx&) {
    usize n;
    {
        Borrowed s(state);
        n = restore_all(*s);
    }
    log_args("brennik: unloaded cleanly ({} drawable(s) restored)", u64(n));
    return {};
}

Res<> action_dump_weapon_hashes(SharedState& state, const HandlerCtx& ctx) {
    Borrowed s(state);
    DumpResult d = dump_hashes(*s, ctx);
    if (!d.written) {
        toast("Failed to write equipped_weapon_hashes.txt");
        return fail(Error::io("can't write equipped_weapon_hashes.txt"));
    }
    toast(format("Dumped {} weapon part(s) to equipped_weapon_hashes.txt", u64(d.parts)));
    return {};
}

Res<> action_reload_weapon_models(SharedState& state, const HandlerCtx& ctx) {
    // The borrow is taken here because reload_all expects it held and never borrows itself.
    Borrowed s(state);
    ReloadCounts c = reload_all(*s, ctx);
    toast(format("Brennik reloaded ({} mappings, {} .glb files)", u64(c.mappings), u64(c.glb_files)));
    return {};
}

Res<> action_restore_all_weapons(SharedState& state, const HandlerCtx&) {
    // The player's restore holds: the mappings stay held until enabled again or reloaded.
    Borrowed s(state);
    usize n = restore_all_held(*s);
    toast(format("Restored {} weapon/part drawable(s) to original.", u64(n)));
    return {};
}

void register_mod(Registry& r) {
    // ModInfo and the settings.
    r.info.name = String(MOD_NAME);
    r.info.version = String(MOD_VERSION);
    r.info.author = String(MOD_AUTHOR);
    r.info.description = String(MOD_DESCRIPTION);
    SharedState state;
    ModState& s = state.peek();
    Option<Str> enabled = mod_setting(r, "enabled");
    if (enabled) s.enabled_setting = parse_bool_setting(*enabled);
    // Numbers may have gaps: an absent or blank mapping_N is skipped and the loop goes on to 63. A
    // line that doesn't parse adds nothing.
    for (u32 i = 0; i < MAPPING_SETTINGS; i++) {
        Option<Str> line = mod_setting(r, format("mapping_{}", i));
        if (!line || line->trim().is_empty()) continue;
        Option<Mapping> m = parse_mapping_line(*line);
        if (m) s.settings_mappings.push(move(*m));
    }
    Option<Str> key = registry_lookup(r, "keys.menu");
    // This text only feeds the start hook's log line; the menu itself is registered with the
    // KeyCombo below.
    String menu_key = key ? String(*key) : String("F7");

    // The menu, the actions, the hooks.
    Vec<KeyCombo> f7;
    f7.push(KeyCombo{0, 0, 0, KEY_F7});
    register_menu(r, move(f7), Box<MenuProvider>(Box<MenuEditor>::make(state)));
    register_action(r, "dump_weapon_hashes", {},
                    ActionHandler::of([st = state](const HandlerCtx& c) mutable { return action_dump_weapon_hashes(st, c); }));
    register_action(r, "reload_weapon_models", {},
                    ActionHandler::of([st = state](const HandlerCtx& c) mutable { return action_reload_weapon_models(st, c); }));
    register_action(r, "restore_all_weapons", {},
                    ActionHandler::of([st = state](const HandlerCtx& c) mutable { return action_restore_all_weapons(st, c); }));
    add_start_hook(r, StartHook::of([st = state, k = move(menu_key)](const HandlerCtx& c) mutable {
        return on_start(st, k, c);
    }));
    add_unload_hook(r, UnloadHook::of([st = state](const HandlerCtx& c) mutable { return on_unload(st, c); }));
}

}  // namespace brennik

namespace quarn {

// The entry has static storage, so the returned reference stays valid after the call.
const ModEntry& carried_mod() {
    static constexpr ModEntry entry{brennik::MOD_NAME, brennik::MOD_VERSION, brennik::register_mod};
    return entry;
}

}  // namespace quarn
