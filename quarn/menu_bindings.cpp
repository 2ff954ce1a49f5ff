/*
 * Lets a key or pad chord work a single menu row without the menu being shown. start_capture
 * remembers the selected row, read_capture turns the next input into a queued command, and
 * save_capture writes the chord to the store and to the menu's list. rebuild_row_key_table turns
 * the lists of all menus into lookup tables whose ids hold menu and list position. row_keys_input
 * reports the ids just pressed, and run_bound_row opens the row's page in a separate state and
 * sends it a Select. List and store must change together, because the list is read from the store
 * just once.
 */
#include "quarn/menu_bindings.h"

#include "base/fmt.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/key_tracker.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pad.h"
#include "quarn/i18n.h"
#include "quarn/menu_driver.h"
#include "quarn/tick.h"

namespace quarn {

using namespace quarn_rt;

namespace {

constexpr Str BIND_PREFIX = "bind.";
constexpr Str PAD_PREFIX = "pad:";
constexpr Key KEY_ESCAPE = 8;
constexpr Key KEY_DELETE = 19;

bool is_modifier(Key k) { return k == KEY_SHIFT || k == KEY_CTRL || k == KEY_ALT; }

// The slot number is left out: the key tables do not depend on it.
bool same_binding(const RowBinding& a, const RowBinding& b) {
    return a.page_key.str().eq(b.page_key) && a.row_id.str().eq(b.row_id) && same_chord(a.chord, b.chord);
}

// Element by element; no list at all counts as an empty one.
bool same_list(const Vec<RowBinding>* a, const Vec<RowBinding>* b) {
    usize na = a ? a->len() : 0, nb = b ? b->len() : 0;
    if (na != nb) return false;
    for (usize i = 0; i < na; i++)
        if (!same_binding((*a)[i], (*b)[i])) return false;
    return true;
}

// The field before the next '|' from `at` (the rest when there is none); moves `at` past it.
Option<Str> next_field(Str s, usize& at) {
    if (at > s.size()) return None;
    isize bar = s.find('|', at);
    usize end = bar < 0 ? s.size() : usize(bar);
    Str field = s.sub(at, end - at);
    // After the last field this ends one past the size, so the next call gives none. An empty last
    // field still counts: "a|" gives "a", then an empty field, then none.
    at = end + 1;
    return field;
}

Option<BindChord> read_chord(Str text) {
    if (text.starts_with(PAD_PREFIX)) {
        Str rest = text.sub(PAD_PREFIX.size());
        isize gt = rest.find('>');
        if (gt < 0) return None;
        Option<u16> held = parse_pad_button(rest.sub(0, usize(gt)));
        Option<u16> pressed = parse_pad_button(rest.sub(usize(gt) + 1));
        // A chord needs two different buttons, as one button cannot be held and newly pressed at
        // once.
        if (!held || !pressed || *held == *pressed) return None;
        return BindChord::of_pad(*held, *pressed);
    }
    Result<KeyCombo, KeyComboError> combo = parse_key_combo(text);
    // A modifier cannot be the main key of a chord, only go with one.
    if (combo.is_err() || is_modifier(combo.value().key)) return None;
    return BindChord::of_keys(combo.value());
}

// For 0b1100 the result is 0b0100; an empty mask gives 0.
u16 lowest_bit(u16 mask) { return u16(mask & (0u - mask)); }

// mask - 1 clears the lowest set bit and sets those below it, so the AND is zero only if no other
// bit was set: 0b1100 & 0b1011 leaves 0b1000.
bool one_bit(u16 mask) { return mask != 0 && (mask & (mask - 1)) == 0; }

void queue(MenuSlot& slot, MenuCommandKind kind, BindChord chord = BindChord()) {
    MenuCommand c;
    c.kind = kind;
    c.chord = chord;
    slot.commands.push(c);
}

// Takes every binding of the captured row off the store and out of the list.
void remove_row_bindings(MenuMemory& m, const BindCapture& row, const StoreAccess& store) {
    // Goes backwards so that a removal does not shift entries still to be visited. The store entry
    // goes first because b refers into the list and is not valid after the removal.
    for (usize i = m.bindings.len(); i > 0; i--) {
        const RowBinding& b = m.bindings[i - 1];
        if (!b.page_key.str().eq(row.page_key) || !b.row_id.str().eq(row.row_id)) continue;
        store.remove(format("{}{}", BIND_PREFIX, u64(b.slot)));
        m.bindings.remove(i - 1);
    }
}

// Why a chord may not be taken, or none.
Option<String> refusal(const MenuSlot& slot, const BindChord& chord, const BindRules& rules) {
    // Needs a running capture, which the loop over the bindings reads. The menu's own controls are
    // checked first, then the actions' key combos, then the bindings of this menu's other rows.
    const MenuMemory& m = slot.memory;
    String keys = chord_text(chord);
    bool works_menu = false;
    if (chord.kind == BindChordKind::Keys) {
        const KeyCombo& c = chord.keys;
        Option<MenuInput> nav = key_menu_input(c.key, false);
        // Navigation keys are refused only without modifiers, so the same key with Ctrl, Shift or
        // Alt stays open to binding. Keys that type a character are not counted as navigation
        // here.
        works_menu = is_modifier(c.key) || (!c.ctrl && !c.shift && !c.alt && nav && !is_menu_char(*nav)) ||
                     (slot.bind_key && *slot.bind_key == c);
    } else {
        // Refused only if both buttons belong to the menu chord, in either order. Sharing one
        // button with it is allowed.
        works_menu = rules.menu_chord != 0 && (rules.menu_chord & chord.held) && (rules.menu_chord & chord.pressed);
    }
    if (works_menu) {
        TrArg args[] = {{"keys", keys}};
        return tr_args("menu.bind.taken_menu", args);
    }
    if (chord.kind == BindChordKind::Keys)
        for (const Action& a : rules.actions)
            for (const KeyCombo& c : a.combos)
                if (c == chord.keys) {
                    TrArg args[] = {{"keys", keys}, {"label", a.name}};
                    return tr_args("menu.bind.taken", args);
                }
    for (const RowBinding& b : m.bindings) {
        bool same_row = b.page_key.str().eq(m.capture->page_key) && b.row_id.str().eq(m.capture->row_id);
        // The captured row's own chord is no conflict, since saving replaces it.
        if (same_row || !same_chord(b.chord, chord)) continue;
        // The "~" marks an id made from the label by row_id; without it the label itself is left.
        Str label = b.row_id.str().starts_with("~") ? b.row_id.str().sub(1) : b.row_id.str();
        TrArg args[] = {{"keys", keys}, {"label", label}};
        return tr_args("menu.bind.taken", args);
    }
    return None;
}

// The smallest slot number from 1 that no "bind." key of the store uses.
u32 free_bind_slot(const StoreAccess& store) {
    Vec<u32> used;
    for (const String& key : store.keys()) {
        Option<u32> n = parse_bind_slot(key);
        // Entries whose value cannot be read also count as used, so a new binding does not
        // overwrite them. With 1, 2 and 4 in use the answer is 3.
        if (n) used.push(*n);
    }
    for (u32 n = 1;; n++) {
        bool taken = false;
        for (u32 u : used) taken = taken || u == n;
        if (!taken) return n;
    }
}

}  // namespace

Option<u32> parse_bind_slot(Str key) {
    if (!key.starts_with(BIND_PREFIX)) return None;
    Str rest = key.sub(BIND_PREFIX.size());
    // One leading plus sign is accepted, and so are leading zeros: "bind.+07" gives 7.
    if (rest.starts_with("+")) rest = rest.sub(1);
    if (rest.is_empty()) return None;
    u64 n = 0;
    for (char c : rest) {
        if (!is_ascii_digit(c)) return None;
        n = n * 10 + u64(c - '0');
        // Checking after each digit keeps n within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow. 4294967295 passes and 4294967296 is refused.
        if (n > 0xFFFFFFFFu) return None;
    }
    return u32(n);
}

Option<RowBinding> read_binding(const MenuMemory& memory, Str key, Str value) {
    Option<u32> slot = parse_bind_slot(key);
    if (!slot) return None;
    usize at = 0;
    Option<Str> chord_part = next_field(value, at);
    Option<Str> page = next_field(value, at);
    Option<Str> row = next_field(value, at);
    // The value is chord, page key and row id, split by '|'. Further fields are ignored.
    if (!chord_part || !page || !row) return None;
    Option<BindChord> chord = read_chord(*chord_part);
    if (!chord || !in_namespace(memory, *page)) return None;
    return RowBinding{String(*page), String(*row), *slot, *chord};
}

const Vec<RowBinding>& load_bindings(MenuMemory& memory, const StoreAccess& store) {
    if (memory.bindings_loaded) return memory.bindings;
    // Set before reading, so the store is read once per menu memory. Later changes have to be made
    // to the list as well as to the store, as save_capture does.
    memory.bindings_loaded = true;
    memory.bindings.clear();
    for (const String& key : store.keys()) {
        if (!parse_bind_slot(key)) continue;
        Option<String> value = store.get(key);
        // Entries that cannot be read are passed over but stay in the store.
        if (!value) continue;
        Option<RowBinding> b = read_binding(memory, key, *value);
        if (b) memory.bindings.push(move(*b));
    }
    return memory.bindings;
}

BindChord find_binding(const Vec<RowBinding>& bindings, Str page_key, Str row_id) {
    for (const RowBinding& b : bindings)
        if (b.page_key.str().eq(page_key) && b.row_id.str().eq(row_id)) return b.chord;
    return BindChord();
}

String chord_text(const BindChord& chord) {
    switch (chord.kind) {
        case BindChordKind::Keys: return combo_text(chord.keys);
        case BindChordKind::Pad: return format("{}+{}", pad_mask_name(chord.held), pad_mask_name(chord.pressed));
        default: return String();
    }
}

// The stored form, which read_chord must be able to parse. Pad chords get a prefix and '>' between
// held and pressed button; key chords are stored just as they are shown.
String chord_field(const BindChord& chord) {
    if (chord.kind == BindChordKind::Pad)
        return format("{}{}>{}", PAD_PREFIX, pad_mask_name(chord.held), pad_mask_name(chord.pressed));
    return chord_text(chord);
}

void start_capture(MenuSlot& slot, bool pad) {
    MenuState& st = slot.state;
    if (st.pages.is_empty()) return;
    const MenuPage& page = st.pages.last();
    if (page.selection >= page.rows.len()) return;
    const MenuRow& row = page.rows[page.selection];
    if (row.kind.tag == RowKindTag::Submenu) {
        notify(tr("menu.bind.submenu"));
        return;
    }
    // The same rule as in gate_item, but asking here neither arms nor unlocks the row.
    bool open = row.status == RowStatus::Normal || (row.status == RowStatus::Experimental && st.experimental_unlocked);
    if (!open) {
        // The snapshot's description joins the row's help with the reason it is closed.
        Option<MenuSnapshot> snap = menu_snapshot(st);
        if (snap) notify(snap->description);
        return;
    }
    String key = page_key(slot.memory, page);
    String id = row_id(row);
    // The stored value separates its fields with '|': a page key or row id holding one could be
    // saved but never read back, so such a row is not put on a key.
    if (key.str().find('|') >= 0 || id.str().find('|') >= 0) {
        TrArg args[] = {{"label", row.label}};
        menu_notice(tr_args("menu.bind.cannot", args));
        return;
    }
    // Holds its own texts, so the capture does not depend on the page staying as it is.
    slot.memory.capture = some(BindCapture{move(key), move(id), row.label});
    slot.memory.capture_pad = pad;
    log_line("menu: binding a key to the highlighted row");
}

void read_capture(MenuSlot& slot, const Vec<Key>& presses, const KeySnapshot& keys, u16 pad) {
    bool key_capture = !slot.memory.capture_pad;
    bool ctrl = key_down(keys, KEY_CTRL), shift = key_down(keys, KEY_SHIFT), alt = key_down(keys, KEY_ALT);
    for (Key k : presses) {
        // A modifier alone decides nothing; it counts through the state read above once another
        // key is pressed.
        if (is_modifier(k)) continue;
        // Plain Escape cancels a pad capture too. With a modifier held it can be bound like other
        // keys.
        if (k == KEY_ESCAPE && !ctrl && !shift && !alt) {
            queue(slot, MenuCommandKind::Cancel);
            return;
        }
        if (!key_capture) continue;
        // Plain Delete sends the default chord instead of the pressed keys. The first deciding key
        // ends the loop, so one call queues at most one command from the keyboard.
        if (k == KEY_DELETE && !ctrl && !shift && !alt) queue(slot, MenuCommandKind::Captured);
        else queue(slot, MenuCommandKind::Captured, BindChord::of_keys(KeyCombo{u8(ctrl), u8(shift), u8(alt), k}));
        return;
    }
    // The pad is read only after it was seen with no button down, so the button that started the
    // capture is not taken as part of the chord.
    if (!slot.capture_ready) {
        if (pad == 0) {
            slot.capture_ready = true;
            slot.capture_first = 0;
            slot.capture_prev = 0;
        }
        return;
    }
    u16 before = slot.capture_prev;
    u16 pressed = u16(pad & ~before);
    slot.capture_prev = pad;
    u16 first = slot.capture_first;
    u16 others = u16(pressed & ~first);
    // The first button is still down and another joins it: they become held and pressed. If
    // several join at once, the lowest bit is taken. In a key capture the pair queues nothing, but
    // the pad must still be released before it is read again.
    if (first && others && (pad & first)) {
        if (!key_capture) queue(slot, MenuCommandKind::Captured, BindChord::of_pad(first, lowest_bit(others)));
        slot.capture_ready = false;
    } else if (first && (before & first) && !(pad & first)) {
        if (first == PAD_B) queue(slot, MenuCommandKind::Cancel);
        else if (first == PAD_X && !key_capture) queue(slot, MenuCommandKind::Captured);
        slot.capture_first = 0;
    } else if (!first && one_bit(pad) && pressed == pad) {
        slot.capture_first = pad;
    }
}

void save_capture(MenuSlot& slot, const BindChord& chord, const BindRules& rules, const StoreAccess& store) {
    MenuMemory& m = slot.memory;
    if (!m.capture) return;
    // Must come before the removal, which finds the store keys through the list.
    load_bindings(m, store);
    String message;
    if (chord.kind != BindChordKind::None) {
        Option<String> refused = refusal(slot, chord, rules);
        if (refused) {
            menu_notice(*refused);
            // The capture stays open, so the user can try another chord.
            return;
        }
        // Comes before the search for a free slot, so the number the row just gave up can be used
        // again.
        remove_row_bindings(m, *m.capture, store);
        u32 n = free_bind_slot(store);
        store.set(format("{}{}", BIND_PREFIX, u64(n)),
                  format("{}|{}|{}", chord_field(chord), m.capture->page_key, m.capture->row_id));
        // Copies the texts, as the capture's label is still needed for the message.
        m.bindings.push(RowBinding{m.capture->page_key, m.capture->row_id, n, chord});
        String keys = chord_text(chord);
        TrArg args[] = {{"label", m.capture->label}, {"keys", keys}};
        message = tr_args("menu.bind.saved", args);
    } else {
        // A chord of kind None means that the row is to lose its binding.
        remove_row_bindings(m, *m.capture, store);
        TrArg args[] = {{"label", m.capture->label}};
        message = tr_args("menu.bind.removed", args);
    }
    menu_notice(message);
    end_capture(slot);
}

void end_capture(MenuSlot& slot) {
    slot.memory.capture.reset();
    slot.memory.capture_pad = false;
}

void rebuild_row_key_table(RowKeyTables& t, Vec<MenuSlot>& slots, const StoreAccess& store) {
    // A slot without a menu action has no bindings; a slot past either end counts as one.
    usize count = slots.len() > t.built_from.len() ? slots.len() : t.built_from.len();
    bool same = true;
    for (usize m = 0; m < count && same; m++) {
        // The tables are checked against copies of the lists they were built from, so code that
        // changes a binding need not report it here.
        const Vec<RowBinding>* now = m < slots.len() && slots[m].action ? &load_bindings(slots[m].memory, store) : nullptr;
        const Vec<RowBinding>* before = m < t.built_from.len() ? &t.built_from[m] : nullptr;
        same = same_list(now, before);
    }
    if (same) return;
    t.tracker.bindings.clear();
    t.keys.clear();
    t.pads.clear();
    t.built_from.clear();
    for (usize m = 0; m < slots.len(); m++) {
        Vec<RowBinding> list;
        if (slots[m].action) list = load_bindings(slots[m].memory, store);
        // The cap keeps one menu's ids from running into the next menu's. Bindings past it get no
        // entry in the tables.
        for (usize i = 0; i < list.len() && i < MENU_ROWS_PER_MENU; i++) {
            // The id packs both positions: the fourth binding of the third menu is the base plus
            // twice the rows per menu plus 3.
            u64 id = MENU_ROW_ID_BASE + u64(m) * MENU_ROWS_PER_MENU + i;
            const BindChord& c = list[i].chord;
            if (c.kind == BindChordKind::Pad) {
                t.pads.push(RowPadEntry{id, c.held, c.pressed});
            } else if (c.kind == BindChordKind::Keys) {
                // The tracker and the key list are filled in the same order, because
                // row_keys_input uses the tracker's index to look up the id.
                hotkey_add_binding(t.tracker, CSpan<KeyCombo>(&c.keys, 1));
                t.keys.push(RowKeyEntry{id, c.keys});
            }
        }
        // A slot without an action adds an empty list, so that the positions match the slots at
        // the next comparison.
        t.built_from.push(move(list));
    }
    log_args("menu: {} row(s) on keys", u64(t.keys.len() + t.pads.len()));
}

void row_keys_input(RowKeyTables& t, const KeySnapshot& keys, u16 pad, bool menu_open, u64 now_ms,
                    Vec<u64>& triggered) {
    // The tracker is fed even while the menu is open; what fires then is dropped.
    Vec<usize> fired = t.tracker.bindings.is_empty() ? Vec<usize>() : hotkeys_fired(t.tracker, keys, now_ms);
    if (menu_open) {
        // With all bits set, no button counts as newly pressed on the first tick after the menu
        // closes.
        t.prev_pad = 0xFFFF;
        return;
    }
    for (usize i : fired)
        if (i < t.keys.len()) push_unique(triggered, t.keys[i].id);
    for (const RowPadEntry& e : t.pads)
        if ((pad & e.held) && (t.prev_pad & e.held) && (pad & e.pressed) && !(t.prev_pad & e.pressed))
            push_unique(triggered, e.id);
    t.prev_pad = pad;
}

void run_bound_row(Vec<MenuSlot>& slots, usize menu, usize binding, const HandlerCtx& ctx, const StoreAccess& store) {
    if (menu >= slots.len()) return;
    MenuSlot& slot = slots[menu];
    MenuMemory& memory = slot.memory;
    const Vec<RowBinding>& list = load_bindings(memory, store);
    if (binding >= list.len()) return;
    // A copy, as the provider's code runs below and the list could change while the binding is
    // still in use.
    RowBinding b = list[binding];
    String keys = chord_text(b.chord);
    Option<NavEntry> way;
    for (NavEntry& e : nav_entries(memory, store))
        if (e.page_key.str().eq(b.page_key)) {
            way = some(move(e));
            break;
        }
    if (!way) {
        log_args("menu: {} is on page `{}`, which can't be reached", keys, b.page_key);
        return;
    }
    // Works on a state of its own, so the pages of the slot's menu are not disturbed.
    Option<MenuState> state = open_by_path(memory, *slot.provider, ctx, way->page_key, way->path, store);
    if (!state) return;
    MenuPage& page = state->pages.last();
    // The row count stands for "not found". The row is looked up by id because its position may
    // have changed since it was bound.
    usize index = page.rows.len();
    for (usize i = 0; i < page.rows.len(); i++)
        if (row_id(page.rows[i]).str().eq(b.row_id)) {
            index = i;
            break;
        }
    if (index == page.rows.len()) {
        log_args("menu: {} is on row `{}`, which is gone", keys, b.row_id);
        close_menu(memory, *slot.provider, ctx, *state);
        return;
    }
    page.selection = index;
    apply_window(page);
    // Takes the same way as a Select made in the menu: a toggle flips, a value steps up, and
    // gate_item may refuse with a notice and no event.
    Option<MenuEvent> e = menu_input(*state, MenuInput::Select, false);
    if (state->notice) {
        menu_notice(*state->notice);
        state->notice.reset();
    }
    if (e) {
        log_args("menu: {} works `{}`", keys, b.row_id);
        if (dispatch_menu_event(memory, *slot.provider, ctx, *state, move(*e), store).is_ok() &&
            !state->pages.is_empty()) {
            // Looked up again because handling the event may have changed the pages, which can
            // leave the earlier page reference invalid. The index is checked again for the same
            // reason.
            const MenuPage& top = state->pages.last();
            if (index < top.rows.len()) {
                const MenuRow& row = top.rows[index];
                // Actions and submenus have no value to show.
                if (row.kind.tag != RowKindTag::Action && row.kind.tag != RowKindTag::Submenu)
                    menu_notice(format("{}: {}", row.label, value_text(row)));
            }
        }
    }
    close_menu(memory, *slot.provider, ctx, *state);
    // The run used a separate state, so the slot's own state takes the unlock flag over from the
    // menu's memory.
    slot.state.experimental_unlocked = memory.unlocked;
}

}  // namespace quarn
