// The brennik mod's entry into the framework: what it registers, its shared state, the four
// actions with their toasts, the start and unload hooks, the watchdog and reload.
#pragma once
#include "base/box.h"
#include "base/option.h"
#include "base/str.h"
#include "base/vec.h"
#include "brennik/catalogue.h"
#include "brennik/install.h"
#include "brennik/mappings.h"
#include "brennik/report.h"
#include "brennik/text_map.h"
#include "quarn/error.h"
#include "quarn/registry.h"
#include "quarn/schedule.h"
#include "quarn/value.h"

namespace brennik {

using namespace base;
using quarn::Error;
using quarn::HandlerCtx;
using quarn::Res;

inline constexpr Str MOD_NAME = "quarn-brennik";
inline constexpr Str MOD_VERSION = "0.1.1";
inline constexpr Str MOD_DESCRIPTION =
    "Replace any in-game GTA VI weapon or gun-part model by hex hash or model name with a custom .glb 3D mesh (F7 "
    "menu).";
inline constexpr Str MOD_AUTHOR = "the brennik developers";

inline constexpr u64 WATCHDOG_PERIOD_MS = 100;
inline constexpr u64 WATCHDOG_GATE_MS = 250;
inline constexpr u32 MAPPING_SETTINGS = 64;

// The mod's state, shared by its menu, actions, hooks and watchdog.
struct ModState {
    Vec<Mapping> mappings;                // the file's entries merged with the settings' entries
    bool enabled = true;
    Vec<String> glb_files;                // the sorted .glb file names
    Vec<DetectedPart> equipped_parts;     // the last scan of the equipped weapon
    Vec<InstalledReplacement> installed;  // live replacements
    Vec<SkipEntry> skip_list;             // drawables not tried again for a config generation
    Vec<Mapping> settings_mappings;       // from mod.mapping_0 .. mod.mapping_63
    TextMap<ReplacementStatus> status;    // by canonical target text
    TextMap<String> status_logged;        // the status text last logged per target
    u64 config_generation = 1;
    ConversionCache conversion_cache;     // converted .glb models by key
    u64 last_watchdog_ms = 0;
    u32 next_texture_number = 1;
    bool initialised = false;
    Option<bool> enabled_setting;         // mod.enabled, overriding the file's switch

    // Held exclusively by whichever handler runs; handlers never nest.
    bool borrowed = false;
};

// Reference-counted ModState with its borrow flag.
class SharedState {
public:
    SharedState() : rc_(Rc<ModState>::make()) {}
    ModState& borrow();   // fatal when already borrowed
    void release();
    usize holders() const { return rc_.count(); }
    ModState& peek() const { return *rc_; }  // tests only

private:
    Rc<ModState> rc_;
};

// Keeps the borrow of a SharedState for one scope.
class Borrowed {
public:
    explicit Borrowed(SharedState& s) : s_(s), st_(s.borrow()) {}
    ~Borrowed() { s_.release(); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    ModState& operator*() { return st_; }
    ModState* operator->() { return &st_; }

private:
    SharedState& s_;
    ModState& st_;
};


// The registration: ModInfo, settings, ModState, then the menu, the three actions and the hooks.
void register_mod(quarn::Registry& r);

void ensure_initialised(ModState& s);
// Replaces equipped_parts with a new scan of the equipped weapon.
void refresh_equipped_parts(ModState& s, const HandlerCtx& ctx);
// The watchdog's run: texture binding on every call, then (enabled, mappings present, and at
// least 250 ms since the last pass by the clock) prune and apply; again at now + period.
quarn::TaskTurn watchdog_tick(SharedState& state, u64 period, const HandlerCtx& ctx, u64 now_ms);

struct ReloadCounts {
    usize glb_files;
    usize mappings;
};
ReloadCounts reload_all(ModState& s, const HandlerCtx& ctx);

// The actions and hooks.
Res<> on_start(SharedState& state, Str menu_key, const HandlerCtx& ctx);
Res<> on_unload(SharedState& state, const HandlerCtx& ctx);
Res<> action_dump_weapon_hashes(SharedState& state, const HandlerCtx& ctx);
Res<> action_reload_weapon_models(SharedState& state, const HandlerCtx& ctx);
Res<> action_restore_all_weapons(SharedState& state, const HandlerCtx& ctx);

// A toast through the game's notification; logged instead when the game has no notification
// object yet.
void toast(Str text);

}  // namespace brennik
