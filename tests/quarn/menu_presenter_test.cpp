#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarn/menu_driver.h"
#include "quarn/menu_presenter.h"
#include "support/test_host.h"

using namespace quarn;

using test_host::count_logged;

namespace {

// Copies by length, so the text needs no terminator and gtest can print it when a comparison
// fails.
std::string s(Str t) { return std::string(t.data(), t.size()); }

using test_host::log_messages;

// Labels carry the row's index ("row 0", "row 1"), so a test can tell from the text alone which
// rows landed in the window.
Vec<MenuRow> action_rows(usize n) {
    Vec<MenuRow> rows;
    for (usize i = 0; i < n; i++) rows.push(row_new(format("row {}", u64(i)), RowKind::action()));
    return rows;
}

// A slot of a registered menu (it has an action) with one page open.
MenuSlot open_slot(Vec<MenuRow> rows, Str title = "Guns") {
    MenuSlot slot = menu_slot_new();
    // Row tags are filled in only while the slot has an action; the last test clears this field to
    // see them go.
    slot.action = some(usize(0));
    reset_to_page(slot.state, page_new(1, title, move(rows)));
    return slot;
}

// The calls the presenter makes, as the movie would see them.
struct Call {
    std::string what;  // "create name scene", "show", "set", "hide", "release"
    MenuSetArgs args;
};

// Stands in for the real movie. The flags choose how it answers and may be changed between two
// presents. Asking whether the movie has loaded leaves no record, so call counts don't depend on
// how often the presenter polls.
struct RecordingMovie : MenuMovieOps {
    std::vector<Call> calls;
    bool create_fails = false;
    bool show_fails = false;
    bool is_loaded = true;
    // Shared by set and hide; create and show have their own failure flags.
    MovieCall answer = MovieCall::Delivered;

    Result<MenuMovie, String> create(Str name, u16 scene) override {
        // Recorded before the failure check, so a refused attempt counts as a call too, as it does
        // in show.
        calls.push_back({"create " + s(name) + " " + std::to_string(scene), {}});
        if (create_fails) return err(String("the game's UI isn't up yet"));
        return MenuMovie{this, false};
    }
    bool loaded(const MenuMovie&) override { return is_loaded; }
    Result<void, String> show(MenuMovie&) override {
        calls.push_back({"show", {}});
        if (show_fails) return err(String("out of memory"));
        return Result<void, String>();
    }
    MovieCall set(MenuMovie&, const MenuSetArgs& a) override {
        calls.push_back({"set", a});
        return answer;
    }
    MovieCall hide(MenuMovie&) override {
        calls.push_back({"hide", {}});
        return answer;
    }
    void release(MenuMovie&) override { calls.push_back({"release", {}}); }
};

// Counts Closed events.
struct CountingProvider : MenuProvider {
    // Points at an int in the test body, since the slot owns the provider. The int has to outlive
    // the slot, which is why the tests declare it first.
    int* closed;
    explicit CountingProvider(int* c) : closed(c) {}
    Res<> handle_event(const HandlerCtx&, MenuState&, MenuEvent e) override {
        if (e.kind == MenuEventKind::Closed) (*closed)++;
        return Res<>();
    }
};

// Declared first in the tests that need the host. The exact log counts below hold only if lines
// from an earlier test or loop pass aren't counted, so looped cases that count lines install it
// again on each pass.
struct TestHostInstall {
    TestHostInstall() { test_host::install(); }
};

HandlerCtx ctx() {
    // Static because the returned context keeps its address after this function has ended.
    static i64 word = 0;
    return HandlerCtx{&word, 0};
}

}  // namespace

