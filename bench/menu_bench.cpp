// The menus' share of the frame, natively: opening a menu of 24 rows up to its first view handed
// to the movie (root page, input reset, the first menu phase with its view, hints and ten
// arguments), and one tick with a menu registered but closed. The movie layer is a stand-in that
// takes every call, so only the framework's own work is counted.
#include <benchmark/benchmark.h>

#include "quarn/actions.h"
#include "quarn/menu_presenter.h"
#include "quarn/menu_tick.h"
#include "quarn/state.h"
#include "quarn/tick.h"
#include "tools/native_heap.h"

namespace {

using namespace quarn;
using namespace base;

struct Rows final : MenuProvider {
    Res<MenuPage> root_page(const HandlerCtx&) override {
        Vec<MenuRow> rows;
        rows.push(row_new("Level", RowKind::int_value(4, 0, 9, 1)));
        rows.push(row_new("Shield", RowKind::toggle(false)));
        for (u64 i = 1; i <= 22; i++) rows.push(row_new(format("Item {}", i), RowKind::action()));
        return page_new(1, "Fixture", move(rows));
    }
};

struct TakingMovie final : MenuMovieOps {
    Result<MenuMovie, String> create(Str, u16) override { return MenuMovie{this, false}; }
    bool loaded(const MenuMovie&) override { return true; }
    Result<void, String> show(MenuMovie&) override { return Result<void, String>(); }
    MovieCall set(MenuMovie&, const MenuSetArgs& a) override {
        benchmark::DoNotOptimize(a.rows.len());
        return MovieCall::Delivered;
    }
    MovieCall hide(MenuMovie&) override { return MovieCall::Delivered; }
    void release(MenuMovie&) override {}
};

FrameworkState* menu_state() {
    native_heap::install();
    FrameworkState* s = create<FrameworkState>();
    s->home.home_thread = 1;
    s->actions.push(Action{String("menu"), {}, ActionHandler()});
    MenuSlot slot = menu_slot_new();
    slot.action = some(usize(0));
    slot.provider = Box<MenuProvider>::adopt(create<Rows>());
    s->menus.push(move(slot));
    return s;
}

void BM_MenuOpen(benchmark::State& st) {
    TakingMovie movie;
    set_menu_movie_ops(&movie);
    FrameworkState* s = menu_state();
    u64 now = 1000;
    for (auto _ : st) {
        toggle_menu(*s, 0, now += 16);
        menu_phase(*s, now);
        st.PauseTiming();
        toggle_menu(*s, 0, now += 16);
        menu_phase(*s, now);
        now += 1000;  // past the hold-off
        menu_phase(*s, now);
        st.ResumeTiming();
    }
    destroy(s);
    set_menu_movie_ops(nullptr);
}
BENCHMARK(BM_MenuOpen)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TickIdleMenuClosed(benchmark::State& st) {
    TakingMovie movie;
    set_menu_movie_ops(&movie);
    FrameworkState* s = menu_state();
    u64 now = 1000;
    for (auto _ : st) tick_state(*s, 1, now += 16);
    destroy(s);
    set_menu_movie_ops(nullptr);
}
BENCHMARK(BM_TickIdleMenuClosed)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
