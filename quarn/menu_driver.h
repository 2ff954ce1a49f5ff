// The menu driver: one MenuSlot per registered menu, worked inside the tick. Menu input gathers the
// open menu's commands (menu_gather.h); the text prompt step puts one up when asked for; the
// menus' step runs the queued commands against the menu's page stack, hands the events to the
// provider (undoing a change the provider refuses), answers text prompts, tells the provider when
// its menu closed, holds the game's controls back, and calls the presenter.
//
// Only one menu of a mod is open at a time: the first slot, in slot order, whose page stack is not
// empty. Everything here runs on the home thread.
#pragma once
#include "base/box.h"
#include "base/option.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/key_tracker.h"
#include "quarn-rt/keys.h"
#include "quarn-rt/pad_input.h"
#include "quarn-rt/pad_nav.h"
#include "quarn/callback.h"
#include "quarn/menu.h"
#include "quarn/menu_memory.h"
#include "quarn/menu_presenter.h"
#include "quarn/registry.h"

namespace quarn {

using namespace base;
using quarn_rt::KeyCombo;

// Game controls stay held back this long after the menu's keys were last down.
inline constexpr u64 MENU_INPUT_HOLDOFF_MS = 350;
inline constexpr u32 TEXT_PROMPT_PAGE_ID = 165;

enum class MenuCommandKind : u8 { Input = 0, BindRequest = 1, Captured = 2, Cancel = 3 };

// One queued command: a menu input, a request to bind the selected row, the chord a capture read
// (kind None: remove the row's binding), or the end of a capture.
struct MenuCommand {
    MenuCommandKind kind = MenuCommandKind::Input;
    MenuInput input = MenuInput::Back;
    bool repeat = false;
    bool pad = false;  // BindRequest: asked by holding the pad bind button
    BindChord chord;   // Captured
};

using TextPromptHandler = Callback<Res<>(const HandlerCtx&, Option<Str>)>;

// A text prompt asked for (kept in the Runtime until the tick's text prompt step takes it).
struct TextPromptRequest {
    String title;
    String initial;
    TextPromptHandler handler;  // may be empty
};

// The text prompt shown in a slot.
struct TextPrompt {
    String text;
    TextPromptHandler handler;
};

struct RepeatSlot {
    bool held = false;
    u64 ms = 0;
};

// The automatic repeat of the last direction pressed.
struct MenuRepeat {
    u64 first = 0;
    Option<MenuInput> input;
    u64 next = 0;
};

struct MenuSlot {
    MenuState state;
    quarn_rt::PadSourceState pad_source;
    RepeatSlot repeat_slots[8];
    u8 held_key_nav = 0;
    u8 held_pad_nav = 0;
    u8 nav_source = 0;  // per bit: set when the keyboard gave the last accepted press
    bool hint_pad_menu = false;
    u16 hint_close_chord = 0;
    u64 hint_close_hold_ms = 0;
    Option<MenuSnapshot> shown_view;
    quarn_rt::KeyTracker key_tracker;
    quarn_rt::TapCopy tap_counts;
    quarn_rt::PadNavState pad_nav;
    Vec<MenuCommand> commands;
    MenuMemory memory;
    String close_key_text;
    String shown_hints;
    Vec<RowTag> shown_tags;
    bool shown_stale = false;  // the movie's view is unknown: the next view is sent whatever it is
    String bind_key_text;
    Option<KeyCombo> bind_key;
    u16 bind_button = 0;
    Option<TextPrompt> text_prompt;
    Option<MenuMovie> movie;
    MenuRepeat repeat;
    Box<MenuProvider> provider;
    Option<usize> action;  // the action that opens this menu
    u64 pad_bind_since = 0;
    u64 holdoff_until = 0;
    u16 hidden_buttons = 0;
    u16 capture_first = 0;  // the pad button held first during a pad capture
    u16 capture_prev = 0;   // the pad buttons down at the previous tick of a capture
    u16 index = 0;
    bool pad_bind_fired = false;
    bool capture_ready = false;
    bool cannot_show = false;
    bool shown = false;
    bool last_source_pad = false;
    bool close_key_types = false;

    bool is_open() const { return state.is_open(); }
};

MenuSlot menu_slot_new();

// The two rows of a text prompt: OK with the typed text as its detail, and Cancel.
Vec<MenuRow> text_prompt_rows(Str text);

// Logs "menu: {text}" and shows the text as a notification.
void menu_notice(Str text);

// Hands one event to the provider; a value change the provider refuses is put back and shown, one
// it takes is remembered, and a submenu it opens extends the paths.
Res<> dispatch_menu_event(MenuMemory& memory, MenuProvider& provider, const HandlerCtx& ctx, MenuState& state,
                          MenuEvent event, const StoreAccess& store = no_store());

// Closes a menu state made off screen.
void close_menu(MenuMemory& memory, MenuProvider& provider, const HandlerCtx& ctx, MenuState& state);

// The first slot whose menu is open.
Option<usize> open_menu_slot(const Vec<MenuSlot>& slots);

// The menus' commands and drawing for one slot, given what the tick knows: the settings copied for hints, and whether the
// slot's action combination types a character.
struct MenuTickInfo {
    u64 now_ms = 0;
    bool pad_menu = false;
    u16 close_chord = 0;
    u64 close_hold_ms = 0;
    String close_key_text;
    bool close_key_types = false;
    bool playstation = false;
    StoreAccess store = no_store();
    CSpan<Action> actions;  // every registered action, for the chords a binding may not take
};

// Runs the slot's queued commands, answers its text prompt, tells the provider about the frame or
// the close. Answers true when the text prompt was answered or dropped this tick (the Runtime's
// prompt flag is then cleared by the caller).
bool menu_run_commands(MenuSlot& slot, const HandlerCtx& ctx, const MenuTickInfo& info);

}  // namespace quarn
