/*
 * Turns a held pad chord into opening or closing a menu, and settles with the other mods on the
 * bus which of them answers it. pad_menu_tick drives this: run_election refreshes the chord, hold
 * time and hosting flag in PadMenuState, share_pad publishes buttons, the chord timer runs on the
 * sampled buttons, and fire acts when it completes. With several menus fire installs a PadPicker,
 * whose choice comes back through own_menu_request or goes out as a bus call. pad_host_hold_back
 * relies on the hosting flag and chord left by the last election.
 */
#include "quarn/pad_menu.h"

#include "base/atomic.h"
#include "base/sort.h"
#include "base/utf8.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pad.h"
#include "quarn-rt/pad_controls.h"
#include "quarn-rt/pad_input.h"
#include "quarn/actions.h"
#include "quarn/bus_values.h"
#include "quarn/i18n.h"
#include "quarn/menu_gather.h"
#include "quarn/state.h"

namespace quarn {

using namespace quarn_rt;

namespace {

// Set by run_election and read through pad_chord_static. Relaxed atomics suffice because the value
// stands alone: no other data is published with it.
constinit u16 g_pad_chord_static = 0;


bool host_export(const BusExportInfo& e, Str owner, Str name) {
    return e.owner_alive && e.kind == EXPORT_KIND_HOST && e.owner.str().eq(owner) && e.name.str().eq(name);
}

// The lower-case form of one scalar value: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// capitals; every other value stands for itself.
u32 lower_cp(u32 c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x137 && (c & 1) == 0) return c + 1;
    if (c >= 0x139 && c <= 0x148 && (c & 1) == 1) return c + 1;
    if (c >= 0x14A && c <= 0x177 && (c & 1) == 0) return c + 1;
    if (c == 0x178) return 0xFF;
    if ((c == 0x179 || c == 0x17B || c == 0x17D)) return c + 1;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    // These capitals lie 80 below their small forms, not 32: 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

String lower_text(Str s) {
    String out;
    out.reserve(s.len);
    usize i = 0;
    while (i < s.len) {
        char buf[4];
        usize n = utf8_encode(lower_cp(utf8_next_lossy(s, i)), buf);
        for (usize k = 0; k < n; k++) out.push(buf[k]);
    }
    return out;
}

}  // namespace

Option<u64> plain_decimal(Str text) {
    Str t = text.trim();
    // One sign goes before the digit check, so "+12" gives 12, while "++12" and "+" alone give
    // none.
    if (t.starts_with("+")) t = t.sub(1);
    if (t.is_empty()) return None;
    u64 v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return None;
        // The builtins report a result that does not fit in 64 bits: 18446744073709551615 is
        // accepted, one more gives none instead of wrapping to 0.
        if (__builtin_mul_overflow(v, u64(10), &v) || __builtin_add_overflow(v, u64(c - '0'), &v)) return None;
    }
    return v;
}

u16 pad_chord_static() { return atomic_load_relaxed(&g_pad_chord_static); }
void set_pad_chord_static(u16 chord) { __atomic_store_n(&g_pad_chord_static, chord, __ATOMIC_RELAXED); }

Vec<MenuExport> menu_exports(const Vec<BusExportInfo>& exports) {
    Vec<MenuExport> out;
    for (const BusExportInfo& e : exports)
        if (e.owner_alive && e.kind == EXPORT_KIND_MENU) out.push(MenuExport{e.owner, e.name, e.text, e.owner_slot});
    return out;
}

u32 pad_host_score(const Vec<BusExportInfo>& exports, Str owner) {
    u32 best = 0;
    for (const BusExportInfo& e : exports) {
        if (!host_export(e, owner, "pad_host")) continue;
        Option<u64> v = plain_decimal(e.text);
        // A number above 32 bits is passed over, not clamped, so 4294967296 scores as if the
        // export were absent.
        if (v && *v <= 0xFFFFFFFFull && u32(*v) > best) best = u32(*v);
    }
    return best;
}

