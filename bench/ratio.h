// The goals table that `make bench` ends with, and the two ways a benchmark fills a row of it.
//
// A ratio row times ours and the reference alternately inside one loop (ours, reference, ours,
// ...), each pass on the same input with the same kind of output buffer, and keeps every pair's
// ratio; the table shows the median pair, so a slow moment of the machine spoils one pair, not
// the row. A time row keeps every pass's time and shows the median. Rows are named by key; the
// rows of the speed goals are known in advance (ratio.cpp), so each is printed, measured or not.
#pragma once
#include <benchmark/benchmark.h>

#include <functional>

namespace bench {

// Runs `ours` then `ref` once per benchmark iteration and adds every pair to the row `key`.
// Counters: ours_ms, ref_ms (medians) and ratio (median of the pairs' ratios).
void ratio_row(benchmark::State& state, const char* key, const std::function<void()>& ours,
               const std::function<void()>& ref);

// Runs `body` once per iteration and adds each time to the row `key` (a goal in milliseconds).
void time_row(benchmark::State& state, const char* key, const std::function<void()>& body);

}  // namespace bench