// A row line has six fields parted by tabs: kind, label, value with detail, marked flag, tag
// letter, tag text. Empty fields keep their tabs, so the positions never shift. For the Speed row,
// value 3 and detail "x\nfast" join to "3 x fast", and marked gives 1.
TEST(MenuPresenter, RowLines) {
    TestHostInstall host;
    // The tab in the label would add a seventh field if it were passed through as it is.
    MenuRow toggle = row_new("God\tmode", RowKind::toggle(true));
    toggle.detail = String("on foot");
    MenuRow off = row_new("Off row", RowKind::toggle(false));
    MenuRow val = row_new("Speed", RowKind::int_value(3, 0, 9, 1));
    val.detail = String("x\nfast");
    val.marked = true;
    // No option texts are added to this row, so index 5 has nothing to name.
    MenuRow choice = row_new("Tint", RowKind::choice(5, 6));
    MenuRow sub = row_new("More", RowKind::submenu());
    struct Case {
        const MenuRow* row;
        RowTag tag;
        const char* line;
    } cases[] = {
        // A toggle sends its state as the kind and its detail as the value, never "On"/"Off".
        {&toggle, {}, "1\tGod mode\ton foot\t0\t\t"},
        {&off, {'x', String("F5")}, "0\tOff row\t\t0\tx\tF5"},
        // Value rows: the value text, then the detail; TAB, LF and CR become spaces.
        {&val, {'u', String("a\tb")}, "v\tSpeed\t3 x fast\t1\tu\ta b"},
        // A choice index past the options shows empty.
        {&choice, {}, "v\tTint\t\t0\t\t"},
        {&sub, {'e', String()}, "s\tMore\t\t0\te\t"},
    };
    for (const Case& c : cases) EXPECT_EQ(s(row_line(*c.row, c.tag)), c.line);
}

// With 25 rows and selection 14 the window starts at 5, so the movie gets selection 14 - 5 = 9,
// while the counter stays relative to the whole page: 14 + 1 = "15 / 25".
TEST(MenuPresenter, SetArgumentsAndTheTenRowWindow) {
    TestHostInstall host;
    MenuSlot slot = open_slot(action_rows(1), "Home page");
    MenuPage deep = page_new(2, "Deep", action_rows(25));
    deep.selection = 14;
    apply_window(deep);  // selection 14 is the last of the ten rows from 5
    slot.state.pages.push(move(deep));
    Option<MenuSnapshot> snap = menu_snapshot(slot.state);
    ASSERT_TRUE(snap);
    // No tags are passed, so the last two fields of each row line are empty.
    MenuSetArgs a = menu_set_args(*snap, CSpan<RowTag>(), "h");
    EXPECT_EQ(s(a.title), "Deep");
    EXPECT_FALSE(a.filter);
    EXPECT_EQ(s(a.counter), "15 / 25");
    EXPECT_EQ(a.selected, 9);
    EXPECT_EQ(snap->rows.len(), 10u);
    EXPECT_EQ(s(a.rows).substr(0, 11), "a\trow 5\t\t0\t");
    // Ten rows give nine line breaks: they separate rows and none follows the last.
    EXPECT_EQ(std::count(a.rows.data(), a.rows.data() + a.rows.len(), '\n'), 9);
    // The path lists the pages above the current one; "Deep" itself appears only as the title.
    EXPECT_EQ(s(a.path), "Home > Home page");
    EXPECT_EQ(s(a.search), "Search:");
    EXPECT_EQ(s(a.no_matches), "No matches");

    // Without rows the selection is -1 and the counter 0 / 0.
    MenuSlot empty = open_slot(Vec<MenuRow>());
    empty.state.pages.last().filter = some(String("zz"));
    MenuSetArgs e = menu_set_args(*menu_snapshot(empty.state), CSpan<RowTag>(), "");
    EXPECT_EQ(e.selected, -1);
    EXPECT_EQ(s(e.counter), "0 / 0");
    EXPECT_EQ(s(e.rows), "");
    // The filter is optional: the page above had none and passed none, while this one passes its
    // text even with no rows to match.
    ASSERT_TRUE(e.filter);
    EXPECT_EQ(s(*e.filter), "zz");
}

