/*
 * Tests the menu in three layers: commands run against one slot, key and pad input turned into
 * commands, and a small framework holding two menus. Input is pushed straight onto a slot's
 * command list or gathered from held masks and samples; menu_run_commands then works through the
 * list, changes the page stack and tells the provider. Results are read from the slot, the
 * provider's counters and the logged lines. Times are millisecond numbers passed in, so nothing
 * waits on a real clock. Log counts are exact, so the test host must be installed before the calls
 * whose lines are counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/actions.h"
#include "quarn/menu_driver.h"
#include "quarn/menu_tick.h"
#include "quarn/state.h"
#include "quarn/menu_gather.h"
#include "support/test_host.h"

using namespace quarn;

using test_host::count_logged;

namespace {

// Copies by length, so the Str needs no terminating null, and gtest gets a type it can compare and
// print.
std::string s(Str t) { return std::string(t.data(), t.size()); }

using test_host::log_messages;

struct TestHostInstall {
    TestHostInstall() { test_host::install(); }
};

HandlerCtx ctx() {
    // Static because the returned context keeps a pointer to it after this function has returned.
    static i64 word = 0;
    return HandlerCtx{&word, 0};
}

// A provider that refuses every value change and counts what it hears.
struct RefusingProvider : MenuProvider {
    std::vector<MenuEventKind> events;
    int frames = 0, closed_calls = 0;
    Res<> handle_event(const HandlerCtx&, MenuState&, MenuEvent e) override {
        // Recorded before the decision below, so refused events are in the list too.
        events.push_back(e.kind);
        // Other kinds, such as Closed, succeed; moving between rows and closing are therefore not
        // disturbed by the refusals.
        if (e.kind == MenuEventKind::IntChanged || e.kind == MenuEventKind::Toggled)
            return fail(Error::refused("not now"));
        return Res<>();
    }
    void on_frame(const HandlerCtx&, MenuState&) override { frames++; }
    void on_closed(const HandlerCtx&) override { closed_calls++; }
};

// The slot's Box owns the provider; out only borrows it. The provider lives on the heap, so the
// pointer stays good when the slot is returned, but not after the slot is destroyed.
MenuSlot slot_with(Vec<MenuRow> rows, RefusingProvider** out) {
    MenuSlot slot = menu_slot_new();
    slot.action = some(usize(0));
    RefusingProvider* p = create<RefusingProvider>();
    slot.provider = Box<MenuProvider>::adopt(p);
    *out = p;
    // Puts the page on the stack directly, so the provider needs no root_page of its own.
    reset_to_page(slot.state, page_new(4, "Page", move(rows)));
    return slot;
}

// Nothing happens until menu_run_commands is called; queued commands then run in the order they
// were pushed.
void queue(MenuSlot& slot, MenuInput in, bool repeat = false) {
    slot.commands.push(MenuCommand{MenuCommandKind::Input, in, repeat, false});
}

}  // namespace

// Right takes Speed from 3 to 4 and Select turns God on. The provider refuses both, so the rows
// must return to 3 and off, with one logged line for each refusal.
TEST(MenuDriver, ARefusedChangeIsUndoneAndShown) {
    TestHostInstall host;
    Vec<MenuRow> rows;
    rows.push(row_new("Speed", RowKind::int_value(3, 0, 9, 1)));
    rows.push(row_new("God", RowKind::toggle(false)));
    RefusingProvider* p;
    MenuSlot slot = slot_with(move(rows), &p);
    queue(slot, MenuInput::Right);
    queue(slot, MenuInput::Down);
    queue(slot, MenuInput::Select);
    menu_run_commands(slot, ctx(), MenuTickInfo{});
    MenuPage& page = slot.state.pages.last();
    EXPECT_EQ(page.rows[0].kind.i_value, 3);
    EXPECT_FALSE(page.rows[1].kind.on);
    // An undone change must not be left behind as the last change made.
    EXPECT_FALSE(slot.state.last_change);
    EXPECT_EQ(count_logged("menu: Couldn't change Speed: the game refused: not now"), 1);
    EXPECT_EQ(count_logged("menu: Couldn't change God: the game refused: not now"), 1);
    EXPECT_EQ(count_logged("menu: Right"), 1);
    // Three commands ran in one call, yet the provider hears of a single frame: on_frame follows
    // the call, not the commands.
    EXPECT_EQ(p->frames, 1);
    EXPECT_TRUE(slot.shown);
}

// Undoing a refused change must not go by row index alone. The provider swaps the rows before it
// fails, so writing the old 3 back to row 0 would spoil the new row's 7.
TEST(MenuDriver, ARowReplacedByTheProviderIsNotOverwritten) {
    TestHostInstall host;
    struct Rebuilding : MenuProvider {
        Res<> handle_event(const HandlerCtx&, MenuState& st, MenuEvent) override {
            Vec<MenuRow> rows;
            rows.push(row_new("Other", RowKind::int_value(7, 0, 9, 1)));
            page_set_rows(st.pages.last(), move(rows));
            return fail(Error::failed("gone"));
        }
    };
    MenuSlot slot = menu_slot_new();
    slot.provider = Box<MenuProvider>::adopt(create<Rebuilding>());
    Vec<MenuRow> rows;
    rows.push(row_new("Speed", RowKind::int_value(3, 0, 9, 1)));
    reset_to_page(slot.state, page_new(4, "Page", move(rows)));
    // The driver's two halves are called by hand here: menu_input changes the row and returns the
    // event, and dispatch_menu_event delivers it and undoes it on failure. That lets the test
    // check the returned error.
    Option<MenuEvent> e = menu_input(slot.state, MenuInput::Right, false);
    ASSERT_TRUE(e);
    Res<> r = dispatch_menu_event(slot.memory, *slot.provider, ctx(), slot.state, move(*e));
    EXPECT_TRUE(r.is_err());
    EXPECT_EQ(slot.state.pages.last().rows[0].kind.i_value, 7);
}

TEST(MenuDriver, ClosingIsToldOnceAndCarriesTheUnlock) {
    TestHostInstall host;
    RefusingProvider* p;
    MenuSlot slot = slot_with(Vec<MenuRow>(), &p);
    // A run with nothing queued sends no event; the list checked below holds Closed and nothing
    // else.
    menu_run_commands(slot, ctx(), MenuTickInfo{});
    queue(slot, MenuInput::Back);
    queue(slot, MenuInput::Down);  // dropped: the stack is empty
    // The flag sits in the open state, which closing discards, so it has to be copied to the
    // slot's memory on the way out.
    slot.state.experimental_unlocked = true;
    menu_run_commands(slot, ctx(), MenuTickInfo{});
    EXPECT_FALSE(slot.is_open());
    EXPECT_TRUE(slot.memory.unlocked);
    EXPECT_EQ(p->events, std::vector<MenuEventKind>{MenuEventKind::Closed});
    EXPECT_EQ(p->closed_calls, 1);
    EXPECT_EQ(count_logged("menu: closed"), 1);
    // Running a slot that is already closed must not report the closing a second time.
    menu_run_commands(slot, ctx(), MenuTickInfo{});
    EXPECT_EQ(p->closed_calls, 1);
    EXPECT_EQ(count_logged("menu: Down"), 0);

    // close_menu of a state made off screen: Closed, on_closed, and the unlock kept.
    MenuState st;
    reset_to_page(st, page_new(1, "x", Vec<MenuRow>()));
    st.experimental_unlocked = true;
    MenuMemory memory;
    // Memory and state are separate objects here, not a slot's, so closing must work from its
    // arguments alone. The shared provider's count goes from 1 to 2.
    close_menu(memory, *p, ctx(), st);
    EXPECT_TRUE(memory.unlocked);
    EXPECT_FALSE(st.is_open());
    EXPECT_EQ(p->closed_calls, 2);
}

// The prompt is an ordinary page with OK as row 0 and Cancel as row 1. Select without moving
// therefore answers with the text, and Down then Select answers with nothing.
TEST(MenuDriver, TextPromptAnswers) {
    struct Case {
        const char* name;
        std::vector<MenuInput> inputs;
        bool answered;
        const char* answer;  // null: answered with nothing
    } cases[] = {
        {"typing then OK", {menu_char('h'), menu_char('i'), MenuInput::Select}, true, "abhi"},
        {"Cancel", {MenuInput::Down, MenuInput::Select}, true, nullptr},
        {"Escape", {MenuInput::Back}, true, nullptr},
        {"typing only: the prompt stays", {menu_char('x')}, false, nullptr},
    };
    for (const Case& c : cases) {
        TestHostInstall host;
        MenuSlot slot = menu_slot_new();
        MenuPage page = page_new(TEXT_PROMPT_PAGE_ID, "Name", text_prompt_rows("ab"));
        // Typed characters go to the page's filter, so it starts with the same text as the prompt:
        // "ab" and then h and i gives "abhi".
        page.filter = some(String("ab"));
        reset_to_page(slot.state, move(page));
        int calls = 0;
        // Differs from both "none" and the expected texts, so a handler that never ran can't pass
        // for one that did.
        std::string got = "-";
        slot.text_prompt = some(TextPrompt{String("ab"), TextPromptHandler::of([&](const HandlerCtx&, Option<Str> a) -> Res<> {
                                               calls++;
                                               // The text is copied out during the call, because
                                               // the checks run after the prompt is gone.
                                               got = a ? s(*a) : "none";
                                               return Res<>();
                                           })});
        for (MenuInput in : c.inputs) queue(slot, in);
        // The return value tells whether a prompt was answered during this run, be it with text or
        // with nothing.
        bool answered = menu_run_commands(slot, ctx(), MenuTickInfo{});
        EXPECT_EQ(answered, c.answered) << c.name;
        EXPECT_EQ(calls, c.answered ? 1 : 0) << c.name;
        if (c.answered) {
            EXPECT_EQ(got, c.answer ? c.answer : "none") << c.name;
            // An answered prompt is removed and its page closed, which leaves the slot free for
            // the mod's menu.
            EXPECT_FALSE(slot.text_prompt) << c.name;
            EXPECT_FALSE(slot.is_open()) << c.name;
        } else {
            EXPECT_EQ(s(slot.state.pages.last().rows[0].detail), "abx") << c.name << ": the typed text shows on OK";
            EXPECT_EQ(s(slot.text_prompt->text), "abx") << c.name;
        }
        EXPECT_EQ(count_logged("menu: closed"), 0) << c.name << ": a prompt is not the mod's menu";
    }
}

// A press can arrive both as a key and as a pad button. The second reading is dropped if the other
// device holds that direction or held it less than 120 ms ago.
TEST(MenuGather, DoubleReadsCountOnce) {
    struct Step {
        std::vector<MenuInput> keys, pads;
        u8 key_held, pad_held;
        // Milliseconds. In the two release cases the 120 ms count from 100, the last step with the
        // pad held, not from 150, where it is first seen up: 219 gives 119 and is dropped, 220
        // gives 120 and counts.
        u64 at;
        usize queued;  // commands this step
        usize dropped;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a key and the game's pad in one tick",
         {{{MenuInput::Down}, {MenuInput::Down}, 0x02, 0x02, 100, 1, 1}}},
        {"the pad held Down at the previous tick: a key press of it is the same press",
         {{{}, {MenuInput::Down}, 0x00, 0x02, 100, 1, 0}, {{MenuInput::Down}, {}, 0x02, 0x02, 116, 0, 1}}},
        {"let go less than 120 ms ago by the other device",
         {{{}, {MenuInput::Down}, 0x00, 0x02, 100, 1, 0},
          {{}, {}, 0x00, 0x00, 150, 0, 0},
          {{MenuInput::Down}, {}, 0x02, 0x00, 219, 0, 1}}},
        {"let go 120 ms ago: a new press",
         {{{}, {MenuInput::Down}, 0x00, 0x02, 100, 1, 0},
          {{}, {}, 0x00, 0x00, 150, 0, 0},
          {{MenuInput::Down}, {}, 0x02, 0x00, 220, 1, 0}}},
        {"the device that holds it goes on pressing it",
         {{{}, {MenuInput::Up}, 0x00, 0x01, 100, 1, 0}, {{}, {MenuInput::Up}, 0x00, 0x01, 450, 1, 0}}},
        {"characters are always kept",
         {{{menu_char('a'), menu_char('a')}, {}, 0x00, 0x00, 100, 2, 0}}},
        {"two directions in one tick are two presses",
         {{{MenuInput::Down}, {MenuInput::Select}, 0x02, 0x40, 100, 2, 0}}},
    };
    for (const Case& c : cases) {
        TestHostInstall host;
        // One slot serves all steps of a case, because the verdict on a press depends on what
        // earlier steps held.
        MenuSlot slot = menu_slot_new();
        for (const Step& st : c.steps) {
            GatheredInputs in;
            for (MenuInput k : st.keys) in.keys.push(k);
            for (MenuInput p : st.pads) in.pads.push(p);
            in.key_nav_held = st.key_held;
            in.pad_nav_held = st.pad_held;
            // Clears the commands but not the held state, so the count below covers this step
            // alone.
            slot.commands.clear();
            usize dropped = queue_menu_inputs(slot, in, st.at);
            usize inputs = 0;
            // Repeats made from a held direction are left out. In the step at 450 Up has been held
            // for 350 ms, long enough for one.
            for (const MenuCommand& m : slot.commands) inputs += !m.repeat;
            EXPECT_EQ(inputs, st.queued) << c.name << " at " << st.at;
            EXPECT_EQ(dropped, st.dropped) << c.name << " at " << st.at;
        }
    }
    TestHostInstall host;
    MenuSlot slot = menu_slot_new();
    GatheredInputs in;
    in.keys.push(MenuInput::Down);
    in.pads.push(MenuInput::Down);
    queue_menu_inputs(slot, in, 10);
    EXPECT_EQ(count_logged("menu: 1 press(es) read twice counted once"), 1);
    // With both devices in one tick the pad is noted as the last source, even though one of the
    // two presses was dropped.
    EXPECT_TRUE(slot.last_source_pad);
}

// The first repeat comes 320 ms after the press. Ticks of 5 ms divide 320, 75 and 30 evenly, so
// the times can be compared exactly.
TEST(MenuGather, HeldDirectionsRepeat) {
    TestHostInstall host;
    MenuSlot slot = menu_slot_new();
    std::vector<u64> repeats;
    // Down pressed at 1000 and held, a tick every 5 ms until 2400; let go at 2400.
    for (u64 t = 1000; t <= 2500; t += 5) {
        GatheredInputs in;
        // The press is reported once; the repeats must come from the held mask alone.
        if (t == 1000) in.keys.push(MenuInput::Down);
        in.key_nav_held = t < 2400 ? 0x02 : 0x00;
        slot.commands.clear();
        queue_menu_inputs(slot, in, t);
        for (const MenuCommand& m : slot.commands)
            if (m.repeat) {
                EXPECT_EQ(m.input, MenuInput::Down);
                repeats.push_back(t);
            }
    }
    // An assert, because the checks below index into the list.
    ASSERT_GE(repeats.size(), 4u);
    EXPECT_EQ(repeats[0], 1320u);
    EXPECT_EQ(repeats[1], 1395u);
    EXPECT_EQ(repeats[2], 1470u);
    // Every 75 ms until 1200 ms after the press, then every 30 ms; none after the release.
    for (size_t i = 1; i < repeats.size(); i++) {
        u64 gap = repeats[i] - repeats[i - 1];
        // The pace depends on the previous repeat's distance from the press. 2145 is 1145 ms after
        // it, so the next comes at 2220; that is 1220 ms after, so the one following comes at
        // 2250.
        EXPECT_EQ(gap, repeats[i - 1] - 1000 >= 1200 ? 30u : 75u) << "after " << repeats[i - 1];
    }
    EXPECT_LT(repeats.back(), 2400u);
    // Steps of 30 from 2220 reach 2370. The next would fall on 2400, where the key is already up.
    EXPECT_GE(repeats.back(), 2370u);
    EXPECT_FALSE(slot.repeat.input);

    // A repeated Up on the first row stays there; a fresh one wraps.
    MenuState st;
    Vec<MenuRow> rows;
    for (int i = 0; i < 3; i++) rows.push(row_new("r", RowKind::action()));
    reset_to_page(st, page_new(1, "p", move(rows)));
    // The selection starts at row 0. Holding Up must stop at the edge, or the list would spin
    // round; a fresh press goes to row 2, the last of three.
    menu_input(st, MenuInput::Up, true);
    EXPECT_EQ(st.pages.last().selection, 0u);
    menu_input(st, MenuInput::Up, false);
    EXPECT_EQ(st.pages.last().selection, 2u);
}

// Whatever is down when the input state is reset belongs to the action before it and must not act
// in the menu.
TEST(MenuGather, ResetTakesNothingHeldAsAPress) {
    TestHostInstall host;
    MenuSlot slot = menu_slot_new();
    quarn_rt::InputSample sample;
    sample.xinput.connected = 1;
    sample.xinput.buttons = 0x0022;  // the pad-menu chord, View + Down, still held
    menu_input_reset(slot, sample, 0x02, 0x0022, 500);
    EXPECT_EQ(slot.hidden_buttons, 0x0022);
    EXPECT_EQ(slot.held_key_nav, 0x02);
    EXPECT_EQ(slot.nav_source, 0x02);
    EXPECT_EQ(slot.held_pad_nav, 0x00) << "the chord's Down is hidden from the menu";
    // Slot 1 matches bit 1 of the mask, 0x02: Down is already marked as held, so it is no new
    // press.
    EXPECT_TRUE(slot.repeat_slots[1].held);
    // The chord held on: no pad press; Down held on the keyboard: no key press either.
    GatherSettings g;
    g.chord = 0x0022;
    gather_menu_inputs(slot, quarn_rt::KeySnapshot{}, sample, g, 516);
    EXPECT_TRUE(slot.commands.is_empty());
    // Let go of View: Down stays hidden until it is let go too.
    sample.xinput.buttons = 0x0002;
    gather_menu_inputs(slot, quarn_rt::KeySnapshot{}, sample, g, 532);
    EXPECT_TRUE(slot.commands.is_empty());
    // A hidden button leaves the mask when it is let go: 0x0022 with 0x0002 still down leaves
    // 0x0002.
    EXPECT_EQ(slot.hidden_buttons, 0x0002);
    sample.xinput.buttons = 0;
    // This tick with no button down ends the hiding, so later presses count again.
    gather_menu_inputs(slot, quarn_rt::KeySnapshot{}, sample, g, 548);
    sample.xinput.buttons = 0x1000;  // A, later: one Select
    gather_menu_inputs(slot, quarn_rt::KeySnapshot{}, sample, g, 700);
    // The commands are never cleared in this test, so a length of 1 also shows that the release at
    // 548 queued nothing.
    ASSERT_EQ(slot.commands.len(), 1u);
    EXPECT_EQ(slot.commands[0].input, MenuInput::Select);
}

// The request comes once the button has been held for 600 ms, not at its release, and a hold of
// 3000 ms still gives one.
TEST(MenuGather, PadBindButtonAsksOncePerHold) {
    struct Case {
        u64 held_ms;
        usize requests;
    } cases[] = {{550, 0}, {600, 1}, {3000, 1}};
    for (const Case& c : cases) {
        TestHostInstall host;
        MenuSlot slot = menu_slot_new();
        quarn_rt::InputSample sample;
        sample.xinput.connected = 1;
        GatherSettings g;
        g.bind_allowed = true;
        g.bind_button = 0x8000;
        usize requests = 0;
        // Runs 50 ms past the hold so that the release is seen as well; a request made on letting
        // go would be counted.
        for (u64 t = 0; t <= c.held_ms + 50; t += 10) {
            sample.xinput.buttons = t <= c.held_ms ? 0x8000 : 0;
            gather_menu_inputs(slot, quarn_rt::KeySnapshot{}, sample, g, 1000 + t);
            for (const MenuCommand& m : slot.commands) requests += m.kind == MenuCommandKind::BindRequest && m.pad;
            // Without this a request would be counted again at every later tick.
            slot.commands.clear();
        }
        EXPECT_EQ(requests, c.requests) << c.held_ms;
    }
}


namespace {

// A framework with one menu (action 0, F7) whose provider gives a page with a filter.
struct MenuFramework {
    FrameworkState* s = create<FrameworkState>();
    // The providers keep a pointer to this member, so the object must stay where it was built. A
    // test may change the flag until the menu opens.
    bool filtered = true;
    MenuFramework() {
        test_host::install();
        Vec<KeyCombo> f7;
        // Combos number keys differently from snapshots: F7 is 77 here but 0x76 in keys_down.
        f7.push(KeyCombo{0, 0, 0, 77});
        Vec<KeyCombo> ctrl_m;
        ctrl_m.push(KeyCombo{1, 0, 0, quarn_rt::KEY_A + 12});
        s->actions.push(Action{String("menu"), move(f7), ActionHandler()});
        s->actions.push(Action{String("menu_2"), move(ctrl_m), ActionHandler()});
        // Action 2 has no menu and stands for any other hotkey of the mod.
        s->actions.push(Action{String("other"), Vec<KeyCombo>(), ActionHandler()});
        for (usize a = 0; a < 2; a++) {
            MenuSlot slot = menu_slot_new();
            slot.action = some(a);
            slot.index = u16(a);
            struct Filtered : MenuProvider {
                bool* filtered;
                explicit Filtered(bool* f) : filtered(f) {}
                Res<MenuPage> root_page(const HandlerCtx&) override {
                    MenuPage p = page_new(1, "Find", Vec<MenuRow>());
                    // Read when the page is asked for, not when the provider is made. It matters
                    // whether a filter is set, not what it contains.
                    if (*filtered) p.filter = some(String());
                    return p;
                }
            };
            slot.provider = Box<MenuProvider>::adopt(create<Filtered>(&filtered));
            s->menus.push(move(slot));
        }
    }
    ~MenuFramework() { destroy(s); }
};

// Takes virtual-key codes; the snapshot starts zeroed, so keys that aren't listed are up.
quarn_rt::KeySnapshot keys_down(std::initializer_list<u8> vks) {
    quarn_rt::KeySnapshot k{};
    for (u8 vk : vks) k.vk[vk] = quarn_rt::KEY_DOWN_BIT;
    return k;
}

}  // namespace

TEST(MenuTick, OneMenuAtATimeAndTheOpenLine) {
    MenuFramework f;
    toggle_menu(*f.s, 0, 1000);
    ASSERT_TRUE(f.s->menus[0].is_open());
    // Which text appears depends on whether GameInput was tried before, so the two counts are
    // added and exactly one line must be there.
    EXPECT_EQ(count_logged("menu opened; pad sources: xinput/bus none, gameinput untried, game pad none, keyboard idle") +
                  count_logged("menu opened; pad sources: xinput/bus none, gameinput no GameInputCreate, game pad none, keyboard idle"),
              1);
    // Opening and closing each set a hold-off of 350 ms: 1000 gives 1350, and 1020 below gives
    // 1370.
    EXPECT_EQ(f.s->menus[0].holdoff_until, 1350u);
    toggle_menu(*f.s, 1, 1010);
    EXPECT_FALSE(f.s->menus[1].is_open()) << "another menu is open";
    // Still inside the hold-off, yet toggle_menu closes the menu: the hold-off does not block a
    // direct call.
    toggle_menu(*f.s, 0, 1020);
    EXPECT_FALSE(f.s->menus[0].is_open());
    EXPECT_EQ(f.s->menus[0].holdoff_until, 1370u);

    // A slot whose movie cannot be shown never opens again.
    f.s->menus[1].cannot_show = true;
    toggle_menu(*f.s, 1, 1100);
    EXPECT_FALSE(f.s->menus[1].is_open());
    EXPECT_EQ(count_logged("menu: not opened, it can't be shown (see the earlier `menu:` line)"), 1);
}

// While the page has a filter, a hotkey may just be typing, so triggered actions are removed. The
// open menu's own action survives if the keys held for it type nothing.
TEST(MenuTick, TypingKeepsHotkeysAwayButNotTheMenusOwnNonTypingKey) {
    // Menu 0 opens on F7, menu 1 on Ctrl+M (M is a letter: it types).
    struct Case {
        const char* name;
        usize slot;
        bool filtered;
        std::initializer_list<u8> held;
        std::vector<u64> kept;
    } cases[] = {
        {"a filter and F7 held: F7 types nothing, the menu's own action stays", 0, true, {0x76}, {0}},
        {"a filter, no key of the menu held: nothing stays", 0, true, {}, {}},
        {"no filter: only the menu's own action stays", 0, false, {}, {0}},
        {"a filter and Ctrl+M held: a Ctrl combination still closes", 1, true, {0x11, 0x4D}, {1}},
        {"a filter and M alone: it types, nothing stays", 1, true, {0x4D}, {}},
    };
    for (const Case& c : cases) {
        MenuFramework f;
        f.filtered = c.filtered;
        toggle_menu(*f.s, c.slot, 1000);
        Vec<u64> triggered;
        // All three actions fire, out of order; the phase edits this list in place.
        triggered.push(2);
        triggered.push(0);
        triggered.push(1);
        menu_input_phase(*f.s, keys_down(c.held), 1016, triggered);
        std::vector<u64> got(triggered.begin(), triggered.end());
        EXPECT_EQ(got, c.kept) << c.name;
        // An open menu renews its hold-off at each input phase, even with no key down: 1016 + 350.
        EXPECT_EQ(f.s->menus[c.slot].holdoff_until, 1366u) << c.name;
    }
}

TEST(MenuTick, HoldOffLastsWhileTheKeysThatWorkedTheMenuStayDown) {
    MenuFramework f;
    toggle_menu(*f.s, 0, 1000);
    toggle_menu(*f.s, 0, 1100);  // closed at 1100: hold-off until 1450
    Vec<u64> none;
    // 1400 lies before 1450, so the held key moves the end to 1400 + 350. The check at 1700 does
    // the same from inside the new span.
    menu_input_phase(*f.s, keys_down({0x76}), 1400, none);  // F7 still down
    EXPECT_EQ(f.s->menus[0].holdoff_until, 1750u);
    menu_input_phase(*f.s, keys_down({0x28}), 1700, none);  // a menu key
    EXPECT_EQ(f.s->menus[0].holdoff_until, 2050u);
    // With no key down the end stays where it is and simply runs out.
    menu_input_phase(*f.s, keys_down({}), 1800, none);
    EXPECT_EQ(f.s->menus[0].holdoff_until, 2050u);
    menu_input_phase(*f.s, keys_down({0x76}), 2100, none);  // past it: pressing again is a new press
    EXPECT_EQ(f.s->menus[0].holdoff_until, 2050u);
}

TEST(MenuTick, TextPromptRefusedWhileAMenuIsOpen) {
    MenuFramework f;
    toggle_menu(*f.s, 1, 1000);
    int calls = 0;
    // Starts true, so the check below needs the handler to have set it.
    bool answered = true;
    f.s->cell.rt.text_prompt_request =
        some(TextPromptRequest{String("Name"), String("x"), TextPromptHandler::of([&](const HandlerCtx&, Option<Str> a) -> Res<> {
                                   calls++;
                                   answered = a.has_value();
                                   return Res<>();
                               })});
    text_prompt_phase(*f.s, 1016);
    // A refused request is answered at once with nothing and then removed, so its owner is not
    // left waiting.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(answered);
    EXPECT_EQ(count_logged("text prompt `Name`: not shown, the mod's menu is open"), 1);
    EXPECT_FALSE(f.s->cell.rt.text_prompt_request);

    // With no menu open it goes up in the first slot, its text cut to 40 characters.
    toggle_menu(*f.s, 1, 1100);
    f.s->cell.rt.text_prompt_request =
        some(TextPromptRequest{String("Name"), String("0123456789012345678901234567890123456789tail"), TextPromptHandler()});
    text_prompt_phase(*f.s, 1116);
    ASSERT_TRUE(f.s->menus[0].text_prompt);
    EXPECT_EQ(s(f.s->menus[0].text_prompt->text), "0123456789012345678901234567890123456789");
    EXPECT_EQ(f.s->menus[0].state.pages.last().id, TEXT_PROMPT_PAGE_ID);
    EXPECT_EQ(f.s->cell.rt.text_prompt, 1);
}
