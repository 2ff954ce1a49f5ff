/*
 * Keeps paths to menu pages and changed row values in the mod's store, and uses them to open pages
 * off screen. As pages open, nav_step_before and extend_nav_path record each path from its
 * parent's, starting from the empty entry that track_page_values writes for the root. Values are
 * compared as text against first_seen and current in MenuMemory, and remember_value stores or
 * removes them. remembered_values_phase later replays the paths through open_by_path, either to
 * hand stored values back through ordinary menu events or to read values again after an action.
 */
#include "quarn/menu_memory.h"

#include "base/float_format.h"
#include "base/float_parse.h"
#include "base/fmt.h"
#include "base/sort.h"
#include "quarn-rt/config.h"
#include "quarn-rt/log.h"
#include "quarn/menu_driver.h"

namespace quarn {

using namespace quarn_rt;

namespace {

constexpr Str NAV_PREFIX = "nav.";
constexpr Str REMEMBER_PREFIX = "remember.";

// Infinity minus infinity and NaN minus NaN are NaN, which never equals 0, so only finite numbers
// pass. Compiler modes that assume finite math would break this test.
bool finite(f64 v) { return v - v == 0; }

// The pointer refers to the list's own element, so use it before anything is pushed to that list.
RememberedText* find_text(Vec<RememberedText>& list, Str key) {
    for (RememberedText& t : list)
        if (t.key.str().eq(key)) return &t;
    return nullptr;
}

// Sets the store's entry unless it already holds exactly that text.
void store_put(const StoreAccess& store, Str key, Str value) {
    Option<String> had = store.get(key);
    if (!had || !had->str().eq(value)) store.set(key, value);
}

// [+|-]digits as an i64; none on any other character or on overflow.
Option<i64> read_signed(Str s) {
    usize i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Empty text and a lone sign end here as unreadable.
    if (i == s.size()) return None;
    u64 magnitude = 0;
    for (; i < s.size(); i++) {
        if (!is_ascii_digit(s[i])) return None;
        u64 d = u64(s[i] - '0');
        // Checks before multiplying, so the product never wraps. With magnitude
        // 1844674407370955161, a next digit of 5 still fits in 64 bits and a 6 is refused.
        if (magnitude > (~u64(0) - d) / 10) return None;
        magnitude = magnitude * 10 + d;
    }
    // The negative side reaches one further: -9223372036854775808 reads, while the same digits
    // without the minus do not. Negating as u64 below avoids signed overflow for that lowest
    // value.
    u64 limit = negative ? u64(1) << 63 : (u64(1) << 63) - 1;
    if (magnitude > limit) return None;
    return negative ? i64(0 - magnitude) : i64(magnitude);
}

// digits only, as a u64; none otherwise.
Option<u64> read_unsigned(Str s) {
    if (s.is_empty()) return None;
    u64 v = 0;
    for (char c : s) {
        if (!is_ascii_digit(c)) return None;
        u64 d = u64(c - '0');
        if (v > (~u64(0) - d) / 10) return None;
        v = v * 10 + d;
    }
    return v;
}

// The row's kind with the stored text as its value; none when the text does not read for it.
Option<RowKind> read_remembered(const RowKind& k, Str text) {
    // Starts from a copy so that the row's range, count and other fields stay as the mod gave
    // them; only the value is replaced.
    RowKind v = k;
    switch (k.tag) {
        case RowKindTag::Toggle: {
            Option<bool> b = parse_bool_setting(text);
            if (!b) return None;
            v.on = *b;
            return v;
        }
        case RowKindTag::Int: {
            Option<i64> n = read_signed(text);
            if (!n) return None;
            // Numbers outside the row's present range are pulled to its nearest end: with 0 to 10,
            // a stored 15 becomes 10.
            v.i_value = *n < k.i_min ? k.i_min : *n > k.i_max ? k.i_max : *n;
            return v;
        }
        case RowKindTag::Float: {
            Option<f64> f = parse_f64(text);
            if (!f || !finite(*f)) return None;
            v.f_value = *f < k.f_min ? k.f_min : *f > k.f_max ? k.f_max : *f;
            return v;
        }
        case RowKindTag::Choice: {
            Option<u64> n = read_unsigned(text);
            // An index is refused instead of clamped, because the nearest choice would be a
            // different option. With three choices, "2" reads and "3" does not.
            if (!n || *n >= k.count) return None;
            v.index = *n;
            return v;
        }
        default: return None;
    }
}

struct PrefixedEntry {
    String rest;
    String value;
};

// Every entry whose key starts with the prefix and whose rest holds no '.', in store order.
Vec<PrefixedEntry> prefixed_entries(const StoreAccess& store, Str prefix) {
    Vec<PrefixedEntry> out;
    for (const String& key : store.keys()) {
        if (!key.str().starts_with(prefix)) continue;
        Str rest = key.str().sub(prefix.size());
        // The prefix "remember.p1." also matches entries of a page keyed "p1.sub"; a dot left in
        // the rest marks those, and they are skipped.
        if (rest.find('.') >= 0) continue;
        Option<String> value = store.get(key);
        if (value) out.push(PrefixedEntry{String(rest), move(*value)});
    }
    return out;
}

// The stored values of one page handed to the mod through the off-screen state; how many it took.
u64 hand_back_page(MenuMemory& memory, MenuProvider& provider, const HandlerCtx& ctx, MenuState& state, Str key,
                   const StoreAccess& store) {
    u64 handed = 0;
    for (const PrefixedEntry& entry : prefixed_entries(store, format("{}{}.", REMEMBER_PREFIX, key))) {
        if (state.pages.is_empty()) break;
        // Page and row are looked up afresh for each entry, since the event dispatched for the
        // previous one may have changed the rows or the page stack.
        MenuPage& page = state.pages.last();
        usize index = page.rows.len();
        for (usize i = 0; i < page.rows.len(); i++)
            if (page.rows[i].id && page.rows[i].id->eq(entry.rest)) {
                index = i;
                break;
            }
        if (index == page.rows.len()) continue;
        MenuRow& row = page.rows[index];
        if (row.no_remember || row.status == RowStatus::Unavailable) continue;
        if (row.status == RowStatus::Experimental && !state.experimental_unlocked) continue;
        Option<RowKind> value = read_remembered(row.kind, entry.value.str().trim());
        // A value the row already shows needs no event. Otherwise the row is changed first and
        // value_event is built from it, so the event carries the stored value; only events that
        // dispatch without error are counted.
        if (!value || same_kind(*value, row.kind)) continue;
        row.kind = *value;
        log_args("menu: remembered `{}` = {}", entry.rest, entry.value);
        MenuEvent e = value_event(row, index, page.id);
        if (dispatch_menu_event(memory, provider, ctx, state, move(e), store).is_ok()) handed++;
    }
    return handed;
}

Option<String> none_get(const HandlerCtx&, Str) { return None; }
void none_set(const HandlerCtx&, Str, Str) {}
void none_remove(const HandlerCtx&, Str) {}
Vec<String> none_keys(const HandlerCtx&) { return Vec<String>(); }

}  // namespace

// Only the fields that belong to the kind are compared. For pads the order matters: holding A and
// pressing B differs from holding B and pressing A. Two chords of kind None are equal.
bool same_chord(const BindChord& a, const BindChord& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == BindChordKind::Keys) return a.keys == b.keys;
    if (a.kind == BindChordKind::Pad) return a.held == b.held && a.pressed == b.pressed;
    return true;
}