// Hints form groups on separate lines, with tabs between the hints of a group and a leading "~" on
// a dimmed one. The page hint needs more rows than the ten-row window holds: 11 rows show it, 3
// don't. Backspace is listed for going back only while there is no typed text to erase, so filter
// "ab" leaves "Esc: Back" and an empty filter still gives "Esc/Backspace: Back".
TEST(MenuPresenter, Hints) {
    TestHostInstall host;
    struct Case {
        const char* name;
        usize rows;
        RowKind kind;
        RowStatus status;
        const char* filter;  // null: none
        bool pad, ps, prompt;
        const char* hints;
    } cases[] = {
        {"keyboard, an action row", 3, RowKind::action(), RowStatus::Normal, nullptr, false, false, false,
         "Up/Down: Navigate\t~Left/Right: Adjust\n"
         "Esc/Backspace: Back\tEnter: Select\tInsert: Bind key\t~Insert, Del: Remove key\tF7: Close"},
        {"eleven rows add the page hint; a value row undims adjust", 11, RowKind::int_value(1, 0, 5, 1),
         RowStatus::Normal, nullptr, false, false, false,
         "Up/Down: Navigate\tPgUp/PgDn: Page\tLeft/Right: Adjust\n"
         "Esc/Backspace: Back\tEnter: Next\tInsert: Bind key\t~Insert, Del: Remove key\tF7: Close"},
        {"a typed filter: Esc alone, the typing group, erase undimmed", 2, RowKind::submenu(), RowStatus::Normal, "ab",
         false, false, false,
         "Up/Down: Navigate\t~Left/Right: Adjust\n"
         "Esc: Back\tEnter: Open\t~Insert: Bind key\t~Insert, Del: Remove key\tF7: Close\n"
         "Type to filter\tBackspace: Erase"},
        {"an empty filter dims erase", 2, RowKind::toggle(false), RowStatus::Normal, "", false, false, false,
         "Up/Down: Navigate\t~Left/Right: Adjust\n"
         "Esc/Backspace: Back\tEnter: Toggle\tInsert: Bind key\t~Insert, Del: Remove key\tF7: Close\n"
         "Type to filter\t~Backspace: Erase"},
        {"pad in PlayStation names, a locked row", 11, RowKind::action(), RowStatus::Experimental, nullptr, true, true,
         false,
         "D-Pad: Navigate\tL1/R1: Page\t~Left/Right: Adjust\n"
         "Circle: Back\tCross twice: Unlock\t~Hold Triangle: Bind\t~Hold Triangle, Square: Remove key\t"
         "Hold Create+Down: Close"},
        {"pad, an unavailable row: select dimmed", 1, RowKind::action(), RowStatus::Unavailable, nullptr, true, false,
         false,
         "D-Pad: Navigate\t~Left/Right: Adjust\n"
         "B: Back\t~A: Select\t~Hold Y: Bind\t~Hold Y, X: Remove key\tHold View+Down: Close"},
        {"a text prompt: no bind hints, the text hint", 2, RowKind::action(), RowStatus::Normal, "hi", false, false, true,
         "Up/Down: Navigate\t~Left/Right: Adjust\n"
         "Esc: Back\tEnter: Select\tF7: Close\n"
         "Type your text\tBackspace: Erase"},
        {"no rows", 0, RowKind::action(), RowStatus::Normal, "q", false, false, false,
         "Up/Down: Navigate\t~Left/Right: Adjust\n"
         "Esc: Back\t~Enter: Select\t~Insert: Bind key\t~Insert, Del: Remove key\tF7: Close\n"
         "Type to filter\tBackspace: Erase"},
    };
    for (const Case& c : cases) {
        Vec<MenuRow> rows;
        for (usize i = 0; i < c.rows; i++) {
            MenuRow r = row_new("r", c.kind);
            r.status = c.status;
            rows.push(move(r));
        }
        MenuSlot slot = open_slot(move(rows));
        // A null pointer leaves the page without a filter; "" sets an empty one, which still
        // brings the typing group.
        if (c.filter) slot.state.pages.last().filter = some(String(c.filter));
        if (c.prompt) slot.text_prompt = some(TextPrompt{String("hi"), TextPromptHandler()});
        slot.last_source_pad = c.pad;
        slot.bind_key_text = String("Insert");
        // Key and pad bindings are set for all cases, so the pad flag alone decides which set of
        // names appears. This button reads as Y, or as Triangle with PlayStation names.
        slot.bind_button = 0x8000;
        slot.hint_pad_menu = true;
        // Reads as "View+Down", or "Create+Down" with PlayStation names.
        slot.hint_close_chord = 0x0022;
        slot.hint_close_hold_ms = 600;
        slot.close_key_text = String("F7");
        Option<MenuSnapshot> snap = menu_snapshot(slot.state);
        ASSERT_TRUE(snap);
        EXPECT_EQ(s(menu_hints(slot, *snap, c.ps)), c.hints) << c.name;
    }
}

// Tabs and line breaks inside a hint turn into spaces one for one, because the joined text uses
// them as separators: "three\r\n" ends in two spaces.
TEST(MenuPresenter, HintGroupsAndChordText) {
    TestHostInstall host;
    Vec<Vec<String>> groups;
    Vec<String> a;
    a.push(String("one\ttab"));
    a.push(hint_state("two", true));
    groups.push(move(a));
    Vec<String> b;
    b.push(String("three\r\n"));
    groups.push(move(b));
    EXPECT_EQ(s(join_hint_groups(groups)), "one tab\t~two\nthree  ");
    EXPECT_EQ(s(pad_chord_text(0x1022, false)), "View+Down+A");
    // Button names follow a fixed order, not the order of the bits: L3 (0x0040) comes after L1 and
    // R1 (0x0300).
    EXPECT_EQ(s(pad_chord_text(0x1022 | 0x0300 | 0x0040, true)), "Create+Down+L1+R1+L3+Cross");
}

