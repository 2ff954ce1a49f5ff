// What a mod offers, told once during start-up: its ModInfo, actions with default key
// combinations, menus, start and unload hooks. Registration only records; start-up moves the
// lists into the FrameworkState afterwards, and nothing is registered once the framework runs.
#pragma once
#include "base/box.h"
#include "base/option.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn-rt/config.h"
#include "quarn-rt/keys.h"
#include "quarn/callback.h"
#include "quarn/error.h"
#include "quarn/events.h"
#include "quarn/menu.h"
#include "quarn/phone.h"
#include "quarn/prompts.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;
using quarn_rt::ConfigEntry;
using quarn_rt::KeyCombo;

struct ModInfo {
    String name;
    String version;
    String author;
    String description;
    String details;
};

using ActionHandler = Callback<Res<>(const HandlerCtx&)>;
using StartHook = Callback<Res<>(const HandlerCtx&)>;
using UnloadHook = Callback<Res<>(const HandlerCtx&)>;

struct Action {
    String name;
    Vec<KeyCombo> combos;  // the defaults at registration; the effective ones after `[keys]`
    ActionHandler handler;
};

// A command another mod may call through this mod's bus entry.
using CommandHandler = Callback<Res<Vec<Value>>(const HandlerCtx&, const Vec<Value>&)>;
struct Command {
    String name;
    String text;             // published with the export
    CommandHandler handler;  // empty while the command runs
    u8 kind;                 // the export kind it is published under
};

struct MenuDef {
    usize action_index;
    Box<MenuProvider> provider;
};

struct Registry {
    ModInfo info;
    Vec<StartHook> start_hooks;
    Vec<UnloadHook> unload_hooks;
    Vec<Action> actions;
    Vec<MenuDef> menus;
    Vec<ConfigEntry> settings;  // a copy of the merged settings
    Vec<String> warnings;
    // Kept for the mechanisms this mod does not use: start-up moves the commands into the
    // process-wide command table, and the event subscriptions into the FrameworkState; game-event
    // and entity handlers and button prompts join with their layers.
    Vec<Command> commands;
    Vec<Subscription> subscriptions;
    GameWatchers watchers;  // game-event and entity handlers, zones
    // A mod's one phone app: the factory start-up builds it from, and the action that toggles
    // between the app and the stock phone.
    PhoneAppFactory phone_app = nullptr;
    usize phone_toggle_action = ~usize(0);
    // Button prompts, each tied to one of the actions above.
    Vec<ButtonPrompt> prompts;
};

// A name is non-empty and only a-z, 0-9 and '_'.
bool action_name_valid(Str name);

// Appends the action, or records a warning and drops the handler (bad name; name taken).
void register_action(Registry& r, Str name, Vec<KeyCombo> defaults, ActionHandler handler);

// The registration of a menu: an action whose handler does nothing, then the provider for that
// action's index only when the action was accepted. The action is "menu" for a mod's first menu
// and "menu_{n}" for its n-th. Answers whether the menu was registered.
bool register_menu(Registry& r, Vec<KeyCombo> defaults, Box<MenuProvider> provider);

// The registration of a phone app: its toggle action "phone_app" (whose handler does nothing; the
// tick flips the app's shown flag instead), then the factory only when the action was accepted
// and no app was registered before. Answers whether the app was registered.
bool register_phone_app(Registry& r, Vec<KeyCombo> defaults, PhoneAppFactory factory);

// The registration of a button prompt for an action registered before, its pad button (0..13) and
// the game controls held back while it is live. Answers its prompt index, or none (with a warning)
// for an unknown action or button.
Option<usize> register_prompt(Registry& r, usize action_index, quarn_rt::PadButton button, Vec<u32> blocked_controls);

void add_start_hook(Registry& r, StartHook hook);
void add_unload_hook(Registry& r, UnloadHook hook);

// The last setting "mod." + key, key compared ignoring ASCII case.
Option<Str> mod_setting(const Registry& r, Str key);
Option<Str> registry_lookup(const Registry& r, Str key);

// "mod: {name} {version}[ by {author}][ ({details})][: {description}]"
String mod_info_line(const ModInfo& info);

}  // namespace quarn
