/*
 * Checks how configuration text becomes settings, key bindings and warnings. Text goes through the
 * real parser into a list of entries, and each reader under test picks its own section from that
 * list, writes accepted values into a settings object or the action list, and appends a message to
 * a warning vector for what it refuses. A refused value leaves the earlier one in place, so the
 * tests compare both the values and the exact warnings, in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-rt/config.h"
#include "quarn/startup.h"
#include "support/test_host.h"

using namespace quarn;
using quarn_rt::ParsedConfig;
using quarn_rt::parse_config;

namespace {

std::string s(Str x) { return std::string(x.ptr, x.len); }

std::vector<std::string> texts(const Vec<String>& v) {
    std::vector<std::string> out;
    for (const String& x : v) out.push_back(s(x));
    return out;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a parse
// error marks the test as failed and the entries are still handed on. Keys written before any
// section header count as [quarn] keys, which the tables below rely on.
Vec<ConfigEntry> entries(const char* text) {
    ParsedConfig p = parse_config(text);
    EXPECT_TRUE(p.errors.is_empty()) << text;
    return move(p.entries);
}

Action action(const char* name, std::vector<quarn_rt::KeyCombo> combos) {
    Vec<KeyCombo> v;
    for (auto c : combos) v.push(c);
    return Action{String(name), move(v), ActionHandler()};
}

// The combo that two actions share in the hotkey tests; {1, 0, 0, 77} differs only in its first
// field and counts as another combo.
constexpr quarn_rt::KeyCombo F7{0, 0, 0, 77};

}  // namespace

TEST(StartupSettings, QuarnSectionValuesAndWarnings) {
    // Pairs a configuration text with the exact warnings it must give; an empty list means the
    // text is accepted. The limits are tried on both sides, such as 60000 and 60001, and an
    // unknown name written twice is reported once.
    struct Case {
        const char* text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"", {}},
        {"model_wait_ms = 60000", {}},
        {"model_wait_ms = 60001", {"bad value for `quarn.model_wait_ms`: 60001"}},
        {"pad_menu_hold_ms = 5000", {}},
        {"pad_menu_hold_ms = 5001", {"bad value for `quarn.pad_menu_hold_ms`: 5001"}},
        {"profile_ms = 18446744073709551615", {}},
        {"enabled = maybe", {"bad value for `quarn.enabled`: maybe"}},
        {"runtime = \"anything at all\"", {}},
        {"bogus = 1\nbogus = 2", {"unknown setting `quarn.bogus`"}},
        {"menu_bind_key = None\nmenu_bind_button = NONE", {}},
        {"menu_bind_key = Ctrl+Nope", {"bad value for `quarn.menu_bind_key`: Ctrl+Nope"}},
        {"menu_bind_button = LT", {"bad value for `quarn.menu_bind_button`: LT"}},
        {"pad_menu_chord = A", {"bad value for `quarn.pad_menu_chord`: A (a chord needs at least two buttons)"}},
    };
    for (const Case& c : cases) {
        // Host, settings and warnings are fresh for each case, so a message can only come from the
        // text of that case.
        test_host::install();
        FrameworkSettings fs;
        Vec<String> w;
        Vec<ConfigEntry> e = entries(c.text);
        read_quarn_section(e, fs, w);
        EXPECT_EQ(texts(w), c.warnings) << c.text;
    }
}

TEST(StartupSettings, QuarnValuesTakeEffectAndLaterSourcesWin) {
    test_host::install();
    // model_wait_ms appears twice, before the header and under [quarn], and both belong to the
    // same setting: 100 is read first and 60000 replaces it. enabled is given only before the
    // header and still takes effect.
    Vec<ConfigEntry> e = entries("model_wait_ms = 100\nenabled = off\n[quarn]\nmodel_wait_ms = 60000\n"
                                 "game_language = ' Auto '\nmenu_bind_key = none\nmenu_bind_button = A\n"
                                 "pad_menu_chord = A + B\nexperimental = yes\nlog_file = 0");
    FrameworkSettings fs;
    Vec<String> w;
    // The enabled switch comes back in the returned value, while the other settings checked here
    // are written into fs.
    QuarnSection q = read_quarn_section(e, fs, w);
    EXPECT_TRUE(w.is_empty());
    EXPECT_FALSE(q.enabled);
    EXPECT_EQ(fs.model_wait_ms, 60000u);
    // The text was ' Auto ', so surrounding spaces and letter case do not matter.
    EXPECT_TRUE(fs.game_language.is_none()) << "\"auto\" means none";
    EXPECT_TRUE(fs.menu_bind_key.is_none());
    EXPECT_EQ(fs.menu_bind_button, 0x1000);
    // A chord is the union of its button bits: 0x1000 for A together with 0x2000 for B.
    EXPECT_EQ(fs.pad_menu_chord, 0x3000);
    EXPECT_EQ(fs.experimental, 1);
    EXPECT_EQ(fs.log_file, 0);

    FrameworkSettings d;
    Vec<ConfigEntry> none;
    // With no entries the reader must leave the defaults untouched.
    read_quarn_section(none, d, w);
    EXPECT_EQ(d.model_wait_ms, 5000u);
    EXPECT_EQ(d.pad_menu_chord, 0x0022);
    EXPECT_EQ(d.menu_bind_button, 0x8000);
    ASSERT_TRUE(d.menu_bind_key.is_some()) << "Insert by default";
}

TEST(StartupSettings, SpeechSectionAndUnknownSections) {
    test_host::install();
    Vec<ConfigEntry> e = entries("[speech]\nmode = Bubbles\nsize = 2.5\nsecs = 30\ndistance = 1.5\nvolume = 3\n"
                                 "[weird]\na = 1\nb = 2\n[mod]\nx = 1\n[keys]\nmenu = F7\n[Other.Deep]\nc = 1\n");
    SpeechSettings sp;
    Vec<String> w;
    // Runs before the speech reader, so its section warnings come first in w. [weird] holds two
    // keys but is reported once, and [Other.Deep] is reported by its first part in lower case.
    check_sections(e, w);
    read_speech_section(e, sp, w);
    EXPECT_EQ(sp.mode, 1);
    // 2.5 was refused, so the default of 1 stays; the same goes for the distance below, which
    // stays at 25.
    EXPECT_EQ(sp.size, 1.0f);
    EXPECT_EQ(sp.secs, 30.0f);
    EXPECT_EQ(sp.distance, 25.0f);
    EXPECT_EQ(texts(w), (std::vector<std::string>{
                            "unknown section `[weird]` (known: [quarn], [keys], [mod], [speech])",
                            "unknown section `[other]` (known: [quarn], [keys], [mod], [speech])",
                            "bad value for `speech.size`: 2.5",
                            "bad value for `speech.distance`: 1.5",
                            "unknown setting `speech.volume`",
                        }));
}

TEST(StartupSettings, SavedSettingsKeepOnlyModAndKeys) {
    test_host::install();
    Vec<ConfigEntry> e = entries("[mod]\nenabled = off\n[keys]\nmenu = F6\n[quarn]\nmodel_wait_ms = 1\n"
                                 "[mod.extra]\nlevel = 2\n[speech]\nsize = 1\n");
    Vec<String> w;
    // Keeps the order of the accepted entries and passes subsections of [mod] as well. Each
    // refused section gives one warning.
    Vec<ConfigEntry> accepted = accept_saved_settings(e, w);
    std::vector<std::string> keys;
    for (const ConfigEntry& c : accepted) keys.push_back(s(c.key) + "=" + s(c.value));
    EXPECT_EQ(keys, (std::vector<std::string>{"mod.enabled=off", "keys.menu=F6", "mod.extra.level=2"}));
    EXPECT_EQ(texts(w), (std::vector<std::string>{
                            "settings.toml: section `[quarn]` ignored (only [mod...] and [keys] are read there)",
                            "settings.toml: section `[speech]` ignored (only [mod...] and [keys] are read there)",
                        }));
}

TEST(StartupSettings, KeyBindings) {
    test_host::install();
    Vec<Action> actions;
    // Each action covers one outcome: a replaced default, a bad key name, a removed binding, a
    // list with a repeat, and an empty value.
    actions.push(action("menu", {F7}));
    actions.push(action("dump", {}));
    actions.push(action("reload", {F7}));
    actions.push(action("restore", {F7}));
    actions.push(action("spare", {}));
    Vec<ConfigEntry> e = entries("[keys]\nmenu = F6\ndump = Ctrl+\nreload = none\nrestore = F6, F6 ,Shift+F2\n"
                                 "spare = ''\nnosuch = F2\n");
    Vec<String> w;
    // The third argument is the number of mods; with 1, a binding that matches no action is
    // reported.
    apply_key_bindings(actions, e, 1, w);
    std::vector<std::string> lines;
    for (const Action& a : actions) lines.push_back(s(action_line(a)));
    EXPECT_EQ(lines, (std::vector<std::string>{"action `menu` on F6", "action `dump` (unbound)",
                                               "action `reload` (unbound)", "action `restore` on F6, Shift+F2",
                                               "action `spare` (unbound)"}));
    // Shared hotkeys are looked for after the bindings are applied: menu and restore now meet on
    // F6, while reload has lost its F7 and is not named. The repeated F6 of restore was dropped.
    EXPECT_EQ(texts(w), (std::vector<std::string>{
                            "`keys.dump` = Ctrl+: unknown key name; keeping the default",
                            "`keys.spare` = : empty key binding; keeping the default",
                            "`keys.nosuch`: no action has that name",
                            "`menu` and `restore` share a hotkey; both will run",
                        }));
    // With several mods a binding may belong to another mod: no warning for it.
    Vec<String> w2;
    apply_key_bindings(actions, e, 2, w2);
    // Other warnings may still be in w2; only the one about unknown action names must be absent.
    for (const String& x : w2) EXPECT_EQ(s(x).find("no action has that name"), std::string::npos);
}

TEST(StartupSettings, SharedDefaultHotkeyWarnsOncePerPair) {
    test_host::install();
    Vec<Action> actions;
    actions.push(action("a", {F7}));
    // The second combo belongs to b alone, so the pair meets on F7 only and gives a single
    // warning.
    actions.push(action("b", {F7, {1, 0, 0, 77}}));
    Vec<ConfigEntry> none;
    Vec<String> w;
    apply_key_bindings(actions, none, 1, w);
    EXPECT_EQ(texts(w), std::vector<std::string>{"`a` and `b` share a hotkey; both will run"});
}

// A leading quarn- or quarn_ is dropped, runs of separators become one space and each word gets a
// capital. A name that is nothing but the prefix is returned unchanged, since no title would be
// left.
TEST(StartupSettings, DisplayTitle) {
    struct Case { const char* name; const char* title; } cases[] = {
        {"quarn-brennik", "Brennik"}, {"quarn_my-cool mod", "My Cool Mod"}, {"plain", "Plain"},
        {"quarn-", "quarn-"}, {"x__y", "X Y"},
    };
    for (const Case& c : cases) {
        test_host::install();
        EXPECT_EQ(s(display_title(c.name)), c.title);
    }
}
