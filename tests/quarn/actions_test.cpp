/*
 * Runs actions and commands against handlers whose answers the tests script, and compares the log
 * with the exact lines expected. An action that answers "model streaming" goes into a wait list
 * and is tried again by rerun_waiting_actions until it succeeds or its time is up; other errors
 * are logged at once. Names put in the action queue become action indices through
 * drain_action_queue, the form that dispatch_triggered takes. Times are passed in as plain
 * milliseconds, so nothing here really waits. The action queue and the command table are
 * process-wide.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-rt/host.h"
#include "quarn/actions.h"
#include "quarn/tick.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

// Lines the log sent to the debugger since install(), without the "quarn: [   s.mmm] " prefix
// and the CR LF.
using test_host::log_messages;

// Holds a state with two actions, "fetch" at index 0 and "other" at index 1; the tests refer to
// them by these numbers. The handlers keep a pointer to this object, so it must not be copied or
// moved.
struct Fixture {
    FrameworkState* s = create<FrameworkState>();
    std::vector<Res<>> answers;  // what the action answers, one per call
    int calls = 0;
    Fixture() {
        test_host::install();
        s->actions.push(Action{String("fetch"), {}, ActionHandler::of([this](const HandlerCtx& ctx) -> Res<> {
                                   // The state's borrow has to be free while a handler runs.
                                   EXPECT_EQ(*ctx.borrow, 0);
                                   // Once the list is used up its last answer repeats, so a single
                                   // "model streaming" means the model never arrives. An empty
                                   // list means success.
                                   Res<> r = answers.empty() ? Res<>() : answers[std::min<size_t>(calls, answers.size() - 1)];
                                   calls++;
                                   return r;
                               })});
        s->actions.push(Action{String("other"), {}, ActionHandler::of([this](const HandlerCtx&) -> Res<> {
                                   return fail(Error::failed("no luck"));
                               })});
    }
    ~Fixture() { destroy(s); }
};

}  // namespace

TEST(Actions, ModelWaitRetriesUntilDoneAndLogsBothEnds) {
    Fixture f;
    f.answers = {fail(Error::model_streaming()), fail(Error::model_streaming()), Res<>()};
    Vec<u64> trig;
    trig.push(0);
    dispatch_triggered(*f.s, trig, 1000);
    EXPECT_EQ(f.s->model_wait.len(), 1u);
    dispatch_triggered(*f.s, trig, 1100);  // a trigger while waiting does not start a second attempt
    EXPECT_EQ(f.calls, 1);
    // The tries happen at 1000, 1600 and 2200. The logged wait counts from the first one: 2200 -
    // 1000 = 1200 ms.
    rerun_waiting_actions(*f.s, 1600);
    rerun_waiting_actions(*f.s, 2200);
    EXPECT_EQ(f.calls, 3);
    EXPECT_TRUE(f.s->model_wait.is_empty());
    std::vector<std::string> want = {"action `fetch`: waiting for a model to stream in",
                                     "action `fetch` done after waiting 1200 ms"};
    EXPECT_EQ(log_messages(), want);
}

TEST(Actions, ModelWaitGivesUpAtTheLimit) {
    Fixture f;
    f.s->settings.model_wait_ms = 5000;
    f.answers = {fail(Error::model_streaming())};
    run_action(*f.s, 0, 1000, 1000);
    rerun_waiting_actions(*f.s, 5999);
    EXPECT_EQ(f.s->model_wait.len(), 1u) << "4999 ms: still waiting";
    // Now 6000 - 1000 = 5000 ms have passed, which equals the limit and already counts as too
    // long. The error logged changes from "still streaming" to "did not stream in in time".
    rerun_waiting_actions(*f.s, 6000);
    EXPECT_TRUE(f.s->model_wait.is_empty());
    // An error other than "model streaming" is final at once. "failed" appears twice in its line
    // because the log and the error's own text each supply one.
    run_action(*f.s, 1, 7000, 7000);
    std::vector<std::string> want = {"action `fetch`: waiting for a model to stream in",
                                     "action `fetch` failed: the model did not stream in in time",
                                     "action `other` failed: failed: no luck"};
    EXPECT_EQ(log_messages(), want);
}

TEST(Actions, QueueDrainDedupesAndLogsUnknownNames) {
    Fixture f;
    quarn_rt::ActionQueue& q = quarn_rt::statics().action_queue;
    q.names.push(String("fetch"));
    q.names.push(String("nope"));
    q.names.push(String("fetch"));
    Vec<u64> trig;
    drain_action_queue(*f.s, trig);
    EXPECT_EQ(trig.len(), 0u) << "nothing happens while the pending byte is clear";
    q.pending = 1;
    drain_action_queue(*f.s, trig);
    // "fetch" was queued twice but gives index 0 once, and the unknown name gives no index, just a
    // log line.
    ASSERT_EQ(trig.len(), 1u);
    EXPECT_EQ(trig[0], 0u);
    EXPECT_EQ(q.pending, 0);
    EXPECT_TRUE(q.names.is_empty());
    EXPECT_EQ(log_messages(), std::vector<std::string>{"no action `nope` to run"});
}

TEST(Actions, CommandReenteredFromItselfIsBusy) {
    test_host::install();
    Vec<Command> table;
    std::vector<int> inner;
    table.push(Command{String("echo"), String(""), CommandHandler::of([&](const HandlerCtx& ctx, const Vec<Value>& args) -> Res<Vec<Value>> {
                           auto o = run_command(ctx, "echo", args);
                           // Records 0 for success or the failure's number. The inner call is
                           // expected to fail, while the outer one goes on and returns its
                           // arguments.
                           inner.push_back(o.is_ok() ? 0 : int(o.error().failure));
                           return Vec<Value>(args);
                       }), 1});
    set_command_table(move(table));
    i64 borrow = 0;
    HandlerCtx ctx{&borrow, 5};
    Vec<Value> args;
    args.push(Value::of_int(4));
    auto o = run_command(ctx, "echo", args);
    ASSERT_TRUE(o.is_ok());
    ASSERT_EQ(o.value().len(), 1u);
    EXPECT_EQ(inner, std::vector<int>{int(CommandFailure::Busy)});
    // The handler is back in its entry: a second call runs it again.
    EXPECT_TRUE(run_command(ctx, "echo", args).is_ok());
    EXPECT_EQ(int(run_command(ctx, "missing", args).error().failure), int(CommandFailure::NoSuchCommand));
    // The handler refers to the local vector `inner`, so the process-wide table must let go of it
    // before this test returns.
    set_command_table(Vec<Command>());
}