Option<MenuExport> elect_pad_host(const Vec<BusExportInfo>& exports) {
    Vec<MenuExport> menus = menu_exports(exports);
    if (menus.is_empty()) return None;
    // The first pass finds the highest score, the second returns the first menu holding it. With
    // scores 0, 3, 3 the second menu wins, so table order breaks ties and mods that read the same
    // table agree. Without any score, best stays 0 and the first menu is taken.
    u32 best = 0;
    for (const MenuExport& m : menus) {
        u32 v = pad_host_score(exports, m.owner);
        if (v > best) best = v;
    }
    for (const MenuExport& m : menus)
        if (pad_host_score(exports, m.owner) == best) return some(m);
    return None;
}

PadChordChoice elected_chord(const Vec<BusExportInfo>& exports, Option<Str> host, u16 chord, u64 hold_ms) {
    if (!host) return {chord, hold_ms};
    for (const BusExportInfo& e : exports) {
        if (!host_export(e, *host, "pad_chord")) continue;
        Str t = e.text;
        isize semi = t.find(';');
        // A malformed entry does not end the search; the host's next `pad_chord` export gets its
        // turn.
        if (semi < 0) continue;
        auto c = parse_pad_chord(t.sub(0, usize(semi)));
        Option<u64> ms = plain_decimal(t.sub(usize(semi) + 1));
        if (c.is_err() || !ms) continue;
        return {c.value().mask, *ms < PAD_HOLD_MAX_MS ? *ms : PAD_HOLD_MAX_MS};
    }
    return {PAD_GUEST_CHORD, hold_ms};
}

bool picker_title_less(Str a, Str b) {
    // The bytes are compared unsigned, so accented or Cyrillic titles follow ASCII ones. "Map" and
    // "map" count as equal.
    String la = lower_text(a), lb = lower_text(b);
    usize n = la.len() < lb.len() ? la.len() : lb.len();
    for (usize i = 0; i < n; i++)
        if (u8(la.str()[i]) != u8(lb.str()[i])) return u8(la.str()[i]) < u8(lb.str()[i]);
    return la.len() < lb.len();
}

Box<PadPicker> picker_new(Vec<MenuExport> candidates, Str own_name, bool* own_request) {
    Box<PadPicker> p = Box<PadPicker>::make();
    // The sort must come before any page is built, because rows and events refer to candidates by
    // position. Being stable, it leaves equal titles in table order.
    stable_sort(candidates.span(),
                [](const MenuExport& a, const MenuExport& b) { return picker_title_less(a.title, b.title); });
    p->candidates = move(candidates);
    p->own_name = String(own_name);
    p->own_request = own_request;
    return p;
}

Res<MenuPage> PadPicker::root_page(const HandlerCtx&) {
    Vec<MenuRow> rows;
    for (const MenuExport& c : candidates) rows.push(row_new(c.title, RowKind::submenu()));
    return page_new(PICKER_PAGE_ID, tr("pad.picker_title"), move(rows));
}

Res<> PadPicker::handle_event(const HandlerCtx& ctx, MenuState& state, MenuEvent event) {
    if (event.kind != MenuEventKind::Activated || event.row >= candidates.len()) return Res<>();
    const MenuExport& c = candidates[event.row];
    clear_pages(state);
    bool own = own_slot ? c.owner_slot == *own_slot : c.owner.str().eq(own_name);
    if (own) {
        // Only the flag is set here; pad_menu_tick opens slot 0 when it next runs, after this
        // handler has returned.
        if (own_request) *own_request = true;
        return Res<>();
    }
    Option<BusRegion*> r = bus_find();
    bool opened = false;
    if (r) opened = bus_call_slot(*r, c.owner_slot, c.owner, BUS_CODE_QUEUE_ACTION, c.name, ctx.now_ms).ok();
    if (!opened) log_args("pad menu: {} didn't open its menu", c.owner);
    return Res<>();
}