// Equality decides whether a view is sent again, so a field left out of the comparison would leave
// an old view on screen. Each change below touches one field of an otherwise equal row.
TEST(MenuPresenter, ViewEquality) {
    TestHostInstall host;
    MenuRow base = row_new("a", RowKind::float_value(0.5, 0, 1, 0.25));
    base.id = some(Str("id"));
    // The base row needs an id and an option so that the changes below have an id to clear and an
    // option to replace.
    base.options.push(String("o"));
    struct Change {
        const char* name;
        void (*apply)(MenuRow&);
    } changes[] = {
        {"marked", [](MenuRow& r) { r.marked = true; }},
        {"wrap", [](MenuRow& r) { r.wrap = true; }},
        {"no_remember", [](MenuRow& r) { r.no_remember = true; }},
        {"label", [](MenuRow& r) { r.label = String("b"); }},
        {"detail", [](MenuRow& r) { r.detail = String("d"); }},
        {"help", [](MenuRow& r) { r.help = String("h"); }},
        {"value", [](MenuRow& r) { r.kind.f_value = 0.75; }},
        {"step", [](MenuRow& r) { r.kind.f_step = 0.5; }},
        {"kind", [](MenuRow& r) { r.kind = RowKind::choice(0, 1); }},
        {"id", [](MenuRow& r) { r.id.reset(); }},
        {"status", [](MenuRow& r) { r.status = RowStatus::Unavailable; }},
        {"options", [](MenuRow& r) { r.options[0] = String("p"); }},
    };
    Vec<MenuRow> one;
    one.push(base);
    Vec<MenuRow> same;
    same.push(base);
    EXPECT_TRUE(same_rows(one, same));
    for (const Change& c : changes) {
        Vec<MenuRow> other;
        // A fresh copy for each change; otherwise an earlier difference would hide a field that
        // isn't compared.
        other.push(base);
        c.apply(other[0]);
        EXPECT_FALSE(same_rows(one, other)) << c.name;
    }
    // Floats compare as numbers: 0.0 and -0.0 are the same value.
    Vec<MenuRow> zero;
    zero.push(row_new("z", RowKind::float_value(0.0, 0, 1, 1)));
    Vec<MenuRow> negative_zero;
    // The two zeros differ in their sign bit, so a comparison of raw bytes would call these rows
    // different.
    negative_zero.push(row_new("z", RowKind::float_value(-0.0, 0, 1, 1)));
    EXPECT_TRUE(same_rows(zero, negative_zero));

    MenuSlot slot = open_slot(action_rows(3));
    Option<MenuSnapshot> a = menu_snapshot(slot.state);
    EXPECT_TRUE(same_snapshot(a, menu_snapshot(slot.state)));
    EXPECT_TRUE(same_snapshot(None, None));
    EXPECT_FALSE(same_snapshot(a, None));
    slot.state.pages.last().selection = 1;
    EXPECT_FALSE(same_snapshot(a, menu_snapshot(slot.state)));
    // Put back so that the filter is the only difference left: an empty filter is not the same as
    // none.
    slot.state.pages.last().selection = 0;
    slot.state.pages.last().filter = some(String());
    EXPECT_FALSE(same_snapshot(a, menu_snapshot(slot.state)));
    // Without rows the window selection does not count.
    MenuSlot e1 = open_slot(Vec<MenuRow>());
    MenuSlot e2 = open_slot(Vec<MenuRow>());
    Option<MenuSnapshot> s1 = menu_snapshot(e1.state);
    Option<MenuSnapshot> s2 = menu_snapshot(e2.state);
    s2->window_selection = 3;
    EXPECT_TRUE(same_snapshot(s1, s2));
}

