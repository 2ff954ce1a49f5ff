// Menus as data: the rows and pages a mod's provider builds, the page stack of one menu, the
// events the framework hands back to the provider, and the plain functions that turn one menu
// command into at most one event (moving, paging, adjusting, selecting, going back, typing into a
// filter), with the gates on unavailable and locked experimental rows and the snapshot the
// presenter draws. Nothing here touches the game: the only outside call is translation.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn-rt/menu_input.h"
#include "quarn/error.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

// Rows shown at once, and the step of PageUp and PageDown.
inline constexpr usize MENU_VISIBLE_ROWS = 10;
// Characters (Unicode scalar values) a filter may hold.
inline constexpr usize MENU_FILTER_MAX_CHARS = 40;

// The tags are one byte and part of what the presenter and the remembered-value texts read.
enum class RowKindTag : u8 { Action = 0, Submenu = 1, Toggle = 2, Int = 3, Float = 4, Choice = 5 };

// What a row is and its current value. Only the fields of the tag's variant mean anything.
struct RowKind {
    RowKindTag tag = RowKindTag::Action;
    bool on = false;  // Toggle
    i64 i_value = 0, i_min = 0, i_max = 0, i_step = 0;  // Int
    f64 f_value = 0, f_min = 0, f_max = 0, f_step = 0;  // Float
    u64 index = 0, count = 0;                           // Choice

    static RowKind action() { return RowKind{}; }
    static RowKind submenu() { RowKind k; k.tag = RowKindTag::Submenu; return k; }
    static RowKind toggle(bool on) { RowKind k; k.tag = RowKindTag::Toggle; k.on = on; return k; }
    static RowKind int_value(i64 v, i64 min, i64 max, i64 step) {
        RowKind k;
        k.tag = RowKindTag::Int;
        k.i_value = v, k.i_min = min, k.i_max = max, k.i_step = step;
        return k;
    }
    static RowKind float_value(f64 v, f64 min, f64 max, f64 step) {
        RowKind k;
        k.tag = RowKindTag::Float;
        k.f_value = v, k.f_min = min, k.f_max = max, k.f_step = step;
        return k;
    }
    static RowKind choice(u64 index, u64 count) {
        RowKind k;
        k.tag = RowKindTag::Choice;
        k.index = index, k.count = count;
        return k;
    }
    bool is_value() const { return tag == RowKindTag::Int || tag == RowKindTag::Float || tag == RowKindTag::Choice; }
};

// The tag and the whole payload of its variant are equal (floats compare as numbers).
bool same_kind(const RowKind& a, const RowKind& b);

enum class RowStatus : u8 { Normal = 0, Experimental = 1, Unavailable = 2 };

struct MenuRow {
    String label;
    String detail;  // drawn at the row's right
    String help;    // shown under the menu while the row is selected
    Vec<String> options;  // a Choice row's texts by index
    RowKind kind;
    Option<Str> id;  // a static text of the mod; absent for rows never looked up again
    bool marked = false;
    bool wrap = false;
    bool no_remember = false;
    RowStatus status = RowStatus::Normal;
};

struct MenuPage {
    String title;
    Vec<MenuRow> rows;
    Option<String> filter;  // absent: not filterable
    usize selection = 0;
    usize scroll = 0;
    Option<Str> key;
    u32 id = 0;
    bool custom_view = false;
};

struct ArmedRow {
    bool set = false;
    u32 page_id = 0;
    usize row = 0;
};

struct LastChange {
    RowKind old;
    usize row;
    u32 page_id;
};

struct MenuState {
    ArmedRow armed;
    Vec<MenuPage> pages;  // root first; empty: closed
    Option<String> notice;
    Option<LastChange> last_change;
    bool experimental_unlocked = false;

    bool is_open() const { return !pages.is_empty(); }
};

enum class MenuEventKind : u8 {
    IntChanged = 0,
    FloatChanged = 1,
    ChoiceChanged = 2,
    Activated = 3,
    Toggled = 4,
    FilterChanged = 5,
    SelectionMoved = 6,
    CustomLeftRight = 7,
    CustomBack = 8,
    Closed = 9,
};