const StoreAccess& no_store() {
    // Both objects are static because callers keep a reference and the store itself points at ctx.
    static const HandlerCtx ctx{nullptr, 0};
    static const StoreAccess store{&ctx, &none_get, &none_set, &none_remove, &none_keys};
    return store;
}

// The forms below write into a String kept by the caller, whose room is reused.
void page_key_into(String& out, const MenuMemory& memory, const MenuPage& page) {
    // With the namespace "map:", a page without a key of its own and with id 7 becomes "map:p7".
    out.clear();
    out.append(memory.ns);
    if (page.key) out.append(*page.key);
    else fmt_append(out, "p{}", u64(page.id));
}

// On false, out keeps its old content, so callers must check the result before using it. A new
// kind of value needs a case here, in remember_text_into and in read_remembered, or it will not
// survive the round trip.
bool remember_key_into(String& out, Str page_key, const MenuRow& row) {
    if (!row.id || row.no_remember) return false;
    switch (row.kind.tag) {
        case RowKindTag::Toggle:
        case RowKindTag::Int:
        case RowKindTag::Float:
        case RowKindTag::Choice:
            out.clear();
            fmt_append(out, "{}{}.{}", REMEMBER_PREFIX, page_key, *row.id);
            return true;
        default: return false;
    }
}