// The slot number is part of the name only when the count is above 1, and "_m" with the index only
// when the index is above 0. The scene id is slot + index * 8192 with the index capped at 7: index
// 9 gives 5 + 7 * 8192 = 57349, whereas a factor of 8 would already be 65536 and overflow a u16.
TEST(MenuPresenter, MovieNamesAndSceneIds) {
    struct Case {
        u16 slot, count, index;
        const char* name;
        u16 scene;
    } cases[] = {
        {0, 1, 0, "quarn_menu", 0},       {0, 0, 1, "quarn_menu_m1", 8192},
        {3, 2, 0, "quarn_menu_3", 3},     {3, 2, 2, "quarn_menu_3_m2", 3 + 2 * 8192},
        {5, 4, 9, "quarn_menu_5_m9", 5 + 7 * 8192},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s(menu_movie_name(c.slot, c.count, c.index)), c.name);
        EXPECT_EQ(menu_scene_id(c.slot, c.index), c.scene);
    }
}

TEST(MenuPresenter, SendsOnlyChangesAndHidesOnClose) {
    TestHostInstall host;
    RecordingMovie movie;
    MenuSlot slot = open_slot(action_rows(12));
    // The movie reports itself loaded at once, so a single present gets through create, show and
    // set.
    present_menu(slot, false, ctx(), movie);
    ASSERT_EQ(movie.calls.size(), 3u);
    EXPECT_EQ(movie.calls[0].what, "create quarn_menu 0");
    EXPECT_EQ(movie.calls[1].what, "show");
    EXPECT_EQ(movie.calls[2].what, "set");
    EXPECT_EQ(count_logged("menu: movie loaded"), 1);
    EXPECT_EQ(count_logged("menu: on screen"), 1);
    EXPECT_EQ(count_logged("menu: shown"), 1);
    EXPECT_EQ(count_logged("menu: page \"Guns\" [en]: row 0 | row 1 | row 2 | row 3"), 1);

    // Unchanged: nothing; a move: one call with the new selection and counter.
    present_menu(slot, false, ctx(), movie);
    EXPECT_EQ(movie.calls.size(), 3u);
    // Moves the selection from row 0 to row 1. The window stays where it is, but the selection and
    // the counter differ, which is enough for a new set.
    menu_input(slot.state, MenuInput::Down, false);
    present_menu(slot, false, ctx(), movie);
    ASSERT_EQ(movie.calls.size(), 4u);
    EXPECT_EQ(movie.calls[3].args.selected, 1);
    EXPECT_EQ(s(movie.calls[3].args.counter), "2 / 12");
    EXPECT_EQ(count_logged("menu: shown"), 1);

    // A hint change alone is sent too.
    slot.last_source_pad = true;
    present_menu(slot, false, ctx(), movie);
    EXPECT_EQ(movie.calls.size(), 5u);

    // Closed: root.quarn_hide once, then nothing.
    clear_pages(slot.state);
    present_menu(slot, false, ctx(), movie);
    present_menu(slot, false, ctx(), movie);
    ASSERT_EQ(movie.calls.size(), 6u);
    EXPECT_EQ(movie.calls[5].what, "hide");

    // Forgotten view: the next present calls the movie whatever it shows.
    forget_shown_view(slot);
    present_menu(slot, false, ctx(), movie);
    ASSERT_EQ(movie.calls.size(), 7u);
    EXPECT_EQ(movie.calls[6].what, "hide");
}

TEST(MenuPresenter, NotReadyAndNotLoadedViewsAreSentLater) {
    TestHostInstall host;
    RecordingMovie movie;
    movie.is_loaded = false;
    MenuSlot slot = open_slot(action_rows(2));
    present_menu(slot, false, ctx(), movie);
    ASSERT_EQ(movie.calls.size(), 1u);  // made, not shown before it has loaded
    movie.is_loaded = true;
    // A view answered with NotReady is not remembered as shown, so the next present sends it again
    // though nothing in the menu has changed.
    movie.answer = MovieCall::NotReady;
    present_menu(slot, false, ctx(), movie);
    // The create from the first present is kept: only show and set are added.
    ASSERT_EQ(movie.calls.size(), 3u);
    EXPECT_EQ(count_logged("menu: shown"), 0);
    movie.answer = MovieCall::Delivered;
    present_menu(slot, false, ctx(), movie);
    ASSERT_EQ(movie.calls.size(), 4u);  // shown once; the view is sent again
    EXPECT_EQ(movie.calls[3].what, "set");
    EXPECT_EQ(count_logged("menu: shown"), 1);
}

