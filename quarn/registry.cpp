/*
 * Fills a Registry by appending to its lists, and reads settings and mod details back as text.
 * Menus and the phone app go through register_action first and compare the action count before and
 * after to learn whether the name was accepted. Menus, prompts and the phone toggle refer to
 * actions by index, so an action must keep its position once something points at it.
 */
#include "quarn/registry.h"

#include "base/fmt.h"

namespace quarn {

bool action_name_valid(Str name) {
    if (name.is_empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

void register_action(Registry& r, Str name, Vec<KeyCombo> defaults, ActionHandler handler) {
    if (!action_name_valid(name)) {
        r.warnings.push(format("action name `{}` is not lower-case letters, digits and `_`; not registered", name));
        return;
    }
    // The first registration wins because its index may already be in use by a menu, a prompt or
    // the phone toggle.
    for (const Action& a : r.actions) {
        if (a.name.str().eq(name)) {
            r.warnings.push(format("action `{}` registered twice; keeping the first", name));
            return;
        }
    }
    r.actions.push(Action{String(name), move(defaults), move(handler)});
}

bool register_menu(Registry& r, Vec<KeyCombo> defaults, Box<MenuProvider> provider) {
    // The number counts accepted menus, so with one menu present the next action is `menu_2`. A
    // refused menu leaves the count alone, and the next attempt tries the same name again.
    String name = r.menus.is_empty() ? String("menu") : format("menu_{}", u64(r.menus.len() + 1));
    usize before = r.actions.len();
    register_action(r, name, move(defaults), ActionHandler::of([](const HandlerCtx&) -> Res<> { return {}; }));
    if (r.actions.len() == before) return false;  // the provider is dropped with this scope
    r.menus.push(MenuDef{before, move(provider)});
    return true;
}

bool register_phone_app(Registry& r, Vec<KeyCombo> defaults, PhoneAppFactory factory) {
    // A second app or a null factory is refused before any action is made, and without a warning.
    if (r.phone_app || !factory) return false;
    usize before = r.actions.len();
    register_action(r, "phone_app", move(defaults), ActionHandler::of([](const HandlerCtx&) -> Res<> { return {}; }));
    if (r.actions.len() == before) return false;
    r.phone_app = factory;
    // The new action was appended last, so the old length is its index.
    r.phone_toggle_action = before;
    return true;
}

void add_start_hook(Registry& r, StartHook hook) { r.start_hooks.push(move(hook)); }
void add_unload_hook(Registry& r, UnloadHook hook) { r.unload_hooks.push(move(hook)); }

Option<Str> registry_lookup(const Registry& r, Str key) { return quarn_rt::config_lookup(r.settings, key); }

Option<Str> mod_setting(const Registry& r, Str key) {
    // A key `speed` is looked up as `mod.speed`.
    String full("mod.");
    full.append(key);
    return registry_lookup(r, full);
}

String mod_info_line(const ModInfo& info) {
    String s = format("mod: {} {}", info.name, info.version);
    if (!info.author.is_empty()) fmt_append(s, " by {}", info.author);
    if (!info.details.is_empty()) fmt_append(s, " ({})", info.details);
    if (!info.description.is_empty()) fmt_append(s, ": {}", info.description);
    return s;
}

}  // namespace quarn

namespace quarn {

Option<usize> register_prompt(Registry& r, usize action_index, quarn_rt::PadButton button, Vec<u32> blocked_controls) {
    // The index is checked against the actions registered so far, so the action has to come before
    // its prompt.
    if (action_index >= r.actions.len() || button >= quarn_rt::PAD_BUTTON_COUNT) {
        r.warnings.push(format("button prompt for action {} and button {}: no such action or button; not registered",
                               action_index, u32(button)));
        return None;
    }
    r.prompts.push(ButtonPrompt{action_index, button, move(blocked_controls)});
    return some(r.prompts.len() - 1);
}

}  // namespace quarn