namespace {

// The host is the slot that owns the elected menu export.
bool hosts(const MenuExport& host, const BusAttachment& bus) { return bus.attached && host.owner_slot == bus.slot; }

void run_election(FrameworkState& s, u64 now_ms) {
    PadMenuState& p = s.pad_menu;
    // 0 means never elected, so a clock reading of 0 is stored as 1; otherwise the next tick would
    // elect again.
    p.last_election_ms = now_ms == 0 ? 1 : now_ms;
    BusAttachment& bus = s.cell.rt.bus;
    Vec<BusExportInfo> exports;
    if (bus.attached) exports = bus_list_exports(bus.region, now_ms);
    Option<MenuExport> host = elect_pad_host(exports);
    Option<Str> host_name;
    if (host) host_name = host->owner.str();
    PadChordChoice c = elected_chord(exports, host_name, s.settings.pad_menu_chord, s.settings.pad_menu_hold_ms);
    bool hosting = host && hosts(*host, bus);
    // Compared before the fields below are overwritten; afterwards no change could be seen.
    bool changed = c.hold_ms != p.hold_ms || hosting != p.hosting || c.chord != p.chord;
    p.chord = c.chord;
    p.hold_ms = c.hold_ms;
    p.hosting = hosting;
    p.host_known = bool(host);
    set_pad_chord_static(c.chord);
    String chord = pad_chord_join(c.chord);
    // The move is logged only with a change of what is in use, so a host that keeps moving ahead
    // of a menu export published before it does not log every second.
    bool moved = hosting && bus_menu_export_first(bus);
    if (moved && changed)
        log_args("pad menu: this mod hosts the chord, {} held {} ms (its menu moved first on the bus for older mods)",
                 chord, c.hold_ms);
    else if (changed)
        log_args("pad menu: {} held {} ms, hosted by {}", chord, c.hold_ms, host ? host->owner.str() : Str("no mod"));
}

void share_pad(PadMenuState& p, const InputSample& sample, u64 now_ms) {
    if (p.hosting && bus_input_held(now_ms)) {
        u16 buttons = 0;
        if (!sample.keyboard_busy) {
            if (pad_present(sample.gameinput)) buttons |= sample.gameinput.buttons;
            if (pad_present(sample.game_pad)) buttons |= sample.game_pad.buttons;
        }
        bus_share_pad(now_ms, buttons);
        p.sharing = true;
    } else if (p.sharing) {
        // One final write of 0 when sharing ends keeps the last pressed buttons from staying on
        // the bus; the flag stops later ticks from repeating it.
        p.sharing = false;
        bus_share_pad(now_ms, 0);
    }
}

// What a completed chord does, in order of precedence: an open menu of this mod is closed, unless
// it has a text prompt, which makes the chord do nothing; input held on the bus leaves everything
// alone; otherwise the host opens its menu or the picker.
void fire(FrameworkState& s, Str chord, u64 now_ms) {
    PadMenuState& p = s.pad_menu;
    for (usize i = 0; i < s.menus.len(); i++) {
        if (!s.menus[i].is_open()) continue;
        if (s.menus[i].text_prompt) return;
        log_args("pad menu: closed with {}", chord);
        toggle_menu(s, i, now_ms);
        return;
    }
    if (bus_input_held(now_ms)) return;  // another mod's menu is open
    BusAttachment& bus = s.cell.rt.bus;
    // The election is repeated on a fresh export list, since the stored result may be about a
    // second old. With no host, as when there is no bus, this mod opens its own menu.
    Vec<BusExportInfo> exports;
    if (bus.attached) exports = bus_list_exports(bus.region, now_ms);
    Vec<MenuExport> menus = menu_exports(exports);
    Option<MenuExport> host = elect_pad_host(exports);
    if (!host) {
        toggle_menu(s, 0, now_ms);
        return;
    }
    if (!hosts(*host, bus)) return;  // that mod answers the chord
    if (menus.len() == 1) {
        log_args("pad menu: opened with {}", chord);
        toggle_menu(s, 0, now_ms);
        return;
    }
    // The slot is made once and reused, its index being its position in s.menus; each opening
    // replaces the provider with one built from the current exports.
    if (!p.picker_slot) {
        MenuSlot slot = menu_slot_new();
        slot.index = u16(s.menus.len());
        p.picker_slot = s.menus.len();
        s.menus.push(move(slot));
    }
    log_args("pad menu: picker with {} mod menus", u64(menus.len()));
    Box<PadPicker> picker = picker_new(move(menus), s.mod_name, &p.own_menu_request);
    picker->own_slot = bus.slot;
    s.menus[*p.picker_slot].provider = move(picker);
    toggle_menu(s, *p.picker_slot, now_ms);
}

}  // namespace

