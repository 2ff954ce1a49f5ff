/*
 * Commands act on the last page of the state's stack. menu_input either moves that page's
 * selection, pops the page, edits its filter, or sends the selected row through gate_item and then
 * changes its value in place. A changed value is first recorded as the last change and then
 * described by the returned event. apply_window keeps the scroll in step with the selection, and
 * menu_snapshot copies the result for drawing. Rows are found by index and pages by id, so code
 * that replaces rows has to bring the selection back in range, as page_set_rows does.
 */
#include "quarn/menu.h"

#include "base/float_format.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "quarn/i18n.h"

namespace quarn {

namespace {

// NaN is the one value that differs from itself.
bool is_nan(f64 v) { return v != v; }
// Infinity minus infinity and NaN minus NaN both give NaN, which does not equal 0.
bool is_finite(f64 v) { return v - v == 0; }
f64 abs_f64(f64 v) { return v < 0 ? -v : v; }

// Rounds to the nearest whole number, halves away from zero; values this large are whole already.
f64 round_half_away(f64 x) {
    // The negated test also returns NaN and infinities unchanged, so the cast to i64 below stays
    // in range. The limit is 2^52, from where a double has no fraction bits left.
    if (!(abs_f64(x) < 4503599627370496.0)) return x;
    i64 t = i64(x);
    f64 frac = x - f64(t);
    // The cast cuts towards zero, so -2.5 gives t = -2 and frac = -0.5, and the second branch
    // moves it to -3.
    if (frac >= 0.5) t++;
    else if (frac <= -0.5) t--;
    return f64(t);
}

constexpr i64 I64_MAX = 0x7FFFFFFFFFFFFFFF;
constexpr i64 I64_MIN = -I64_MAX - 1;

i64 saturating_add(i64 a, i64 b) {
    i64 r;
    // An addition can only overflow in the direction of b's sign, so that sign picks the limit.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? I64_MAX : I64_MIN;
    return r;
}

i64 saturating_sub(i64 a, i64 b) {
    i64 r;
    // Subtracting a positive b overflows downwards, so the limits are the other way round than in
    // saturating_add.
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? I64_MIN : I64_MAX;
    return r;
}

// Counts decoded characters and not bytes, so that the filter limit treats a multi-byte letter as
// one.
usize char_count(Str s) {
    usize n = 0;
    for (usize i = 0; i < s.size();) {
        utf8_next_lossy(s, i);
        n++;
    }
    return n;
}

// The byte length of s without its last character.
usize without_last_char(Str s) {
    usize i = s.size();
    while (i > 0) {
        i--;
        // UTF-8 continuation bytes have the form 10xxxxxx. The walk goes back over them to the
        // lead byte: for a two-byte letter at the end it stops two bytes before the end. Empty
        // text gives 0.
        if ((u8(s[i]) & 0xC0) != 0x80) break;
    }
    return i;
}

// Two NaNs count as equal here, so same_kind does not see a difference in a bound or value that
// stayed NaN.
bool same_f64(f64 a, f64 b) { return a == b || (is_nan(a) && is_nan(b)); }

// The pointer goes into the page stack and must not be used after a push or pop.
MenuPage* top_page(MenuState& s) { return s.pages.is_empty() ? nullptr : &s.pages.last(); }

// Holds one change; the next one overwrites it.
void write_undo(MenuState& s, const RowKind& old, usize row, u32 page_id) {
    s.last_change = some(LastChange{old, row, page_id});
}

// Adjusts the selected value row and, when it changed, records the undo and gives the event.
Option<MenuEvent> adjust_selected(MenuState& s, bool up, bool wrap) {
    // Needs an open page and a selection within its rows. Both calls come after gate_item has
    // returned true, which proves both.
    MenuPage& page = *top_page(s);
    MenuRow& row = page.rows[page.selection];
    RowKind old = row.kind;
    if (!adjust_value(row, up, wrap)) return None;
    write_undo(s, old, page.selection, page.id);
    return some(value_event(row, page.selection, page.id));
}

// Call this after the filter was edited, as the event copies the text as it then stands. The
// selection goes back to the top because the old index says nothing about the rows a new filter
// leaves.
MenuEvent filter_event(MenuPage& page) {
    page.selection = 0;
    page.scroll = 0;
    MenuEvent e;
    e.kind = MenuEventKind::FilterChanged;
    e.text = *page.filter;
    e.page_id = page.id;
    return e;
}

// Needs a non-empty stack. Removing the last page gives Closed even if it was a custom view.
// Removing a custom view above another page gives CustomBack with the id of the removed page, and
// removing a plain page there gives no event.
Option<MenuEvent> back(MenuState& s) {
    MenuPage removed = s.pages.pop();
    if (s.pages.is_empty()) return some(MenuEvent::closed());
    if (!removed.custom_view) return None;
    MenuEvent e;
    e.kind = MenuEventKind::CustomBack;
    e.page_id = removed.id;
    return some(e);
}

// The status text a row's description carries after its help.
String status_text(const MenuRow& row, bool unlocked) {
    switch (row.status) {
        case RowStatus::Experimental:
            return tr(unlocked ? "menu.status.experimental" : "menu.status.locked");
        case RowStatus::Unavailable: return tr("menu.status.unavailable");
        default: return String();
    }
}

}  // namespace

bool same_kind(const RowKind& a, const RowKind& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
        case RowKindTag::Toggle: return a.on == b.on;
        case RowKindTag::Int:
            return a.i_value == b.i_value && a.i_min == b.i_min && a.i_max == b.i_max && a.i_step == b.i_step;
        case RowKindTag::Float:
            return same_f64(a.f_value, b.f_value) && same_f64(a.f_min, b.f_min) && same_f64(a.f_max, b.f_max) &&
                   same_f64(a.f_step, b.f_step);
        case RowKindTag::Choice: return a.index == b.index && a.count == b.count;
        // Action and Submenu carry no value, so equal tags are enough.
        default: return true;
    }
}