// Changes are detected by comparing these texts, so one value must always produce the same text,
// and read_remembered must be able to read it.
void remember_text_into(String& out, const MenuRow& row) {
    out.clear();
    const RowKind& k = row.kind;
    switch (k.tag) {
        case RowKindTag::Toggle: out.push(k.on ? '1' : '0'); break;
        case RowKindTag::Int: fmt_append(out, "{}", k.i_value); break;
        case RowKindTag::Float: append_shortest(out, k.f_value); break;
        case RowKindTag::Choice: fmt_append(out, "{}", k.index); break;
        default: break;
    }
}

String page_key(const MenuMemory& memory, const MenuPage& page) {
    String out;
    page_key_into(out, memory, page);
    return out;
}

bool in_namespace(const MenuMemory& memory, Str key) {
    // Other menus put a ':' after their action name, so the menu with the empty prefix takes "p1"
    // and leaves "map:p1" alone.
    if (memory.ns.is_empty()) return key.find(':') < 0;
    return key.starts_with(memory.ns);
}

Option<String> remember_key(Str page_key, const MenuRow& row) {
    String out;
    if (!remember_key_into(out, page_key, row)) return None;
    return out;
}

String remember_text(const MenuRow& row) {
    String out;
    remember_text_into(out, row);
    return out;
}

// The segments are views into path, which must outlive them. An empty path gives no segments,
// which is how the root is expressed.
Vec<Str> nav_segments(Str path) {
    Vec<Str> out;
    usize start = 0;
    while (start <= path.size()) {
        isize sep = path.find(NAV_PATH_SEPARATOR, start);
        usize end = sep < 0 ? path.size() : usize(sep);
        if (end > start) out.push(path.sub(start, end - start));
        start = end + 1;
    }
    return out;
}

Vec<NavEntry> nav_entries(const MenuMemory& memory, const StoreAccess& store) {
    Vec<NavEntry> out;
    for (const String& key : store.keys()) {
        if (!key.str().starts_with(NAV_PREFIX)) continue;
        Str page = key.str().sub(NAV_PREFIX.size());
        if (!in_namespace(memory, page)) continue;
        Option<String> path = store.get(key);
        if (path) out.push(NavEntry{String(page), move(*path)});
    }
    // Cutting after the sort drops the deepest pages first; the root, with no segments, comes to
    // the front, and pages of equal depth keep store order.
    stable_sort(out.span(), [](const NavEntry& a, const NavEntry& b) {
        return nav_segments(a.path).len() < nav_segments(b.path).len();
    });
    if (out.len() > NAV_ENTRIES_MAX) out.truncate(NAV_ENTRIES_MAX);
    return out;
}

// Has to run before the event is dispatched, while the parent is still on top and the stack has
// its old depth. An event for another page or for a row past the end gives none.
Option<NavStep> nav_step_before(const MenuMemory& memory, const MenuState& state, const MenuEvent& event) {
    if (event.kind != MenuEventKind::Activated || state.pages.is_empty()) return None;
    const MenuPage& top = state.pages.last();
    if (event.page_id != top.id || event.row >= top.rows.len()) return None;
    const MenuRow& row = top.rows[event.row];
    if (row.kind.tag != RowKindTag::Submenu) return None;
    return NavStep{page_key(memory, top), row_id(row), state.pages.len()};
}

void extend_nav_path(const MenuMemory& memory, const MenuState& state, const NavStep& step,
                     const StoreAccess& store) {
    // With one page open before the event, exactly two must be open now; anything else means the
    // row did not simply lead one page down.
    if (state.pages.len() != step.depth + 1) return;
    String key = page_key(memory, state.pages.last());
    Option<String> parent = store.get(format("{}{}", NAV_PREFIX, step.parent_key));
    // Paths grow only from a stored parent path, so a page below an unrecorded one gets none. A
    // page that opens itself would otherwise lengthen its own path each time.
    if (!parent || key.str().eq(step.parent_key)) return;
    if (nav_segments(*parent).len() >= NAV_PATH_MAX) return;
    String path = move(*parent);
    // Below the root, whose path is empty, row "options" gives just "options"; a row "audio" on
    // that page then gives both ids with the separator between them.
    if (!path.is_empty()) path.push(NAV_PATH_SEPARATOR);
    path.append(step.row_id);
    store_put(store, format("{}{}", NAV_PREFIX, key), path);
}