// Each case fails at a later step: create, show, then the first set. All three must set
// cannot_show, close the pages, send the provider one Closed event and log the reason.
TEST(MenuPresenter, FailuresCloseTheMenuForGoodAndTellTheProvider) {
    struct Case {
        const char* name;
        bool create_fails, show_fails;
        MovieCall answer;
        const char* line;
    } cases[] = {
        {"create", true, false, MovieCall::Delivered, "menu: can't be shown: the game's UI isn't up yet"},
        {"show", false, true, MovieCall::Delivered, "menu: can't be shown: out of memory"},
        {"first update", false, false, MovieCall::Failed, "menu: the movie didn't take the update"},
    };
    for (const Case& c : cases) {
        TestHostInstall host;
        RecordingMovie movie;
        movie.create_fails = c.create_fails;
        movie.show_fails = c.show_fails;
        movie.answer = c.answer;
        int closed = 0;
        MenuSlot slot = open_slot(action_rows(2));
        slot.provider = Box<MenuProvider>::adopt(create<CountingProvider>(&closed));
        present_menu(slot, false, ctx(), movie);
        EXPECT_TRUE(slot.cannot_show) << c.name;
        EXPECT_FALSE(slot.is_open()) << c.name;
        EXPECT_EQ(closed, 1) << c.name;
        EXPECT_EQ(count_logged(c.line), 1) << c.name;
        // The total differs by case because each gets a different distance, so only its growth is
        // checked.
        size_t calls = movie.calls.size();
        // Gives the slot a page again. Without one, the lack of calls could be put down to a
        // closed menu instead of cannot_show.
        reset_to_page(slot.state, page_new(1, "Again", action_rows(1)));
        present_menu(slot, false, ctx(), movie);
        EXPECT_EQ(movie.calls.size(), calls) << c.name << ": a menu that cannot be shown is never presented again";
    }

    // A text prompt that cannot be shown is closed without telling the provider: the prompt's own
    // answer (none) follows in the next menu phase.
    {
        TestHostInstall host;
        RecordingMovie movie;
        movie.create_fails = true;
        int closed = 0;
        MenuSlot slot = open_slot(action_rows(2));
        slot.provider = Box<MenuProvider>::adopt(create<CountingProvider>(&closed));
        slot.text_prompt = some(TextPrompt{String(), TextPromptHandler()});
        present_menu(slot, false, ctx(), movie);
        EXPECT_FALSE(slot.is_open());
        EXPECT_EQ(closed, 0);
    }

    // A failed update after a view was shown keeps the menu open.
    TestHostInstall host;
    RecordingMovie movie;
    MenuSlot slot = open_slot(action_rows(3));
    present_menu(slot, false, ctx(), movie);
    // Three calls have been made by now and the failing set is the fourth. Unlike NotReady, Failed
    // marks the view as shown, so the same view isn't tried again on each present; the next change
    // is what brings a new set.
    movie.answer = MovieCall::Failed;
    menu_input(slot.state, MenuInput::Down, false);
    present_menu(slot, false, ctx(), movie);
    EXPECT_FALSE(slot.cannot_show);
    EXPECT_TRUE(slot.is_open());
    present_menu(slot, false, ctx(), movie);
    EXPECT_EQ(movie.calls.size(), 4u) << "the failed view counts as shown";
}

// The tag letter is x for an experimental row that is still locked, e once it is unlocked, and u
// for an unavailable one. The tag text stays empty throughout.
TEST(MenuPresenter, RowTagsOnlyForRegisteredMenusWithoutAPrompt) {
    TestHostInstall host;
    Vec<MenuRow> rows;
    MenuRow locked = row_new("l", RowKind::action());
    locked.status = RowStatus::Experimental;
    rows.push(move(locked));
    MenuRow gone = row_new("g", RowKind::action());
    gone.status = RowStatus::Unavailable;
    rows.push(move(gone));
    RecordingMovie movie;
    MenuSlot slot = open_slot(move(rows));
    present_menu(slot, false, ctx(), movie);
    EXPECT_EQ(s(movie.calls.back().args.rows), "a\tl\t\t0\tx\t\na\tg\t\t0\tu\t");
    // The rows themselves don't change here, only their tags. The check reads the latest call, so
    // it passes only if a change of tags alone is sent.
    slot.state.experimental_unlocked = true;
    present_menu(slot, false, ctx(), movie);
    EXPECT_EQ(s(movie.calls.back().args.rows), "a\tl\t\t0\te\t\na\tg\t\t0\tu\t");
    // Without an action both tag fields are empty, but their tabs remain and each line keeps its
    // six fields.
    slot.action.reset();
    present_menu(slot, false, ctx(), movie);
    EXPECT_EQ(s(movie.calls.back().args.rows), "a\tl\t\t0\t\t\na\tg\t\t0\t\t");
}
