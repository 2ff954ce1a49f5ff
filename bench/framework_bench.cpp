// The framework's own per-frame cost, natively: one idle tick (no queued names, no tasks due),
// a tick with 64 scheduled tasks of which one is due, and the hand-over of a tick on a foreign
// thread. The game's own work (the apply pass and the stores) is not part of these numbers.
#include <benchmark/benchmark.h>

#include "quarn/schedule.h"
#include "quarn/state.h"
#include "quarn/tick.h"
#include "tools/native_heap.h"

namespace {

quarn::FrameworkState* fresh_state() {
    native_heap::install();
    quarn::FrameworkState* s = base::create<quarn::FrameworkState>();
    s->home.home_thread = 1;
    return s;
}

void BM_TickIdle(benchmark::State& st) {
    quarn::FrameworkState* s = fresh_state();
    base::u64 now = 1000;
    for (auto _ : st) quarn::tick_state(*s, 1, now += 16);
    base::destroy(s);
}
BENCHMARK(BM_TickIdle);

void BM_TickWith64Tasks(benchmark::State& st) {
    quarn::FrameworkState* s = fresh_state();
    base::u64 now = 1000;
    // 64 tasks spread over 64 frames: about one is due in each tick and asks to run 64 frames on.
    for (base::u64 i = 0; i < 64; i++)
        quarn::scheduler_add(s->cell.rt.scheduler,
                             quarn::TaskCallback::of([](const quarn::HandlerCtx&, base::u64 t) {
                                 return quarn::TaskTurn{true, t + 64 * 16};
                             }),
                             now + i * 16);
    for (auto _ : st) quarn::tick_state(*s, 1, now += 16);
    base::destroy(s);
}
BENCHMARK(BM_TickWith64Tasks);

void BM_HandoverForeign(benchmark::State& st) {
    quarn::HomeThread h;
    h.home_thread = 1;
    base::Vec<base::u64> trig;
    base::u64 now = 1000;
    for (auto _ : st) {
        h.last_home_tick_ms = now;
        trig.push(3);
        quarn::home_thread_handover(h, 2, now += 1, trig);
        benchmark::DoNotOptimize(trig.len());
    }
}
BENCHMARK(BM_HandoverForeign);

}  // namespace
