/*
 * Sums timing samples per scope name and turns the sums into log lines once an interval has
 * passed. profile_sample measures the time and, under the Runtime's borrow, hands it to
 * profile_add, which updates the table that profile_report later takes, sorts and formats. Times
 * are summed in microseconds and become milliseconds only as text.
 */
#include "quarn/profile.h"

#include "base/fmt.h"
#include "base/sort.h"
#include "quarn-rt/host.h"
#include "quarn/state.h"

namespace quarn {

namespace {

// Microseconds as milliseconds with three decimals: 1234567 reads 1234.567.
String ms_text(u64 us) { return format("{}.{:03}", us / 1000, us % 1000); }

// Largest total first; equal totals go by name, compared as unsigned bytes, with a prefix first:
// "menu" before "menu.draw".
bool report_before(const ProfileEntry& a, const ProfileEntry& b) {
    if (a.total != b.total) return a.total > b.total;
    Str x = a.name, y = b.name;
    usize n = x.size() < y.size() ? x.size() : y.size();
    for (usize i = 0; i < n; i++)
        if (x[i] != y[i]) return u8(x[i]) < u8(y[i]);
    return x.size() < y.size();
}

}  // namespace

void profile_add(Vec<ProfileEntry>& table, Str name, u64 elapsed_us) {
    ProfileEntry* e = nullptr;
    for (ProfileEntry& x : table)
        if (x.name.str().eq(name)) e = &x;
    if (!e) {
        table.push(ProfileEntry{String(name)});
        e = &table.last();
    }
    e->count++;
    e->total += elapsed_us;
    // `min` starts at the largest u64, so a first sample of 700 becomes both min and max.
    if (elapsed_us < e->min) e->min = elapsed_us;
    if (elapsed_us > e->max) e->max = elapsed_us;
}

Vec<String> profile_report(Profile& p, u64 profile_ms, u64 now_ms) {
    Vec<String> lines;
    if (profile_ms == 0 || p.entries.is_empty()) return lines;
    // The first call with samples only starts the interval and keeps them. With `profile_ms` 5000
    // and a start at 1000, a call at 5999 returns nothing and one at 6000 reports.
    if (p.last_report == 0) {
        p.last_report = now_ms;
        return lines;
    }
    u64 since = now_ms > p.last_report ? now_ms - p.last_report : 0;
    if (since < profile_ms) return lines;
    p.last_report = now_ms;
    Vec<ProfileEntry> table = move(p.entries);
    p.entries = Vec<ProfileEntry>();
    stable_sort(table.span(), report_before);
    lines.push(format("profile: {} scope(s) (count, total, mean, min, max; ms)", table.len()));
    for (const ProfileEntry& e : table) {
        u64 mean = e.count ? e.total / e.count : 0;
        u64 min = e.count ? e.min : 0;
        lines.push(format("profile: {:<28} {:>6} {:>10} {:>9} {:>9} {:>9}", e.name, e.count, ms_text(e.total),
                          ms_text(mean), ms_text(min), ms_text(e.max)));
    }
    return lines;
}

void profile_sample(i64* borrow, Str name, u64 start_us) {
    // Taken before the borrow, so the time spent on the table is not counted in the sample.
    u64 elapsed = profile_elapsed(start_us, quarn_rt::clock_us());
    borrow_exclusive(borrow);
    // The cast relies on the borrow counter lying at the very start of its RuntimeCell.
    RuntimeCell& cell = *reinterpret_cast<RuntimeCell*>(borrow);
    profile_add(cell.rt.profile.entries, name, elapsed);
    release_exclusive(borrow);
}

}  // namespace quarn