void pad_host_hold_back(FrameworkState& s, const KeySnapshot& keys, u64 now_ms) {
    PadMenuState& p = s.pad_menu;
    if (!p.hosting) {
        p.holding = false;
        return;
    }
    if (bus_input_held(now_ms)) {
        p.holding = true;
        hold_back_all_controls();
        return;
    }
    if (!p.holding) return;
    u16 pad = merge_pad_sources(sample_inputs(keys, now_ms)).buttons & (p.chord | MENU_PAD_BUTTONS);
    if (menu_key_down(keys) || pad != 0) {
        // A button still down after the menu closed would otherwise reach the game. Each pass that
        // finds one asks for another 350 ms: seen at 10000, the hold runs to 10350.
        bus_raise_input_hold(now_ms + PAD_CHORD_HOLD_BACK_MS, now_ms);
        hold_back_all_controls();
        return;
    }
    p.holding = false;
}

void pad_menu_tick(FrameworkState& s, const KeySnapshot& keys, u64 now_ms) {
    PadMenuState& p = s.pad_menu;
    // Taken ahead of the settings check below, and opened only if closed, because toggling would
    // close a menu already open.
    if (p.own_menu_request) {
        p.own_menu_request = false;
        if (!s.menus.is_empty() && !s.menus[0].is_open()) toggle_menu(s, 0, now_ms);
    }
    if (!s.settings.pad_menu || s.menus.is_empty() || !s.menus[0].action) return;
    if (p.last_election_ms == 0 || now_ms - p.last_election_ms >= ELECTION_INTERVAL_MS) run_election(s, now_ms);
    InputSample sample = sample_inputs(keys, now_ms);
    share_pad(p, sample, now_ms);
    u16 down = p.chord & merge_pad_sources(sample).buttons;
    // The early hold-back starts only with the whole chord down. The guest chord is left out, so
    // merely pressing L3 and R3 does not start it before the hold completes.
    if (p.chord != PAD_GUEST_CHORD && down == p.chord && p.host_known) {
        if (p.held_back_until == 0) log_args("pad menu: {} down, game controls held back", pad_chord_join(p.chord));
        p.held_back_until = now_ms + PAD_CHORD_HOLD_BACK_MS;
    }
    if (p.held_back_until != 0) {
        // Once started, a single chord button still down keeps it going: last seen down at 10000,
        // it ends at 10350.
        if (down != 0) p.held_back_until = now_ms + PAD_CHORD_HOLD_BACK_MS;
        else if (now_ms >= p.held_back_until) p.held_back_until = 0;
        if (p.held_back_until != 0) hold_back_all_controls();
    }
    if (!pad_chord_step(p.timer, p.chord, down, p.hold_ms, now_ms)) return;
    String chord = pad_chord_join(p.chord);
    log_args("pad menu: {} held {} ms", chord, p.hold_ms);
    // Needed for the guest chord too, which the check above skipped; from here the same countdown
    // runs until its buttons are up.
    p.held_back_until = now_ms + PAD_CHORD_HOLD_BACK_MS;
    hold_back_all_controls();
    fire(s, chord, now_ms);
}

}  // namespace quarn