// One event; only the fields of the kind's variant mean anything.
struct MenuEvent {
    MenuEventKind kind = MenuEventKind::Closed;
    i64 i_value = 0;
    f64 f_value = 0;
    u64 index = 0;        // ChoiceChanged's new index; SelectionMoved's new selection
    usize row = 0;        // value events, Activated, Toggled
    Option<Str> row_id;   // value events
    u32 page_id = 0;
    bool flag = false;    // Toggled: the new value; CustomLeftRight: true for Right
    String text;          // FilterChanged: the whole new filter

    static MenuEvent closed() { return MenuEvent{}; }
    static MenuEvent activated(usize row, u32 page) {
        MenuEvent e;
        e.kind = MenuEventKind::Activated, e.row = row, e.page_id = page;
        return e;
    }
};

// A mod's menu: five operations. This base class is the empty provider every slot starts with:
// its root page fails with NotFound, so a slot without a real provider never opens.
class MenuProvider {
public:
    virtual ~MenuProvider() = default;
    // Inline, as the tests' derived providers are built with type information and the product
    // without: no out-of-line key function may decide where the table lives.
    virtual Res<MenuPage> root_page(const HandlerCtx&) { return fail(Error::not_found()); }
    virtual Res<> handle_event(const HandlerCtx&, MenuState&, MenuEvent) { return Res<>(); }
    virtual void on_closed(const HandlerCtx& ctx) {}
    virtual void on_frame(const HandlerCtx& ctx, MenuState& state) {}
    virtual bool remembers_values() const { return false; }
};

// ---- builders and accessors ----

MenuRow row_new(Str label, RowKind kind);
// The same, keeping the label given (a label made by format is not copied again).
MenuRow row_new(String label, RowKind kind);
inline MenuRow row_new(const char* label, RowKind kind) { return row_new(Str(label), kind); }
// A Float row: min and max are the ordered bounds, a value that is not finite becomes min, any
// other is clamped. A step that is not a positive number, or a bound that is not a number, is
// refused: such a row could not be stepped.
Res<MenuRow> row_float(Str label, f64 value, f64 a, f64 b, f64 step);
MenuRow row_with_help(MenuRow row, Str help);
MenuPage page_new(u32 id, Str title, Vec<MenuRow> rows);
// Replaces the rows and brings selection and scroll back within them.
void page_set_rows(MenuPage& page, Vec<MenuRow> rows);
// The explicit id, else "~" and the label.
String row_id(const MenuRow& row);
// The event telling the provider that the row at `index` of page `page_id` holds its value now
// (Toggled for a Toggle row, else IntChanged, FloatChanged or ChoiceChanged with the row's id).
MenuEvent value_event(const MenuRow& row, usize index, u32 page_id);
// The value as the menu shows it.
String value_text(const MenuRow& row);
// The explicit id of the row an event is about, when it has one.
Option<Str> event_row_id(const MenuEvent& e, const Vec<MenuPage>& pages);
void reset_to_page(MenuState& state, MenuPage page);
void clear_pages(MenuState& state);
// The window rule: scroll follows the selection so that it stays among the visible rows.
void apply_window(MenuPage& page);

// ---- input ----

// One menu command (a typed character or a navigation command) and its navigation bit, as the
// keyboard and pad readers below produce them.
using quarn_rt::MenuInput;
using quarn_rt::is_menu_char;
using quarn_rt::menu_char;
using quarn_rt::nav_bit;
// "Up", "PageDown", "Erase", or Char('x').
String menu_input_text(MenuInput in);

Option<MenuEvent> menu_input(MenuState& state, MenuInput in, bool repeat);
bool adjust_value(MenuRow& row, bool up, bool wrap);
bool gate_item(MenuState& state, bool select);
String join_with_space(Str a, Str b);

struct MenuSnapshot {
    bool has_rows = false;
    usize window_selection = 0;
    String title;
    Vec<String> path;
    Vec<MenuRow> rows;
    String description;
    Option<String> filter;
    usize position = 0;
    usize count = 0;
};

Option<MenuSnapshot> menu_snapshot(const MenuState& state);

}  // namespace quarn