MenuRow row_new(Str label, RowKind kind) { return row_new(String(label), kind); }

MenuRow row_new(String label, RowKind kind) {
    MenuRow r;
    r.label = move(label);
    r.kind = kind;
    return r;
}

Res<MenuRow> row_float(Str label, f64 value, f64 a, f64 b, f64 step) {
    if (is_nan(a) || is_nan(b)) return fail(Error::invalid_argument("a float row's bounds must be numbers"));
    // Written as a negation so that a NaN step is refused too.
    if (!(step > 0) || !is_finite(step))
        return fail(Error::invalid_argument("a float row's step must be a positive number"));
    // The bounds may come in either order: 5 and 1 give the range 1 to 5.
    f64 min = a < b ? a : b;
    f64 max = a < b ? b : a;
    // The finite test comes first, so positive infinity also becomes min and not max. In a range
    // of 1 to 5, a value of 7 becomes 5.
    f64 v = !is_finite(value) ? min : value < min ? min : value > max ? max : value;
    return row_new(label, RowKind::float_value(v, min, max, step));
}

MenuRow row_with_help(MenuRow row, Str help) {
    row.help = String(help);
    return row;
}

MenuPage page_new(u32 id, Str title, Vec<MenuRow> rows) {
    MenuPage p;
    p.id = id;
    p.title = String(title);
    p.rows = move(rows);
    return p;
}

void apply_window(MenuPage& p) {
    // With 10 visible rows and scroll 0, a selection of 12 sets scroll to 3, so rows 3 to 12 show
    // and the selected one is the last of them.
    if (p.selection < p.scroll) p.scroll = p.selection;
    else if (p.selection >= p.scroll + MENU_VISIBLE_ROWS) p.scroll = p.selection - (MENU_VISIBLE_ROWS - 1);
    usize count = p.rows.len();
    usize max_scroll = count > MENU_VISIBLE_ROWS ? count - MENU_VISIBLE_ROWS : 0;
    // After the list has shrunk, the window is pulled up so that it shows no gap at the end: 12
    // rows allow a scroll of 2 at most.
    if (p.scroll > max_scroll) p.scroll = max_scroll;
}

void page_set_rows(MenuPage& page, Vec<MenuRow> rows) {
    page.rows = move(rows);
    usize n = page.rows.len();
    // The index is kept, not the row it stood on. An empty list is handled first because n - 1
    // would wrap around.
    page.selection = n == 0 ? 0 : (page.selection < n - 1 ? page.selection : n - 1);
    apply_window(page);
}

MenuEvent value_event(const MenuRow& row, usize index, u32 page_id) {
    MenuEvent e;
    e.row = index;
    e.page_id = page_id;
    switch (row.kind.tag) {
        // Returns before the row id is set; event_row_id finds the id of a Toggled event through
        // its page and row index instead.
        case RowKindTag::Toggle: e.kind = MenuEventKind::Toggled, e.flag = row.kind.on; return e;
        case RowKindTag::Int: e.kind = MenuEventKind::IntChanged, e.i_value = row.kind.i_value; break;
        case RowKindTag::Float: e.kind = MenuEventKind::FloatChanged, e.f_value = row.kind.f_value; break;
        // Any other tag is reported as a choice, so callers must not pass an Action or Submenu
        // row.
        default: e.kind = MenuEventKind::ChoiceChanged, e.index = row.kind.index; break;
    }
    e.row_id = row.id;
    return e;
}

