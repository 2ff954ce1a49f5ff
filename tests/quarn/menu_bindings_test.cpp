/*
 * Tests the bindings that put a menu row on a key or a pad chord, in both directions. Going in,
 * bind.N entries of the store are parsed, numbered into key and pad tables, matched against input
 * and run on a row that is not on screen. Going out, a capture reads a new chord, which is refused
 * or saved back as an entry. Most tests share the fake store behind the_store() and judge results
 * by logged lines, so they call test_host::install and fake_store before they fill in entries. The
 * last test drives the capture through menu_run_commands.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarn-rt/pad.h"
#include "quarn/menu_bindings.h"
#include "quarn/menu_driver.h"
#include "quarn/menu_presenter.h"
#include "quarn/tick.h"
#include "support/menu_fakes.h"
#include "support/test_host.h"

using namespace quarn;
using namespace quarn_rt;
using namespace menu_fakes;

using test_host::count_logged;

namespace {

// These are the program's own key numbers, as used in KeyCombo and in the presses of a capture. A
// KeySnapshot is indexed by Windows virtual keys instead, so F5 is 75 here and 0x74 in a snapshot.
constexpr Key KEY_ESC = 8, KEY_DEL = 19, KEY_F5 = 75, KEY_F7 = 77, KEY_UP = 15, KEY_L = 41;

KeySnapshot snapshot(std::vector<u8> vks) {
    KeySnapshot k;
    std::memset(k.vk, 0, sizeof k.vk);
    for (u8 vk : vks) k.vk[vk] = KEY_DOWN_BIT;
    return k;
}

// The root page: "Lights" (a toggle, no id), "Volume" (an Int row), "More" (a submenu to page 2
// holding "Deep"), "Off" (unavailable), and "Pipe" whose id holds '|'.
TreeMenu* lights_menu() {
    // A row without an id is addressed by '~' and its label, so this toggle is `~Lights` in
    // entries and in the values of the provider. The '|' in the id of "Pipe" collides with the
    // separator between the fields of an entry, which a later test needs.
    TreeMenu* m = create<TreeMenu>();
    m->pages[1] = TreeMenu::PageDef{"Root", [] {
                                        Vec<MenuRow> rows;
                                        rows.push(row_new("Lights", RowKind::toggle(false)));
                                        rows.push(with_id(row_new("Volume", RowKind::int_value(5, 0, 10, 1)), "volume"));
                                        rows.push(submenu("More", "more"));
                                        MenuRow off = row_new("Off", RowKind::action());
                                        off.status = RowStatus::Unavailable;
                                        off.help = String("Not here.");
                                        rows.push(off);
                                        rows.push(with_id(row_new("Pipe", RowKind::action()), "a|b"));
                                        return rows;
                                    },
                                    None};
    m->pages[2] = TreeMenu::PageDef{"More", [] {
                                        Vec<MenuRow> rows;
                                        rows.push(with_id(row_new("Deep", RowKind::toggle(true)), "deep"));
                                        return rows;
                                    },
                                    None};
    // Ties the submenu id to page 2. The same id is what the stored path `nav.p2` holds to lead
    // from the root to that page.
    m->children["more"] = 2;
    return m;
}

MenuSlot lights_slot(TreeMenu** out = nullptr) {
    MenuSlot slot = menu_slot_new();
    // A slot needs an action to have bindings; the table test adds one without it to show that it
    // gets none.
    slot.action = some(usize(0));
    TreeMenu* p = lights_menu();
    // The slot owns the menu from here on. The pointer handed back through out is borrowed and
    // ends with the slot.
    slot.provider = Box<MenuProvider>::adopt(p);
    slot.bind_key = some(KeyCombo{0, 0, 0, 18});  // Insert
    slot.bind_key_text = String("Insert");
    slot.bind_button = PAD_Y;
    if (out) *out = p;
    return slot;
}

// The cast needs a provider that is a TreeMenu, as lights_slot makes it. The selection is set
// after the reset because it belongs to the page that the reset puts in place.
void open_root(MenuSlot& slot, usize selection) {
    reset_to_page(slot.state, static_cast<TreeMenu&>(*slot.provider).build(1));
    slot.state.pages.last().selection = selection;
}

MenuCommand bind_request(bool pad) {
    MenuCommand c;
    c.kind = MenuCommandKind::BindRequest;
    c.pad = pad;
    return c;
}

// What the capture queued this tick, as text.
std::string queued(MenuSlot& slot) {
    std::string out;
    for (const MenuCommand& c : slot.commands) {
        if (!out.empty()) out += ",";
        if (c.kind == MenuCommandKind::Cancel) out += "cancel";
        else if (c.kind == MenuCommandKind::Captured)
            out += c.chord.kind == BindChordKind::None ? std::string("remove") : s(chord_field(c.chord));
        else out += "other";
    }
    // Clearing the list makes the next call report just what was queued since this one, which the
    // tick-by-tick pad cases depend on.
    slot.commands.clear();
    return out;
}

}  // namespace

TEST(MenuBindings, BindSlotsAndEntries) {
    struct SlotCase {
        const char* key;
        // Wider than the u32 slot number, so it can hold both -1 and the largest slot, 4294967295.
        // One more than that, 4294967296, must be refused and not wrap round to 0.
        long long want;  // -1: none
    } slots[] = {
        {"bind.3", 3}, {"bind.+3", 3}, {"bind.0", 0}, {"bind.4294967295", 4294967295LL},
        {"bind.4294967296", -1}, {"bind.", -1}, {"bind.+", -1}, {"bind.-1", -1}, {"bind.x", -1},
        {"bind.3a", -1}, {"bind. 3", -1}, {"binds.3", -1}, {"nav.3", -1},
    };
    for (const SlotCase& c : slots) {
        Option<u32> n = parse_bind_slot(c.key);
        if (c.want < 0) EXPECT_FALSE(n) << c.key;
        else EXPECT_EQ(n ? (long long)*n : -1, c.want) << c.key;
    }

    // The fields are chord, page key and row id. A chord is written back in its normal form, so
    // pad:lb>a comes out as pad:LB>A. Modifiers alone make no chord. The page key has to fit the
    // namespace of the menu: with `lights:` set, `p1` is dropped, and without a namespace
    // `lights:p1` is dropped.
    struct EntryCase {
        const char* ns;
        const char* value;
        const char* chord;  // nullptr: dropped
        const char* page;
        const char* row;
    } entries[] = {
        {"", "Ctrl+F5|p1|~Lights", "Ctrl+F5", "p1", "~Lights"},
        {"", "pad:LB>A|p1|volume", "pad:LB>A", "p1", "volume"},
        {"", "pad:lb>a|p1|volume", "pad:LB>A", "p1", "volume"},
        {"", "F5|p1|~A|B", "F5", "p1", "~A"},  // a fourth field is not part of the row id
        {"", "Shift|p1|x", nullptr, "", ""},
        {"", "Ctrl|p1|x", nullptr, "", ""},
        {"", "pad:A>A|p1|x", nullptr, "", ""},
        {"", "pad:A|p1|x", nullptr, "", ""},
        {"", "pad:LT>A|p1|x", nullptr, "", ""},
        {"", "Nope+F5|p1|x", nullptr, "", ""},
        {"", "Ctrl+F5|p1", nullptr, "", ""},
        {"", "Ctrl+F5|lights:p1|x", nullptr, "", ""},
        {"lights:", "Ctrl+F5|lights:p1|x", "Ctrl+F5", "lights:p1", "x"},
        {"lights:", "Ctrl+F5|p1|x", nullptr, "", ""},
    };
    for (const EntryCase& c : entries) {
        MenuMemory m;
        m.ns = String(c.ns);
        Option<RowBinding> b = read_binding(m, "bind.3", c.value);
        if (!c.chord) {
            EXPECT_FALSE(b) << c.value;
            continue;
        }
        ASSERT_TRUE(b) << c.value;
        EXPECT_EQ(s(chord_field(b->chord)), c.chord) << c.value;
        EXPECT_EQ(s(b->page_key), c.page) << c.value;
        EXPECT_EQ(s(b->row_id), c.row) << c.value;
        EXPECT_EQ(b->slot, 3u);
    }
    MenuMemory m;
    EXPECT_FALSE(read_binding(m, "bind.x", "Ctrl+F5|p1|~Lights"));
    // chord_text is the form shown to the user, LB+A, while chord_field gives the stored form,
    // pad:LB>A.
    EXPECT_EQ(s(chord_text(BindChord::of_pad(PAD_LB, PAD_A))), "LB+A");
    EXPECT_EQ(s(chord_text(BindChord::of_keys(KeyCombo{1, 0, 0, KEY_F5}))), "Ctrl+F5");
}

TEST(MenuBindings, TheRowKeyTableNumbersEachMenusBindings) {
    test_host::install();
    StoreAccess store = fake_store();
    the_store().set("bind.1", "F5|p1|~Lights");
    the_store().set("bind.2", "F6|p1|volume");
    the_store().set("bind.+4", "pad:LB>A|p1|volume");
    the_store().set("bind.5", "Ctrl+F5|tools:p1|volume");
    the_store().set("bind.6", "garbage");
    Vec<MenuSlot> slots;
    slots.push(lights_slot());
    slots.push(lights_slot());
    // The namespace decides who gets an entry: bind.5 on page `tools:p1` goes to this menu, and
    // the entries on `p1` go to the first one.
    slots[1].memory.ns = String("tools:");
    slots.push(menu_slot_new());  // no action: no bindings

    RowKeyTables t;
    rebuild_row_key_table(t, slots, store);
    // An id is 0x1000000 plus 1000 for each menu before this one plus the position in the menu's
    // own list. The second menu's first binding is thus 0x1000000 + 1000 = 0x10003E8. Keys and pad
    // chords share the count, so the pad chord, third in the first menu, ends in 2 although it is
    // alone in its table.
    ASSERT_EQ(t.keys.len(), 3u);
    EXPECT_EQ(t.keys[0].id, 0x1000000u);
    EXPECT_EQ(t.keys[1].id, 0x1000001u);
    EXPECT_EQ(t.keys[2].id, 0x10003E8u) << "the second menu's first binding";
    ASSERT_EQ(t.pads.len(), 1u);
    EXPECT_EQ(t.pads[0].id, 0x1000002u) << "the first menu's third binding";
    EXPECT_EQ(count_logged("menu: 4 row(s) on keys"), 1);

    // Nothing changed: no rebuild. A changed list: rebuilt once.
    rebuild_row_key_table(t, slots, store);
    EXPECT_EQ(count_logged("menu: 4 row(s) on keys"), 1);
    // Ids follow positions, not bind.N numbers. With F5 gone, F6 moves up to 0x1000000 and the pad
    // chord to 0x1000001, so an id must not be kept across a rebuild.
    slots[0].memory.bindings.remove(0);
    rebuild_row_key_table(t, slots, store);
    EXPECT_EQ(count_logged("menu: 3 row(s) on keys"), 1);
    EXPECT_EQ(t.keys[0].id, 0x1000000u);
    EXPECT_EQ(t.pads[0].id, 0x1000001u);

    // With no bindings at all nothing is logged.
    test_host::install();
    // Starts again with an empty store and an empty log, so that the check for no messages covers
    // this rebuild alone.
    StoreAccess empty = fake_store();
    Vec<MenuSlot> quiet;
    quiet.push(lights_slot());
    RowKeyTables none;
    rebuild_row_key_table(none, quiet, empty);
    EXPECT_TRUE(test_host::log_messages().empty());
}

TEST(MenuBindings, KeysAndPadChordsFireOnlyWithTheMenuClosed) {
    test_host::install();
    StoreAccess store = fake_store();
    the_store().set("bind.1", "Ctrl+F5|p1|~Lights");
    the_store().set("bind.2", "pad:LB>A|p1|volume");
    Vec<MenuSlot> slots;
    slots.push(lights_slot());
    RowKeyTables t;
    rebuild_row_key_table(t, slots, store);

    // The steps run in order on one table, which remembers the tick before, so the steps that let
    // go matter as much as the presses. Virtual key 0x11 is Ctrl and 0x74 is F5. A pad chord has
    // an order: LB must be down in an earlier tick when A arrives, so LB alone and then LB with A
    // fires 0x1000001, but both at once do not.
    struct Step {
        std::vector<u8> keys;
        u16 pad;
        bool menu_open;
        std::vector<u64> fired;
    } steps[] = {
        {{}, 0, false, {}},
        {{0x74}, 0, false, {}},                   // F5 without Ctrl
        {{}, 0, false, {}},
        {{0x11, 0x74}, 0, false, {0x1000000}},    // Ctrl+F5
        {{0x11, 0x74}, 0, false, {}},             // held: once
        {{}, 0, false, {}},
        {{}, PAD_LB | PAD_A, false, {}},          // both in the same tick
        {{}, 0, false, {}},
        {{}, PAD_LB, false, {}},
        {{}, PAD_LB | PAD_A, false, {0x1000001}}, // A while LB is held
        {{}, PAD_LB, false, {}},
        {{}, PAD_LB | PAD_A, true, {}},           // the menu is open with the chord held
        {{}, PAD_LB | PAD_A, false, {}},          // and closes: the chord still held does not fire
        {{}, PAD_LB, false, {}},
        {{}, PAD_LB | PAD_A, false, {0x1000001}},
        {{0x11, 0x74}, 0, true, {}},              // Ctrl+F5 with a menu open: dropped
        {{}, 0, false, {}},
    };
    u64 now = 1000;
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step& st = steps[i];
        Vec<u64> triggered;
        // Stands for an action that fired in the same tick. row_keys_input has to append to the
        // list, so the comparison starts after this element.
        triggered.push(7);  // an action id already there stays first
        row_keys_input(t, snapshot(st.keys), st.pad, st.menu_open, now, triggered);
        std::vector<u64> got(triggered.begin() + 1, triggered.end());
        EXPECT_EQ(got, st.fired) << "step " << i;
        EXPECT_EQ(triggered[0], 7u);
        now += 100;
    }
}

TEST(MenuBindings, ABoundRowWorksOffScreenWithItsNotice) {
    test_host::install();
    StoreAccess store = fake_store();
    Vec<MenuSlot> slots;
    TreeMenu* p;
    slots.push(lights_slot(&p));
    // nav.pN holds the way from the root to a page as submenu ids: nothing for the root, `more`
    // for page 2. Page p9 has no such entry, which is why bind.3 can't be reached.
    the_store().set("nav.p1", "");
    the_store().set("nav.p2", "more");
    the_store().set("bind.1", "Ctrl+F5|p1|~Lights");
    the_store().set("bind.2", "F6|p2|deep");
    the_store().set("bind.3", "F8|p9|x");
    the_store().set("bind.4", "F9|p1|gone");
    the_store().set("bind.5", "F10|p1|~Off");
    HandlerCtx ctx = test_ctx();

    // The third argument is the position in the menu's list, counted from 0, so bind.1 is 0. No
    // table is rebuilt first; the bindings come from the store that is passed in.
    run_bound_row(slots, 0, 0, ctx, store);
    EXPECT_EQ(count_logged("menu: Ctrl+F5 works `~Lights`"), 1);
    EXPECT_EQ(count_logged("menu: Lights: On"), 1);
    // The log line alone would not prove that the change reached the provider, so its value is
    // looked up too.
    EXPECT_TRUE(p->values["~Lights"].on);
    run_bound_row(slots, 0, 0, ctx, store);
    EXPECT_EQ(count_logged("menu: Lights: Off"), 1);
    EXPECT_EQ(p->closed, 2) << "each run closes its off-screen state";

    run_bound_row(slots, 0, 1, ctx, store);  // a page one submenu down
    EXPECT_EQ(count_logged("menu: Deep: Off"), 1);
    run_bound_row(slots, 0, 2, ctx, store);
    EXPECT_EQ(count_logged("menu: F8 is on page `p9`, which can't be reached"), 1);
    run_bound_row(slots, 0, 3, ctx, store);
    EXPECT_EQ(count_logged("menu: F9 is on row `gone`, which is gone"), 1);
    run_bound_row(slots, 0, 4, ctx, store);  // the gate's notice, and no event
    EXPECT_EQ(count_logged("menu: Not here. (Unavailable here.)"), 1);
    EXPECT_EQ(count_logged("menu: F10 works `~Off`"), 0);
    // Positions past the lists must have no effect. The event count is taken just before the two
    // calls and compared after them.
    size_t events = p->events.size();
    run_bound_row(slots, 0, 9, ctx, store);  // past the list
    run_bound_row(slots, 5, 0, ctx, store);  // no such menu
    EXPECT_EQ(p->events.size(), events);
}

TEST(MenuBindings, CaptureReadsKeysAndPadTaps) {
    test_host::install();
    // presses holds the program's key numbers and down holds virtual keys, which supply the
    // modifiers. Delete and Escape have their special meaning only when bare: Escape cancels, but
    // with Shift (0x10) it is captured as Shift+Escape.
    struct Case {
        bool pad;
        std::vector<Key> presses;
        std::vector<u8> down;  // virtual keys down (modifiers)
        const char* want;
    } cases[] = {
        {false, {KEY_DEL}, {0x11}, "Ctrl+Delete"},
        {false, {KEY_DEL}, {}, "remove"},
        {false, {KEY_ESC}, {0x10}, "Shift+Escape"},
        {false, {KEY_ESC}, {}, "cancel"},
        {false, {KEY_CTRL, KEY_F5}, {0x11}, "Ctrl+F5"},  // the modifier's own press is skipped
        {true, {KEY_F5, KEY_ESC}, {}, "cancel"},         // a pad capture ignores other keys
        {true, {KEY_F5}, {}, ""},
    };
    for (const Case& c : cases) {
        MenuSlot slot = lights_slot();
        slot.memory.capture = some(BindCapture{String("p1"), String("~Lights"), String("Lights")});
        slot.memory.capture_pad = c.pad;
        Vec<Key> presses;
        for (Key k : c.presses) presses.push(k);
        read_capture(slot, presses, snapshot(c.down), 0);
        EXPECT_EQ(queued(slot), c.want) << c.want;
    }

    // The pad, tick by tick: nothing until every button was let go since the capture began.
    struct PadStep {
        u16 pad;
        const char* want;
    };
    // B and X act when they are let go, a chord as soon as its second button arrives. In the first
    // case Y is still down from opening the capture, so nothing counts until the 0 after it. If A
    // and B arrive together under LB, A is taken. A key capture still lets B cancel but ignores X
    // and pad chords.
    struct PadCase {
        bool pad_capture;
        std::vector<PadStep> steps;
    } pads[] = {
        {true, {{PAD_Y, ""}, {0, ""}, {PAD_B, ""}, {0, "cancel"}}},
        {true, {{0, ""}, {PAD_X, ""}, {0, "remove"}}},
        {false, {{0, ""}, {PAD_X, ""}, {0, ""}, {PAD_B, ""}, {0, "cancel"}}},
        {true, {{0, ""}, {PAD_LB, ""}, {PAD_LB, ""}, {PAD_LB | PAD_A, "pad:LB>A"}}},
        {true, {{0, ""}, {PAD_LB, ""}, {PAD_LB | PAD_A | PAD_B, "pad:LB>A"}}},
        {false, {{0, ""}, {PAD_LB, ""}, {PAD_LB | PAD_A, ""}, {0, ""}, {PAD_B, ""}, {0, "cancel"}}},
        {true, {{0, ""}, {PAD_LB | PAD_A, ""}, {PAD_LB | PAD_A, ""}, {0, ""}}},  // two at once start nothing
    };
    for (size_t n = 0; n < std::size(pads); n++) {
        // One slot serves all steps of a case, since the capture carries what it saw from tick to
        // tick, and a new one keeps the cases apart.
        MenuSlot slot = lights_slot();
        slot.memory.capture = some(BindCapture{String("p1"), String("~Lights"), String("Lights")});
        slot.memory.capture_pad = pads[n].pad_capture;
        // Puts the capture in the state of having just begun, before the pad was seen with no
        // button down.
        slot.capture_ready = false;
        for (size_t i = 0; i < pads[n].steps.size(); i++) {
            read_capture(slot, Vec<Key>(), snapshot({}), pads[n].steps[i].pad);
            EXPECT_EQ(queued(slot), pads[n].steps[i].want) << "case " << n << " step " << i;
        }
    }
}

TEST(MenuBindings, SavingRefusesTakenChordsAndPicksTheFreeSlot) {
    test_host::install();
    StoreAccess store = fake_store();
    // Slots 1 and 3 are in use, which leaves 2 as the lowest free one for the save further down.
    the_store().set("bind.1", "F6|p1|volume");
    the_store().set("bind.3", "pad:LB>A|p1|volume");
    TreeMenu* p;
    MenuSlot slot = lights_slot(&p);
    Vec<Action> actions;
    Action menu_action;
    menu_action.name = String("menu");
    menu_action.combos.push(KeyCombo{0, 0, 0, KEY_F7});
    actions.push(std::move(menu_action));
    BindRules rules;
    // The span points at the elements of actions, so that list must not grow or go away while
    // rules is in use.
    rules.actions = CSpan<Action>(actions.data(), actions.len());
    rules.menu_chord = PAD_VIEW | PAD_DOWN;

    open_root(slot, 0);
    // The capture notes the highlighted row when it starts; save_capture later works on that note.
    // Row 0 is the toggle without an id, hence `~Lights`.
    start_capture(slot, false);
    ASSERT_TRUE(slot.memory.capture);
    EXPECT_EQ(s(slot.memory.capture->row_id), "~Lights");
    EXPECT_EQ(count_logged("menu: binding a key to the highlighted row"), 1);

    // The rows cover the ways a chord can be taken: a navigation key, a bare modifier, the slot's
    // own bind key (18, Insert), the chord that opens the menu, a key of an action, and a key and
    // a pad chord of another row.
    struct Refusal {
        BindChord chord;
        const char* line;
    } refusals[] = {
        {BindChord::of_keys(KeyCombo{0, 0, 0, KEY_UP}), "menu: Up works the menu. Try another."},
        {BindChord::of_keys(KeyCombo{0, 0, 0, KEY_CTRL}), "menu: Ctrl works the menu. Try another."},
        {BindChord::of_keys(KeyCombo{0, 0, 0, 18}), "menu: Insert works the menu. Try another."},
        {BindChord::of_pad(PAD_VIEW, PAD_DOWN), "menu: View+DPadDown works the menu. Try another."},
        {BindChord::of_keys(KeyCombo{0, 0, 0, KEY_F7}), "menu: F7 is taken by menu. Try another."},
        {BindChord::of_keys(KeyCombo{0, 0, 0, 76}), "menu: F6 is taken by volume. Try another."},
        {BindChord::of_pad(PAD_LB, PAD_A), "menu: LB+A is taken by volume. Try another."},
    };
    for (const Refusal& r : refusals) {
        save_capture(slot, r.chord, rules, store);
        EXPECT_EQ(count_logged(r.line), 1) << r.line;
        EXPECT_TRUE(slot.memory.capture) << "the capture goes on: " << r.line;
    }
    // Still the two entries from the start: a refused chord writes nothing.
    EXPECT_EQ(the_store().entries.size(), 2u);

    // Ctrl+Up and a letter do not work the menu; the free slot between 1 and 3 is taken.
    save_capture(slot, BindChord::of_keys(KeyCombo{1, 0, 0, KEY_UP}), rules, store);
    EXPECT_EQ(count_logged("menu: \"Lights\" is on Ctrl+Up now."), 1);
    EXPECT_FALSE(slot.memory.capture);
    EXPECT_EQ(the_store().get("bind.2"), "Ctrl+Up|p1|~Lights");

    // Binding the row again replaces its entry; its own chord may be taken again.
    open_root(slot, 0);
    // This capture is begun for the pad and then saved with a key chord. save_capture accepts it,
    // so it does not hold the chord to the kind of capture.
    start_capture(slot, true);
    save_capture(slot, BindChord::of_keys(KeyCombo{1, 0, 0, KEY_UP}), rules, store);
    EXPECT_EQ(count_logged("menu: \"Lights\" is on Ctrl+Up now."), 2);
    EXPECT_EQ(the_store().get("bind.2"), "Ctrl+Up|p1|~Lights");
    open_root(slot, 0);
    start_capture(slot, false);
    save_capture(slot, BindChord::of_keys(KeyCombo{0, 0, 0, KEY_L}), rules, store);
    // The row keeps slot 2, so the store has one entry for it and the old chord is free again.
    EXPECT_EQ(the_store().get("bind.2"), "L|p1|~Lights");
    EXPECT_EQ(find_binding(slot.memory.bindings, "p1", "~Lights").kind, BindChordKind::Keys);

    // Remove: the row's entry goes, and the message is the same for a row without one.
    open_root(slot, 0);
    start_capture(slot, false);
    // A default BindChord has the kind None, which stands for removing the binding. It is the same
    // value a capture queues for a bare Delete.
    save_capture(slot, BindChord(), rules, store);
    EXPECT_EQ(count_logged("menu: \"Lights\" is on no key now."), 1);
    EXPECT_FALSE(the_store().has("bind.2"));
    EXPECT_EQ(find_binding(slot.memory.bindings, "p1", "~Lights").kind, BindChordKind::None);
    open_root(slot, 0);
    start_capture(slot, false);
    save_capture(slot, BindChord(), rules, store);
    EXPECT_EQ(count_logged("menu: \"Lights\" is on no key now."), 2);
    // Nothing is saved without a capture.
    save_capture(slot, BindChord::of_keys(KeyCombo{0, 0, 0, KEY_L}), rules, store);
    EXPECT_EQ(the_store().entries.size(), 2u);
}

TEST(MenuBindings, RowsThatCannotBeBound) {
    test_host::install();
    StoreAccess store = fake_store();
    MenuSlot slot = lights_slot();
    struct Case {
        usize row;
        bool captures;
        const char* line;  // logged, or nullptr
    } cases[] = {
        {1, true, "menu: binding a key to the highlighted row"},
        {2, false, nullptr},  // a submenu: the notice only
        {3, false, nullptr},  // unavailable: its description as the notice
        // Its entry would read back with the row id "a": refused instead of saved and lost.
        {4, false, "menu: \"Pipe\" can't be put on a key."},
    };
    for (const Case& c : cases) {
        test_host::install();
        // The slot is shared by the cases, and the capture that row 1 starts would otherwise still
        // be there when row 2 is checked.
        slot.memory.capture.reset();
        open_root(slot, c.row);
        start_capture(slot, false);
        EXPECT_EQ(slot.memory.capture.has_value(), c.captures) << c.row;
        if (c.line) EXPECT_EQ(count_logged(c.line), 1) << c.line;
    }
    // Starting a capture doesn't touch the store, not even for the row that may be bound.
    EXPECT_TRUE(the_store().entries.empty());
}

TEST(MenuBindings, TheOpenMenuShowsTheCaptureAndTheBoundKeys) {
    test_host::install();
    StoreAccess store = fake_store();
    the_store().set("bind.1", "Ctrl+F5|p1|volume");
    MenuSlot slot = lights_slot();
    // The keyboard counts as the last device used, so the hints name keys rather than pad buttons.
    slot.last_source_pad = false;
    open_root(slot, 1);
    MenuTickInfo info;
    info.store = store;
    // The first frame loads the bindings; the row tags and hints follow them.
    menu_run_commands(slot, test_ctx(), info);
    EXPECT_EQ(the_store().get("nav.p1"), "");
    Option<MenuSnapshot> snap = menu_snapshot(slot.state);
    ASSERT_TRUE(snap);
    std::string hints = s(menu_hints(slot, *snap, false));
    // Volume, the selected row, has a binding in the store. The Remove hint therefore shows that
    // the first run has read the entries.
    EXPECT_NE(hints.find("Insert, Del: Remove key"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("~Insert, Del: Remove key"), std::string::npos) << hints;

    // Both commands go into one run. The request is handled first, so Down already meets a running
    // capture and the selection stays at 1.
    slot.commands.push(bind_request(false));
    MenuCommand down;
    down.kind = MenuCommandKind::Input;
    down.input = MenuInput::Down;
    slot.commands.push(down);  // ignored while the capture runs
    menu_run_commands(slot, test_ctx(), info);
    ASSERT_TRUE(slot.memory.capture);
    EXPECT_EQ(slot.state.pages.last().selection, 1u);
    hints = s(menu_hints(slot, *menu_snapshot(slot.state), false));
    EXPECT_EQ(hints, "Press a key or combination to bind\nEsc: Cancel\tDel: Remove key");

    MenuCommand captured;
    // Queued by hand in place of read_capture, which reports a finished chord through the same
    // command list.
    captured.kind = MenuCommandKind::Captured;
    captured.chord = BindChord::of_keys(KeyCombo{0, 0, 0, KEY_F5});
    slot.commands.push(captured);
    menu_run_commands(slot, test_ctx(), info);
    EXPECT_FALSE(slot.memory.capture);
    // The new chord replaces the old one in bind.1 instead of taking a new slot, so Ctrl+F5 no
    // longer works this row.
    EXPECT_EQ(the_store().get("bind.1"), "F5|p1|volume");

    // A capture ends with its menu.
    slot.commands.push(bind_request(true));
    menu_run_commands(slot, test_ctx(), info);
    ASSERT_TRUE(slot.memory.capture);
    // With no pages the menu counts as closed. The capture is dropped by the next run, even though
    // no command is waiting, so it can't go on and swallow input for a menu that is gone.
    clear_pages(slot.state);
    menu_run_commands(slot, test_ctx(), info);
    EXPECT_FALSE(slot.memory.capture);
}
