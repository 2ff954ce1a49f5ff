/*
 * Keeps timed callbacks and runs the due ones in each tick. Due tasks are moved out of the
 * scheduler under an exclusive borrow, called with no borrow held, then put back or dropped under
 * a new one. A callback can therefore schedule further tasks itself; these wait for a later pass,
 * even when they are already due.
 */
#include "quarn/schedule.h"

#include "base/sort.h"
#include "quarn/state.h"

namespace quarn {

u64 scheduler_add(Scheduler& s, TaskCallback callback, u64 due) {
    s.next_id++;
    s.tasks.push(ScheduledTask{move(callback), s.next_id, due});
    return s.next_id;
}

Vec<ScheduledTask> scheduler_take_due(Scheduler& s, u64 now_ms) {
    Vec<ScheduledTask> due;
    usize i = 0;
    while (i < s.tasks.len()) {
        if (s.tasks[i].due <= now_ms) {
            // After the swap, position i holds a task not yet examined, so i stays put on this
            // branch.
            if (i + 1 != s.tasks.len()) swap(s.tasks[i], s.tasks.last());
            due.push(s.tasks.pop());
        } else {
            i++;
        }
    }
    if (due.len() >= 2) {
        // Swap-removal mixes up the list, so the order is restored here: due 90 with id 12 runs
        // first, then due 100 with id 7, then due 100 with id 9.
        stable_sort(due.span(), [](const ScheduledTask& a, const ScheduledTask& b) {
            return a.due != b.due ? a.due < b.due : a.id < b.id;
        });
    }
    s.running.clear();
    for (const ScheduledTask& t : due) s.running.push(t.id);
    return due;
}

bool scheduler_is_cancelled(const Scheduler& s, u64 id) {
    for (u64 c : s.cancelled)
        if (c == id) return true;
    return false;
}

void requeue_task(Scheduler& s, ScheduledTask task, bool again, u64 next_due) {
    s.running.retain([&](u64 id) { return id != task.id; });
    // An id cancelled during the task's own turn is found here, so cancelling wins over `again`.
    for (usize i = 0; i < s.cancelled.len(); i++) {
        if (s.cancelled[i] == task.id) {
            if (i + 1 != s.cancelled.len()) s.cancelled[i] = s.cancelled.last();
            s.cancelled.pop();
            return;  // the task is dropped here
        }
    }
    if (again) {
        task.due = next_due;
        s.tasks.push(move(task));
    }
}

u64 schedule_task(const HandlerCtx& ctx, TaskCallback callback, u64 due) {
    RuntimeCell& cell = runtime_cell(ctx);
    borrow_exclusive(&cell.borrow);
    u64 id = scheduler_add(cell.rt.scheduler, move(callback), due);
    release_exclusive(&cell.borrow);
    return id;
}

void run_scheduled_tasks(FrameworkState& state, u64 now_ms) {
    RuntimeCell& cell = state.cell;
    borrow_exclusive(&cell.borrow);
    Vec<ScheduledTask> due = scheduler_take_due(cell.rt.scheduler, now_ms);
    release_exclusive(&cell.borrow);

    for (ScheduledTask& task : due) {
        // The check is made right before each turn, so an id cancelled by an earlier callback of
        // this pass is still honoured.
        borrow_shared(&cell.borrow);
        bool cancelled = scheduler_is_cancelled(cell.rt.scheduler, task.id);
        release_shared(&cell.borrow);
        // A cancelled task keeps this answer and still goes through requeue_task, which clears its
        // id from both lists.
        TaskTurn turn{false, 0};
        if (!cancelled) {
            HandlerCtx ctx{&cell.borrow, now_ms};
            turn = task.callback(ctx, now_ms);
        }
        borrow_exclusive(&cell.borrow);
        requeue_task(cell.rt.scheduler, move(task), turn.again, turn.next_due);
        release_exclusive(&cell.borrow);
    }
    // The event pump belongs here; with no event subscriptions in this program it has
    // nothing to read. The "timers" profile sample joins when profiling exists.
}

}  // namespace quarn