String row_id(const MenuRow& row) {
    // Without an explicit id the label stands in for it, so such rows with equal labels share one
    // id, and a changed label changes the id.
    if (row.id) return String(*row.id);
    String s("~");
    s.append(row.label);
    return s;
}

String value_text(const MenuRow& row) {
    const RowKind& k = row.kind;
    switch (k.tag) {
        case RowKindTag::Toggle: return tr(k.on ? "menu.on" : "menu.off");
        case RowKindTag::Int: return format("{}", k.i_value);
        case RowKindTag::Float: {
            // As many decimals as the step needs to land on whole numbers, at most three.
            u32 d = 0;
            f64 scaled = k.f_step;
            // A step of 0.25 becomes 2.5 and then 25, which is whole, so d ends at 2. The
            // tolerance absorbs the binary error of steps such as 0.1. The negated comparison
            // makes a NaN step run on to three decimals.
            while (d < 3 && !(abs_f64(scaled - round_half_away(scaled)) <= 1e-9)) {
                scaled *= 10;
                d++;
            }
            return fixed_text(k.f_value, d);
        }
        // The count in the kind and the list of texts are separate, so an index without a text
        // shows as empty.
        case RowKindTag::Choice: return k.index < row.options.len() ? row.options[usize(k.index)] : String();
        default: return String();
    }
}

Option<Str> event_row_id(const MenuEvent& e, const Vec<MenuPage>& pages) {
    switch (e.kind) {
        case MenuEventKind::IntChanged:
        case MenuEventKind::FloatChanged:
        case MenuEventKind::ChoiceChanged: return e.row_id;
        case MenuEventKind::Activated:
        case MenuEventKind::Toggled:
        case MenuEventKind::SelectionMoved: {
            usize index = e.kind == MenuEventKind::SelectionMoved ? usize(e.index) : e.row;
            // Searches from the top of the stack, so the topmost page wins if two share an id. An
            // index past that page's rows ends the search rather than trying a lower page.
            for (usize i = pages.len(); i > 0; i--) {
                const MenuPage& p = pages[i - 1];
                if (p.id != e.page_id) continue;
                if (index >= p.rows.len()) return None;
                return p.rows[index].id;
            }
            return None;
        }
        default: return None;
    }
}

void reset_to_page(MenuState& state, MenuPage page) {
    state.pages.clear();
    state.pages.push(move(page));
    // Without this, an armed row of the old pages could match the same page id and row in the new
    // ones, and a single Select would unlock it.
    state.armed = ArmedRow{};
}

void clear_pages(MenuState& state) { state.pages.clear(); }

String menu_input_text(MenuInput in) {
    switch (in) {
        case MenuInput::Up: return String("Up");
        case MenuInput::Down: return String("Down");
        case MenuInput::PageUp: return String("PageUp");
        case MenuInput::PageDown: return String("PageDown");
        case MenuInput::Left: return String("Left");
        case MenuInput::Right: return String("Right");
        case MenuInput::Select: return String("Select");
        case MenuInput::Back: return String("Back");
        case MenuInput::Erase: return String("Erase");
        // What is no named command is shown as a character; a value that is none leaves the quotes
        // empty.
        default: break;
    }
    String s("Char('");
    if (is_menu_char(in)) s.push_char(u32(in));
    s.append("')");
    return s;
}

