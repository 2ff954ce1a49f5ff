/*
 * Checks how several mods agree on a single host for the pad menu, which chord opens it, and how
 * the picker then lists and opens their menus. The election and the chord are worked out from the
 * bus export table alone, so those tests build tables from literals and compare the answer. The
 * picker tests go one step further: they build its page, put it in a MenuState and send activation
 * events. The table's order matters, because it settles ties.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/pad_menu.h"
#include "support/test_host.h"

using namespace quarn;
using quarn_rt::BusExportInfo;

namespace {

std::string s(const String& t) { return std::string(t.data(), t.len()); }

// One row of the export table in short form. Kind 3 marks a menu, whatever its name, with its
// title in text; kind 4 carries the pad_host and pad_chord settings. The defaults describe a live
// owner in slot 0.
struct Ex {
    const char* owner;
    u8 kind;
    const char* name;
    const char* text;
    bool alive = true;
    u16 slot = 0;
};

Vec<BusExportInfo> table(std::vector<Ex> rows) {
    Vec<BusExportInfo> out;
    // BusExportInfo is filled by position and its order differs from Ex: name and text come before
    // alive and kind. Keep the two in step when adding a field.
    for (const Ex& e : rows) out.push(BusExportInfo{String(e.owner), String(e.name), String(e.text), e.alive, e.kind, e.slot});
    return out;
}

// Spaces around the number and one leading plus are accepted, so " +12 " is 12. Anything else that
// is not a plain decimal scores 0, and so does a number too big for 32 bits: 4294967295 counts,
// while 4294967296 becomes 0 and is not capped. A bad score is thus the same as no score.
TEST(PadMenu, HostScoreReadsOnlyPlainDecimalsOfTheOwnersAlivePadHostExports) {
    struct Case {
        const char* text;
        u32 score;
    };
    const Case cases[] = {
        {"3", 3},           {" +12 ", 12},       {"+", 0},       {"-", 0},   {"-1", 0},
        {"4294967295", 4294967295u}, {"4294967296", 0}, {"99999999999999999999999", 0},
        {"1a", 0},          {"0x10", 0},          {"1_000", 0},   {"", 0},    {"7 7", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pad_host_score(table({{"a", 4, "pad_host", c.text}}), "a"), c.score) << c.text;

    // The largest of several; other owners, kinds, names and dead owners count for nothing.
    Vec<BusExportInfo> ex = table({{"a", 4, "pad_host", "5"},
                                   {"a", 4, "pad_host", "bad"},
                                   {"a", 4, "pad_host", "9"},
                                   {"b", 4, "pad_host", "50"},
                                   {"a", 3, "pad_host", "60"},
                                   {"a", 4, "pad_hosts", "70"},
                                   {"c", 4, "pad_host", "80", false}});
    EXPECT_EQ(pad_host_score(ex, "a"), 9u);
    EXPECT_EQ(pad_host_score(ex, "c"), 0u);
    EXPECT_EQ(pad_host_score(ex, "nobody"), 0u);
}

// A later menu has to score strictly higher to win: 7 beats an earlier 3, but 3 against 3 keeps
// the first in the table. The order of the pad_host rows plays no part. Only a live owner with a
// menu can host, however high its score.
TEST(PadMenu, ElectionTakesTheFirstMenuOwnerWithTheHighestScore) {
    struct Case {
        const char* what;
        std::vector<Ex> rows;
        const char* host;  // nullptr: none
    };
    const Case cases[] = {
        {"no menus", {{"a", 4, "pad_host", "3"}}, nullptr},
        {"one menu", {{"a", 3, "menu", "A"}}, "a"},
        {"equal scores: table order",
         {{"b", 3, "menu", "B"}, {"a", 3, "menu", "A"}, {"a", 4, "pad_host", "3"}, {"b", 4, "pad_host", "3"}},
         "b"},
        {"a higher score later in the table",
         {{"a", 3, "menu", "A"}, {"a", 4, "pad_host", "3"}, {"p", 3, "peer", "P"}, {"p", 4, "pad_host", "7"}},
         "p"},
        {"a mod without pad_host scores 0", {{"a", 3, "menu", "A"}, {"b", 3, "menu", "B"}, {"b", 4, "pad_host", "1"}},
         "b"},
        {"a score without a menu does not host",
         {{"a", 3, "menu", "A"}, {"a", 4, "pad_host", "3"}, {"z", 4, "pad_host", "100"}},
         "a"},
        {"a dead owner's menu is not counted",
         {{"d", 3, "menu", "D", false}, {"d", 4, "pad_host", "9", false}, {"a", 3, "menu", "A"}},
         "a"},
    };
    for (const Case& c : cases) {
        Option<MenuExport> h = elect_pad_host(table(c.rows));
        if (!c.host) EXPECT_FALSE(h) << c.what;
        else {
            // Stops here if nobody was elected, since the next line reads the result.
            ASSERT_TRUE(h) << c.what;
            EXPECT_EQ(s(h->owner), c.host) << c.what;
        }
    }
    // Two live copies of one mod: one name, two slots; the copy owning the first menu export
    // hosts, the other does not.
    Option<MenuExport> copy = elect_pad_host(table({{"a", 3, "menu", "A", true, 4},
                                                    {"a", 3, "menu", "A", true, 1},
                                                    {"a", 4, "pad_host", "3", true, 1},
                                                    {"a", 4, "pad_host", "3", true, 4}}));
    ASSERT_TRUE(copy);
    // Slot 4 comes first among the menu rows although slot 1 comes first among the pad_host rows.
    EXPECT_EQ(copy->owner_slot, 4u);
    // The dead owner's menu and the pad_host row are both dropped, and the text of the remaining
    // row becomes the title.
    Vec<MenuExport> m = menu_exports(table({{"d", 3, "x", "X", false}, {"a", 3, "menu", "A"}, {"a", 4, "pad_host", "3"}}));
    ASSERT_EQ(m.len(), 1u);
    EXPECT_EQ(s(m[0].owner), "a");
    EXPECT_EQ(s(m[0].name), "menu");
    EXPECT_EQ(s(m[0].title), "A");
}

// The text is a chord, a semicolon and a hold time in milliseconds. Without a host the chord and
// hold passed in are returned, whatever the table says. With one, its exports are tried in table
// order; an entry with a single button, no hold or a negative hold is passed over. If none is left
// the chord is 0x00C0. A hold of 9000 is cut to 5000.
TEST(PadMenu, ElectedChordComesFromTheHostsFirstParsablePadChord) {
    struct Case {
        const char* what;
        std::vector<Ex> rows;
        const char* host;
        u16 chord;
        u64 hold;
    };
    const Case cases[] = {
        {"no host: the settings", {{"h", 4, "pad_chord", "A + B;100"}}, nullptr, 0x0022, 600},
        {"A + B held 9000 ms: the hold capped", {{"h", 4, "pad_chord", "A + B;9000"}}, "h", 0x3000, 5000},
        {"a single button is skipped", {{"h", 4, "pad_chord", "A;700"}}, "h", 0x00C0, 600},
        {"no pad_chord: L3 + R3", {{"h", 4, "pad_host", "3"}}, "h", 0x00C0, 600},
        {"bad ones skipped, then the first good one",
         {{"h", 4, "pad_chord", "A + B"},
          {"h", 4, "pad_chord", "A + B;-5"},
          {"h", 4, "pad_chord", "A + B; +800 "},
          {"h", 4, "pad_chord", "X + Y;900"}},
         "h",
         0x3000,
         800},
        {"another mod's and a dead export ignored",
         {{"o", 4, "pad_chord", "A + B;800"}, {"h", 4, "pad_chord", "X + Y;900", false}},
         "h",
         0x00C0,
         600},
    };
    for (const Case& c : cases) {
        // Stays empty for the case without a host, which differs from a host that has no usable
        // chord.
        Option<Str> host;
        if (c.host) host = Str(c.host);
        PadChordChoice got = elected_chord(table(c.rows), host, 0x0022, 600);
        EXPECT_EQ(got.chord, c.chord) << c.what;
        EXPECT_EQ(got.hold_ms, c.hold) << c.what;
    }
}

// Sorting compares lower-cased titles, accented letters included, and is stable. That gives alp,
// alpha, alpha, beta, élan, épée: the accented ones come last because é sorts after the plain
// letters.
TEST(PadMenu, PickerListsMenusByLowerCasedTitleAndOpensTheOwnMenuByRequest) {
    Vec<MenuExport> c;
    const char* titles[][2] = {{"m1", "beta"}, {"m2", "Alpha"}, {"m3", "Élan"}, {"m4", "alp"},
                               {"m5", "ALPHA"}, {"me", "épée"}};
    for (auto& t : titles) c.push(MenuExport{String(t[0]), String("menu"), String(t[1])});
    // The picker keeps this address and writes to it when its own row is activated, so the flag
    // has to outlive the picker.
    bool request = false;
    Box<PadPicker> p = picker_new(move(c), "me", &request);
    std::vector<std::string> order;
    for (const MenuExport& e : p->candidates) order.push_back(s(e.owner));
    // "alp" is a prefix of "alpha"; the two Alphas keep their table order; É lower-cases to é,
    // which sorts after é's own next letter 'l' < 'p'.
    EXPECT_EQ(order, (std::vector<std::string>{"m4", "m2", "m5", "m1", "m3", "me"}));

    HandlerCtx ctx{nullptr, 10};
    Res<MenuPage> page = p->root_page(ctx);
    ASSERT_TRUE(page.is_ok());
    EXPECT_EQ(page.value().id, PICKER_PAGE_ID);
    ASSERT_EQ(page.value().rows.len(), 6u);
    EXPECT_EQ(s(page.value().rows[0].label), "alp");
    EXPECT_EQ(page.value().rows[0].kind.tag, RowKindTag::Submenu);

    MenuState st;
    reset_to_page(st, page.release_value());
    // Events other than an activation of a listed row change nothing.
    MenuEvent moved;
    // Ignored events still return success. Row 6 below is one past the last of the six rows and
    // must not reach into the candidate list.
    moved.kind = MenuEventKind::SelectionMoved;
    EXPECT_TRUE(p->handle_event(ctx, st, moved).is_ok());
    EXPECT_TRUE(p->handle_event(ctx, st, MenuEvent::activated(6, PICKER_PAGE_ID)).is_ok());
    EXPECT_TRUE(st.is_open());
    EXPECT_FALSE(request);
    // This mod's own row: the picker closes and the request is set for the next tick.
    EXPECT_TRUE(p->handle_event(ctx, st, MenuEvent::activated(5, PICKER_PAGE_ID)).is_ok());
    EXPECT_FALSE(st.is_open());
    EXPECT_TRUE(request);
}

// Both copies share a name and a title, so the name can't tell which row is this mod's. The equal
// titles keep their table order: row 0 is slot 0 and row 1 is slot 3.
TEST(PadMenu, PickerTellsTwoCopiesOfOneModApartByTheirSlots) {
    test_host::install();
    Vec<MenuExport> c;
    c.push(MenuExport{String("twin"), String("menu"), String("Twin"), 0});
    c.push(MenuExport{String("twin"), String("menu"), String("Twin"), 3});
    bool request = false;
    Box<PadPicker> p = picker_new(move(c), "twin", &request);
    // Set after the picker is made and before any row is activated, because the activation
    // compares slots.
    p->own_slot = 3;
    HandlerCtx ctx{nullptr, 10};
    // Uses a new state for each call, as an activation closes the menu whichever copy it names. A
    // failed ASSERT in here leaves only the lambda, not the test.
    auto activate = [&](u64 row) {
        MenuState st;
        Res<MenuPage> page = p->root_page(ctx);
        ASSERT_TRUE(page.is_ok());
        reset_to_page(st, page.release_value());
        EXPECT_TRUE(p->handle_event(ctx, st, MenuEvent::activated(row, PICKER_PAGE_ID)).is_ok());
        EXPECT_FALSE(st.is_open());
    };
    activate(0);
    EXPECT_FALSE(request) << "the other copy's row is not this mod's, though the name is";
    // Counts the matching lines instead of looking for one, so a second attempt at the call would
    // fail the test too.
    size_t failed = 0;
    for (const std::string& l : test_host::debug_lines()) failed += l.find("pad menu: twin didn't open its menu") != std::string::npos;
    EXPECT_EQ(failed, 1u) << "it is called through its entry (no bus here)";
    activate(1);
    EXPECT_TRUE(request) << "this copy's own row";
}

}  // namespace
