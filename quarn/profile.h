// Profiling: named scopes of the framework's own work and of the mods' callbacks, their samples
// summed in one table, reported to the log at a fixed interval and started afresh.
#pragma once
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

struct ProfileEntry {
    String name;
    u64 count = 0;
    u64 total = 0;        // microseconds
    u64 min = ~u64(0);    // until the first sample
    u64 max = 0;
};

struct Profile {
    Vec<ProfileEntry> entries;  // in first-sample order, unique by name
    u64 last_report = 0;        // ms; 0 until the first interval starts
};

// Adds one sample of `elapsed_us` to the scope with this name (appended on its first sample).
void profile_add(Vec<ProfileEntry>& table, Str name, u64 elapsed_us);

// The report's lines when one is due at `now_ms` (empty otherwise); a due report empties the
// table and starts the next interval.
Vec<String> profile_report(Profile& p, u64 profile_ms, u64 now_ms);

// Microseconds between two clock readings, 0 when the second lies before the first.
inline u64 profile_elapsed(u64 start_us, u64 end_us) { return end_us > start_us ? end_us - start_us : 0; }

// Adds a sample of the time since `start_us` (a clock_us reading) under the Runtime's exclusive
// borrow; the borrow must be free.
void profile_sample(i64* borrow, Str name, u64 start_us);

}  // namespace quarn