bool adjust_value(MenuRow& row, bool up, bool wrap) {
    RowKind& k = row.kind;
    RowKind old = k;
    switch (k.tag) {
        case RowKindTag::Int: {
            // A row filled by hand with a step that is not positive cannot be stepped.
            if (k.i_step <= 0 || k.i_min > k.i_max) return false;
            i64 v = k.i_value;
            i64 t = up ? saturating_add(v, k.i_step) : saturating_sub(v, k.i_step);
            // Overshooting first stops at the bound; only a step from the bound itself wraps. In 0
            // to 10 with step 4, going up from 8 gives 10, and the next step up gives 0 with wrap.
            // The saturating sums keep these comparisons right near the limits of i64.
            if (t > k.i_max) k.i_value = wrap && v == k.i_max ? k.i_min : k.i_max;
            else if (t < k.i_min) k.i_value = wrap && v == k.i_min ? k.i_max : k.i_min;
            else k.i_value = t;
            break;
        }
        case RowKindTag::Float: {
            // The step divides below: a step of 0, negative or not a number, or bounds that are
            // not numbers, leave the row as it is.
            if (!(k.f_step > 0) || !is_finite(k.f_step) || is_nan(k.f_min) || is_nan(k.f_max) || k.f_min > k.f_max)
                return false;
            f64 v = k.f_value, min = k.f_min, max = k.f_max, step = k.f_step;
            f64 d = up ? step : -step;
            // n counts whole steps from min, so the value lands on the step grid and errors do not
            // add up over many presses. With min 0 and step 0.25, going up from 0.3 gives 2.2,
            // rounded to 2, so the new value is 0.5.
            f64 n = round_half_away((v + d - min) / step);
            f64 m = min + n * step;
            // A millionth of a step, so that rounding noise at a bound is not taken for a step
            // past it and does not wrap.
            f64 tol = 1e-6 * step;
            if (wrap && m > max + tol && v >= max) k.f_value = min;
            else if (wrap && m < min - tol && v <= min) k.f_value = max;
            else k.f_value = m < min ? min : m > max ? max : m;
            break;
        }
        case RowKindTag::Choice: {
            if (k.count == 0) return false;
            // count is at least 1 here, so count - 1 cannot wrap around.
            if (up) k.index = k.index + 1 < k.count ? k.index + 1 : (wrap ? 0 : k.index);
            else k.index = k.index > 0 ? k.index - 1 : (wrap ? k.count - 1 : 0);
            break;
        }
        default: return false;
    }
    // same_kind takes two NaNs as equal, so a value that is or was NaN is reported as changed
    // here.
    if (k.tag == RowKindTag::Float && (is_nan(k.f_value) || is_nan(old.f_value))) return true;
    return !same_kind(k, old);
}

// Decides whether the selected row may be worked. With select false, as for Left and Right, a
// refusal leaves no notice and arms nothing.
bool gate_item(MenuState& s, bool select) {
    MenuPage* page = top_page(s);
    if (!page || page->selection >= page->rows.len()) return false;
    const MenuRow& row = page->rows[page->selection];
    switch (row.status) {
        case RowStatus::Normal: return true;
        case RowStatus::Experimental: {
            if (s.experimental_unlocked) return true;
            if (!select) return false;
            // The first Select on a locked row arms it and shows the locked notice; a second on
            // the same page and row unlocks experimental rows for the whole state and lets this
            // Select through.
            if (s.armed.set && s.armed.page_id == page->id && s.armed.row == page->selection) {
                s.experimental_unlocked = true;
                s.armed = ArmedRow{};
                s.notice = some(tr("menu.experimental_on"));
                return true;
            }
            s.armed = ArmedRow{true, page->id, page->selection};
            s.notice = some(tr("menu.status.locked"));
            return false;
        }
        case RowStatus::Unavailable:
            if (select) s.notice = some(join_with_space(row.help, tr("menu.status.unavailable")));
            return false;
    }
    return false;
}

String join_with_space(Str a, Str b) {
    if (a.is_empty()) return String(b);
    String s(a);
    if (!b.is_empty()) {
        s.push(' ');
        s.append(b);
    }
    return s;
}

