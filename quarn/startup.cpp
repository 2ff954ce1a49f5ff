/*
 * Brings the mod up: collects its settings, opens the log, lets the mod register its actions,
 * menus and hooks, and builds the FrameworkState that joins the bus. start drives these steps, and
 * their order matters, because each source is appended to one merged list and the registry is
 * emptied piece by piece into the state. Warnings travel along in a list and are logged after
 * registration. The setting readers share one habit: a bad value leaves the output as it was and
 * adds a warning.
 */
#include "quarn/startup.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "quarn/bus_values.h"
#include "quarn-rt/files.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/keys.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pad.h"
#include "quarn/actions.h"
#include "quarn/i18n.h"
#include "quarn/pad_menu.h"
#include "quarn/runtime.h"

namespace quarn {

using namespace quarn_rt;

namespace {

// ---- the log name, read by whoever reports where the log went ----

QUARN_NO_DESTROY constinit String g_log_name;
// Held for the name and the flag together, so a reader cannot copy the string while it is being
// replaced.
constinit u64 g_log_name_lock = 0;
// Until this is set, log_name answers "none".
constinit bool g_log_name_set = false;

void set_log_name(Str name) {
    host_lock(&g_log_name_lock);
    g_log_name = String(name);
    g_log_name_set = true;
    host_unlock(&g_log_name_lock);
}

// ---- settings helpers ----

String bad_value(Str section, Str key, Str raw) { return format("bad value for `{}.{}`: {}", section, key, raw); }

bool is_none_word(Str v) { return v.trim().eq_ignore_ascii_case("none"); }

// On a bad value the output keeps what it held before, so the default or an earlier setting stays
// in force.
void read_bool(Str section, Str key, Str raw, u8& out, Vec<String>& w) {
    Option<bool> b = parse_bool_setting(raw);
    if (b) out = *b ? 1 : 0;
    else w.push(bad_value(section, key, raw));
}

// The limit is inclusive and nothing is clamped: with a maximum of 5000, the value 5000 is taken,
// while 5001 adds a warning and leaves the output alone.
void read_u64_in(Str section, Str key, Str raw, u64 max, u64& out, Vec<String>& w) {
    Option<u64> v = parse_u64(raw);
    if (v && *v <= max) out = *v;
    else w.push(bad_value(section, key, raw));
}

void read_f32_in(Str key, Str raw, f32 lo, f32 hi, f32& out, Vec<String>& w) {
    Option<f32> v = parse_f32_in_range(raw, lo, hi);
    if (v) out = *v;
    else w.push(bad_value("speech", key, raw));
}

// For "mod.shop.price" the first dot gives "mod" and the last dot gives "mod.shop". A key without
// a dot is returned whole.
String entry_key_section(Str key, bool last_dot) {
    isize dot = last_dot ? key.rfind('.') : key.find('.');
    return String(dot < 0 ? key : key.sub(0, usize(dot)));
}

bool list_has(const Vec<String>& list, Str s) {
    for (const String& x : list)
        if (x.str().eq(s)) return true;
    return false;
}

bool combo_in(const Vec<KeyCombo>& list, const KeyCombo& c) {
    for (const KeyCombo& x : list)
        if (x == c) return true;
    return false;
}

}  // namespace

// Returns its own copy made under the lock, so the caller can keep using it while the name
// changes.
String log_name() {
    host_lock(&g_log_name_lock);
    String s = g_log_name_set ? g_log_name : String("none");
    host_unlock(&g_log_name_lock);
    return s;
}

// Fields of the settings whose keys do not appear keep their defaults. The enabled flag and the
// language go into the returned section instead, because start needs them before a FrameworkState
// exists.
QuarnSection read_quarn_section(CSpan<ConfigEntry> merged, FrameworkSettings& out, Vec<String>& w) {
    QuarnSection q;
    u8 enabled = 1;
    for (const SectionEntry& p : config_section(merged, "quarn")) {
        Str k = p.subkey;
        Str v = p.value;
        if (k.eq("enabled")) read_bool("quarn", k, v, enabled, w);
        else if (k.eq("log_file")) read_bool("quarn", k, v, out.log_file, w);
        else if (k.eq("language")) q.language = some(String(v.trim()));
        else if (k.eq("game_language")) {
            Str t = v.trim();
            // An empty value or "auto" clears the choice instead of storing the word as a
            // language.
            if (t.is_empty() || t.eq_ignore_ascii_case("auto")) out.game_language.reset();
            else out.game_language = some(String(t));
        } else if (k.eq("model_wait_ms")) read_u64_in("quarn", k, v, 60000, out.model_wait_ms, w);
        else if (k.eq("profile_ms")) read_u64_in("quarn", k, v, ~u64(0), out.profile_ms, w);
        else if (k.eq("profile_actions")) read_bool("quarn", k, v, out.profile_actions, w);
        else if (k.eq("pad_menu")) read_bool("quarn", k, v, out.pad_menu, w);
        else if (k.eq("pad_menu_chord")) {
            auto c = parse_pad_chord(v);
            if (c.is_ok()) out.pad_menu_chord = c.value().mask;
            else w.push(format("bad value for `quarn.pad_menu_chord`: {} ({})", v, chord_error_text(c.error())));
        } else if (k.eq("pad_menu_hold_ms")) read_u64_in("quarn", k, v, 5000, out.pad_menu_hold_ms, w);
        else if (k.eq("menu_bind_key")) {
            // Checked before the parser, because "none" means no key here and must not be reported
            // as a bad combo.
            if (is_none_word(v)) {
                out.menu_bind_key.reset();
            } else {
                auto c = parse_key_combo(v);
                if (c.is_ok()) out.menu_bind_key = some(c.value());
                else w.push(bad_value("quarn", k, v));
            }
        } else if (k.eq("menu_bind_button")) {
            if (is_none_word(v)) {
                out.menu_bind_button = 0;
            } else {
                Option<u16> b = parse_pad_button(v);
                if (b) out.menu_bind_button = *b;
                else w.push(bad_value("quarn", k, v));
            }
        } else if (k.eq("experimental")) read_bool("quarn", k, v, out.experimental, w);
        else if (k.eq("update")) read_bool("quarn", k, v, out.update, w);
        else if (k.eq("runtime")) {}
        else w.push(format("unknown setting `quarn.{}`", k));
    }
    q.enabled = enabled != 0;
    return q;
}

// Splits at the first dot, so "mod.shop.price" counts as the known section mod. The list of seen
// sections limits the warning to one per unknown section, however many entries it has.
void check_sections(CSpan<ConfigEntry> merged, Vec<String>& w) {
    Vec<String> seen;
    for (const ConfigEntry& e : merged) {
        String s = entry_key_section(e.key, false);
        if (list_has(seen, s)) continue;
        seen.push(s);
        if (s == "quarn" || s == "keys" || s == "mod" || s == "speech") continue;
        w.push(format("unknown section `[{}]` (known: [quarn], [keys], [mod], [speech])", s));
    }
}

void read_speech_section(CSpan<ConfigEntry> merged, SpeechSettings& out, Vec<String>& w) {
    for (const SectionEntry& p : config_section(merged, "speech")) {
        Str k = p.subkey;
        Str v = p.value;
        if (k.eq("enabled")) read_bool("speech", k, v, out.enabled, w);
        else if (k.eq("ambient")) read_bool("speech", k, v, out.ambient, w);
        else if (k.eq("mode")) {
            // The numbers are the modes decide_route takes. Trimming and lower-casing come first,
            // so " Bubbles " gives 1.
            String m = to_ascii_lower(v.trim());
            if (m == "auto") out.mode = 0;
            else if (m == "bubble" || m == "bubbles") out.mode = 1;
            else if (m == "subtitle" || m == "subtitles") out.mode = 2;
            else w.push(bad_value("speech", k, v));
        } else if (k.eq("size")) read_f32_in(k, v, 0.5f, 2.0f, out.size, w);
        else if (k.eq("secs")) read_f32_in(k, v, 0.0f, 30.0f, out.secs, w);
        else if (k.eq("distance")) read_f32_in(k, v, 2.0f, 100.0f, out.distance, w);
        else w.push(format("unknown setting `speech.{}`", k));
    }
}

// Splits at the last dot, so nested tables such as [mod.shop] are handled as sections of their
// own. Only mod, its nested tables and keys pass, which keeps a saved file from changing the
// framework's own or the speech settings.
Vec<ConfigEntry> accept_saved_settings(CSpan<ConfigEntry> saved, Vec<String>& w) {
    Vec<String> sections;
    for (const ConfigEntry& e : saved) {
        String s = entry_key_section(e.key, true);
        if (!list_has(sections, s)) sections.push(move(s));
    }
    Vec<ConfigEntry> accepted;
    for (const String& s : sections) {
        if (!(s == "mod" || s == "keys" || s.str().starts_with("mod."))) {
            w.push(format("settings.toml: section `[{}]` ignored (only [mod...] and [keys] are read there)", s));
            continue;
        }
        for (const SectionEntry& p : config_section(saved, s)) {
            // A subkey that still has a dot belongs to a nested section: "shop.price" under mod is
            // left for the turn of "mod.shop", so it is not accepted twice.
            if (p.subkey.str().find('.') >= 0) continue;
            String key = s;
            key.push('.');
            // Only the last part of the key is lower-cased; the section keeps its spelling, so
            // "mod.Shop.Price" becomes "mod.Shop.price".
            key.append(to_ascii_lower(p.subkey));
            accepted.push(ConfigEntry{move(key), p.value});
        }
    }
    return accepted;
}

// Replaces the default combos of registered actions with those from [keys], so it has to run after
// the mod has registered and before the hotkeys are built from the actions. An action without an
// entry keeps its defaults.
void apply_key_bindings(Vec<Action>& actions, CSpan<ConfigEntry> merged, u16 mod_count, Vec<String>& w) {
    Vec<SectionEntry> keys = config_section(merged, "keys");
    for (Action& a : actions) {
        const SectionEntry* found = nullptr;
        for (const SectionEntry& p : keys)
            if (p.subkey.str().eq(a.name)) { found = &p; break; }
        if (!found) continue;
        Str raw = found->value;
        Str t = raw.trim();
        // Empty is not the same as "none": it is reported and the default stays, while "none" or
        // "unbound" removes the combos.
        if (t.is_empty()) {
            auto e = parse_key_combo(t);
            Str text = e.is_err() ? key_combo_error_text(e.error()) : Str("empty key binding");
            w.push(format("`keys.{}` = {}: {}; keeping the default", a.name, raw, text));
            continue;
        }
        if (t.eq_ignore_ascii_case("none") || t.eq_ignore_ascii_case("unbound")) {
            a.combos.clear();
            continue;
        }
        Vec<KeyCombo> parsed;
        bool bad = false;
        usize start = 0;
        // The comparison includes the length so that an empty piece after a trailing comma reaches
        // the parser too. For "F5, F6" (length 6) the pieces are 0 to 2 and 3 to 6, the second
        // trimmed to "F6"; start then becomes 7 and the loop ends.
        while (start <= t.len) {
            isize comma = t.find(',', start);
            usize end = comma < 0 ? t.len : usize(comma);
            auto c = parse_key_combo(t.sub(start, end - start).trim());
            if (c.is_err()) {
                w.push(format("`keys.{}` = {}: {}; keeping the default", a.name, raw, key_combo_error_text(c.error())));
                bad = true;
                break;
            }
            // A combo written twice is bound once.
            if (!combo_in(parsed, c.value())) parsed.push(c.value());
            start = end + 1;
        }
        // All or nothing: one piece that does not parse leaves the defaults untouched, even if the
        // pieces before it were good.
        if (!bad) a.combos = move(parsed);
    }
    // With several mods loaded, a name unknown here may belong to another mod's action, so the
    // check runs only when this mod is alone.
    if (mod_count == 1) {
        for (const SectionEntry& p : keys) {
            bool named = false;
            for (const Action& a : actions)
                if (a.name.str().eq(p.subkey)) named = true;
            if (!named) w.push(format("`keys.{}`: no action has that name", p.subkey));
        }
    }
    // Runs on the final combos. Each pair is compared once and gets one warning even when it
    // shares several combos; the bindings themselves are not changed.
    for (usize i = 0; i < actions.len(); i++) {
        for (usize j = i + 1; j < actions.len(); j++) {
            bool shared = false;
            for (const KeyCombo& c : actions[i].combos)
                if (combo_in(actions[j].combos, c)) shared = true;
            if (shared)
                w.push(format("`{}` and `{}` share a hotkey; both will run", actions[i].name, actions[j].name));
        }
    }
}

String action_line(const Action& a) {
    if (a.combos.is_empty()) return format("action `{}` (unbound)", a.name);
    String s = format("action `{}` on ", a.name);
    for (usize i = 0; i < a.combos.len(); i++) {
        if (i) s.append(", ");
        s.append(combo_text(a.combos[i]));
    }
    return s;
}

// "quarn-car_spawner" loses its six-character prefix and becomes "Car Spawner". Runs of separators
// count as one, and separators at either end add nothing.
String display_title(Str name) {
    Str rest = name;
    if (rest.starts_with("quarn-") || rest.starts_with("quarn_")) rest = rest.sub(6);
    String out;
    usize i = 0;
    while (i < rest.len) {
        while (i < rest.len && (rest[i] == '_' || rest[i] == '-' || rest[i] == ' ')) i++;
        if (i >= rest.len) break;
        if (!out.is_empty()) out.push(' ');
        // The first character of each piece in upper case (ASCII letters are all this mod's
        // names hold; other characters stay as written).
        out.push(ascii_upper(rest[i]));
        i++;
        while (i < rest.len && !(rest[i] == '_' || rest[i] == '-' || rest[i] == ' ')) out.push(rest[i++]);
    }
    // A name made of nothing but the prefix or separators would give an empty title, so the name
    // is used as written.
    if (out.is_empty()) return String(name);
    return out;
}

}  // namespace quarn

