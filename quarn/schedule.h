// Scheduled tasks: a mod's code called again at a time it names, on the home thread, in the
// tick. The scheduler lives in the Runtime; mods reach it through their HandlerCtx.
#pragma once
#include "base/types.h"
#include "base/vec.h"
#include "quarn/callback.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

struct FrameworkState;

// What a task answers after its turn: whether to run again, and when (an absolute now_ms).
struct TaskTurn {
    bool again;
    u64 next_due;
};

using TaskCallback = Callback<TaskTurn(const HandlerCtx&, u64)>;

struct ScheduledTask {
    TaskCallback callback;
    u64 id;
    u64 due;
};

struct Scheduler {
    Vec<ScheduledTask> tasks;  // no particular order: removal swaps the last task into the hole
    Vec<u64> cancelled;        // ids to drop instead of running or requeueing
    Vec<u64> running;          // ids taken out for the current phase-14 pass
    u64 next_id = 0;           // incremented before use: the first task gets id 1
};

// Appends a task and answers its id.
u64 scheduler_add(Scheduler& s, TaskCallback callback, u64 due);

// Takes out every task due at or before now: one pass with swap-removal, then a stable sort by
// (due, id) when two or more are due. The running ids become theirs, in that order.
Vec<ScheduledTask> scheduler_take_due(Scheduler& s, u64 now_ms);

// The bookkeeping after a task's turn: it leaves the running ids; a cancelled id is dropped (and
// leaves the cancelled list); otherwise it goes back with the new due time when `again`.
void requeue_task(Scheduler& s, ScheduledTask task, bool again, u64 next_due);

bool scheduler_is_cancelled(const Scheduler& s, u64 id);

// Through a callback's context: takes the Runtime's exclusive borrow for the call.
u64 schedule_task(const HandlerCtx& ctx, TaskCallback callback, u64 due);

// Each tick, followed by the event pump.
void run_scheduled_tasks(FrameworkState& state, u64 now_ms);

}  // namespace quarn
