/*
 * Drives home_thread_handover with made-up thread ids and times, with no real threads or clock.
 * Each call takes the list of triggered ids and changes it in place, while the HomeThread object
 * carries the state from call to call, so the order and times of the calls matter. Most cases sit
 * right on a limit, such as 500 against 501 ms of silence or 2000 against 2001 ms of age.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quarn/tick.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

// Copies into a std::vector so gtest can compare the ids and print them on a mismatch.
std::vector<uint64_t> ids(const Vec<u64>& v) { return std::vector<uint64_t>(v.begin(), v.end()); }

struct Step {
    uint32_t tid;
    uint64_t now;
    std::vector<uint64_t> pressed;     // triggered ids seen in this call
    bool foreign;
    bool note;
    bool change_logged;
    uint64_t dropped;
    std::vector<uint64_t> delivered;   // the triggered list afterwards
    uint32_t home_after;
};

// The steps share h, so each one starts from what the earlier ones left; the triggered list is
// rebuilt for every step.
void run_steps(HomeThread& h, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& st = steps[i];
        Vec<u64> trig;
        for (uint64_t id : st.pressed) trig.push(id);
        HandoverOutcome o = home_thread_handover(h, st.tid, st.now, trig);
        SCOPED_TRACE(testing::Message() << "step " << i << " thread " << st.tid << " at " << st.now);
        EXPECT_EQ(o.foreign, st.foreign);
        EXPECT_EQ(o.note_due, st.note);
        EXPECT_EQ(o.log_change, st.change_logged);
        EXPECT_EQ(o.dropped, st.dropped);
        EXPECT_EQ(ids(trig), st.delivered);
        EXPECT_EQ(h.home_thread, st.home_after);
    }
}

}  // namespace

TEST(HomeThread, AlternatingThreadsParkAndDeliver) {
    HomeThread h;
    h.home_thread = 10;
    run_steps(h, {
        {10, 1000, {}, false, false, false, 0, {}, 10},
        // Thread 20 presses action 2 in three frames: parked once, with the first time.
        {20, 1016, {2}, true, true, false, 0, {}, 10},
        {20, 1032, {2}, true, false, false, 0, {}, 10},
        {20, 1048, {2, 3}, true, false, false, 0, {}, 10},
        // The home thread gets parked ids first, then its own, no repeats.
        {10, 1064, {3, 1}, false, false, false, 0, {2, 3, 1}, 10},
        {10, 1080, {}, false, false, false, 0, {}, 10},
    });
    // Three calls from thread 20 make one entry, which is why only its first call had a note due.
    ASSERT_EQ(h.foreign_threads.len(), 1u);
    EXPECT_EQ(h.parked.len(), 0u);
}

// The foreign call at 5500 must not count as a sign of life from the home thread: if it did, 5501
// would look like 1 ms of silence and thread 20 would stay foreign.
TEST(HomeThread, SilenceOf501MsHandsOver) {
    HomeThread h;
    h.home_thread = 10;
    run_steps(h, {
        {10, 5000, {}, false, false, false, 0, {}, 10},
        {20, 5500, {}, true, true, false, 0, {}, 10},       // 500 ms: still foreign
        {20, 5501, {7}, false, false, true, 0, {7}, 20},    // 501 ms: the caller becomes home
        {10, 5600, {}, true, true, false, 0, {}, 20},       // the old home is foreign now
    });
    EXPECT_EQ(h.home_changes, 1u);
}

TEST(HomeThread, ParkedPressesAgeOutAfter2000Ms) {
    HomeThread h;
    h.home_thread = 10;
    h.last_home_tick_ms = 10000;
    Vec<u64> trig;
    trig.push(1);
    home_thread_handover(h, 20, 10100, trig);  // parked at 10100
    // The foreign call above emptied trig when it parked id 1, so this call hands over id 2 alone.
    trig.push(2);
    home_thread_handover(h, 20, 10101, trig);  // parked at 10101
    trig.clear();
    h.last_home_tick_ms = 12000;               // keep thread 20 foreign without a home tick
    HandoverOutcome o = home_thread_handover(h, 10, 12101, trig);
    EXPECT_EQ(o.dropped, 1u) << "2001 ms old";
    EXPECT_EQ(ids(trig), (std::vector<uint64_t>{2})) << "2000 ms old still runs";
}

TEST(HomeThread, EarlyStartAdoptsTheFirstCallerAndLogsOnce) {
    HomeThread h;  // home 0 after an early start
    Vec<u64> trig;
    HandoverOutcome o = home_thread_handover(h, 77, 900000, trig);
    EXPECT_FALSE(o.foreign);
    EXPECT_TRUE(o.log_change);
    EXPECT_EQ(h.home_thread, 77u);
    EXPECT_EQ(h.home_changes, 1u);
}

TEST(HomeThread, NinthForeignThreadIsNotNotedAndChangesStopLoggingAtSix) {
    HomeThread h;
    h.home_thread = 1;
    Vec<u64> trig;
    for (uint32_t t = 0; t < 9; t++) {
        // Put back before each call so the silence is 100 ms and no caller takes over.
        h.last_home_tick_ms = 100;
        HandoverOutcome o = home_thread_handover(h, 100 + t, 200, trig);
        EXPECT_TRUE(o.foreign);
        EXPECT_EQ(o.note_due, t < 8) << "thread " << t;
    }
    EXPECT_EQ(h.foreign_threads.len(), 8u);

    HomeThread g;
    g.home_thread = 1;
    uint64_t now = 1000;
    int logged = 0;
    for (uint32_t change = 1; change <= 8; change++) {
        // 600 ms is past the 500 ms limit, so each new thread becomes home at once.
        now += 600;
        HandoverOutcome o = home_thread_handover(g, 1 + change, now, trig);
        EXPECT_FALSE(o.foreign);
        logged += o.log_change;
    }
    EXPECT_EQ(g.home_changes, 8u);
    EXPECT_EQ(logged, 5) << "at most five change lines per process";
}
