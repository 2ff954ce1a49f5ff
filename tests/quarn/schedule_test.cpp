/*
 * Drives the scheduler with invented clock values and checks which tasks run in a tick, in what
 * order, and what stays queued. scheduler_add stores a callback with its due time and returns an
 * id; run_scheduled_tasks runs what is due, and each callback answers with a TaskTurn saying
 * whether and when it wants to run again. The last test calls requeue_task directly on a
 * hand-filled Scheduler.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quarn/schedule.h"
#include "quarn/state.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

// A task that records its runs into a shared log and answers a fixed turn.
struct Runs {
    std::vector<std::pair<uint64_t, uint64_t>> log;  // (task tag, now)
};

// The callback keeps only the pointer, so runs must still exist whenever it is run. next_offset
// counts from the tick's now and is signed, so that a task can ask for a time already past.
TaskCallback recorder(Runs* runs, uint64_t tag, bool again, int64_t next_offset) {
    return TaskCallback::of([=](const HandlerCtx& ctx, u64 now) {
        EXPECT_EQ(*ctx.borrow, 0) << "the borrow is free while a task runs";
        runs->log.push_back({tag, now});
        return TaskTurn{again, u64(int64_t(now) + next_offset)};
    });
}

struct Fixture {
    FrameworkState* s = create<FrameworkState>();
    ~Fixture() { destroy(s); }
    Scheduler& sched() { return s->cell.rt.scheduler; }
};

}  // namespace

TEST(Scheduler, IdsStartAtOneAndDueTasksRunByDueThenId) {
    test_host::install();
    Fixture f;
    Runs runs;
    // Added in this order; ids 1..4.
    EXPECT_EQ(scheduler_add(f.sched(), recorder(&runs, 1, false, 0), 50), 1u);
    EXPECT_EQ(scheduler_add(f.sched(), recorder(&runs, 2, false, 0), 30), 2u);
    EXPECT_EQ(scheduler_add(f.sched(), recorder(&runs, 3, false, 0), 50), 3u);
    EXPECT_EQ(scheduler_add(f.sched(), recorder(&runs, 4, false, 0), 101), 4u);
    run_scheduled_tasks(*f.s, 100);
    // Due 30 first; the two due at 50 in id order; the one due at 101 waits for its millisecond.
    std::vector<std::pair<uint64_t, uint64_t>> want = {{2, 100}, {1, 100}, {3, 100}};
    EXPECT_EQ(runs.log, want);
    ASSERT_EQ(f.sched().tasks.len(), 1u);
    EXPECT_EQ(f.sched().tasks[0].id, 4u);
    // A task due at 101 runs at now = 101: reaching the due time is enough.
    run_scheduled_tasks(*f.s, 101);
    EXPECT_EQ(runs.log.back(), (std::pair<uint64_t, uint64_t>{4, 101}));
    EXPECT_TRUE(f.sched().tasks.is_empty());
    EXPECT_EQ(f.s->cell.borrow, 0);
}

TEST(Scheduler, AgainInThePastRunsOncePerTick) {
    test_host::install();
    Fixture f;
    Runs runs;
    // The task answers 10 - 5 = 5, which is already due at 10. If the phase kept looking for due
    // tasks until none were left, it would never end.
    scheduler_add(f.sched(), recorder(&runs, 1, true, -5), 10);
    run_scheduled_tasks(*f.s, 10);
    EXPECT_EQ(runs.log.size(), 1u) << "requeued past due, but not run twice in one tick";
    run_scheduled_tasks(*f.s, 11);
    EXPECT_EQ(runs.log.size(), 2u);
}

TEST(Scheduler, CancelledTaskIsDroppedWithoutRunning) {
    test_host::install();
    Fixture f;
    Runs runs;
    u64 id = scheduler_add(f.sched(), recorder(&runs, 1, true, 100), 5);
    scheduler_add(f.sched(), recorder(&runs, 2, true, 100), 5);
    // Cancelling only notes the id; the task itself stays queued until the phase meets it.
    f.sched().cancelled.push(id);
    run_scheduled_tasks(*f.s, 5);
    ASSERT_EQ(runs.log.size(), 1u);
    EXPECT_EQ(runs.log[0].first, 2u);
    EXPECT_TRUE(f.sched().cancelled.is_empty()) << "the id leaves the cancelled list";
    // The one left is the second task, which asked to run again at 5 + 100 = 105.
    ASSERT_EQ(f.sched().tasks.len(), 1u);
    EXPECT_TRUE(f.sched().running.is_empty());
}

TEST(Scheduler, TaskScheduledDuringThePhaseWaitsForTheNextTick) {
    test_host::install();
    Fixture f;
    Runs runs;
    scheduler_add(f.sched(), TaskCallback::of([&runs](const HandlerCtx& ctx, u64 now) {
                      // Scheduling through the context takes and releases the borrow itself.
                      schedule_task(ctx, recorder(&runs, 9, false, 0), now);
                      return TaskTurn{false, 0};
                  }),
                  0);
    run_scheduled_tasks(*f.s, 20);
    EXPECT_TRUE(runs.log.empty());
    EXPECT_EQ(f.sched().next_id, 2u);
    // The same now as before: the inner task was due already, and it is the new call that lets it
    // run.
    run_scheduled_tasks(*f.s, 20);
    EXPECT_EQ(runs.log.size(), 1u);
}

TEST(Scheduler, RequeueRemovesEveryRunningOccurrence) {
    test_host::install();
    Scheduler s;
    s.running.push(3);
    s.running.push(7);
    s.running.push(3);
    s.running.push(8);
    s.cancelled.push(5);
    s.cancelled.push(7);
    s.cancelled.push(9);
    ScheduledTask t{TaskCallback(), 7, 0};
    requeue_task(s, move(t), true, 40);
    // The ids keep their order: taking 7 out of 3, 7, 3, 8 leaves 3, 3, 8. Filling the gap with
    // the last id would give 3, 8, 3.
    ASSERT_EQ(s.running.len(), 3u);
    EXPECT_EQ(s.running[0], 3u);
    EXPECT_EQ(s.running[1], 3u);
    EXPECT_EQ(s.running[2], 8u);
    // The last cancelled id takes the hole.
    ASSERT_EQ(s.cancelled.len(), 2u);
    EXPECT_EQ(s.cancelled[0], 5u);
    EXPECT_EQ(s.cancelled[1], 9u);
    EXPECT_TRUE(s.tasks.is_empty()) << "a cancelled task is not requeued even when it asks";
}
