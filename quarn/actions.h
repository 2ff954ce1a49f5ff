// Running actions: the drain of the action queue, the re-run of actions waiting
// for a game model, the dispatch of triggered ids, one action's run with its
// logged outcome, opening and closing a menu, and running a command for another mod.
#pragma once
#include "base/str.h"
#include "base/vec.h"
#include "quarn/error.h"
#include "quarn/state.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

// When the pending byte was set, takes every queued name under the queue's lock and
// appends the matching action indices (no repeats); unknown names are logged.
void drain_action_queue(FrameworkState& s, Vec<u64>& triggered);

// The index of the first action with exactly this name.
Option<usize> find_action(const FrameworkState& s, Str name);

// Runs one action; `since` equals `now` on a first attempt.
void run_action(FrameworkState& s, usize index, u64 since, u64 now_ms);

void rerun_waiting_actions(FrameworkState& s, u64 now_ms);

void dispatch_triggered(FrameworkState& s, const Vec<u64>& triggered, u64 now_ms);

// Opens or closes one menu slot's menu.
void toggle_menu(FrameworkState& s, usize slot, u64 now_ms);

bool any_menu_open(const FrameworkState& s);

// Replaces the process-wide command table (start-up, holding BUSY).
void set_command_table(Vec<Command> commands);

enum class CommandFailure : u8 { NoSuchCommand, Busy, Failed };
struct CommandError {
    CommandFailure failure;
    String text;  // with Failed: the handler's Error in words
};

// The command's values, or why there are none.
Result<Vec<Value>, CommandError> run_command(const HandlerCtx& ctx, Str name, const Vec<Value>& args);

}  // namespace quarn