Option<MenuState> open_by_path(MenuMemory& memory, MenuProvider& provider, const HandlerCtx& ctx, Str target,
                               Str path, const StoreAccess& store) {
    Res<MenuPage> root = provider.root_page(ctx);
    if (root.is_err()) {
        log_args("menu: can't open it unseen: {}", root.error());
        return None;
    }
    MenuState state;
    state.experimental_unlocked = memory.unlocked;
    reset_to_page(state, root.release_value());
    for (Str segment : nav_segments(path)) {
        // The depth is taken before the dispatch, and top is not used after it, because opening a
        // page can change the stack that top refers to.
        MenuPage& top = state.pages.last();
        usize depth = state.pages.len();
        bool went = false;
        for (usize i = 0; i < top.rows.len(); i++) {
            if (top.rows[i].kind.tag != RowKindTag::Submenu || !row_id(top.rows[i]).str().eq(segment)) continue;
            // Select acts on the selected row, so the selection and its window are set first. The
            // event goes through the provider just as a player's choice would.
            top.selection = i;
            apply_window(top);
            Option<MenuEvent> e = menu_input(state, MenuInput::Select, false);
            went = e && dispatch_menu_event(memory, provider, ctx, state, move(*e), store).is_ok() &&
                   state.pages.len() == depth + 1;
            break;
        }
        if (!went) {
            log_args("menu: the way to page `{}` is gone (at `{}`)", target, segment);
            close_menu(memory, provider, ctx, state);
            return None;
        }
    }
    if (!page_key(memory, state.pages.last()).str().eq(target)) {
        log_args("menu: the way to page `{}` leads elsewhere now", target);
        close_menu(memory, provider, ctx, state);
        return None;
    }
    // Runs before the caller changes any row, so first_seen gets the mod's own values and not the
    // ones about to be handed back. On success the caller owns the state and must pass it to
    // close_menu.
    track_page_values(memory, state.pages, store);
    return state;
}

// The root page alone is open: its "nav." entry becomes the empty text when it is missing or not
// empty. Found empty once, it is not asked for again while the store's change count stays.
void root_nav_entry(PageTracking& t, const StoreAccess& store) {
    t.key.clear();
    t.key.append(NAV_PREFIX);
    t.key.append(t.page_key);
    Option<u64> changes = store.changes();
    // Skips the store lookup only if the count and the key both match the last find; a store that
    // gives no count is asked each time.
    if (changes && t.nav_found_at && *t.nav_found_at == *changes && t.nav_found.str().eq(t.key)) return;
    Option<String> had = store.get(t.key);
    if (had && had->is_empty()) {
        t.nav_found.clear();
        t.nav_found.append(t.key);
        t.nav_found_at = changes;
        return;
    }
    // The entry is about to be written, so the earlier find is forgotten; a later pass reads the
    // entry again and notes the new count.
    t.nav_found_at.reset();
    store.set(t.key, "");
}

void track_page_values(MenuMemory& memory, const Vec<MenuPage>& pages, const StoreAccess& store) {
    if (pages.is_empty()) return;
    const MenuPage& top = pages.last();
    PageTracking& t = memory.tracking;
    page_key_into(t.page_key, memory, top);
    // Comes before the check of remembers, so the root's path is also kept for menus that do not
    // remember values.
    if (pages.len() == 1) root_nav_entry(t, store);
    if (!memory.remembers) return;
    for (const MenuRow& row : top.rows) {
        if (!remember_key_into(t.key, t.page_key, row)) continue;
        remember_text_into(t.text, row);
        // The first text is never replaced here, as it is the reference for what counts as
        // changed. A row met for the first time is only noted; the store is touched once its text
        // differs from the last one seen.
        if (!find_text(memory.first_seen, t.key)) memory.first_seen.push(RememberedText{String(t.key), String(t.text)});
        RememberedText* now = find_text(memory.current, t.key);
        if (!now) memory.current.push(RememberedText{String(t.key), String(t.text)});
        else if (!now->text.str().eq(t.text)) remember_value(memory, t.page_key, row, store);
    }
}

