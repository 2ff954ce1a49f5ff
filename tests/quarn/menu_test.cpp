/*
 * Checks the menu's paging, value editing, input handling and snapshots without drawing anything.
 * The helpers build rows, wrap them in a page and put that page in a MenuState; the tests then
 * send inputs through menu_input and compare both the returned event and the state it left behind.
 * An empty result means the input produced no event, which is not the same as no change: moving
 * the selection on an ordinary page returns none. Steps within a test build on each other, since
 * they share one state, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quarn/menu.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

// Copies by pointer and length, so the text needs no terminating zero, and gives gtest a type it
// can compare and print.
std::string s(const String& t) { return std::string(t.data(), t.len()); }

// Labels count from "row 0", so a label tells a row's index; the snapshot test relies on this to
// see where the window starts.
Vec<MenuRow> action_rows(usize n) {
    Vec<MenuRow> rows;
    for (usize i = 0; i < n; i++) rows.push(row_new(format("row {}", u64(i)), RowKind::action()));
    return rows;
}

// The page is taken by value and moved into a fresh state, where it is the only one, so tests find
// it again as st.pages[0].
MenuState state_with(MenuPage page) {
    MenuState st;
    reset_to_page(st, move(page));
    return st;
}

// The fixed page id 7 is what the undo test expects to read back from an event's page_id.
MenuState one_row(MenuRow row) {
    Vec<MenuRow> rows;
    rows.push(move(row));
    return state_with(page_new(7, "Page", move(rows)));
}

// The wrap flag belongs to the row and decides whether a fresh Left or Right may jump from one end
// of the range to the other. It is off unless a test asks for it.
MenuRow int_row(i64 v, i64 min, i64 max, i64 step, bool wrap = false) {
    MenuRow r = row_new("n", RowKind::int_value(v, min, max, step));
    r.wrap = wrap;
    return r;
}

// Installs the test host at the top of a test. There is no destructor, so leaving the test does
// not undo the install.
struct TestHostInstall {
    TestHostInstall() { test_host::install(); }
};

}  // namespace

// The window shows ten rows. With 25 rows and selection 24 the scroll is 24 - 9 = 15. Cutting the
// list to 12 rows pulls the selection back to 11 and the scroll to 11 - 9 = 2. An empty list must
// give 0 for both, because len - 1 on an unsigned count would wrap round.
TEST(MenuRows, WindowRuleOnSetRows) {
    TestHostInstall h;
    MenuPage p = page_new(1, "t", action_rows(25));
    p.selection = 24;
    apply_window(p);
    EXPECT_EQ(p.scroll, 15u);
    page_set_rows(p, action_rows(12));
    EXPECT_EQ(p.selection, 11u);
    EXPECT_EQ(p.scroll, 2u);
    page_set_rows(p, Vec<MenuRow>());
    EXPECT_EQ(p.selection, 0u);
    EXPECT_EQ(p.scroll, 0u);
}

// The bounds may come in either order: 5 and 1 give min 1, max 5. A finite value is clamped to the
// nearer bound, so 9 becomes 5, but infinity and NaN both become the minimum, so positive infinity
// gives 1 and not 5. A zero, negative or non-finite step, or a NaN bound, is an error.
TEST(MenuRows, FloatBuilderOrdersClampsAndRefusesBadSteps) {
    TestHostInstall h;
    // The last three fields are the expected row values. They are read only when ok is true, so
    // the refused cases fill them with zeros.
    struct Case {
        f64 value, a, b, step;
        bool ok;
        f64 v, min, max;
    };
    const f64 inf = INFINITY, nan = NAN;
    const Case cases[] = {
        {3.0, 5.0, 1.0, 0.5, true, 3.0, 1.0, 5.0}, {inf, 5.0, 1.0, 0.5, true, 1.0, 1.0, 5.0},
        {nan, 5.0, 1.0, 0.5, true, 1.0, 1.0, 5.0}, {9.0, 5.0, 1.0, 0.5, true, 5.0, 1.0, 5.0},
        {-9.0, 1.0, 5.0, 0.5, true, 1.0, 1.0, 5.0}, {1.0, 0.0, 2.0, 0.0, false, 0, 0, 0},
        {1.0, 0.0, 2.0, -1.0, false, 0, 0, 0},     {1.0, 0.0, 2.0, nan, false, 0, 0, 0},
        {1.0, 0.0, 2.0, inf, false, 0, 0, 0},      {1.0, nan, 2.0, 0.5, false, 0, 0, 0},
        {1.0, 0.0, nan, 0.5, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Res<MenuRow> r = row_float("f", c.value, c.a, c.b, c.step);
        // This must be an ASSERT: the lines below read either the error or the row, and going on
        // with the wrong one would reach into a result that does not hold it.
        ASSERT_EQ(r.is_ok(), c.ok) << c.value << " " << c.a << " " << c.b << " " << c.step;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
            continue;
        }
        EXPECT_EQ(r->kind.f_value, c.v);
        EXPECT_EQ(r->kind.f_min, c.min);
        EXPECT_EQ(r->kind.f_max, c.max);
        EXPECT_EQ(r->kind.f_step, c.step);
    }
}

// The number of decimals of a float follows its step: 0.25 prints 1.5 as "1.50", 0.1 as "1.5", and
// a step of 1 prints 2.0 as "2". Three decimals are shown even for a step of 0.0001, hence
// "0.500". Action and submenu rows have no value text.
TEST(MenuRows, ValueTextByKind) {
    TestHostInstall h;
    // The choice claims three entries but gets only two option texts. Index 2 is therefore within
    // the count yet has no text, and must give an empty string instead of reading past the
    // options.
    MenuRow choice = row_new("c", RowKind::choice(1, 3));
    choice.options.push(String("zero"));
    choice.options.push(String("one"));
    MenuRow beyond = choice;
    beyond.kind.index = 2;
    struct Case {
        MenuRow row;
        const char* text;
    };
    const Case cases[] = {
        {row_new("t", RowKind::toggle(true)), "On"},
        {row_new("t", RowKind::toggle(false)), "Off"},
        {int_row(-42, -100, 100, 1), "-42"},
        {row_new("f", RowKind::float_value(1.5, 0, 5, 0.25)), "1.50"},
        {row_new("f", RowKind::float_value(1.5, 0, 5, 0.1)), "1.5"},
        {row_new("f", RowKind::float_value(2.0, 0, 5, 1.0)), "2"},
        {row_new("f", RowKind::float_value(0.5, 0, 5, 0.0001)), "0.500"},
        {choice, "one"},
        {beyond, ""},
        {row_new("a", RowKind::action()), ""},
        {row_new("s", RowKind::submenu()), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(s(value_text(c.row)), c.text) << s(c.row.label);
}

// A row without an explicit id is known by "~" plus its label, so two rows with equal labels share
// one id. Setting the id replaces this fallback and tells them apart.
TEST(MenuRows, RowIdsAndEventRowIds) {
    TestHostInstall h;
    MenuRow a = row_new("Same", RowKind::action());
    MenuRow b = row_new("Same", RowKind::action());
    EXPECT_EQ(s(row_id(a)), "~Same");
    EXPECT_EQ(s(row_id(a)), s(row_id(b)));
    b.id = some(Str("explicit"));
    EXPECT_EQ(s(row_id(b)), "explicit");

    Vec<MenuRow> lower;
    lower.push(a);
    Vec<MenuRow> upper;
    upper.push(b);
    Vec<MenuPage> pages;
    pages.push(page_new(3, "root", move(lower)));
    pages.push(page_new(3, "same id above", move(upper)));
    // The search stops at the first page from the top with the id.
    Option<Str> id = event_row_id(MenuEvent::activated(0, 3), pages);
    ASSERT_TRUE(id);
    // Both pages have id 3, and the last page in the list is the top one. Taking the lower page
    // would give "~Same" here.
    EXPECT_TRUE(id->eq("explicit"));
    // Row 1 is past the end of the one-row page and page 99 does not exist; both give no id.
    EXPECT_FALSE(event_row_id(MenuEvent::activated(1, 3), pages));
    EXPECT_FALSE(event_row_id(MenuEvent::activated(0, 99), pages));
}

// A provider with nothing overridden has no root page to give and reports NotFound, yet it still
// accepts events without an error, even with a state that holds no pages.
TEST(MenuRows, EmptyProviderNeverOpens) {
    TestHostInstall h;
    MenuProvider empty;
    i64 borrow = 0;
    HandlerCtx ctx{&borrow, 0};
    Res<MenuPage> root = empty.root_page(ctx);
    ASSERT_TRUE(root.is_err());
    EXPECT_EQ(root.error().kind, ErrorKind::NotFound);
    MenuState st;
    EXPECT_TRUE(empty.handle_event(ctx, st, MenuEvent::closed()).is_ok());
    EXPECT_FALSE(empty.remembers_values());
}

// A fresh press wraps round the ends and a held key stops there: from row 0 of 5, Up goes to 4,
// but a repeat stays at 0. Paging moves ten rows and clamps, so 20 goes to 24. The window shifts
// no further than needed: PageUp from 24 with scroll 15 selects 14, and the scroll becomes 14 to
// bring it into view. With no rows everything stays 0.
TEST(MenuInputs, Navigation) {
    TestHostInstall h;
    struct Case {
        usize rows, selection, scroll;
        MenuInput in;
        bool repeat;
        usize want_sel, want_scroll;
    };
    const Case cases[] = {
        {5, 0, 0, MenuInput::Up, false, 4, 0},
        {5, 0, 0, MenuInput::Up, true, 0, 0},
        {5, 4, 0, MenuInput::Down, false, 0, 0},
        {5, 4, 0, MenuInput::Down, true, 4, 0},
        {25, 9, 0, MenuInput::Down, false, 10, 1},
        {25, 20, 11, MenuInput::PageDown, false, 24, 15},
        {25, 24, 15, MenuInput::PageUp, false, 14, 14},
        {25, 5, 0, MenuInput::PageUp, false, 0, 0},
        {25, 0, 0, MenuInput::Up, false, 24, 15},
        {0, 0, 0, MenuInput::PageUp, false, 0, 0},
        {0, 0, 0, MenuInput::Up, false, 0, 0},
        {0, 0, 0, MenuInput::PageDown, false, 0, 0},
    };
    for (const Case& c : cases) {
        MenuPage p = page_new(1, "t", action_rows(c.rows));
        p.selection = c.selection;
        p.scroll = c.scroll;
        MenuState st = state_with(move(p));
        EXPECT_FALSE(menu_input(st, c.in, c.repeat)) << "no event on an ordinary page";
        EXPECT_EQ(st.pages[0].selection, c.want_sel) << c.rows << " rows from " << c.selection;
        EXPECT_EQ(st.pages[0].scroll, c.want_scroll) << c.rows << " rows from " << c.selection;
    }
}

// A page with custom_view set hands its moves to the owner as events, where an ordinary page would
// return none. For Right the event's flag is true.
TEST(MenuInputs, CustomViewPagesReportMovesAndBack) {
    TestHostInstall h;
    MenuPage root = page_new(1, "root", action_rows(3));
    root.custom_view = true;
    MenuState st = state_with(root);
    Option<MenuEvent> e = menu_input(st, MenuInput::Down, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, MenuEventKind::SelectionMoved);
    EXPECT_EQ(e->index, 1u);
    e = menu_input(st, MenuInput::Right, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, MenuEventKind::CustomLeftRight);
    EXPECT_TRUE(e->flag);
    MenuPage sub = page_new(2, "sub", action_rows(1));
    sub.custom_view = true;
    // Pushed straight onto the stack, so it becomes the page that receives input. The first Back
    // removes it, which is why the second one meets the root.
    st.pages.push(sub);
    e = menu_input(st, MenuInput::Back, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, MenuEventKind::CustomBack);
    EXPECT_EQ(e->page_id, 2u);
    e = menu_input(st, MenuInput::Back, false);  // the root: Closed, not CustomBack
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, MenuEventKind::Closed);
    EXPECT_FALSE(st.is_open());
}

// The result says whether the value changed. A step past an end stops at that end first and wraps
// only from there: 8 + 5 in 0..10 gives 10, and the next step up gives 0. Floats land on steps
// counted from the minimum, so 0.3 goes to 0.6 on the grid 0.1, 0.35, 0.6. Steps of zero, negative
// or NaN floats, a NaN bound and an empty choice leave the row alone.
TEST(MenuInputs, AdjustValueTable) {
    TestHostInstall h;
    struct Case {
        RowKind kind;
        bool up, wrap;
        bool changed;
        f64 want;  // the new value or index
    };
    const Case cases[] = {
        {RowKind::int_value(10, 0, 10, 1), true, false, false, 10},
        {RowKind::int_value(9, 0, 10, 1), true, true, true, 10},
        {RowKind::int_value(10, 0, 10, 1), true, true, true, 0},
        {RowKind::int_value(0, 0, 10, 1), false, true, true, 10},
        {RowKind::int_value(8, 0, 10, 5), true, true, true, 10},  // stops at the end before wrapping
        {RowKind::int_value(0x7FFFFFFFFFFFFFF0, 0, 0x7FFFFFFFFFFFFFFF, 0x100), true, false, true, 9.2233720368547758e18},
        {RowKind::int_value(5, 0, 10, 0), true, true, false, 5},
        {RowKind::float_value(0.3, 0.1, 1.0, 0.25), true, false, true, 0.6},
        {RowKind::float_value(1.0, 0.1, 1.0, 0.25), true, true, true, 0.1},
        {RowKind::float_value(0.85, 0.1, 1.0, 0.25), true, true, true, 1.0},
        {RowKind::float_value(0.1, 0.1, 1.0, 0.25), false, true, true, 1.0},
        {RowKind::float_value(0.1, 0.1, 1.0, 0.25), false, false, false, 0.1},
        {RowKind::float_value(0.5, 0.0, 1.0, 0.0), true, true, false, 0.5},
        {RowKind::float_value(0.5, 0.0, 1.0, -0.25), true, true, false, 0.5},
        {RowKind::float_value(0.5, 0.0, 1.0, NAN), true, true, false, 0.5},
        {RowKind::float_value(0.5, NAN, 1.0, 0.25), true, true, false, 0.5},
        {RowKind::choice(2, 3), true, true, true, 0},
        {RowKind::choice(2, 3), true, false, false, 2},
        {RowKind::choice(0, 3), false, true, true, 2},
        {RowKind::choice(0, 0), true, true, false, 0},
    };
    for (const Case& c : cases) {
        // The row works on its own copy of the kind, so c.kind still holds the starting value for
        // the failure message.
        MenuRow r = row_new("v", c.kind);
        EXPECT_EQ(adjust_value(r, c.up, c.wrap), c.changed);
        // Each kind keeps its value in a different field, so the tag picks which one to compare; a
        // choice is compared by index.
        f64 got = c.kind.tag == RowKindTag::Int     ? f64(r.kind.i_value)
                  : c.kind.tag == RowKindTag::Float ? r.kind.f_value
                                                    : f64(r.kind.index);
        EXPECT_NEAR(got, c.want, 1e-12) << int(c.kind.tag) << " " << c.kind.f_value << " " << c.kind.i_value;
    }
    MenuRow toggle = row_new("t", RowKind::toggle(false));
    EXPECT_FALSE(adjust_value(toggle, true, true));
}

TEST(MenuInputs, SelectAndRightOnValueRowsWriteTheUndoRecord) {
    TestHostInstall h;
    MenuState st = one_row(int_row(10, 0, 10, 1));
    Option<MenuEvent> e = menu_input(st, MenuInput::Right, false);
    EXPECT_FALSE(e);
    // A refused step must leave the undo record empty, or undo would have something to restore
    // though nothing changed.
    EXPECT_FALSE(st.last_change);
    e = menu_input(st, MenuInput::Select, false);  // Select always wraps
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, MenuEventKind::IntChanged);
    EXPECT_EQ(e->i_value, 0);
    EXPECT_EQ(e->page_id, 7u);
    ASSERT_TRUE(st.last_change);
    // The record keeps the value from before the change: 10, while the event carries the new value
    // 0.
    EXPECT_EQ(st.last_change->old.i_value, 10);

    // On a wrapping row 9 goes to 10, a held key then stays at 10, and only a new press goes on to
    // 0.
    MenuState w = one_row(int_row(9, 0, 10, 1, true));
    EXPECT_EQ(menu_input(w, MenuInput::Right, false)->i_value, 10);
    EXPECT_FALSE(menu_input(w, MenuInput::Right, true)) << "a repeat never wraps";
    EXPECT_EQ(w.pages[0].rows[0].kind.i_value, 10);
    EXPECT_EQ(menu_input(w, MenuInput::Right, false)->i_value, 0);

    MenuState t = one_row(row_new("t", RowKind::toggle(false)));
    e = menu_input(t, MenuInput::Select, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, MenuEventKind::Toggled);
    EXPECT_TRUE(e->flag);
    EXPECT_TRUE(t.pages[0].rows[0].kind.on);
    EXPECT_FALSE(t.last_change->old.on);
    EXPECT_FALSE(menu_input(t, MenuInput::Left, false)) << "toggles are not adjusted";
}

// Select on a locked experimental row first arms it and shows a notice; a second Select directly
// after it unlocks the options and also works the row. Left and Right neither arm nor explain. An
// unavailable row can't be unlocked this way: Select just shows its help text with the reason
// added.
TEST(MenuInputs, GatesOnExperimentalAndUnavailableRows) {
    TestHostInstall h;
    Vec<MenuRow> rows;
    MenuRow exp = row_new("exp", RowKind::toggle(false));
    exp.status = RowStatus::Experimental;
    rows.push(exp);
    rows.push(row_new("plain", RowKind::action()));
    MenuState st = state_with(page_new(4, "p", move(rows)));

    EXPECT_FALSE(menu_input(st, MenuInput::Left, false));
    EXPECT_FALSE(st.notice) << "an adjustment is refused without a notice";
    EXPECT_FALSE(menu_input(st, MenuInput::Select, false));
    ASSERT_TRUE(st.notice);
    // rfind with position 0 is a prefix test, so only the start of the notice is fixed here.
    EXPECT_EQ(s(*st.notice).rfind("(Experimental, locked", 0), 0u);
    EXPECT_TRUE(st.armed.set);
    st.notice.reset();
    // Down and Up lead back to the same row, so the selection alone could not show that something
    // came between the two Selects. The next Select has to arm the row again.
    menu_input(st, MenuInput::Down, false);
    menu_input(st, MenuInput::Up, false);
    EXPECT_FALSE(st.armed.set) << "anything between the two Selects disarms";
    EXPECT_FALSE(menu_input(st, MenuInput::Select, false));
    Option<MenuEvent> e = menu_input(st, MenuInput::Select, false);
    ASSERT_TRUE(e) << "the second Select unlocks and works the row";
    EXPECT_EQ(e->kind, MenuEventKind::Toggled);
    EXPECT_TRUE(st.experimental_unlocked);
    EXPECT_EQ(s(*st.notice), "Experimental options are on until the game restarts.");

    MenuRow un = row_new("un", RowKind::int_value(1, 0, 5, 1));
    un.status = RowStatus::Unavailable;
    un.help = String("Needs a vehicle.");
    MenuState u = one_row(un);
    EXPECT_FALSE(menu_input(u, MenuInput::Right, false));
    EXPECT_FALSE(u.notice);
    EXPECT_FALSE(menu_input(u, MenuInput::Select, false));
    EXPECT_EQ(s(*u.notice), "Needs a vehicle. (Unavailable here.)");
    EXPECT_EQ(u.pages[0].rows[0].kind.i_value, 1);
}

// Typing changes the filter and sends the selection and scroll back to the top, as the matching
// rows may be different. The limit counts characters and not bytes: one two-byte letter plus 39 of
// "a" is 40 characters in 41 bytes, so the last of the 40 presses is dropped.
TEST(MenuInputs, FilterTyping) {
    TestHostInstall h;
    MenuPage p = page_new(2, "find", action_rows(30));
    // A filter that is present but empty is what makes the page take characters. The page without
    // one at the end of the test ignores them.
    p.filter = some(String());
    p.selection = 15;
    p.scroll = 10;
    MenuState st = state_with(move(p));
    EXPECT_FALSE(menu_input(st, menu_char(' '), false)) << "a leading space is ignored";
    Option<MenuEvent> e = menu_input(st, menu_char(0x416), false);  // Cyrillic Zhe
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, MenuEventKind::FilterChanged);
    EXPECT_EQ(s(e->text), "\xD0\x96");
    EXPECT_EQ(st.pages[0].selection, 0u);
    EXPECT_EQ(st.pages[0].scroll, 0u);
    for (int i = 0; i < 40; i++) menu_input(st, menu_char('a'), false);
    EXPECT_EQ(s(*st.pages[0].filter), "\xD0\x96" + std::string(39, 'a')) << "40 characters at most";
    // Removes the 39 letters "a", leaving the Cyrillic one. The next Erase must take both of its
    // bytes, as removing one would leave broken UTF-8.
    for (int i = 0; i < 39; i++) menu_input(st, MenuInput::Erase, false);
    e = menu_input(st, MenuInput::Erase, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(s(e->text), "") << "Erase removes a whole character";
    e = menu_input(st, MenuInput::Erase, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, MenuEventKind::Closed) << "Erase on an empty filter is Back";

    MenuState plain = state_with(page_new(1, "p", action_rows(2)));
    EXPECT_FALSE(menu_input(plain, menu_char('x'), false));
}

// The snapshot describes the top page, and path holds the titles beneath it. Position counts from
// 1, so selection 2 gives 3, and 0 means there are no rows. A state without pages has no snapshot.
TEST(MenuInputs, SnapshotAndNavBits) {
    TestHostInstall h;
    MenuState st;
    EXPECT_FALSE(menu_snapshot(st));
    Vec<MenuRow> three = action_rows(3);
    three[2].help = String("third");
    three[2].status = RowStatus::Experimental;
    st.pages.push(page_new(1, "Root", action_rows(1)));
    st.pages.push(page_new(2, "Sub", move(three)));
    st.pages.last().selection = 2;
    Option<MenuSnapshot> snap = menu_snapshot(st);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->position, 3u);
    EXPECT_EQ(snap->count, 3u);
    EXPECT_EQ(snap->window_selection, 2u);
    EXPECT_TRUE(snap->has_rows);
    ASSERT_EQ(snap->path.len(), 1u);
    EXPECT_EQ(s(snap->path[0]), "Root");
    // The row's help comes first and its status after it; once the options are unlocked the status
    // shrinks to "(Experimental)".
    EXPECT_EQ(s(snap->description).rfind("third (Experimental, locked", 0), 0u);
    st.experimental_unlocked = true;
    EXPECT_EQ(s(menu_snapshot(st)->description), "third (Experimental)");

    MenuState empty = state_with(page_new(1, "none", Vec<MenuRow>()));
    snap = menu_snapshot(empty);
    EXPECT_EQ(snap->position, 0u);
    EXPECT_FALSE(snap->has_rows);

    // Only the ten visible rows are copied, starting at the scroll position. window_selection is
    // relative to it: 14 - 12 = 2.
    MenuPage big = page_new(1, "big", action_rows(25));
    big.selection = 14;
    big.scroll = 12;
    snap = menu_snapshot(state_with(move(big)));
    ASSERT_EQ(snap->rows.len(), 10u);
    EXPECT_EQ(s(snap->rows[0].label), "row 12");
    EXPECT_EQ(snap->window_selection, 2u);

    // Navigation inputs each have a bit number, while typed characters have none, so the result
    // must be checked before it is used.
    EXPECT_EQ(*nav_bit(MenuInput::PageUp), 4);
    EXPECT_EQ(*nav_bit(MenuInput::Erase), 7);
    EXPECT_FALSE(nav_bit(menu_char('q')));
    EXPECT_EQ(s(menu_input_text(MenuInput::PageDown)), "PageDown");
    EXPECT_EQ(s(menu_input_text(menu_char('x'))), "Char('x')");
}
