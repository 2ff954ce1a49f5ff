/*
 * Checks the profiler's table of timed scopes: how samples merge, when a report falls due, how its
 * lines look, and when action runs are sampled. Samples are in microseconds and reports in
 * milliseconds. The first two tests pass the time in as plain numbers; the last one goes through
 * run_action and profile_phase and moves the test host's counter by hand. A report empties the
 * table, so later checks see only newer samples.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quarn/actions.h"
#include "quarn/profile.h"
#include "quarn/state.h"
#include "quarn/tick.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

using test_host::log_messages;

// Turns the lines into standard strings, so gtest can compare the whole report at once and print
// it on a mismatch.
std::vector<std::string> lines_of(const Vec<String>& v) {
    std::vector<std::string> out;
    for (const String& l : v) out.push_back(std::string(l.data(), l.len()));
    return out;
}

// The expected row, built with printf's own padding.
std::string row(const char* name, unsigned long long count, const char* total, const char* mean, const char* min,
                const char* max) {
    // Large enough for the short names used here; snprintf would cut anything longer.
    char buf[256];
    snprintf(buf, sizeof buf, "profile: %-28s %6llu %10s %9s %9s %9s", name, count, total, mean, min, max);
    return buf;
}

std::string header(int n) { return "profile: " + std::to_string(n) + " scope(s) (count, total, mean, min, max; ms)"; }

}  // namespace

// Seven samples merge into five entries by name. event:b adds up 5 + 3 + 2 = 10 microseconds, and
// its mean of 3.33 is printed as 0.003. The largest total comes first, and the three entries with
// a total of 10 are ordered by name. The overlong name is not cut, it pushes its columns to the
// right, so that line is spelt out in full.
TEST(Profile, ReportSortsByTotalThenNameAndFormatsMilliseconds) {
    Profile p;
    profile_add(p.entries, "event:b", 5);
    profile_add(p.entries, "timers", 1234567);
    profile_add(p.entries, "event:b", 3);
    profile_add(p.entries, "event:b", 2);  // count 3, total 10: mean 0.003
    profile_add(p.entries, "action:a_name_longer_than_twenty_eight", 7);
    profile_add(p.entries, "event:ab", 10);  // ties with event:b; "event:a..." sorts first
    profile_add(p.entries, "event:a", 10);   // a prefix of event:ab comes before it
    ASSERT_EQ(p.entries.len(), 5u);
    EXPECT_EQ(p.entries[0].min, 2u);
    EXPECT_EQ(p.entries[0].max, 5u);
    // The interval is 1000 and starts at 50, so the report is due at 1050.
    EXPECT_TRUE(profile_report(p, 1000, 50).is_empty()) << "the first tick with samples starts the interval";
    EXPECT_EQ(p.entries.len(), 5u);
    std::vector<std::string> want = {
        header(5),
        row("timers", 1, "1234.567", "1234.567", "1234.567", "1234.567"),
        row("event:a", 1, "0.010", "0.010", "0.010", "0.010"),
        row("event:ab", 1, "0.010", "0.010", "0.010", "0.010"),
        row("event:b", 3, "0.010", "0.003", "0.002", "0.005"),
        "profile: action:a_name_longer_than_twenty_eight      1      0.007     0.007     0.007     0.007",
    };
    EXPECT_EQ(lines_of(profile_report(p, 1000, 1050)), want);
    EXPECT_TRUE(p.entries.is_empty()) << "a report starts a fresh table";
    EXPECT_EQ(p.last_report, 1050u);
}

// Had the empty call at 100 started the interval, the report would be due at 5100 and the check at
// 5199 would fail. It starts at 200 instead and falls due at 5200. The next is counted from there,
// to 10200, and lists only speech.
TEST(Profile, IntervalCoversOnlyTheSamplesSinceTheLastReport) {
    Profile p;
    EXPECT_TRUE(profile_report(p, 5000, 100).is_empty());
    EXPECT_EQ(p.last_report, 0u) << "an empty table does not start the interval";
    profile_add(p.entries, "timers", 40);
    EXPECT_TRUE(profile_report(p, 5000, 200).is_empty());
    EXPECT_TRUE(profile_report(p, 5000, 5199).is_empty());
    profile_add(p.entries, "timers", 60);
    EXPECT_EQ(lines_of(profile_report(p, 5000, 5200)),
              (std::vector<std::string>{header(1), row("timers", 2, "0.100", "0.050", "0.040", "0.060")}));
    profile_add(p.entries, "speech", 9);
    EXPECT_TRUE(profile_report(p, 5000, 10199).is_empty());
    EXPECT_EQ(lines_of(profile_report(p, 5000, 10200)),
              (std::vector<std::string>{header(1), row("speech", 1, "0.009", "0.009", "0.009", "0.009")}));
    // With profile_ms 0 the table is never reported nor emptied.
    Profile q;
    profile_add(q.entries, "timers", 1);
    for (uint64_t now : {1u, 100000u, 900000u}) EXPECT_TRUE(profile_report(q, 0, now).is_empty());
    EXPECT_EQ(q.entries.len(), 1u);
}

TEST(Profile, ActionRunsAreSampledOnlyWithProfileActions) {
    test_host::install();
    // Made by hand, so it must be destroyed at the end of the test.
    FrameworkState* s = create<FrameworkState>();
    s->actions.push(Action{String("fetch"), {}, ActionHandler::of([](const HandlerCtx& ctx) -> Res<> {
                               // The state must not be borrowed while a handler runs, and the
                               // count must be back at 0 afterwards as well.
                               EXPECT_EQ(*ctx.borrow, 0);
                               test_host::set_counter(2001500);
                               return Res<>();
                           })});
    // A reference into the live state, not a copy, so it follows later samples and is valid only
    // until s is destroyed.
    Vec<ProfileEntry>& table = s->cell.rt.profile.entries;
    test_host::set_counter(1000000);
    run_action(*s, 0, 1000, 1000);
    EXPECT_TRUE(table.is_empty()) << "profile_actions off: no samples";

    s->settings.profile_actions = 1;
    s->settings.profile_ms = 2000;
    // The handler sets the counter to 2001500, so the run measures 2001500 - 2000000 = 1500
    // microseconds.
    test_host::set_counter(2000000);
    run_action(*s, 0, 2000, 2000);  // the handler leaves the clock 1500 us on
    ASSERT_EQ(table.len(), 1u);
    EXPECT_EQ(std::string(table[0].name.data(), table[0].name.len()), "action:fetch");
    EXPECT_EQ(table[0].total, 1500u);
    EXPECT_EQ(s->cell.borrow, 0);

    profile_phase(*s, 2000);  // starts the interval
    // 2000 ms after the start the report is due, and it goes to the log.
    profile_phase(*s, 4000);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{header(1), row("action:fetch", 1, "1.500", "1.500", "1.500",
                                                                       "1.500")}));
    EXPECT_EQ(s->cell.borrow, 0);
    destroy(s);
}
