/*
 * Checks a mod from registration to unload without a game running: what register_mod puts in the
 * registry, and what the hooks and the repeating watchdog then do. Tests fill a Registry, call its
 * hooks by hand with a HandlerCtx, and read the outcome from the captured debug lines, the
 * scheduler or the mod state. Time comes from the test host's settable clock, so the watchdog's
 * timing is exact. Host and debug log are shared between tests, hence the reset at the start and
 * the line counts taken before a hook runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-rt/config.h"
#include "brennik/mappings_file.h"
#include "brennik/mod.h"
#include "quarn-rt/host.h"
#include "quarn/state.h"
#include "support/test_host.h"

using namespace brennik;
using quarn::Registry;

namespace {

std::string s(Str x) { return std::string(x.ptr, x.len); }

// A host without a game: other tests may leave a game base behind.
void fresh_host() {
    test_host::install();
    QUARN_LINK.game_base = 0;
    QUARN_LINK.game_timestamp = 0;
}

void add_setting(Registry& r, const char* key, const char* value) {
    r.settings.push(quarn_rt::ConfigEntry{String(key), String(value)});
}

}  // namespace

TEST(BrennikMod, RegistersMenuActionsAndHooksInOrder) {
    fresh_host();
    Registry r;
    register_mod(r);
    EXPECT_EQ(s(r.info.name), "quarn-brennik");
    EXPECT_EQ(s(r.info.version), "0.1.1");
    EXPECT_EQ(s(r.info.description), s(MOD_DESCRIPTION));
    std::vector<std::string> names;
    for (const quarn::Action& a : r.actions) names.push_back(s(a.name));
    EXPECT_EQ(names, (std::vector<std::string>{"menu", "dump_weapon_hashes", "reload_weapon_models",
                                               "restore_all_weapons"}));
    ASSERT_EQ(r.actions[0].combos.len(), 1u);
    EXPECT_TRUE((r.actions[0].combos[0] == quarn_rt::KeyCombo{0, 0, 0, 77})) << "F7 without modifiers";
    for (usize i = 1; i < r.actions.len(); i++) EXPECT_TRUE(r.actions[i].combos.is_empty());
    ASSERT_EQ(r.menus.len(), 1u);
    // The menu refers to its action by position, so an action registered ahead of "menu" would
    // make this index point at the wrong one.
    EXPECT_EQ(r.menus[0].action_index, 0u);
    EXPECT_EQ(r.start_hooks.len(), 1u);
    EXPECT_EQ(r.unload_hooks.len(), 1u);
    EXPECT_TRUE(r.warnings.is_empty());
}

TEST(BrennikMod, EnabledSetting) {
    struct Case { const char* text; int want; } cases[] = {
        {"1", 1}, {"on", 1}, {"YES", 1}, {" true ", 1}, {"0", 0}, {"  OFF  ", 0}, {"no", 0}, {"False", 0},
        {"maybe", -1}, {"", -1}, {"2", -1},
    };
    for (const Case& c : cases) {
        fresh_host();
        Option<bool> v = quarn_rt::parse_bool_setting(c.text);
        // Folds the Option into one int, so that unrecognised text (-1) stays distinct from a
        // recognised "off" (0).
        EXPECT_EQ(v.is_some() ? int(*v) : -1, c.want) << c.text;
    }
}

TEST(BrennikMod, MenuKeyTextAndStartSchedulesTheWatchdog) {
    fresh_host();
    test_host::set_now_ms(1000);
    quarn::FrameworkState* fs = create<quarn::FrameworkState>();
    for (const char* key : {"", "Ctrl+F9"}) {
        Registry r;
        // Added before register_mod, so the key is present whether registration or the start hook
        // reads it.
        if (*key) add_setting(r, "keys.menu", key);
        register_mod(r);
        size_t before = test_host::debug_lines().size();
        quarn::HandlerCtx ctx{&fs->cell.borrow, 1000};
        EXPECT_TRUE(r.start_hooks[0](ctx).is_ok());
        std::string want = std::string("brennik: started (press ") + (*key ? key : "F7") + " to open Brennik menu)";
        bool found = false;
        for (size_t i = before; i < test_host::debug_lines().size(); i++)
            found |= test_host::debug_lines()[i].find(want) != std::string::npos;
        EXPECT_TRUE(found) << want;
    }
    quarn::Scheduler& sched = fs->cell.rt.scheduler;
    // Both rounds ran against the same FrameworkState, so each start hook left one task here.
    ASSERT_EQ(sched.tasks.len(), 2u);
    EXPECT_EQ(sched.tasks[0].due, 1100u) << "first due 100 ms after the start hook";
    EXPECT_EQ(sched.tasks[0].id, 1u);
    EXPECT_EQ(sched.tasks[1].id, 2u);
    destroy(fs);
}

TEST(BrennikMod, WatchdogGateOf250Ms) {
    fresh_host();
    SharedState st;
    // A reference into st, so the checks below see what each tick changed.
    ModState& m = st.peek();
    m.initialised = true;
    i64 borrow = 0;
    quarn::HandlerCtx ctx{&borrow, 0};

    // No mappings: only texture binding; the pass time never moves.
    test_host::set_now_ms(5000);
    quarn::TaskTurn t = watchdog_tick(st, WATCHDOG_PERIOD_MS, ctx, 5000);
    EXPECT_TRUE(t.again);
    EXPECT_EQ(t.next_due, 5100u);
    EXPECT_EQ(m.last_watchdog_ms, 0u);

    Option<Mapping> mapping = parse_mapping_line("0x1B06D571|pistol.glb");
    if (!mapping) GTEST_SKIP() << "mapping lines are not parsed in this build";
    m.mappings.push(move(*mapping));
    // Same clock as the tick before; only the mapping is new. The last pass is still 0, so 5000 ms
    // have gone by and the gate opens.
    watchdog_tick(st, WATCHDOG_PERIOD_MS, ctx, 5000);
    EXPECT_EQ(m.last_watchdog_ms, 5000u);
    test_host::set_now_ms(5249);
    watchdog_tick(st, WATCHDOG_PERIOD_MS, ctx, 5249);
    EXPECT_EQ(m.last_watchdog_ms, 5000u) << "249 ms: textures only";
    test_host::set_now_ms(5250);
    watchdog_tick(st, WATCHDOG_PERIOD_MS, ctx, 5250);
    EXPECT_EQ(m.last_watchdog_ms, 5250u) << "250 ms: prune and apply";
    // A clock that went backwards counts as 0 ms.
    test_host::set_now_ms(4000);
    // 4000 - 5250 in unsigned arithmetic would wrap to a huge interval and open the gate; counted
    // as 0 it stays shut, and the stored time is not pulled back.
    watchdog_tick(st, WATCHDOG_PERIOD_MS, ctx, 4000);
    EXPECT_EQ(m.last_watchdog_ms, 5250u);
    // At 9000 the interval is 3750 ms, well past 250, so only this flag can hold the pass back.
    m.enabled = false;
    test_host::set_now_ms(9000);
    watchdog_tick(st, WATCHDOG_PERIOD_MS, ctx, 9000);
    EXPECT_EQ(m.last_watchdog_ms, 5250u) << "disabled: textures only";
    EXPECT_FALSE(m.borrowed);
}

TEST(BrennikMod, UnloadRestoresAndReportsTheCount) {
    fresh_host();
    Registry r;
    register_mod(r);
    i64 borrow = 0;
    quarn::HandlerCtx ctx{&borrow, 0};
    size_t before = test_host::debug_lines().size();
    EXPECT_TRUE(r.unload_hooks[0](ctx).is_ok());
    // Proves the hook logged something, so back() below cannot pick up an older line or an empty
    // log.
    ASSERT_GT(test_host::debug_lines().size(), before);
    EXPECT_NE(test_host::debug_lines().back().find("brennik: unloaded cleanly (0 drawable(s) restored)"),
              std::string::npos);
}
