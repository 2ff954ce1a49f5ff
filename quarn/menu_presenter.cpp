#include "quarn/menu_presenter.h"

#include "base/fmt.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pad.h"
#include "quarn-rt/pad_input.h"
#include "quarn/i18n.h"
#include "quarn/menu_bindings.h"
#include "quarn/menu_driver.h"

namespace quarn {

using namespace quarn_rt;

namespace {

constinit MenuMovieOps* g_ops = nullptr;

// A button's name in the glyph style, by its bit.
Str glyph_name(u16 bit, bool playstation) {
    for (PadButton b = 0; b < PAD_BUTTON_COUNT; b++)
        if (pad_button_mask(b) == bit) return pad_button_name(b, playstation ? GLYPH_PLAYSTATION : GLYPH_XBOX);
    return "?";
}

// TAB, LF and CR become spaces: they separate the fields and lines the movie splits.
void append_escaped(String& out, Str text) {
    usize start = out.len();
    out.append(text);
    for (usize i = start; i < out.len(); i++)
        if (out[i] == '\t' || out[i] == '\n' || out[i] == '\r') out[i] = ' ';
}

String keys_hint(Str key, Str keys) {
    TrArg args[] = {{"keys", keys}};
    return tr_args(key, args);
}

String keys_clear_hint(Str key, Str keys, Str clear) {
    TrArg args[] = {{"keys", keys}, {"clear", clear}};
    return tr_args(key, args);
}

// Whether `id` is the row's id (row_id), without building it: the mod's id, else "~" and the label.
bool is_row_id(const MenuRow& row, Str id) {
    if (row.id) return row.id->eq(id);
    return id.len == row.label.len() + 1 && id[0] == '~' && id.sub(1).eq(row.label);
}

// find_binding of the row's id.
BindChord row_binding(const Vec<RowBinding>& bindings, Str page_key, const MenuRow& row) {
    for (const RowBinding& b : bindings)
        if (b.page_key.str().eq(page_key) && is_row_id(row, b.row_id)) return b.chord;
    return BindChord();
}

bool same_option_text(const Option<String>& a, const Option<String>& b) {
    if (!a || !b) return !a && !b;
    return a->str().eq(*b);
}

bool same_row(const MenuRow& a, const MenuRow& b) {
    if (a.marked != b.marked || a.wrap != b.wrap || a.no_remember != b.no_remember || a.status != b.status) return false;
    if (!a.label.str().eq(b.label) || !a.detail.str().eq(b.detail) || !a.help.str().eq(b.help)) return false;
    if (!same_kind(a.kind, b.kind) || !same_texts(a.options, b.options)) return false;
    if (!a.id || !b.id) return !a.id && !b.id;
    return a.id->eq(*b.id);
}

bool same_tags(const Vec<RowTag>& a, const Vec<RowTag>& b) {
    if (a.len() != b.len()) return false;
    for (usize i = 0; i < a.len(); i++)
        if (a[i].status != b[i].status || !a[i].keys.str().eq(b[i].keys)) return false;
    return true;
}

char status_char(const MenuRow& row, bool unlocked) {
    switch (row.status) {
        case RowStatus::Unavailable: return 'u';
        case RowStatus::Experimental: return unlocked ? 'e' : 'x';
        default: return ' ';
    }
}

// Hint kind of the selected row: 0 Action, 1 Submenu, 2 Toggle, 3 a value row.
u8 hint_kind(const MenuRow& row) {
    switch (row.kind.tag) {
        case RowKindTag::Action: return 0;
        case RowKindTag::Submenu: return 1;
        case RowKindTag::Toggle: return 2;
        default: return 3;
    }
}

// Gate state: 0 the row works, 1 Unavailable, 2 a locked experimental row.
u8 gate_state(const MenuRow& row, bool unlocked) {
    if (row.status == RowStatus::Unavailable) return 1;
    if (row.status == RowStatus::Experimental && !unlocked) return 2;
    return 0;
}

// The presenter's close: the menu never opens again in this run, and its provider hears Closed
// as from every other close. A text prompt is not the provider's page: it is answered with
// nothing by the next tick's menu step instead.
void close_unshowable(MenuSlot& slot, const HandlerCtx& ctx) {
    slot.cannot_show = true;
    if (!slot.is_open()) return;
    clear_pages(slot.state);
    if (slot.text_prompt) return;
    Res<> r = slot.provider->handle_event(ctx, slot.state, MenuEvent::closed());
    if (r.is_err()) log_args("menu: {}", r.error());
}

void log_page(const MenuSnapshot& snap) {
    String line("menu: page \"");
    line.append(snap.title);
    line.append("\" [");
    line.append(LANGUAGES[current_language()].code);
    line.append("]: ");
    for (usize i = 0; i < snap.rows.len() && i < 4; i++) {
        if (i) line.append(" | ");
        line.append(snap.rows[i].label);
    }
    log_line(line);
}

}  // namespace

MenuMovieOps& menu_movie_ops() { return g_ops ? *g_ops : layer_menu_movie(); }
void set_menu_movie_ops(MenuMovieOps* ops) { g_ops = ops; }

String join_hint_groups(const Vec<Vec<String>>& groups) {
    String out;
    usize size = 0;
    for (const Vec<String>& group : groups)
        for (const String& hint : group) size += hint.len() + 1;
    out.reserve(size);
    for (usize g = 0; g < groups.len(); g++) {
        if (g) out.push('\n');
        for (usize h = 0; h < groups[g].len(); h++) {
            if (h) out.push('\t');
            append_escaped(out, groups[g][h]);
        }
    }
    return out;
}

String hint_state(Str hint, bool disabled) {
    String s(disabled ? "~" : "");
    s.append(hint);
    return s;
}

String pad_chord_text(u16 mask, bool playstation) {
    String out;
    for (const PadButtonNames& b : PAD_BUTTON_NAMES) {
        if (!(mask & b.bit)) continue;
        if (!out.is_empty()) out.push('+');
        out.append(glyph_name(b.bit, playstation));
    }
    return out;
}

bool same_texts(const Vec<String>& a, const Vec<String>& b) {
    if (a.len() != b.len()) return false;
    for (usize i = 0; i < a.len(); i++)
        if (!a[i].str().eq(b[i])) return false;
    return true;
}

bool same_rows(const Vec<MenuRow>& a, const Vec<MenuRow>& b) {
    if (a.len() != b.len()) return false;
    for (usize i = 0; i < a.len(); i++)
        if (!same_row(a[i], b[i])) return false;
    return true;
}

bool same_snapshot(const Option<MenuSnapshot>& a, const Option<MenuSnapshot>& b) {
    if (!a || !b) return !a && !b;
    if (!a->title.str().eq(b->title) || !same_texts(a->path, b->path) || !same_rows(a->rows, b->rows)) return false;
    if (!same_option_text(a->filter, b->filter) || a->has_rows != b->has_rows) return false;
    if (a->has_rows && a->window_selection != b->window_selection) return false;
    return a->position == b->position && a->count == b->count && a->description.str().eq(b->description);
}

String menu_hints(const MenuSlot& slot, const MenuSnapshot& snap, bool ps) {
    bool normal = slot.action.has_value() && !slot.text_prompt;
    bool pad = slot.last_source_pad;
    bool unlocked = slot.state.experimental_unlocked;
    const MenuRow* row = snap.has_rows && snap.window_selection < snap.rows.len() ? &snap.rows[snap.window_selection]
                                                                                  : nullptr;
    u8 kind = row ? hint_kind(*row) : 0;
    u8 gate = row ? gate_state(*row, unlocked) : 1;
    bool bindable = row && kind != 1 && gate == 0;
    bool has_binding = row && !slot.state.pages.is_empty() && !slot.memory.bindings.is_empty() &&
                       row_binding(slot.memory.bindings, page_key(slot.memory, slot.state.pages.last()), *row).kind !=
                           BindChordKind::None;
    bool filter_typed = snap.filter && !snap.filter->is_empty();

    Vec<Vec<String>> groups;
    if (normal && slot.memory.capture) {
        bool pad_capture = slot.memory.capture_pad;
        Vec<String> capturing;
        capturing.push(tr(pad_capture ? "menu.hint.capture_pad" : "menu.hint.capture_keys"));
        groups.push(move(capturing));
        Vec<String> leaving;
        leaving.push(keys_hint("menu.hint.cancel", pad_capture ? (ps ? "Circle" : "B") : "Esc"));
        leaving.push(keys_hint("menu.hint.remove", pad_capture ? (ps ? "Square" : "X") : "Del"));
        groups.push(move(leaving));
        return join_hint_groups(groups);
    }
    Vec<String> moving;
    moving.push(keys_hint("menu.hint.navigate", pad ? "D-Pad" : "Up/Down"));
    if (snap.count > MENU_VISIBLE_ROWS) moving.push(keys_hint("menu.hint.page", pad ? (ps ? "L1/R1" : "LB/RB") : "PgUp/PgDn"));
    moving.push(hint_state(keys_hint("menu.hint.adjust", "Left/Right"), !(row && kind == 3 && gate == 0)));
    groups.push(move(moving));

    Vec<String> doing;
    doing.push(keys_hint("menu.hint.back", pad ? (ps ? "Circle" : "B") : (filter_typed ? "Esc" : "Esc/Backspace")));
    Str select_keys = pad ? (ps ? "Cross" : "A") : "Enter";
    static const Str SELECT_BY_KIND[4] = {"menu.hint.select", "menu.hint.open", "menu.hint.toggle", "menu.hint.next"};
    if (row && gate == 0) doing.push(keys_hint(SELECT_BY_KIND[kind], select_keys));
    else if (row && gate == 2) doing.push(keys_hint("menu.hint.unlock", select_keys));
    else doing.push(hint_state(keys_hint("menu.hint.select", select_keys), true));
    if (pad) {
        if (normal && slot.bind_button != 0) {
            String keys = pad_chord_text(slot.bind_button, ps);
            doing.push(hint_state(keys_hint("menu.hint.bind_hold", keys), !bindable));
            doing.push(hint_state(keys_clear_hint("menu.hint.unbind_hold", keys, ps ? "Square" : "X"),
                                  !(bindable && has_binding)));
        }
        if (!slot.text_prompt && slot.hint_pad_menu && slot.hint_close_chord != 0)
            doing.push(keys_hint(slot.hint_close_hold_ms != 0 ? "menu.hint.close_hold" : "menu.hint.close",
                                 pad_chord_text(slot.hint_close_chord, ps)));
    } else {
        if (normal && !slot.bind_key_text.is_empty()) {
            doing.push(hint_state(keys_hint("menu.hint.bind", slot.bind_key_text), !bindable));
            doing.push(hint_state(keys_clear_hint("menu.hint.unbind", slot.bind_key_text, "Del"),
                                  !(bindable && has_binding)));
        }
        if (!slot.close_key_text.is_empty() && !(slot.close_key_types && snap.filter))
            doing.push(keys_hint("menu.hint.close", slot.close_key_text));
    }
    groups.push(move(doing));

    if (!pad && snap.filter) {
        Vec<String> typing;
        typing.push(tr(slot.text_prompt ? "menu.hint.text" : "menu.hint.filter"));
        typing.push(hint_state(keys_hint("menu.hint.erase", "Backspace"), snap.filter->is_empty()));
        groups.push(move(typing));
    }
    return join_hint_groups(groups);
}

namespace {

// One row line, appended to `out`: kind, label, value, mark, status and keys, 8 bytes besides
// the texts.
void append_row_line(String& out, const MenuRow& row, const RowTag& tag) {
    switch (row.kind.tag) {
        case RowKindTag::Action: out.push('a'); break;
        case RowKindTag::Submenu: out.push('s'); break;
        case RowKindTag::Toggle: out.push(row.kind.on ? '1' : '0'); break;
        default: out.push('v'); break;
    }
    out.push('\t');
    append_escaped(out, row.label);
    out.push('\t');
    if (row.kind.is_value()) {
        append_escaped(out, value_text(row));
        if (!row.detail.is_empty()) {
            out.push(' ');
            append_escaped(out, row.detail);
        }
    } else {
        append_escaped(out, row.detail);
    }
    out.push('\t');
    out.push(row.marked ? '1' : '0');
    out.push('\t');
    if (tag.status != ' ') out.push(tag.status);
    out.push('\t');
    append_escaped(out, tag.keys);
}

}  // namespace

String row_line(const MenuRow& row, const RowTag& tag) {
    String out;
    append_row_line(out, row, tag);
    return out;
}

MenuSetArgs menu_set_args(const MenuSnapshot& snap, CSpan<RowTag> tags, Str hints) {
    MenuSetArgs a;
    a.title = snap.title;
    a.filter = snap.filter;
    a.counter = format("{} / {}", u64(snap.position), u64(snap.count));
    const RowTag no_tag;
    usize size = 0;
    for (usize i = 0; i < snap.rows.len(); i++) {
        const MenuRow& row = snap.rows[i];
        size += row.label.len() + row.detail.len() + (i < tags.size() ? tags[i].keys.len() : 0) + 24;
    }
    a.rows.reserve(size);
    for (usize i = 0; i < snap.rows.len(); i++) {
        if (i) a.rows.push('\n');
        append_row_line(a.rows, snap.rows[i], i < tags.size() ? tags[i] : no_tag);
    }
    a.selected = snap.has_rows ? i32(snap.window_selection) : -1;
    a.description = snap.description;
    a.search = tr("menu.search");
    a.no_matches = tr("menu.no_matches");
    a.path = tr("menu.home");
    for (const String& t : snap.path) {
        a.path.append(" > ");
        a.path.append(t);
    }
    a.hints = String(hints);
    return a;
}

String menu_movie_name(u16 mod_slot, u16 mod_count, u16 index) {
    String name = mod_count > 1 ? format("quarn_menu_{}", u64(mod_slot)) : String("quarn_menu");
    if (index != 0) name.append(format("_m{}", u64(index)));
    return name;
}

u16 menu_scene_id(u16 mod_slot, u16 index) { return u16(mod_slot + (index < 7 ? index : 7) * 8192); }

void forget_shown_view(MenuSlot& slot) {
    slot.shown_view.reset();
    slot.shown_hints = String();
    slot.shown_tags.clear();
    slot.shown_stale = true;
}

void present_menu(MenuSlot& slot, bool ps, const HandlerCtx& ctx, MenuMovieOps& ops) {
    if (slot.cannot_show) return;
    Option<MenuSnapshot> snap = menu_snapshot(slot.state);
    String hints;
    Vec<RowTag> tags;
    if (snap) {
        hints = menu_hints(slot, *snap, ps);
        if (slot.action && !slot.text_prompt) {
            // Without bindings or a capture no row has keys to show: the page key is not needed.
            const Option<BindCapture>& capture = slot.memory.capture;
            bool keyed = capture || !slot.memory.bindings.is_empty();
            String key = keyed ? page_key(slot.memory, slot.state.pages.last()) : String();
            tags.reserve(snap->rows.len());
            for (const MenuRow& row : snap->rows) {
                RowTag t;
                t.status = status_char(row, slot.state.experimental_unlocked);
                if (keyed) {
                    if (capture && capture->page_key.str().eq(key) && is_row_id(row, capture->row_id)) t.keys = String("...");
                    else t.keys = chord_text(row_binding(slot.memory.bindings, key, row));
                }
                tags.push(move(t));
            }
        }
        // While a row is being bound, the description line says how.
        if (slot.memory.capture) {
            TrArg args[] = {{"label", slot.memory.capture->label}};
            snap->description = tr_args(slot.memory.capture_pad ? "menu.bind.pad" : "menu.bind.keys", args);
        }
    }
    if (!slot.shown_stale && same_snapshot(snap, slot.shown_view) && hints.str().eq(slot.shown_hints) &&
        same_tags(tags, slot.shown_tags))
        return;

    if (!slot.movie) {
        if (!snap) return;
        Result<MenuMovie, String> made =
            ops.create(menu_movie_name(link().mod_slot, mod_count(), slot.index), menu_scene_id(link().mod_slot, slot.index));
        if (made.is_err()) {
            log_args("menu: can't be shown: {}", made.error());
            close_unshowable(slot, ctx);
            return;
        }
        log_line("menu: movie loaded");
        slot.movie = some(made.release_value());
    }
    MenuMovie& movie = *slot.movie;
    MovieCall r;
    if (!snap) {
        r = ops.hide(movie);
    } else {
        if (!movie.on_screen) {
            if (!ops.loaded(movie)) return;
            Result<void, String> shown = ops.show(movie);
            if (shown.is_err()) {
                log_args("menu: can't be shown: {}", shown.error());
                close_unshowable(slot, ctx);
                return;
            }
            log_line("menu: on screen");
            movie.on_screen = true;
        }
        r = ops.set(movie, menu_set_args(*snap, CSpan<RowTag>(tags.data(), tags.len()), hints));
    }
    if (r == MovieCall::NotReady) return;
    bool nothing_before = !slot.shown_view;
    if (r == MovieCall::Failed) {
        log_line("menu: the movie didn't take the update");
        if (nothing_before && snap) {
            close_unshowable(slot, ctx);
            return;
        }
    } else if (snap) {
        if (nothing_before) log_line("menu: shown");
        if (nothing_before || !slot.shown_view->title.str().eq(snap->title)) log_page(*snap);
    }
    slot.shown_view = move(snap);
    slot.shown_hints = move(hints);
    slot.shown_tags = move(tags);
    slot.shown_stale = false;
}

}  // namespace quarn
