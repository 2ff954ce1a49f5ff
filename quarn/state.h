// The framework's state between ticks. Start-up allocates one FrameworkState and never frees it;
// the start statics of the host boundary hold its address for the life of the process.
//
// The Runtime is its mutable part that callbacks may reach, only through their HandlerCtx and
// only under the borrow word beside it (0 free, n > 0 readers, -1 one writer).
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/hotkeys.h"
#include "quarn-rt/keys.h"
#include "quarn/events.h"
#include "quarn/i18n_game.h"
#include "quarn/menu_bindings.h"
#include "quarn/menu_driver.h"
#include "quarn/menu_memory.h"
#include "quarn/profile.h"
#include "quarn/pad_menu.h"
#include "quarn/phone.h"
#include "quarn/registry.h"
#include "quarn/schedule.h"
#include "quarn/speech/board.h"
#include "quarn/speech/image_overlay.h"
#include "quarn/store.h"
#include "quarn/teleport.h"
#include "quarn/textures.h"
#include "quarn/world.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

struct Runtime {
    Scheduler scheduler;
    u8 unloading = 0;    // set by unload, never cleared
    u8 text_prompt = 0;  // set while a menu text prompt is open
    Option<TextPromptRequest> text_prompt_request;  // taken by the tick's text prompt step
    Vec<CreatedTexture> created_textures;  // every texture dictionary made, kept for the process
    Store store;
    Profile profile;  // sampled only with `quarn.profile_actions`
    TeleportRecord teleport;  // idle (state -1) unless a teleport was asked for
    WorldUpkeep upkeep;       // player and world requests kept between ticks; none here
    quarn_rt::BusAttachment bus;
    Vec<quarn_rt::BusEvent> local_events;  // queued by this mod for itself, drained by the pump
    GameWatchRequests watch;  // zones and the two reset requests of the event pump
    PromptState prompts;  // registered and offered button prompts; phases 1 and 24
    Vec<ImageEntry> images;  // the image overlay's pictures, in order; nothing here adds any
};

// The borrow word first, then the Runtime it guards: a HandlerCtx carries the word's address,
// which is the address of this pair.
struct RuntimeCell {
    i64 borrow = 0;
    Runtime rt;
};

inline RuntimeCell& runtime_cell(const HandlerCtx& ctx) { return *reinterpret_cast<RuntimeCell*>(ctx.borrow); }

// Insert: the default key that binds a menu row to a key.
inline constexpr KeyCombo DEFAULT_MENU_BIND_KEY{0, 0, 0, 18};

// Settings copied by start-up from the merged settings.
struct FrameworkSettings {
    Option<String> game_language;
    u64 model_wait_ms = 5000;
    u64 profile_ms = 0;
    u64 pad_menu_hold_ms = 600;
    Option<KeyCombo> menu_bind_key = Option<KeyCombo>(DEFAULT_MENU_BIND_KEY);
    u16 pad_menu_chord = 0x0022;
    u16 menu_bind_button = 0x8000;
    u8 log_file = 1;
    u8 update = 1;
    u8 profile_actions = 0;
    u8 pad_menu = 1;
    u8 experimental = 0;
};

struct SpeechSettings {
    f32 size = 1.0f;
    f32 secs = 0.0f;
    f32 distance = 25.0f;
    u8 mode = 0;  // 0 auto, 1 bubble, 2 subtitle
    u8 enabled = 1;
    u8 ambient = 1;
};

struct ParkedPress {
    u64 id;
    u64 first_seen;
};

// The home thread and the presses waiting for it.
struct HomeThread {
    u32 home_thread = 0;  // 0 after an early start: the first hook call adopts its thread
    u32 home_changes = 0;
    u64 last_home_tick_ms = 0;
    Vec<ParkedPress> parked;
    Vec<u32> foreign_threads;  // at most 8, never cleared
};

struct ModelWait {
    u64 index;
    u64 since;
};

struct FrameworkState {
    HomeThread home;
    String mod_name;
    FrameworkSettings settings;
    SpeechSettings speech;
    SpeechBoard speech_board;
    GameLanguageRequest language;

    Vec<Action> actions;
    quarn_rt::HotkeyTracker hotkeys;  // one binding per action, in action order
    PadMenuState pad_menu;
    EventPump events;
    Vec<Subscription> subscriptions;
    Vec<StartHook> start_hooks;
    Vec<UnloadHook> unload_hooks;
    Vec<MenuSlot> menus;
    RowKeyTables row_keys;    // menu rows on keys and pad chords
    RememberClock remember;  // the hand-back of remembered values and their refresh
    Vec<ModelWait> model_wait;
    Box<PhoneState> phone;  // only with a registered phone app
    ImageOverlay overlay;

    RuntimeCell cell;
};

// A HandlerCtx for one callback of this tick.
inline HandlerCtx handler_ctx(FrameworkState& s, u64 now_ms) { return HandlerCtx{&s.cell.borrow, now_ms}; }

}  // namespace quarn