Option<MenuEvent> menu_input(MenuState& s, MenuInput in, bool repeat) {
    // Runs before any other check, so any command between the two Selects that unlock a row makes
    // the user start again.
    if (in != MenuInput::Select) s.armed = ArmedRow{};
    MenuPage* page = top_page(s);
    if (!page) return None;
    usize rows = page->rows.len();
    switch (in) {
        case MenuInput::Up:
        case MenuInput::Down:
        case MenuInput::PageUp:
        case MenuInput::PageDown: {
            usize& sel = page->selection;
            if (in == MenuInput::Up) {
                if (rows == 0) return None;
                // A held key stops at the first or last row; wrapping round takes a fresh press.
                if (sel > 0) sel--;
                else if (!repeat) sel = rows - 1;
            } else if (in == MenuInput::Down) {
                if (rows == 0) return None;
                if (sel + 1 < rows) sel++;
                else if (!repeat) sel = 0;
            } else if (in == MenuInput::PageUp) {
                // Needs no check for an empty page, as it only lowers the selection and stops at
                // 0.
                sel = sel > MENU_VISIBLE_ROWS ? sel - MENU_VISIBLE_ROWS : 0;
            } else {
                if (rows == 0) return None;
                // With 25 rows, paging down from 18 would reach 28, so it stops at 24.
                sel = sel + MENU_VISIBLE_ROWS < rows ? sel + MENU_VISIBLE_ROWS : rows - 1;
            }
            apply_window(*page);
            // Plain pages move silently. A custom view gets the event even when the selection
            // stayed where it was.
            if (!page->custom_view) return None;
            MenuEvent e;
            e.kind = MenuEventKind::SelectionMoved;
            e.index = sel;
            e.page_id = page->id;
            return some(e);
        }
        case MenuInput::Left:
        case MenuInput::Right: {
            // Comes before the row checks: a custom view gets Left and Right even with no rows.
            if (page->custom_view) {
                MenuEvent e;
                e.kind = MenuEventKind::CustomLeftRight;
                e.page_id = page->id;
                e.flag = in == MenuInput::Right;
                return some(e);
            }
            if (rows == 0 || !gate_item(s, false)) return None;
            const MenuRow& row = page->rows[page->selection];
            // A Toggle is not a value row in this sense, so Left and Right leave it alone.
            if (!row.kind.is_value()) return None;
            return adjust_selected(s, in == MenuInput::Right, row.wrap && !repeat);
        }
        case MenuInput::Select: {
            if (rows == 0 || !gate_item(s, true)) return None;
            // The gate is passed, so an arm left from another row must not live on.
            s.armed = ArmedRow{};
            MenuRow& row = page->rows[page->selection];
            switch (row.kind.tag) {
                case RowKindTag::Action:
                case RowKindTag::Submenu: return some(MenuEvent::activated(page->selection, page->id));
                case RowKindTag::Toggle: {
                    RowKind old = row.kind;
                    row.kind.on = !row.kind.on;
                    write_undo(s, old, page->selection, page->id);
                    MenuEvent e;
                    e.kind = MenuEventKind::Toggled;
                    e.row = page->selection;
                    e.page_id = page->id;
                    e.flag = row.kind.on;
                    return some(e);
                }
                // Select steps a value upwards and wraps at the end, even where the row's own wrap
                // flag is off.
                default: return adjust_selected(s, true, true);
            }
        }
        case MenuInput::Erase:
            // Erase removes one character while the filter holds text, and acts as Back once it is
            // empty.
            if (page->filter && !page->filter->is_empty()) {
                page->filter->truncate(without_last_char(*page->filter));
                return some(filter_event(*page));
            }
            return back(s);
        case MenuInput::Back: return back(s);
        default: break;
    }
    // A typed character.
    if (!is_menu_char(in) || !page->filter) return None;
    String& filter = *page->filter;
    // Checked before the push, so the filter stops at the limit and the extra character is dropped
    // without an event.
    if (char_count(filter) >= MENU_FILTER_MAX_CHARS) return None;
    // Spaces are taken only after another character.
    if (u32(in) == ' ' && filter.is_empty()) return None;
    filter.push_char(u32(in));
    return some(filter_event(*page));
}

Option<MenuSnapshot> menu_snapshot(const MenuState& state) {
    if (state.pages.is_empty() || state.pages.last().custom_view) return None;
    const MenuPage& top = state.pages.last();
    MenuSnapshot snap;
    usize count = top.rows.len();
    snap.has_rows = count > 0;
    // Guards the unsigned subtraction in case the scroll lies below the selection.
    snap.window_selection = top.selection >= top.scroll ? top.selection - top.scroll : 0;
    snap.title = top.title;
    // The path holds the titles from the root down, without the top page's own.
    for (usize i = 0; i + 1 < state.pages.len(); i++) snap.path.push(state.pages[i].title);
    usize end = top.scroll + MENU_VISIBLE_ROWS < count ? top.scroll + MENU_VISIBLE_ROWS : count;
    for (usize i = top.scroll; i < end; i++) snap.rows.push(top.rows[i]);
    if (top.selection < count) {
        const MenuRow& row = top.rows[top.selection];
        snap.description = row.status == RowStatus::Normal
                               ? row.help
                               : join_with_space(row.help, status_text(row, state.experimental_unlocked));
    }
    snap.filter = top.filter;
    // Counted from 1 for display; 0 means that there are no rows.
    snap.position = count > 0 ? top.selection + 1 : 0;
    snap.count = count;
    return snap;
}

}  // namespace quarn
