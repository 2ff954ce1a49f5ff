/*
 * Tests what a menu keeps in the store between runs: the way to each page, under "nav." keys, and
 * the row values that differ from those first seen, under "remember." keys. A fake store and a
 * tree of pages stand in for the real ones, and the tests read the store, its counters and the
 * log. The order of calls matters: a page's path is built from its parent's entry, so the root has
 * to be tracked before a submenu is opened. Stored values go back to the provider later, through
 * remembered_values_phase, which runs on a clock the caller passes in.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarn/menu_driver.h"
#include "quarn/menu_memory.h"
#include "support/menu_fakes.h"
#include "support/test_host.h"

using namespace quarn;
using namespace menu_fakes;

using test_host::count_logged;

namespace {

const char SEP = NAV_PATH_SEPARATOR;

// Puts the separator between ids, not after them. No ids gives an empty path, which is the root's,
// and an empty id leaves two separators side by side.
std::string path_of(std::vector<std::string> ids) {
    std::string p;
    for (size_t i = 0; i < ids.size(); i++) p += (i ? std::string(1, SEP) : std::string()) + ids[i];
    return p;
}

// Pages 1..10, each with a submenu row "d{n}" to the next page and an Int row "speed{n}".
TreeMenu* deep_menu() {
    // The caller takes ownership; the tests hand the pointer to a Box.
    TreeMenu* m = create<TreeMenu>();
    for (u32 id = 1; id <= 10; id++) {
        // The id is captured by value, because the rows are built long after this loop has ended.
        m->pages[id] = TreeMenu::PageDef{"Page " + std::to_string(id), [id] {
                                             Vec<MenuRow> rows;
                                             static const char* const IDS[] = {"d1", "d2", "d3", "d4", "d5",
                                                                               "d6", "d7", "d8", "d9", "d10"};
                                             rows.push(submenu("Deeper", IDS[id - 1]));
                                             MenuRow v = row_new("Speed", RowKind::int_value(3, 0, 100, 1));
                                             // The same id on every page, so it is the page key
                                             // that keeps the stored values apart:
                                             // remember.p1.speed and remember.p2.speed.
                                             v.id = some(Str("speed"));
                                             rows.push(std::move(v));
                                             return rows;
                                         },
                                         None};
        // Maps a submenu row to the page it opens. d10 leads to page 11, which isn't defined, so a
        // test may not go below page 10.
        m->children["d" + std::to_string(id)] = id + 1;
    }
    return m;
}

// An empty ns is the plain namespace; others end in a colon, as in "tools:".
MenuMemory memory_for(Str ns, bool remembers = true) {
    MenuMemory m;
    m.ns = String(ns);
    m.remembers = remembers;
    return m;
}

// Opens the submenu row at the top (row 0) and hands the event on, as the open menu would.
void open_deeper(MenuMemory& mem, MenuProvider& p, MenuState& st, const StoreAccess& store) {
    // Tests move the selection to the value row, so it is set back to the submenu row first.
    st.pages.last().selection = 0;
    Option<MenuEvent> e = menu_input(st, MenuInput::Select, false);
    // An assert in a helper leaves the helper only; the calling test goes on.
    ASSERT_TRUE(e);
    // The dispatch is given the store because this is where the opened page's path gets written.
    ASSERT_TRUE(dispatch_menu_event(mem, p, test_ctx(), st, std::move(*e), store).is_ok());
}

}  // namespace

// A page's key is the namespace followed by its own key or, without one, by "p" and its id. The id
// doesn't matter once a key is set, as with page 9.
TEST(MenuMemory, PageKeysNamespacesAndRememberTexts) {
    struct KeyCase {
        const char* ns;
        u32 id;
        const char* key;
        const char* want;
    } keys[] = {
        {"", 3, nullptr, "p3"},
        {"tools:", 3, nullptr, "tools:p3"},
        {"", 3, "settings", "settings"},
        {"tools:", 9, "settings", "tools:settings"},
    };
    for (const KeyCase& c : keys) {
        MenuPage page = page_new(c.id, "x", Vec<MenuRow>());
        if (c.key) page.key = some(Str(c.key));
        EXPECT_EQ(s(page_key(memory_for(c.ns), page)), c.want);
    }
    EXPECT_TRUE(in_namespace(memory_for(""), "p3"));
    // The plain namespace has no prefix to match, so it must turn away keys that carry another
    // menu's prefix.
    EXPECT_FALSE(in_namespace(memory_for(""), "tools:p3"));
    EXPECT_TRUE(in_namespace(memory_for("tools:"), "tools:p3"));
    EXPECT_FALSE(in_namespace(memory_for("tools:"), "p3"));
    EXPECT_FALSE(in_namespace(memory_for("tools:"), "lights:p3"));

    struct TextCase {
        MenuRow row;
        const char* key;  // nullptr: never remembered
        const char* text;
    };
    MenuRow quiet = with_id(row_new("Quiet", RowKind::toggle(true)), "quiet");
    // This row has an id and a value, so the flag alone is what denies it a key.
    quiet.no_remember = true;
    TextCase texts[] = {
        {with_id(row_new("God", RowKind::toggle(true)), "god"), "remember.p1.god", "1"},
        {with_id(row_new("God", RowKind::toggle(false)), "god"), "remember.p1.god", "0"},
        {with_id(row_new("Speed", RowKind::int_value(-12, -20, 20, 1)), "speed"), "remember.p1.speed", "-12"},
        {with_id(row_new("Scale", RowKind::float_value(1.0, 0, 5, 0.25)), "scale"), "remember.p1.scale", "1"},
        {with_id(row_new("Scale", RowKind::float_value(0.25, 0, 5, 0.25)), "scale"), "remember.p1.scale", "0.25"},
        {with_id(row_new("Scale", RowKind::float_value(0.1, 0, 5, 0.1)), "scale"), "remember.p1.scale", "0.1"},
        {with_id(row_new("Mode", RowKind::choice(2, 3)), "mode"), "remember.p1.mode", "2"},
        {row_new("Speed", RowKind::int_value(1, 0, 9, 1)), nullptr, "1"},  // no explicit id
        {quiet, nullptr, "1"},
        {with_id(row_new("Go", RowKind::action()), "go"), nullptr, ""},
        {submenu("More", "more"), nullptr, ""},
    };
    for (const TextCase& c : texts) {
        // A row gets a key if it has an explicit id, holds a value and isn't marked no_remember. A
        // label won't do as an id.
        Option<String> key = remember_key("p1", c.row);
        if (c.key) {
            ASSERT_TRUE(key) << c.key;
            EXPECT_EQ(s(*key), c.key);
        } else {
            EXPECT_FALSE(key) << s(c.row.label);
        }
        // The text is made from the kind alone, so rows without a key have one too: "1" for the
        // quiet toggle, empty for actions and submenus. Floats drop needless digits, so 1.0
        // becomes "1".
        EXPECT_EQ(s(remember_text(c.row)), c.text) << s(c.row.label);
    }
}

// A page's path is its parent's path plus the id of the row that opened it, with at most eight
// ids.
TEST(MenuMemory, PathsGrowFromTheRootToEightRowIds) {
    test_host::install();
    StoreAccess store = fake_store();
    Box<TreeMenu> p = Box<TreeMenu>::adopt(deep_menu());
    MenuMemory mem = memory_for("");
    MenuState st;
    reset_to_page(st, p->build(1));

    // Before the root's entry exists, opening a submenu writes nothing.
    open_deeper(mem, *p, st, store);
    EXPECT_FALSE(the_store().has("nav.p2"));
    // Goes back to the root, so that the same submenu can be opened again once the root has an
    // entry.
    st.pages.pop();

    // Tracking the root creates its entry with an empty path, which the paths below grow from.
    track_page_values(mem, st.pages, store);
    EXPECT_EQ(the_store().get("nav.p1"), "");
    std::vector<std::string> ids;
    for (u32 depth = 2; depth <= 10; depth++) {
        open_deeper(mem, *p, st, store);
        ids.push_back("d" + std::to_string(depth - 1));
        std::string key = "nav.p" + std::to_string(depth);
        // Page 9 is reached by eight ids, d1 to d8, and is the last with an entry; page 10 would
        // need nine.
        if (ids.size() <= NAV_PATH_MAX) EXPECT_EQ(the_store().get(key), path_of(ids)) << key;
        else EXPECT_FALSE(the_store().has(key)) << "a 9th level gets no entry";
    }

    // An entry already holding the path is not written again.
    int writes = the_store().writes;
    st.pages.truncate(1);
    // Opens page 2 again by the same row. The path is d1 as before, so the write count must not
    // move.
    open_deeper(mem, *p, st, store);
    EXPECT_EQ(the_store().writes, writes);

    // Another menu's namespace keeps its own entries apart.
    MenuMemory tools = memory_for("tools:");
    the_store().set("nav.tools:p1", "");
    the_store().set("nav.tools:p3", path_of({"a", "b"}));
    // The plain menu shares the store with "tools:" but must not list its entries, which a colon
    // in the key gives away.
    for (const NavEntry& e : nav_entries(mem, store)) EXPECT_EQ(s(e.page_key).find(':'), std::string::npos);
    Vec<NavEntry> theirs = nav_entries(tools, store);
    ASSERT_EQ(theirs.len(), 2u);
    // The root's empty path is shallower than the two ids of p3, so p3 comes second.
    EXPECT_EQ(s(theirs[1].page_key), "tools:p3");
}

TEST(MenuMemory, NavEntriesTakeTheShallowest32InStoreOrder) {
    test_host::install();
    StoreAccess store = fake_store();
    // 40 entries: depths cycle 3, 2, 1, 0 ... in store order.
    for (int i = 0; i < 40; i++) {
        std::vector<std::string> ids;
        // i % 4 sets the depth: 0 gives three ids, 3 gives none. So p3, p7 and so on up to p39 are
        // the ten entries of depth 0.
        for (int d = 0; d < 3 - i % 4; d++) ids.push_back("r" + std::to_string(d));
        the_store().set("nav.p" + std::to_string(i), path_of(ids));
    }
    // Begins with "nav" but not with "nav.", so it is no entry. Taken as one it would be an
    // eleventh of depth 0 and push p2 from index 10.
    the_store().set("navy", "");
    Vec<NavEntry> got = nav_entries(memory_for(""), store);
    ASSERT_EQ(got.len(), NAV_ENTRIES_MAX);
    // 10 of each depth 0, 1, 2, then the first 2 of depth 3, each group in store order.
    EXPECT_EQ(s(got[0].page_key), "p3");
    EXPECT_EQ(s(got[9].page_key), "p39");
    // Index 10 starts depth 1 and index 20 depth 2. That makes 30 entries, so two places are left
    // for depth 3.
    EXPECT_EQ(s(got[10].page_key), "p2");
    EXPECT_EQ(s(got[30].page_key), "p0");
    EXPECT_EQ(s(got[31].page_key), "p4");
}

TEST(MenuMemory, OpenByPathAndItsFailures) {
    test_host::install();
    StoreAccess store = fake_store();
    Box<TreeMenu> p = Box<TreeMenu>::adopt(deep_menu());
    MenuMemory mem = memory_for("");
    mem.unlocked = true;

    // The empty id in the middle is skipped: d1 and d2 lead from page 1 to page 3, three pages in
    // all.
    std::string way = path_of({"d1", "", "d2"});
    Option<MenuState> st = open_by_path(mem, *p, test_ctx(), "p3", Str(way.data(), way.size()), store);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pages.len(), 3u);
    EXPECT_EQ(st->pages.last().id, 3u);
    // The unlock is copied from the memory into the new state, so locked rows behave as they would
    // in the open menu.
    EXPECT_TRUE(st->experimental_unlocked);
    // A successful walk is left open; closing it is up to the caller.
    EXPECT_EQ(p->closed, 0);
    // The values of the page reached are seen for the first time.
    ASSERT_EQ(mem.first_seen.len(), 1u);
    EXPECT_EQ(s(mem.first_seen[0].key), "remember.p3.speed");

    // The ways a walk can fail: the row is missing, the row is there but is no submenu, the path
    // ends on another page, or the root can't be built.
    struct Case {
        const char* target;
        std::string path;
        bool root_fails;
        const char* line;
    } cases[] = {
        {"p3", path_of({"d1", "gone"}), false, "menu: the way to page `p3` is gone (at `gone`)"},
        {"p3", path_of({"d1", "speed"}), false, "menu: the way to page `p3` is gone (at `speed`)"},
        {"p3", path_of({"d1"}), false, "menu: the way to page `p3` leads elsewhere now"},
        {"p3", path_of({"d1", "d2"}), true, "menu: can't open it unseen: failed: no root"},
    };
    for (const Case& c : cases) {
        test_host::install();
        p->root_fails = c.root_fails;
        // The provider is shared by the cases, so its count is compared with the value before the
        // call.
        int closed = p->closed;
        EXPECT_FALSE(open_by_path(mem, *p, test_ctx(), c.target, Str(c.path.data(), c.path.size()), store));
        EXPECT_EQ(count_logged(c.line), 1) << c.line;
        // A walk that started is closed again; a root that failed opened nothing.
        EXPECT_EQ(p->closed, closed + (c.root_fails ? 0 : 1)) << c.line;
    }
}

// The first value seen counts as the mod's own. A text is stored while the row differs from it and
// removed once they agree again.
TEST(MenuMemory, OnlyDifferencesFromTheFirstSeenValueAreStored) {
    test_host::install();
    StoreAccess store = fake_store();
    Box<TreeMenu> p = Box<TreeMenu>::adopt(deep_menu());
    MenuMemory mem = memory_for("");
    MenuState st;
    reset_to_page(st, p->build(1));
    // Must come before any change, since it records 3 as the first value.
    track_page_values(mem, st.pages, store);

    st.pages.last().selection = 1;
    auto step = [&](MenuInput in) {
        Option<MenuEvent> e = menu_input(st, in, false);
        ASSERT_TRUE(e);
        // The result is dropped on purpose: the refused step below returns an error, and the test
        // looks at the row and the store instead.
        dispatch_menu_event(mem, *p, test_ctx(), st, std::move(*e), store);
    };
    step(MenuInput::Right);
    EXPECT_EQ(the_store().get("remember.p1.speed"), "4");
    step(MenuInput::Right);
    EXPECT_EQ(the_store().get("remember.p1.speed"), "5");
    // From 5 back to 4 and then 3, the first value seen, at which point the entry goes away
    // instead of holding "3".
    step(MenuInput::Left);
    step(MenuInput::Left);
    EXPECT_FALSE(the_store().has("remember.p1.speed")) << "back at the first value seen: removed";

    // A refused change is put back and not remembered.
    p->refuse_values = true;
    step(MenuInput::Right);
    EXPECT_EQ(st.pages.last().rows[1].kind.i_value, 3);
    // Had the refused 4 been stored, it would be offered to the mod again in a later run.
    EXPECT_FALSE(the_store().has("remember.p1.speed"));
    p->refuse_values = false;

    // A value the mod changed on its own is noticed the next time the page is tracked.
    st.pages.last().rows[1].kind.i_value = 9;
    track_page_values(mem, st.pages, store);
    EXPECT_EQ(the_store().get("remember.p1.speed"), "9");

    // A menu that does not remember keeps only its paths.
    StoreAccess fresh = fake_store();
    MenuMemory quiet = memory_for("", false);
    track_page_values(quiet, st.pages, fresh);
    // Called directly as well, to show that remember_value itself respects the remembers flag.
    remember_value(quiet, "p1", st.pages.last().rows[1], fresh);
    EXPECT_EQ(the_store().entries.size(), 1u);
    EXPECT_EQ(the_store().entries[0].first, "nav.p1");
}

// An open menu tracks its top page twice a tick. A pass over rows whose values are the ones last
// seen, with the store unchanged, asks the store nothing and allocates nothing; every change is
// still seen at the next pass.
TEST(MenuMemory, TrackingRowsAsLastSeenAsksAndAllocatesNothing) {
    test_host::install();
    StoreAccess store = fake_store();
    MenuMemory mem = memory_for("");
    Vec<MenuRow> rows;
    // One row of each kind that holds a value, plus an action row without an id, which tracking
    // must pass over.
    rows.push(with_id(row_new("Level", RowKind::int_value(4, 0, 10, 1)), "level"));
    rows.push(with_id(row_new("Shield", RowKind::toggle(false)), "shield"));
    rows.push(with_id(row_new("Speed", RowKind::float_value(0.25, 0, 1, 0.05)), "speed"));
    rows.push(with_id(row_new("Mode", RowKind::choice(1, 3)), "mode"));
    rows.push(row_new("Item", RowKind::action()));
    MenuState st;
    reset_to_page(st, page_new(1, "Root", std::move(rows)));
    // The first pass writes the root's entry, which itself changes the store, so it takes the
    // second pass to settle.
    track_page_values(mem, st.pages, store);  // first seen; the root's way in is made
    track_page_values(mem, st.pages, store);  // and found in place
    EXPECT_EQ(the_store().get("nav.p1"), "");
    // References into the page's rows. They stay good because nothing here replaces or adds rows.
    MenuRow& level = st.pages.last().rows[0];
    MenuRow& speed = st.pages.last().rows[2];

    struct Step {
        const char* what;
        std::function<void()> change;
        // Expected differences for one pass. A changed value costs one get, and a store changed
        // since the last pass costs one for the root's entry. "Level back" meets both, hence 2;
        // removing its text isn't counted as a write.
        int gets, sets;
        const char* level_stored;
        const char* speed_stored;
    } steps[] = {
        {"nothing changed", [] {}, 0, 0, "<none>", "<none>"},
        {"Level set", [&] { level.kind.i_value = 6; }, 1, 1, "6", "<none>"},
        {"the store changed: the root's entry is looked at once", [] {}, 1, 0, "6", "<none>"},
        {"nothing changed since", [] {}, 0, 0, "6", "<none>"},
        {"Speed set", [&] { speed.kind.f_value = 0.5; }, 1, 1, "6", "0.5"},
        {"Level back at its first value", [&] { level.kind.i_value = 4; }, 2, 0, "<none>", "0.5"},
        {"the root's entry removed behind the menu", [&] { store.remove("nav.p1"); }, 1, 1, "<none>", "0.5"},
        {"and found in place again", [] {}, 1, 0, "<none>", "0.5"},
        {"nothing changed at last", [] {}, 0, 0, "<none>", "0.5"},
    };
    // The steps build on each other: each starts from the rows and the store that the one before
    // left, so they can't be reordered.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        int gets = the_store().gets, sets = the_store().writes;
        u64 allocs = test_host::alloc_calls();
        track_page_values(mem, st.pages, store);
        EXPECT_EQ(the_store().gets - gets, s.gets);
        EXPECT_EQ(the_store().writes - sets, s.sets);
        // Allocations are checked just for the passes that leave the store alone.
        if (s.gets == 0 && s.sets == 0) EXPECT_EQ(test_host::alloc_calls(), allocs);
        EXPECT_EQ(the_store().get("remember.p1.level"), s.level_stored);
        EXPECT_EQ(the_store().get("remember.p1.speed"), s.speed_stored);
        EXPECT_EQ(the_store().get("nav.p1"), "");
    }

    // A store that keeps no change count is asked for the root's entry at every pass.
    StoreAccess uncounted = fake_store(false);
    MenuMemory other = memory_for("");
    for (int pass = 0; pass < 3; pass++) {
        int gets = the_store().gets;
        track_page_values(other, st.pages, uncounted);
        EXPECT_EQ(the_store().gets - gets, 1) << pass;
    }
    EXPECT_EQ(the_store().writes, 1) << "the empty entry written once";
}

// Each stored text is read by the kind of its row and then offered to the mod. Of the nine texts
// below, speed and god are handed back and the others are passed over for different reasons.
TEST(MenuMemory, HandBackReadsEachStoredTextByTheRowsKind) {
    test_host::install();
    StoreAccess store = fake_store();
    // Owned by the slot once adopted below; the raw pointer is kept to read what the provider
    // received.
    TreeMenu* p = create<TreeMenu>();
    p->pages[1] = TreeMenu::PageDef{"Root", [] {
                                        Vec<MenuRow> rows;
                                        rows.push(with_id(row_new("Speed", RowKind::int_value(3, 0, 100, 1)), "speed"));
                                        rows.push(with_id(row_new("Scale", RowKind::float_value(1, 0, 5, 0.5)), "scale"));
                                        rows.push(with_id(row_new("Mode", RowKind::choice(0, 3)), "mode"));
                                        rows.push(with_id(row_new("God", RowKind::toggle(false)), "god"));
                                        rows.push(with_id(row_new("Same", RowKind::int_value(2, 0, 9, 1)), "same"));
                                        MenuRow quiet = with_id(row_new("Quiet", RowKind::toggle(false)), "quiet");
                                        quiet.no_remember = true;
                                        rows.push(quiet);
                                        MenuRow off = with_id(row_new("Off", RowKind::toggle(false)), "off");
                                        off.status = RowStatus::Unavailable;
                                        rows.push(off);
                                        MenuRow exp = with_id(row_new("Exp", RowKind::toggle(false)), "exp");
                                        // Locked, because the slot's memory has not been unlocked,
                                        // so its stored "1" must wait.
                                        exp.status = RowStatus::Experimental;
                                        rows.push(exp);
                                        // Row a exists so that the key a.b could be mistaken for
                                        // it if the part after the dot were cut off.
                                        rows.push(with_id(row_new("A", RowKind::int_value(0, 0, 9, 1)), "a"));
                                        return rows;
                                    },
                                    None};
    Vec<MenuSlot> slots;
    slots.push(menu_slot_new());
    slots[0].action = some(usize(0));
    slots[0].provider = Box<MenuProvider>::adopt(p);
    slots[0].memory.remembers = true;

    // Page 1 is reached through this entry; the values are looked up by the pages that have a way
    // in.
    the_store().set("nav.p1", "");
    the_store().set("remember.p1.speed", " 250 ");  // clamped to 100
    the_store().set("remember.p1.scale", "inf");    // not finite: skipped
    the_store().set("remember.p1.mode", "7");       // past the 3 choices: skipped
    the_store().set("remember.p1.god", "yes");
    the_store().set("remember.p1.same", "2");       // already the value
    the_store().set("remember.p1.quiet", "1");
    the_store().set("remember.p1.off", "1");
    the_store().set("remember.p1.exp", "1");        // locked
    the_store().set("remember.p1.a.b", "1");        // a dot in the row id: never handed back
    the_store().set("remember.p1.gone", "1");

    RememberClock clock;
    HandlerCtx ctx = test_ctx();
    // The player isn't there yet, so this call must not start the wait.
    remembered_values_phase(slots, clock, false, ctx, store, 1000);
    remembered_values_phase(slots, clock, true, ctx, store, 2000);
    // The wait began at 2000, so this is 4999 ms in, one short of the 5000 needed.
    remembered_values_phase(slots, clock, true, ctx, store, 6999);
    EXPECT_TRUE(p->events.empty()) << "nothing before 5000 ms with the player";

    // With the menu open, the hand-back waits.
    reset_to_page(slots[0].state, p->build(1));
    // Exactly 5000 ms have passed, so it is the open menu alone that holds the hand-back up.
    remembered_values_phase(slots, clock, true, ctx, store, 7000);
    EXPECT_FALSE(clock.handed_back);
    // Empties the stack without telling the provider, so the count of closings below is still
    // untouched.
    clear_pages(slots[0].state);

    remembered_values_phase(slots, clock, true, ctx, store, 7001);
    EXPECT_TRUE(clock.handed_back);
    // The line shows the text as stored, spaces included, while the provider gets the number
    // clamped to 100.
    EXPECT_EQ(count_logged("menu: remembered `speed` =  250 "), 1);
    EXPECT_EQ(count_logged("menu: remembered `god` = yes"), 1);
    EXPECT_EQ(count_logged("menu: 2 remembered value(s) handed back"), 1);
    EXPECT_EQ(p->values["speed"].i_value, 100);
    EXPECT_TRUE(p->values["god"].on);
    // Counts what reached the provider, so a skipped row that slipped through would show here.
    EXPECT_EQ(p->values.size(), 2u);
    EXPECT_EQ(p->closed, 1) << "the off-screen state is closed";
    // The mod's own values were seen first, so the stored texts stay the differences.
    EXPECT_TRUE(the_store().has("remember.p1.speed"));

    // Once per run.
    remembered_values_phase(slots, clock, true, ctx, store, 20000);
    EXPECT_EQ(count_logged("menu: 2 remembered value(s) handed back"), 1);

    // A value a refusing mod does not take is not counted.
    test_host::install();
    p->refuse_values = true;
    // Forgets the values taken earlier, so the page shows the mod's own again and there is
    // something to hand back.
    p->values.clear();
    // A new clock stands for a new run. The player is first seen at 1, so 5001 completes the wait.
    RememberClock again;
    remembered_values_phase(slots, again, true, ctx, store, 1);
    remembered_values_phase(slots, again, true, ctx, store, 5001);
    EXPECT_EQ(count_logged("menu: 0 remembered value(s) handed back"), 1);
}

// An action can change values while no menu is open. A delayed refresh walks the known pages
// unseen and stores what now differs.
TEST(MenuMemory, TheRefreshAfterAnActionRemembersWhatItChanged) {
    test_host::install();
    StoreAccess store = fake_store();
    TreeMenu* p = deep_menu();
    Vec<MenuSlot> slots;
    slots.push(menu_slot_new());
    slots[0].action = some(usize(0));
    slots[0].provider = Box<MenuProvider>::adopt(p);
    slots[0].memory.remembers = true;

    // The player saw page 2 once, then an action set its speed behind the menu's back.
    Option<MenuState> st = open_by_path(slots[0].memory, *p, test_ctx(), "p1", "", store);
    ASSERT_TRUE(st);
    open_deeper(slots[0].memory, *p, *st, store);
    // Records 3 as the first value of page 2's speed; without it the later 42 would be taken for
    // the mod's own.
    track_page_values(slots[0].memory, st->pages, store);
    close_menu(slots[0].memory, *p, test_ctx(), *st);
    p->values["speed"] = RowKind::int_value(42, 0, 100, 1);

    RememberClock clock;
    // Marks the hand-back as done, so the phase below has just the refresh to do.
    clock.handed_back = true;
    remember_after_action(slots, clock, 1000);
    // The refresh is set 800 ms after the action, so at 1799 nothing may be stored yet and at 1800
    // it runs.
    EXPECT_EQ(clock.refresh_at, 1800u);
    remembered_values_phase(slots, clock, true, test_ctx(), store, 1799);
    EXPECT_FALSE(the_store().has("remember.p2.speed"));
    remembered_values_phase(slots, clock, true, test_ctx(), store, 1800);
    EXPECT_EQ(the_store().get("remember.p2.speed"), "42");
    EXPECT_EQ(the_store().get("remember.p1.speed"), "42") << "the root shows the same row id";
    // Zero means that no refresh is pending; it is cleared once the refresh has run.
    EXPECT_EQ(clock.refresh_at, 0u);

    // Without a remembering menu no refresh is set.
    slots[0].memory.remembers = false;
    remember_after_action(slots, clock, 5000);
    EXPECT_EQ(clock.refresh_at, 0u);
}