void remember_value(MenuMemory& memory, Str page_key, const MenuRow& row, const StoreAccess& store) {
    if (!memory.remembers) return;
    Option<String> key = remember_key(page_key, row);
    if (!key) return;
    String text = remember_text(row);
    RememberedText* now = find_text(memory.current, *key);
    if (now) now->text = text;
    else memory.current.push(RememberedText{*key, text});
    RememberedText* first = find_text(memory.first_seen, *key);
    // Without a first value there is nothing to compare with, so nothing is stored. If the first
    // text was "3", a change to "5" stores "5", and a return to "3" removes the entry.
    if (!first) return;
    if (!first->text.str().eq(text)) store_put(store, *key, text);
    else if (store.get(*key)) store.remove(*key);
}

void remembered_values_phase(Vec<MenuSlot>& slots, RememberClock& clock, bool player_exists, const HandlerCtx& ctx,
                             const StoreAccess& store, u64 now_ms) {
    // Without a menu that remembers there is nothing to hand back, now or later.
    bool remembering = false;
    for (const MenuSlot& slot : slots) remembering = remembering || (slot.action && slot.memory.remembers);
    if (!remembering) {
        clock.handed_back = true;
        return;
    }
    // Losing the player restarts the wait. Zero means no player, so a start at time 0 is kept as
    // 1.
    if (!player_exists) clock.player_since = 0;
    else if (clock.player_since == 0) clock.player_since = now_ms ? now_ms : 1;
    // An open menu only postpones the work: handed_back and refresh_at stay as they are and are
    // tested again on later ticks.
    if (open_menu_slot(slots)) return;

    if (!clock.handed_back && clock.player_since != 0 && now_ms >= clock.player_since + REMEMBER_HAND_BACK_MS) {
        // Set before the pages are opened, so a page that cannot be reached is not tried again in
        // this run. With the player there from 10000, this happens at the first tick from 15000 on
        // without an open menu.
        clock.handed_back = true;
        for (MenuSlot& slot : slots) {
            if (!slot.action || !slot.memory.remembers) continue;
            MenuMemory& memory = slot.memory;
            u64 handed = 0;
            for (const NavEntry& entry : nav_entries(memory, store)) {
                Option<MenuState> state = open_by_path(memory, *slot.provider, ctx, entry.page_key, entry.path, store);
                if (!state) continue;
                handed += hand_back_page(memory, *slot.provider, ctx, *state, entry.page_key, store);
                close_menu(memory, *slot.provider, ctx, *state);
            }
            log_args("menu: {} remembered value(s) handed back", handed);
            // The pages were opened in separate MenuStates, so the slot's own state has to take
            // over the unlock flag from memory.
            slot.state.experimental_unlocked = memory.unlocked;
        }
    }

    if (clock.refresh_at != 0 && now_ms >= clock.refresh_at) {
        clock.refresh_at = 0;
        for (MenuSlot& slot : slots) {
            if (!slot.action || !slot.memory.remembers) continue;
            MenuMemory& memory = slot.memory;
            for (const NavEntry& entry : nav_entries(memory, store)) {
                String prefix = format("{}{}", REMEMBER_PREFIX, entry.page_key);
                bool seen = false;
                for (const RememberedText& t : memory.first_seen) seen = seen || t.key.str().starts_with(prefix);
                if (!seen) continue;
                Option<MenuState> state = open_by_path(memory, *slot.provider, ctx, entry.page_key, entry.path, store);
                if (!state) continue;
                // Covers every row, including those whose text is unchanged since it was last
                // seen, which the tracking inside open_by_path does not pass to remember_value.
                for (const MenuRow& row : state->pages.last().rows) remember_value(memory, entry.page_key, row, store);
                close_menu(memory, *slot.provider, ctx, *state);
            }
        }
    }
}

void remember_after_action(const Vec<MenuSlot>& slots, RememberClock& clock, u64 now_ms) {
    for (const MenuSlot& slot : slots)
        if (slot.memory.remembers) {
            // One clock serves all slots, and each further action moves the refresh back: actions
            // at 1000 and 1500 lead to a single refresh, due at 2300.
            clock.refresh_at = now_ms + REMEMBER_REFRESH_MS;
            return;
        }
}

}  // namespace quarn
