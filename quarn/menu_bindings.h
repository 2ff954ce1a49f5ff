// Menu rows on keys and pad chords. The player puts the selected row of an open menu on a key
// combination or a pad chord (a button held, then another pressed); pressing it later, with no
// menu open, rebuilds the row's page off screen along its stored path, selects the row and works
// it, and the notice says the row's new value.
//
// A binding is the store entry "bind.{n}" whose value is the chord, the page key and the row id
// joined by '|'. The chord is the key combination's text ("Ctrl+F5") or "pad:" and the two button
// names joined by '>' ("pad:LB>A", held button first).
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn-rt/hotkeys.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/keys.h"
#include "quarn/menu_memory.h"
#include "quarn/registry.h"
#include "quarn/store.h"

namespace quarn {

using namespace base;

// Bindings of one menu that can fire; a bound row's triggered id is
// MENU_ROW_ID_BASE + menu slot x 1000 + binding index.
inline constexpr u64 MENU_ROWS_PER_MENU = 1000;

// ---- the "bind." entries ----

// "bind." followed by an optional '+' and decimal digits forming a u32.
Option<u32> parse_bind_slot(Str key);
// One store entry as a binding of this menu; none for a wrong key, too few fields, a bad chord, a
// lone modifier, two equal pad buttons or a page key of another menu.
Option<RowBinding> read_binding(const MenuMemory& memory, Str key, Str value);
// The menu's bindings: read from the store the first time, then the list the capture keeps.
const Vec<RowBinding>& load_bindings(MenuMemory& memory, const StoreAccess& store);
// The chord of the first binding of this row; kind None without one.
BindChord find_binding(const Vec<RowBinding>& bindings, Str page_key, Str row_id);
// "LB+A" for a pad chord, the combination's text for keys.
String chord_text(const BindChord& chord);
// The chord as stored: the combination's text, or "pad:{held}>{pressed}".
String chord_field(const BindChord& chord);

// ---- the capture ----

// The bind key or the held bind button asked to bind the selected row.
void start_capture(MenuSlot& slot, bool pad);
// One tick of a capture: this tick's key presses and the visible pad buttons become a Captured or
// Cancel command.
void read_capture(MenuSlot& slot, const Vec<quarn_rt::Key>& presses, const quarn_rt::KeySnapshot& keys, u16 pad);
// What a new binding may not take: the actions' key combinations and the pad-menu chord in use
// (0 when the pad menu is off).
struct BindRules {
    CSpan<Action> actions;
    u16 menu_chord = 0;
};
// Saves (or, for kind None, removes) the captured row's binding; a chord that is taken is refused
// with a notice and the capture goes on.
void save_capture(MenuSlot& slot, const BindChord& chord, const BindRules& rules, const StoreAccess& store);
void end_capture(MenuSlot& slot);

// ---- firing ----

struct RowKeyEntry {
    u64 id;
    quarn_rt::KeyCombo combo;
};
struct RowPadEntry {
    u64 id;
    u16 held;
    u16 pressed;
};

// The rows on keys and pad chords of every menu slot, rebuilt whenever a binding list changes.
struct RowKeyTables {
    Vec<RowKeyEntry> keys;
    Vec<RowPadEntry> pads;
    quarn_rt::HotkeyTracker tracker;  // one binding per entry of `keys`
    Vec<Vec<RowBinding>> built_from;  // each slot's list at the last build
    u16 prev_pad = 0;                 // the merged pad buttons at the previous tick
};

// Rebuilds the tables when some slot's binding list differs from the one they were built from.
void rebuild_row_key_table(RowKeyTables& t, Vec<MenuSlot>& slots, const StoreAccess& store);
// Steps the row keys every tick: with no menu open, fired keys and pad chords (`pad`: the merged
// buttons now, read only when some row is on a pad chord) add their ids to the triggered list.
void row_keys_input(RowKeyTables& t, const quarn_rt::KeySnapshot& keys, u16 pad, bool menu_open, u64 now_ms,
                    Vec<u64>& triggered);
// Works binding `binding` of slot `menu` off screen.
void run_bound_row(Vec<MenuSlot>& slots, usize menu, usize binding, const HandlerCtx& ctx, const StoreAccess& store);

}  // namespace quarn
