/*
 * Runs the commands queued for a menu slot each tick, turning menu inputs into events that go to
 * the slot's text prompt if it has one, and to the menu's provider otherwise. A value change is
 * already on the page when its event is dispatched, so the dispatcher keeps a copy of the row to
 * remember the value or put the old one back. The page stack in the slot's state decides whether a
 * menu is open, so emptying it ends the command loop. After the commands, the prompt is answered
 * first, and then the provider hears of the frame or the close.
 */
#include "quarn/menu_driver.h"

#include "quarn-rt/game_routines.h"
#include "quarn-rt/log.h"
#include "quarn/i18n.h"
#include "quarn/menu_bindings.h"

namespace quarn {

using namespace quarn_rt;

namespace {

// The first page from the top of the stack with this id.
MenuPage* find_page(MenuState& s, u32 id) {
    // The index is unsigned, so i runs from the length down to 1 and i - 1 never wraps; an empty
    // stack yields null.
    for (usize i = s.pages.len(); i > 0; i--)
        if (s.pages[i - 1].id == id) return &s.pages[i - 1];
    return nullptr;
}

bool same_id(const Option<Str>& a, const Option<Str>& b) {
    // Two rows without ids count as the same, while one id against none does not.
    if (!a || !b) return !a && !b;
    return a->eq(*b);
}

// What a text prompt got this tick: nothing yet, or an answer (possibly none: cancelled).
struct PromptAnswer {
    // Kept apart from the text so that a cancel (given, no text) differs from no answer yet.
    bool given = false;
    Option<String> text;
};

void prompt_event(MenuSlot& slot, const MenuEvent& e, PromptAnswer& answer) {
    TextPrompt& prompt = *slot.text_prompt;
    switch (e.kind) {
        case MenuEventKind::Activated:
            if (e.page_id != TEXT_PROMPT_PAGE_ID || e.row > 1) return;
            // Emptying the stack closes the slot, so commands queued behind this one are dropped.
            clear_pages(slot.state);
            answer.given = true;
            if (e.row == 0) answer.text = some(prompt.text);
            return;
        case MenuEventKind::Closed: answer.given = true; return;
        case MenuEventKind::FilterChanged: {
            if (e.page_id != TEXT_PROMPT_PAGE_ID) return;
            prompt.text = e.text;
            // The page can be gone already, in which case only the stored text is updated.
            MenuPage* page = find_page(slot.state, TEXT_PROMPT_PAGE_ID);
            if (page) page_set_rows(*page, text_prompt_rows(prompt.text));
            return;
        }
        default: return;
    }
}

void answer_prompt(MenuSlot& slot, const HandlerCtx& ctx, Option<String> text) {
    // The prompt leaves the slot before its handler runs, so the handler finds the slot without
    // one and the answer is given once.
    TextPrompt prompt = move(*slot.text_prompt);
    slot.text_prompt.reset();
    if (!prompt.handler) return;
    // A view into the text parameter, valid only until this function returns.
    Option<Str> answer;
    if (text) answer = some(text->str());
    Res<> r = prompt.handler(ctx, answer);
    if (r.is_err()) log_args("text prompt: the answer's handler failed: {}", r.error());
}

}  // namespace

MenuSlot menu_slot_new() {
    MenuSlot s;
    // The slot starts with a provider because the tick code dereferences it without a null check.
    s.provider = Box<MenuProvider>::make();
    return s;
}

Vec<MenuRow> text_prompt_rows(Str text) {
    Vec<MenuRow> rows;
    // The order matters: prompt_event takes row 0 as OK and row 1 as Cancel.
    MenuRow ok = row_with_help(row_new(tr("prompt.ok"), RowKind::action()), tr("prompt.enter_accepts"));
    ok.detail = String(text);
    rows.push(move(ok));
    rows.push(row_with_help(row_new(tr("prompt.cancel"), RowKind::action()), tr("prompt.escape_cancels")));
    return rows;
}

void menu_notice(Str text) {
    log_args("menu: {}", text);
    notify(text);
}

Res<> dispatch_menu_event(MenuMemory& memory, MenuProvider& provider, const HandlerCtx& ctx, MenuState& state,
                          MenuEvent event, const StoreAccess& store) {
    // The row as the change left it, to put the old value back should the provider refuse it.
    Option<LastChange> undo = move(state.last_change);
    // Cleared before the provider runs so that a later event cannot undo or remember this change
    // again.
    state.last_change.reset();
    Option<MenuRow> changed;
    if (undo) {
        MenuPage* page = find_page(state, undo->page_id);
        // Copied, not pointed to, since the provider may rebuild or remove the page while handling
        // the event.
        if (page && undo->row < page->rows.len()) changed = some(page->rows[undo->row]);
    }
    // Must come before the provider can alter the pages and before the event is moved away.
    Option<NavStep> step = nav_step_before(memory, state, event);
    Res<> r = provider.handle_event(ctx, state, move(event));
    if (r.is_ok() && changed) {
        MenuPage* page = find_page(state, undo->page_id);
        if (page) {
            // The provider may have adjusted the value, so its present row is preferred. If row 3
            // was changed and the page now has only 3 rows, index 3 is out of range and the copy
            // is remembered instead.
            bool same = undo->row < page->rows.len() && same_id(page->rows[undo->row].id, changed->id);
            remember_value(memory, page_key(memory, *page), same ? page->rows[undo->row] : *changed, store);
        }
    }
    if (r.is_err() && changed) {
        MenuPage* page = find_page(state, undo->page_id);
        if (page && undo->row < page->rows.len()) {
            MenuRow& row = page->rows[undo->row];
            // Both id and label must match, or the old value could land on a different row that
            // now sits at this index.
            if (same_id(row.id, changed->id) && row.label.str().eq(changed->label)) row.kind = undo->old;
        }
        String error = error_text(r.error());
        TrArg args[] = {{"label", changed->label}, {"error", error}};
        menu_notice(tr_args("menu.failed", args));
    }
    if (step) extend_nav_path(memory, state, *step, store);
    return r;
}

void close_menu(MenuMemory& memory, MenuProvider& provider, const HandlerCtx& ctx, MenuState& state) {
    if (state.is_open()) {
        clear_pages(state);
        Res<> r = provider.handle_event(ctx, state, MenuEvent::closed());
        if (r.is_err()) log_args("menu: {}", r.error());
    }
    provider.on_closed(ctx);
    // Has to be read before the state is replaced below; the memory carries the unlock over to the
    // next opening.
    if (state.experimental_unlocked) memory.unlocked = true;
    state = MenuState();
}

Option<usize> open_menu_slot(const Vec<MenuSlot>& slots) {
    for (usize i = 0; i < slots.len(); i++)
        if (slots[i].is_open()) return some(i);
    return None;
}

bool menu_run_commands(MenuSlot& slot, const HandlerCtx& ctx, const MenuTickInfo& info) {
    bool answered = false;
    if (slot.is_open()) {
        slot.close_key_text = info.close_key_text;
        slot.close_key_types = info.close_key_types;
        slot.hint_pad_menu = info.pad_menu;
        slot.hint_close_chord = info.close_chord;
        slot.hint_close_hold_ms = info.close_hold_ms;
        // Taken out of the slot first, so a command queued while these run waits for the next tick
        // and the loop's list stays unchanged.
        Vec<MenuCommand> commands = move(slot.commands);
        slot.commands = Vec<MenuCommand>();
        PromptAnswer answer;
        bool tracked = slot.action && !slot.text_prompt;
        if (tracked) track_page_values(slot.memory, slot.state.pages, info.store);
        for (const MenuCommand& c : commands) {
            // An earlier command may have closed the menu; with OK then Down queued in a prompt,
            // Down is never run.
            if (!slot.is_open()) break;
            if (c.kind == MenuCommandKind::BindRequest) {
                if (tracked) start_capture(slot, c.pad);
                continue;
            }
            if (c.kind == MenuCommandKind::Cancel) {
                end_capture(slot);
                continue;
            }
            if (c.kind == MenuCommandKind::Captured) {
                BindRules rules;
                rules.actions = info.actions;
                rules.menu_chord = info.pad_menu ? info.close_chord : 0;
                save_capture(slot, c.chord, rules, info.store);
                continue;
            }
            // During a capture plain inputs are dropped, so the keys being bound do not also work
            // the menu; Cancel and Captured were handled above.
            if (slot.memory.capture) continue;
            if (!c.repeat && nav_bit(c.input)) log_args("menu: {}", menu_input_text(c.input));
            Option<MenuEvent> e = menu_input(slot.state, c.input, c.repeat);
            if (slot.state.notice) {
                notify(*slot.state.notice);
                slot.state.notice.reset();
            }
            if (!e) continue;
            if (slot.text_prompt) {
                prompt_event(slot, *e, answer);
                continue;
            }
            Res<> r = dispatch_menu_event(slot.memory, *slot.provider, ctx, slot.state, move(*e), info.store);
            if (r.is_err()) log_args("menu: {}", r.error());
        }
        if (slot.state.experimental_unlocked) slot.memory.unlocked = true;
        // A stack emptied without an answer counts as a cancel, since the text is still none.
        if (slot.text_prompt && (answer.given || !slot.is_open())) {
            answer_prompt(slot, ctx, move(answer.text));
            answered = true;
        }
    } else {
        // Leftover commands must not run against the menu when it next opens.
        slot.commands.clear();
        end_capture(slot);
        if (slot.text_prompt) {
            // Closed another way (its movie could not be shown, say): answered with nothing.
            answer_prompt(slot, ctx, None);
            answered = true;
        }
    }
    // Checked again because the commands or the prompt's handler may have changed both conditions.
    if (slot.is_open() && !slot.text_prompt) {
        slot.provider->on_frame(ctx, slot.state);
        if (slot.action) {
            track_page_values(slot.memory, slot.state.pages, info.store);
            load_bindings(slot.memory, info.store);
        }
        // Marks that the provider has had a frame, so the branch below reports the close once and
        // not on every closed tick.
        slot.shown = true;
    } else if (slot.shown) {
        log_line("menu: closed");
        end_capture(slot);
        slot.provider->on_closed(ctx);
        slot.shown = false;
    }
    return answered;
}

}  // namespace quarn
