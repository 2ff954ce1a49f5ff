#include "quarn/menu_tick.h"

#include "base/atomic.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pad_controls.h"
#include "quarn-rt/pad_input.h"
#include "quarn/actions.h"
#include "quarn/i18n.h"
#include "quarn/menu_driver.h"
#include "quarn/menu_gather.h"
#include "quarn/menu_presenter.h"
#include "quarn/prompts.h"

namespace quarn {

using namespace quarn_rt;

namespace {

// A pad source's buttons as "0x1000", or "none" when it gave no reading.
String mask_text(const PadState& p, bool gave) {
    if (!gave) return String("none");
    return format("{:#06x}", u64(p.buttons));
}

String pad_sources_text(const InputSample& sample) {
    String t("pad sources: xinput/bus ");
    t.append(mask_text(sample.xinput, sample.xinput.connected == 1));
    t.append(", gameinput ");
    if (pad_present(sample.gameinput)) t.append(mask_text(sample.gameinput, true));
    else t.append(gameinput_status_text(gameinput_status()));
    t.append(", game pad ");
    t.append(mask_text(sample.game_pad, pad_present(sample.game_pad)));
    t.append(sample.keyboard_busy ? ", keyboard busy" : ", keyboard idle");
    return t;
}

// The slot's input state from what is down now.
void reset_slot_input(FrameworkState& s, MenuSlot& slot, const KeySnapshot& keys, const InputSample& sample,
                      u64 now_ms) {
    menu_keys_reset(slot, keys);
    menu_input_reset(slot, sample, menu_keyboard_nav_bits(keys), s.pad_menu.chord, now_ms);
}

// The first key combination of the slot's action, when it has one.
Option<KeyCombo> close_combo(const FrameworkState& s, const MenuSlot& slot) {
    if (!slot.action || *slot.action >= s.actions.len()) return None;
    const Vec<KeyCombo>& combos = s.actions[*slot.action].combos;
    if (combos.is_empty()) return None;
    return some(combos[0]);
}

// The first `max` characters of a text.
String first_chars(Str s, usize max) {
    usize i = 0, n = 0;
    while (i < s.size() && n < max) {
        utf8_next_lossy(s, i);
        n++;
    }
    return String(s.sub(0, i));
}

void call_prompt_handler(TextPromptHandler& handler, const HandlerCtx& ctx) {
    if (!handler) return;
    Res<> r = handler(ctx, None);
    if (r.is_err()) log_args("text prompt: the answer's handler failed: {}", r.error());
}

}  // namespace

void hold_game_input(u64 until, u64 now_ms) {
    bus_raise_input_hold(until, now_ms);
    hold_back_all_controls();
}

bool any_menu_open(const FrameworkState& s) { return open_menu_slot(s.menus).has_value(); }

void toggle_menu(FrameworkState& s, usize index, u64 now_ms) {
    if (index >= s.menus.len()) return;
    for (usize i = 0; i < s.menus.len(); i++)
        if (i != index && s.menus[i].is_open()) return;
    MenuSlot& slot = s.menus[index];
    u64 h = now_ms + MENU_INPUT_HOLDOFF_MS;
    HandlerCtx ctx = handler_ctx(s, now_ms);
    KeySnapshot keys = key_snapshot();
    InputSample sample = sample_inputs(keys, now_ms);
    if (slot.is_open()) {
        clear_pages(slot.state);
        reset_slot_input(s, slot, keys, sample, now_ms);
        slot.holdoff_until = h;
        bus_raise_input_hold(h, now_ms);
        if (slot.text_prompt) return;
        Res<> r = slot.provider->handle_event(ctx, slot.state, MenuEvent::closed());
        if (r.is_err()) log_args("menu: {}", r.error());
        return;
    }
    if (slot.cannot_show) {
        log_line("menu: not opened, it can't be shown (see the earlier `menu:` line)");
        notify(tr("runtime.menu_unsupported"));
        return;
    }
    Res<MenuPage> root = slot.provider->root_page(ctx);
    if (root.is_err()) {
        log_args("menu: can't open: {}", root.error());
        return;
    }
    slot.state.experimental_unlocked = slot.memory.unlocked;
    reset_to_page(slot.state, root.release_value());
    log_args("menu opened; {}", pad_sources_text(sample));
    reset_slot_input(s, slot, keys, sample, now_ms);
    slot.holdoff_until = h;
    hold_game_input(h, now_ms);
}

void menu_input_phase(FrameworkState& s, const KeySnapshot& keys, u64 now_ms, Vec<u64>& triggered) {
    if (s.menus.is_empty()) return;
    pad_host_hold_back(s, keys, now_ms);
    Option<usize> open = open_menu_slot(s.menus);
    for (usize i = 0; i < s.menus.len(); i++)
        if (!open || i != *open) s.menus[i].commands.clear();

    // The pads are read only when a menu or a row on a pad chord needs them this tick.
    bool need_pad = open.has_value() || !s.row_keys.pads.is_empty();
    for (const MenuSlot& slot : s.menus) need_pad = need_pad || now_ms < slot.holdoff_until;
    if (!need_pad) {
        row_keys_input(s.row_keys, keys, 0, false, now_ms, triggered);
        return;
    }
    InputSample sample = sample_inputs(keys, now_ms);

    if (!open) {
        // A key or button that opened or closed a menu keeps the hold-off alive until it is let go.
        u16 pad_down = merge_pad_sources(sample).buttons & (s.pad_menu.chord | MENU_PAD_BUTTONS);
        bool menu_keys = menu_key_down(keys);
        for (MenuSlot& slot : s.menus) {
            if (now_ms >= slot.holdoff_until) continue;
            bool down = menu_keys || pad_down != 0;
            if (!down && slot.action && *slot.action < s.actions.len())
                for (const KeyCombo& c : s.actions[*slot.action].combos) down = down || key_down(keys, c.key);
            if (down) slot.holdoff_until = now_ms + MENU_INPUT_HOLDOFF_MS;
        }
    } else {
        MenuSlot& slot = s.menus[*open];
        GatherSettings g;
        g.chord = s.pad_menu.chord;
        g.bind_allowed = !slot.text_prompt && slot.action.has_value();
        g.bind_key = slot.bind_key;
        g.bind_button = slot.bind_button;
        gather_menu_inputs(slot, keys, sample, g, now_ms);

        // Typing into the menu keeps hotkeys away, except the menu's own when it types nothing.
        bool typing = slot.text_prompt || (slot.is_open() && slot.state.pages.last().filter);
        bool own_kept = !typing;
        if (typing && slot.action && *slot.action < s.actions.len())
            for (const KeyCombo& c : s.actions[*slot.action].combos)
                if (combo_held(c, keys) && (c.ctrl || c.alt || !menu_key_types(c.key))) own_kept = true;
        Vec<u64> kept;
        if (own_kept && slot.action)
            for (u64 id : triggered)
                if (id == *slot.action) kept.push(id);
        triggered = move(kept);
        slot.holdoff_until = now_ms + MENU_INPUT_HOLDOFF_MS;
    }
    // Rows on keys and pad chords fire only while no menu is open.
    row_keys_input(s.row_keys, keys, merge_pad_sources(sample).buttons, open.has_value(), now_ms, triggered);

    u64 latest = 0;
    for (const MenuSlot& slot : s.menus)
        if (slot.holdoff_until > latest) latest = slot.holdoff_until;
    if (latest > now_ms) hold_game_input(latest, now_ms);
}

void text_prompt_phase(FrameworkState& s, u64 now_ms) {
    if (!s.cell.rt.text_prompt_request) return;
    TextPromptRequest req = move(*s.cell.rt.text_prompt_request);
    s.cell.rt.text_prompt_request.reset();
    if (s.menus.is_empty()) s.menus.push(menu_slot_new());
    HandlerCtx ctx = handler_ctx(s, now_ms);
    MenuSlot& slot = s.menus[0];
    if (any_menu_open(s) || slot.cannot_show) {
        log_args("text prompt `{}`: not shown, {}", req.title,
                 slot.cannot_show ? Str("the menu can't be shown") : Str("the mod's menu is open"));
        call_prompt_handler(req.handler, ctx);
        return;
    }
    String text = first_chars(req.initial, MENU_FILTER_MAX_CHARS);
    MenuPage page = page_new(TEXT_PROMPT_PAGE_ID, req.title, text_prompt_rows(text));
    page.filter = some(text);
    reset_to_page(slot.state, move(page));
    KeySnapshot keys = key_snapshot();
    reset_slot_input(s, slot, keys, sample_inputs(keys, now_ms), now_ms);
    slot.commands.clear();
    slot.text_prompt = some(TextPrompt{move(text), move(req.handler)});
    s.cell.rt.text_prompt = 1;
}

void menu_phase(FrameworkState& s, u64 now_ms) {
    HandlerCtx ctx = handler_ctx(s, now_ms);
    for (MenuSlot& slot : s.menus) {
        MenuTickInfo info;
        info.now_ms = now_ms;
        if (slot.is_open()) {
            Option<KeyCombo> combo = close_combo(s, slot);
            if (combo) {
                info.close_key_text = combo_text(*combo);
                info.close_key_types = !combo->ctrl && !combo->alt && menu_key_types(combo->key);
            }
            info.pad_menu = s.settings.pad_menu != 0;
            info.close_chord = s.pad_menu.chord;
            info.close_hold_ms = s.pad_menu.hold_ms;
            info.store = store_access(ctx);
            info.actions = CSpan<Action>(s.actions.data(), s.actions.len());
        }
        if (menu_run_commands(slot, ctx, info)) s.cell.rt.text_prompt = 0;
        if (slot.is_open()) slot.holdoff_until = now_ms + MENU_INPUT_HOLDOFF_MS;
        if (slot.is_open() || now_ms < slot.holdoff_until) hold_game_input(slot.holdoff_until, now_ms);
        bool playstation = current_glyph_style(s.cell.rt.prompts, s.cell.rt.bus, now_ms) == GLYPH_PLAYSTATION;
        present_menu(slot, playstation, ctx, menu_movie_ops());
    }
}

void menus_unload(FrameworkState& s, u64 now_ms) {
    HandlerCtx ctx = handler_ctx(s, now_ms);
    MenuMovieOps& ops = menu_movie_ops();
    for (MenuSlot& slot : s.menus) {
        if (slot.text_prompt) {
            slot.text_prompt.reset();
            s.cell.rt.text_prompt = 0;
        }
        clear_pages(slot.state);
        forget_shown_view(slot);
        present_menu(slot, false, ctx, ops);
        // The movie goes too: nothing of this copy may stay registered with the game's UI.
        if (slot.movie) {
            ops.release(*slot.movie);
            slot.movie.reset();
        }
    }
}

}  // namespace quarn