// ---- start ----

namespace quarn {

namespace {

// The link record's settings text: up to the first NUL, at most 4096 bytes.
Str link_settings_text() {
    const char* t = QUARN_LINK.settings_text;
    usize n = 0;
    while (n < sizeof QUARN_LINK.settings_text && t[n] != 0) n++;
    return Str(t, n);
}

void add_errors(Vec<String>& w, Str prefix, const ParsedConfig& p) {
    for (const ConfigError& e : p.errors) w.push(format("{} {}", prefix, config_error_text(e)));
}

WString game_path(Str relative) { return path_join_wide(game_dir(), WString(), relative); }

// The log file and the name it is known by.
void open_log(const FrameworkSettings& settings, Str mod_name) {
    if (!settings.log_file) {
        log_open(nullptr);
        set_log_name("quarn.log");
        return;
    }
    // A single mod logs to quarn.log in the game folder. With several, each mod gets a file under
    // mods named after it, so their lines do not mix.
    u16 count = mod_count();
    u16 slot = QUARN_LINK.mod_slot;
    if (count == 1) {
        log_open(game_path("quarn.log").c_str());
        set_log_name("quarn.log");
        return;
    }
    ensure_dir(game_path("mods"));
    String first = format("mods\\{}.log", mod_name);
    log_open(game_path(first).c_str());
    if (log_is_open()) {
        set_log_name(first);
        return;
    }
    // Used when the file under mods could not be opened. Slot 0 takes quarn.log and the other
    // slots add the mod's name, which keeps them off slot 0's file.
    String second = slot != 0 ? format("quarn-{}.log", mod_name) : String("quarn.log");
    log_open(game_path(second).c_str());
    set_log_name(second);
}

// None when the read gives nothing, which callers treat as having no such file. Bytes that are not
// valid UTF-8 are replaced rather than causing the file to be refused.
Option<String> read_text_file(Str relative, u64 limit) {
    Option<EditedFileRead> r = read_edited_file(game_path(relative).c_str(), format("quarn: {}", relative), limit);
    if (!r) return None;
    return some(utf8_lossy(r->bytes.span()));
}

}  // namespace

namespace {
constinit FrameworkState* g_running_state = nullptr;
}  // namespace

// Hands out a reference, so callers can set the pointer as well as read it. It is null at first,
// and start returns its new state without storing it here.
FrameworkState*& running_state() { return g_running_state; }

namespace {

// Everything the settings sources say before the mod registers: the link record's text (used
// only when it is valid UTF-8), then quarn.toml over it.
struct GatheredSettings {
    // The order is the precedence: embedded entries, then quarn.toml, then the accepted saved
    // settings. A new source has to be appended at the place that fits its rank.
    Vec<ConfigEntry> merged;
    // Kept in a list because the log is not open yet while the settings are being gathered.
    Vec<String> warnings;
    FrameworkSettings settings;
    SpeechSettings speech;
    QuarnSection quarn;
    u64 embedded_bytes = 0;
    bool quarn_toml_read = false;
};

// Runs before the log is opened, since the log_file setting it reads decides whether there is a
// file. For the same reason nothing in here writes to the log.
GatheredSettings gather_settings() {
    GatheredSettings g;
    Str embedded = link_settings_text();
    g.embedded_bytes = embedded.len;
    // Embedded text that is not valid UTF-8 is parsed as empty, while embedded_bytes still gives
    // its real length in the banner.
    ParsedConfig from_link = parse_config(utf8_valid(embedded) ? embedded : Str());
    add_errors(g.warnings, "embedded config", from_link);
    g.merged = move(from_link.entries);
    Option<String> quarn_toml = read_text_file("quarn.toml", READ_LIMIT_QUARN_TOML);
    if (quarn_toml) {
        g.quarn_toml_read = true;
        ParsedConfig p = parse_config(*quarn_toml);
        add_errors(g.warnings, "quarn.toml", p);
        for (ConfigEntry& e : p.entries) g.merged.push(move(e));
    }
    // These readers need both sources in the merged list, so they come after the file has been
    // appended.
    g.quarn = read_quarn_section(g.merged, g.settings, g.warnings);
    check_sections(g.merged, g.warnings);
    read_speech_section(g.merged, g.speech, g.warnings);
    return g;
}

void log_banner(const ModEntry& mod, const GatheredSettings& g) {
    log_args("QUarn {} running {} {} (mod {} of {}); game timestamp {:#010x}", FRAMEWORK_BANNER_VERSION, mod.name,
             mod.version, u32(QUARN_LINK.mod_slot) + 1, u32(mod_count()), QUARN_LINK.game_timestamp);
    log_args("config: embedded {} bytes, {} {}", g.embedded_bytes, "quarn.toml", g.quarn_toml_read ? "read" : "not found");
    // Game offsets belong to one measured build; on any other build they stay unused.
    if (!game_offsets_usable())
        log_args("game: timestamp {:#010x} is not the measured build {:#010x}; game features stay off",
                 QUARN_LINK.game_timestamp, MEASURED_GAME_TIMESTAMP);
}

// mods\<name>\settings.toml: what the mod saved last time, its accepted part over the rest.
void merge_saved_settings(const ModEntry& mod, GatheredSettings& g) {
    String saved_rel = format("mods\\{}\\settings.toml", mod.name);
    Option<String> saved = read_text_file(saved_rel, READ_LIMIT_MOD_FILE);
    if (!saved) return;
    ParsedConfig p = parse_config(*saved);
    add_errors(g.warnings, "settings.toml", p);
    Vec<ConfigEntry> accepted = accept_saved_settings(p.entries, g.warnings);
    if (!accepted.is_empty())
        log_args("config: {} saved setting(s) read from mods\\{}\\{}", u64(accepted.len()), mod.name, "settings.toml");
    for (ConfigEntry& e : accepted) g.merged.push(move(e));
}

void log_home_thread(Option<u32> home_thread) {
    if (home_thread)
        log_args("running actions on thread {} (the thread of the first cheat-input call)", *home_thread);
    else
        log_line("registered early, before the game's UI loads; actions run on the first cheat-input call's thread");
}

// Empties most of the registry and the framework settings into the new state, so afterwards the
// settings must be read from the state. The menus, commands and phone app stay in the registry for
// join_bus and add_menu_slots.
FrameworkState* new_state(const ModEntry& mod, Option<u32> home_thread, GatheredSettings& g, Registry& reg) {
    FrameworkState* s = create<FrameworkState>();
    // Zero stands for a home thread that is not known yet.
    s->home.home_thread = home_thread.value_or(0);
    s->mod_name = String(mod.name);
    s->cell.rt.store.folder = String(mod.name);
    s->language.wanted = g.settings.game_language;
    s->settings = move(g.settings);
    s->speech = g.speech;
    s->actions = move(reg.actions);
    // Works on the final combos, because apply_key_bindings ran before the actions were moved
    // here. Unbound actions are passed as well, with an empty list.
    for (const Action& a : s->actions) hotkey_add_binding(s->hotkeys, a.combos);
    s->pad_menu.chord = s->settings.pad_menu_chord;
    s->pad_menu.hold_ms = s->settings.pad_menu_hold_ms;
    s->start_hooks = move(reg.start_hooks);
    s->unload_hooks = move(reg.unload_hooks);
    s->subscriptions = move(reg.subscriptions);
    s->events.watchers = move(reg.watchers);
    // The zones move on from the watchers that were placed in the state one line earlier, so the
    // two moves cannot be swapped.
    s->cell.rt.watch.zones = move(s->events.watchers.zones);
    s->cell.rt.prompts.registered = move(reg.prompts);
    return s;
}

// The mod's phone app, when it registered one, and its two exports.
void add_phone_app(FrameworkState* s, Registry& reg, Vec<quarn_rt::ExportEntry>& exports) {
    // A mod without a phone app leaves the phone box empty and adds no exports. Otherwise the
    // state owns the app, and the app's id and title become the name and text of its export.
    if (!reg.phone_app) return;
    s->phone = Box<PhoneState>::make();
    s->phone->app = reg.phone_app();
    s->phone->info = s->phone->app->info();
    s->phone->content = s->phone->app->content();
    s->phone->toggle_action = reg.phone_toggle_action;
    quarn_rt::ExportEntry app;
    app.name = s->phone->info.id;
    app.kind = EXPORT_KIND_PHONE_APP;
    app.text = s->phone->info.title;
    exports.push(move(app));
    quarn_rt::ExportEntry host;
    host.name = String("phone_host");
    host.kind = EXPORT_KIND_PHONE_HOST;
    host.text = String("1");
    exports.push(move(host));
}

// Onto the bus with the export list: the commands, the first menu under the mod's display title,
// pad_host, pad_chord, speech_host and the phone app's.
void join_bus(FrameworkState* s, const ModEntry& mod, Registry& reg, u64 bus_entry) {
    Option<Str> first_menu;
    // A view into the name held by the state's actions, so new_state must have moved them already,
    // and the name has to stay in place until the export list is built.
    if (!reg.menus.is_empty()) first_menu = s->actions[reg.menus[0].action_index].name.str();
    String title = display_title(mod.name);
    Vec<quarn_rt::ExportEntry> exports =
        mod_export_list(reg.commands, first_menu, title.str(), s->pad_menu.chord, s->pad_menu.hold_ms);
    add_phone_app(s, reg, exports);
    // The commands are given away only now, after mod_export_list has read them.
    set_command_table(move(reg.commands));
    s->cell.rt.bus = quarn_rt::bus_attach(mod.name, mod.version, bus_entry, exports, now_ms());
}

// One menu slot per registered menu.
void add_menu_slots(FrameworkState* s, Registry& reg) {
    for (MenuDef& m : reg.menus) {
        MenuSlot slot = menu_slot_new();
        slot.action = some(m.action_index);
        slot.index = u16(s->menus.len());
        // The provider is asked here, because it is moved into the slot further down.
        slot.memory.remembers = m.provider->remembers_values();
        Str action = s->actions[m.action_index].name;
        // The prefix keeps the remembered values of several menus apart: an action "garage" gives
        // "garage:", while the action named "menu" uses no prefix.
        slot.memory.ns = action.eq("menu") ? String() : format("{}:", action);
        slot.memory.unlocked = s->settings.experimental != 0;
        slot.bind_key = s->settings.menu_bind_key;
        if (slot.bind_key) slot.bind_key_text = combo_text(*slot.bind_key);
        slot.bind_button = s->settings.menu_bind_button;
        slot.provider = move(m.provider);
        s->menus.push(move(slot));
    }
}

}  // namespace

StartResult start(Option<u32> home_thread, u64 bus_entry) {
    // Nothing is read or logged without a valid link record, since the settings text and the slot
    // come from it.
    if (!link_valid()) return {START_STOPPED, nullptr};
    const ModEntry& mod = carried_mod();
    GatheredSettings g = gather_settings();
    set_pad_chord_static(g.settings.pad_menu_chord);
    open_log(g.settings, mod.name);
    log_banner(mod, g);
    pick_language(g.merged.span());
    // Checked after the log is open, so that the reason for stopping can be written, and before
    // the mod registers anything.
    if (!g.quarn.enabled) {
        log_line("quarn.enabled = false: not running any actions");
        return {START_STOPPED, nullptr};
    }
    merge_saved_settings(mod, g);

    Registry reg;
    // Set before register_mod so that the mod can read its settings, the saved ones included,
    // while it registers.
    reg.settings = g.merged;
    mod.register_mod(reg);
    log_line(mod_info_line(reg.info));
    for (String& w : reg.warnings) g.warnings.push(move(w));
    apply_key_bindings(reg.actions, g.merged, mod_count(), g.warnings);
    // Logged here because the warnings from the mod's registration and from the key bindings have
    // joined the list by now.
    for (const String& w : g.warnings) log_args("config: {}", w);
    for (const Action& a : reg.actions) log_line(action_line(a));
    log_home_thread(home_thread);

    FrameworkState* s = new_state(mod, home_thread, g, reg);
    join_bus(s, mod, reg, bus_entry);
    add_menu_slots(s, reg);
    if (veh_install()) log_line("read veh: active");
    return {START_RUNNING, s};
}

}  // namespace quarn
