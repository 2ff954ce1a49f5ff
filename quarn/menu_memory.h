// What a menu keeps of itself in the mod's store, so that it can reach its pages without being on
// screen and give the mod back the values the player chose in an earlier run of the game:
//
//   "nav." + page key                      the way to the page from the root: submenu row ids
//                                          joined by U+001F (the root's own entry is empty)
//   "remember." + page key + "." + row id  a value the player set that differs from the value the
//                                          mod first showed in this run
//
// A page key is the menu's namespace ("{action}:", empty for the menu whose action is "menu")
// followed by the page's own key, or "p" and its id. Row bindings ("bind." entries) use the same
// page keys and row ids (menu_bindings.h).
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn-rt/keys.h"
#include "quarn/menu.h"
#include "quarn/store.h"

namespace quarn {

using namespace base;
using quarn_rt::KeyCombo;

inline constexpr char NAV_PATH_SEPARATOR = '\x1f';
// Row ids a path holds at most, and the nav entries of a menu that are used.
inline constexpr usize NAV_PATH_MAX = 8;
inline constexpr usize NAV_ENTRIES_MAX = 32;
// Remembered values are handed back this long after the player first exists.
inline constexpr u64 REMEMBER_HAND_BACK_MS = 5000;
// Values are read again off screen this long after an action ran.
inline constexpr u64 REMEMBER_REFRESH_MS = 800;

struct RememberedText {
    String key;
    String text;
};

enum class BindChordKind : u8 { Keys = 0, Pad = 1, None = 2 };

// A key combination, a pad chord (a button held, then another pressed), or nothing.
struct BindChord {
    BindChordKind kind = BindChordKind::None;
    KeyCombo keys{0, 0, 0, 0};
    u16 held = 0;
    u16 pressed = 0;

    static BindChord of_keys(KeyCombo c) {
        BindChord b;
        b.kind = BindChordKind::Keys, b.keys = c;
        return b;
    }
    static BindChord of_pad(u16 held, u16 pressed) {
        BindChord b;
        b.kind = BindChordKind::Pad, b.held = held, b.pressed = pressed;
        return b;
    }
};
bool same_chord(const BindChord& a, const BindChord& b);

struct RowBinding {
    String page_key;
    String row_id;
    u32 slot = 0;  // the n of its "bind.{n}" entry
    BindChord chord;
};

// The row being put on a key.
struct BindCapture {
    String page_key;
    String row_id;
    String label;
};

// Room kept from one tracking pass to the next, so that a pass over rows whose values are the
// ones last seen allocates nothing and asks the store nothing.
struct PageTracking {
    String page_key;
    String key;   // a row's remember key, or the root's "nav." key
    String text;  // a row's remember text
    // The root page's "nav." key and the store's change count when that entry was last found
    // empty: while the count stays, the entry is still there.
    String nav_found;
    Option<u64> nav_found_at;
};

// What outlives one opening of the menu.
struct MenuMemory {
    String ns;                          // the page-key prefix: "{action}:", or empty for "menu"
    Vec<RememberedText> first_seen;     // the first text seen for each remember key in this run
    Vec<RememberedText> current;        // the last text seen
    Vec<RowBinding> bindings;           // the menu's "bind." entries, once loaded
    Option<BindCapture> capture;        // present while a row is being bound
    bool capture_pad = false;           // the capture reads a pad chord, not keys
    bool remembers = false;             // asked once from the provider
    bool unlocked = false;              // the experimental unlock carried into the next opening
    bool bindings_loaded = false;
    PageTracking tracking;
};

// ---- keys and texts ----

String page_key(const MenuMemory& memory, const MenuPage& page);
bool in_namespace(const MenuMemory& memory, Str page_key);
// "remember.{page key}.{row id}" for a row with an explicit id, a value kind and no no_remember.
Option<String> remember_key(Str page_key, const MenuRow& row);
// Toggle "1"/"0", Int in decimal, Float as the shortest text that reads back the same, Choice its
// index; empty for other kinds.
String remember_text(const MenuRow& row);

// ---- paths ----

struct NavEntry {
    String page_key;
    String path;
};
// The menu's "nav." entries in store order, stably sorted by depth (shallowest first), at most 32.
Vec<NavEntry> nav_entries(const MenuMemory& memory, const StoreAccess& store);
// The row ids of a path (empty segments skipped).
Vec<Str> nav_segments(Str path);

// Noted before an Activated event goes to the provider: the submenu row the path goes on with.
struct NavStep {
    String parent_key;
    String row_id;
    usize depth = 0;  // pages open before the event
};
Option<NavStep> nav_step_before(const MenuMemory& memory, const MenuState& state, const MenuEvent& event);
// After the provider handled the event: when the stack grew by one page, "nav." + its key becomes
// the parent's path and the row id (nothing without a parent path, past 8 ids, or for the same key).
void extend_nav_path(const MenuMemory& memory, const MenuState& state, const NavStep& step,
                     const StoreAccess& store);

// Builds the page stack the path leads to, off screen; logs and gives none when the way is gone
// or leads elsewhere (the state it made is closed then).
Option<MenuState> open_by_path(MenuMemory& memory, MenuProvider& provider, const HandlerCtx& ctx, Str target,
                               Str path, const StoreAccess& store);

// ---- values ----

// Whenever a page is on top: the root's empty "nav." entry, and the values of the top page's rows.
void track_page_values(MenuMemory& memory, const Vec<MenuPage>& pages, const StoreAccess& store);
// Keeps one row's value: stored while it differs from the first value seen, removed once it is back.
void remember_value(MenuMemory& memory, Str page_key, const MenuRow& row, const StoreAccess& store);

// The store that keeps nothing and finds nothing (for menus run without one).
const StoreAccess& no_store();

// ---- the hand-back and the refresh ----

struct MenuSlot;

struct RememberClock {
    u64 player_since = 0;  // 0: no player
    bool handed_back = false;
    u64 refresh_at = 0;    // 0: no refresh due
};

// Once per run, 5000 ms after the player first exists and while no menu is open: every stored
// value of every remembering menu is handed to the mod off screen. Also the refresh that reads
// the values again after an action ran.
void remembered_values_phase(Vec<MenuSlot>& slots, RememberClock& clock, bool player_exists, const HandlerCtx& ctx,
                             const StoreAccess& store, u64 now_ms);
// After an action ran: with a remembering menu, the refresh is set 800 ms ahead.
void remember_after_action(const Vec<MenuSlot>& slots, RememberClock& clock, u64 now_ms);

}  // namespace quarn
