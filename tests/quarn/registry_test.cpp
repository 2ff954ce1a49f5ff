/*
 * Checks which action names the registry accepts, what happens when a name is taken, and how a
 * mod's info line is put together. A refused registration leaves the action list as it was and
 * adds a text to the warnings, so the tests read both.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarn/registry.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

std::string s(Str x) { return std::string(x.ptr, x.len); }

ActionHandler ok_handler() {
    return ActionHandler::of([](const HandlerCtx&) -> Res<> { return {}; });
}

// A provider that counts its own destruction, to see that a refused menu drops it.
struct CountingProvider : MenuProvider {
    int* dropped;
    explicit CountingProvider(int* d) : dropped(d) {}
    ~CountingProvider() override { (*dropped)++; }
};

}  // namespace

TEST(Registry, ActionNameRule) {
    // A lone `_` passes, since no letter is required. The last name ends in the two UTF-8 bytes of
    // an accented letter, which shows that letters outside ASCII are refused.
    struct Case { const char* name; bool ok; } cases[] = {
        {"dump_weapon_hashes", true}, {"menu", true}, {"a1_", true}, {"_", true},
        {"", false}, {"Menu", false}, {"reload-models", false}, {"with space", false}, {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        test_host::install();
        Registry r;
        register_action(r, c.name, {}, ok_handler());
        EXPECT_EQ(r.actions.len(), c.ok ? 1u : 0u) << c.name;
        if (!c.ok) {
            ASSERT_EQ(r.warnings.len(), 1u);
            EXPECT_EQ(s(r.warnings[0]), std::string("action name `") + c.name +
                                            "` is not lower-case letters, digits and `_`; not registered");
        }
    }
}

TEST(Registry, DuplicateNameKeepsTheFirstAndDropsTheMenuProvider) {
    test_host::install();
    Registry r;
    int dropped = 0;
    // A menu registers an action too: the first is called `menu`, the second asks for `menu_2`.
    // Both compete with plain actions for names.
    EXPECT_TRUE(register_menu(r, {}, Box<MenuProvider>::adopt(create<CountingProvider>(&dropped))));
    // A plain action "menu_2" first, so the second menu's own name is taken.
    register_action(r, "menu_2", {}, ok_handler());
    EXPECT_FALSE(register_menu(r, {}, Box<MenuProvider>::adopt(create<CountingProvider>(&dropped))));
    // The count is exactly 1 because the first menu's provider still belongs to the registry.
    EXPECT_EQ(dropped, 1) << "the refused menu's provider is dropped";
    register_action(r, "menu", {}, ok_handler());
    ASSERT_EQ(r.actions.len(), 2u);
    EXPECT_EQ(s(r.actions[0].name), "menu");
    EXPECT_EQ(r.menus.len(), 1u);
    EXPECT_EQ(r.menus[0].action_index, 0u);
    ASSERT_EQ(r.warnings.len(), 2u);
    EXPECT_EQ(s(r.warnings[0]), "action `menu_2` registered twice; keeping the first");
    EXPECT_EQ(s(r.warnings[1]), "action `menu` registered twice; keeping the first");
}

TEST(Registry, ModInfoLine) {
    // Each part that is present brings its own punctuation: " by " before the author, brackets
    // around the details, a colon before the description. Empty parts leave no stray blanks.
    struct Case { const char* author; const char* details; const char* description; const char* want; } cases[] = {
        {"", "", "", "mod: quarn-x 1.0"},
        {"", "", "Does things.", "mod: quarn-x 1.0: Does things."},
        {"Ann", "", "", "mod: quarn-x 1.0 by Ann"},
        {"Ann", "beta", "Does things.", "mod: quarn-x 1.0 by Ann (beta): Does things."},
    };
    for (const Case& c : cases) {
        test_host::install();
        ModInfo m{String("quarn-x"), String("1.0"), String(c.author), String(c.description), String(c.details)};
        EXPECT_EQ(s(mod_info_line(m)), c.want);
    }
}
