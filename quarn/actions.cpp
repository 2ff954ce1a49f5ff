/*
 * Turns triggered ids and queued names into handler runs. drain_action_queue adds action indices
 * to the triggered list, dispatch_triggered routes ids to a menu row, a menu, the phone or
 * run_action, and rerun_waiting_actions retries what run_action parked in s.model_wait. Commands
 * take a separate path through g_commands, which set_command_table must fill before run_command
 * can find anything.
 */
#include "quarn/actions.h"

#include "base/atomic.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn/phone.h"
#include "quarn/tick.h"

namespace quarn {

using namespace quarn_rt;

namespace {

QUARN_NO_DESTROY constinit Vec<Command> g_commands;

bool waiting(const FrameworkState& s, usize index) {
    for (const ModelWait& w : s.model_wait)
        if (w.index == index) return true;
    return false;
}

}  // namespace

Option<usize> find_action(const FrameworkState& s, Str name) {
    for (usize i = 0; i < s.actions.len(); i++)
        if (s.actions[i].name.str().eq(name)) return some(i);
    return None;
}

void drain_action_queue(FrameworkState& s, Vec<u64>& triggered) {
    ActionQueue& q = statics().action_queue;
    // The flag is cleared before the names are taken; clearing it afterwards could wipe out a
    // request made in between.
    if (atomic_exchange(&q.pending, u8(0)) == 0) return;
    host_lock(&q.lock_word);
    Vec<String> names = move(q.names);
    q.names = Vec<String>();
    for (const String& name : names) {
        Option<usize> i = find_action(s, name);
        if (i) push_unique(triggered, *i);
        else log_args("no action `{}` to run", name);
    }
    names.clear();
    host_unlock(&q.lock_word);
}

void run_action(FrameworkState& s, usize index, u64 since, u64 now_ms) {
    if (index >= s.actions.len()) return;
    Action& action = s.actions[index];
    HandlerCtx ctx = handler_ctx(s, now_ms);
    u64 start = s.settings.profile_actions ? clock_us() : 0;
    Res<> r = action.handler(ctx);
    if (s.settings.profile_actions) profile_sample(&s.cell.borrow, format("action:{}", action.name), start);
    u64 waited = now_ms > since ? now_ms - since : 0;
    if (r.is_ok()) {
        if (since != now_ms) log_args("action `{}` done after waiting {} ms", action.name, waited);
        return;
    }
    Error e = r.error();
    if (e.kind == ErrorKind::ModelStreaming) {
        // The wait is measured from the first attempt. With a limit of 5000, since 1000 and now
        // 4000, the action is parked again with since still 1000; at 6000 it has waited 5000 and
        // fails as not loaded.
        if (waited < s.settings.model_wait_ms) {
            if (since == now_ms) log_args("action `{}`: waiting for a model to stream in", action.name);
            s.model_wait.push(ModelWait{index, since});
            return;
        }
        e = Error::model_not_loaded();
    }
    log_args("action `{}` failed: {}", action.name, e);
}

void rerun_waiting_actions(FrameworkState& s, u64 now_ms) {
    if (s.model_wait.is_empty()) return;
    // The list is moved out first because run_action appends to s.model_wait. An action that still
    // has to wait lands in the new list and is tried once per call, not in a loop.
    Vec<ModelWait> list = move(s.model_wait);
    s.model_wait = Vec<ModelWait>();
    for (const ModelWait& w : list) run_action(s, w.index, w.since, now_ms);
}

void dispatch_triggered(FrameworkState& s, const Vec<u64>& triggered, u64 now_ms) {
    for (u64 id : triggered) {
        if (id >= MENU_ROW_ID_BASE) {
            // A menu row on a key works only while no menu is open and no mod holds input.
            if (any_menu_open(s) || bus_input_held(now_ms)) continue;
            // Menu and row are packed into one number: with 100 rows per menu, offset 205 would be
            // menu 2, row 5.
            u64 offset = id - MENU_ROW_ID_BASE;
            if (offset / MENU_ROWS_PER_MENU >= s.menus.len()) continue;
            HandlerCtx ctx = handler_ctx(s, now_ms);
            run_bound_row(s.menus, usize(offset / MENU_ROWS_PER_MENU), usize(offset % MENU_ROWS_PER_MENU), ctx,
                          store_access(ctx));
            continue;
        }
        // Menu and phone toggles are tested before the open-menu check below, so a menu's own
        // action can also close it.
        bool menu_action = false;
        for (usize slot = 0; slot < s.menus.len(); slot++) {
            if (s.menus[slot].action && *s.menus[slot].action == id) {
                toggle_menu(s, slot, now_ms);
                menu_action = true;
                break;
            }
        }
        if (menu_action) continue;
        if (s.phone && s.phone->toggle_action == id) {
            phone_toggle(s);
            continue;
        }
        // An action already parked for a model is not started a second time.
        if (any_menu_open(s) || waiting(s, usize(id))) continue;
        run_action(s, usize(id), now_ms, now_ms);
        remember_after_action(s.menus, s.remember, now_ms);
    }
}

void set_command_table(Vec<Command> commands) { g_commands = move(commands); }

Result<Vec<Value>, CommandError> run_command(const HandlerCtx& ctx, Str name, const Vec<Value>& args) {
    Command* c = nullptr;
    for (Command& x : g_commands)
        if (x.name.str().eq(name)) { c = &x; break; }
    if (!c) return err(CommandError{CommandFailure::NoSuchCommand, {}});
    if (!c->handler) return err(CommandError{CommandFailure::Busy, {}});
    // The handler is moved out for the length of the call, so a nested call to the same command
    // finds an empty slot and gets Busy.
    CommandHandler handler = move(c->handler);
    c->handler = CommandHandler();
    if (*ctx.borrow == -1) panic("already mutably borrowed");
    Res<Vec<Value>> r = handler(ctx, args);
    // Looked up again by name because the handler may have replaced the table, leaving the earlier
    // pointer dangling. The handler goes back before the result is examined, so a failed command
    // stays callable.
    Command* again = nullptr;
    for (Command& x : g_commands)
        if (x.name.str().eq(name)) { again = &x; break; }
    if (again) again->handler = move(handler);
    if (r.is_err()) return err(CommandError{CommandFailure::Failed, error_text(r.error())});
    return r.release_value();
}

}  // namespace quarn
