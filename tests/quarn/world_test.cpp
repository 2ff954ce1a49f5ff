// World and player upkeep over a fake game: the player, liveness, damage multipliers, the clock,
// weather, time scale, streaming focus and the deferred commands are answered from the fixture and
// every call into the game is recorded.
#include "quarn/world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_host.h"

using namespace quarn;
using base::u16;
using base::u32;
using base::u64;
using base::u8;

namespace {

// The pretend game's state together with a record of the calls made into it. Tests set the state
// before a phase runs and read the records afterwards; the lists keep call order, and a fresh
// Fake{} clears both.
struct Fake {
    base::Option<Entity> player = Entity{0x1000, 5};
    bool live = true;
    float scales[DAMAGE_SCALES] = {};
    std::vector<std::pair<u32, float>> scale_writes;
    std::vector<u64> clock_adds;
    int pauses = 0, resumes = 0;
    bool paused = false;
    base::i32 weather = 3;  // the game's weather index
    std::vector<base::i32> weather_restores;
    std::vector<u64> proofs_cleared;
    std::vector<u64> proofs_set;
    base::Option<Entity> vehicle;
    bool scale_blocked = false;
    std::vector<float> time_scales;
    FocusValue focus{};
    int focus_writes = 0;
    std::vector<u16> released;
    bool ready = false;
    std::vector<std::pair<u64, u64>> setups_applied;
    std::vector<u64> setups_finished;
    bool seat_ok = true, seated = true;
    int seat_calls = 0;
    DrawCheck draw = DrawCheck::NotInInventory;
    bool equip = true;
    bool command_ready = false;
    int applied_commands = 0;
};
// The lambdas in the table capture nothing, so this pointer is how they reach the current test's
// Fake. It is set only between SetUp and TearDown.
Fake* g = nullptr;

// The entries are matched to WorldGame's members by position. Many share a signature, so two
// swapped lambdas would still compile and record the wrong call; keep them in the order of the
// struct.
const WorldGame FAKE{
    [] { return g->player; },
    [](u64, u32, u8) { return g->live; },
    [](u64, u32 i, float v) {
        // The write is both recorded and applied, so the next read of the multipliers sees it.
        // Without that, upkeep would find the old values at every check and write again.
        g->scale_writes.push_back({i, v});
        g->scales[i] = v;
    },
    [](u64, float* out) {
        std::memcpy(out, g->scales, sizeof(g->scales));
        return true;
    },
    [](u64) { return g->vehicle; },
    [](u64 v) {
        g->proofs_set.push_back(v);
        return true;
    },
    [](u64) {},
    [](u64) {},
    [](u64) {},
    [](u64, float) {},
    [](u64) { return false; },
    [](u64) {},
    [] {
        g->pauses++;
        // The result tells whether this call stopped a running clock. Upkeep needs it to know if
        // the pause is its own to lift; a clock that was already paused gives false.
        bool was = g->paused;
        g->paused = true;
        return !was;
    },
    [](u64 s) { g->clock_adds.push_back(s); },
    [](u32 id) { g->weather = base::i32(id); },
    [] { return g->scale_blocked; },
    [](float s) { g->time_scales.push_back(s); },
    [](FocusValue* out) {
        *out = g->focus;
        return true;
    },
    [](const FocusValue& v) {
        g->focus = v;
        g->focus_writes++;
    },
    [](u16 i) { g->released.push_back(i); },
    [](u64, u32, u8) { return g->live ? base::Option<Vec3>(Vec3{1, 2, 3}) : base::Option<Vec3>(); },
    [](u32, float, float, float) { return true; },
    [](quarn_rt::MovieHandle&) { return true; },
    [](u64) {},
    [](u64, u64) { return g->command_ready; },
    [](u64, u32, u64, u64) { g->applied_commands++; },
    [](u64) { return g->ready; },
    [](u64 v, u64 s) { g->setups_applied.push_back({v, s}); },
    [](u64 s) { g->setups_finished.push_back(s); },
    [](u64, u64, base::i32) { return g->seat_ok; },
    [](u64, u32, u64, u32, base::i32) {
        g->seat_calls++;
        return g->seated;
    },
    [](u64, u32, u64* entry) {
        *entry = 0x77;
        return g->draw;
    },
    [](u64, u32, u64) { return g->equip; },
    [] {
        g->resumes++;
        g->paused = false;
    },
    [] { return base::Option<base::i32>(g->weather); },
    [](base::i32 index) {
        // Setting weather takes an id and restoring takes an index. The fake keeps both in one
        // field, but records only the restores.
        g->weather_restores.push_back(index);
        g->weather = index;
    },
    [](u64 v) { g->proofs_cleared.push_back(v); },
};

// Gives each test its own Fake and a default WorldUpkeep. install() empties the debug lines, so
// the log counts start from zero in each test.
class World : public ::testing::Test {
public:
    void SetUp() override {
        test_host::install();
        g = &fake;
    }
    void TearDown() override { g = nullptr; }
    // Counts over everything logged since SetUp, so expected counts add up through a test rather
    // than starting again at each phase.
    size_t lines(const std::string& text) const {
        size_t n = 0;
        for (const std::string& l : test_host::debug_lines())
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
    Fake fake;
    WorldUpkeep w;
};

TEST_F(World, NothingRequestedTouchesNothing) {
    // Every entry null: any call into the game would crash the test.
    WorldGame none{};
    // With a default WorldUpkeep no phase has work at time 0, at one second or at 100 seconds, so
    // even a due period must not lead to a call.
    for (u64 now : {0ull, 1000ull, 100000ull}) {
        player_upkeep(w, now, none);
        world_overrides(w, now, none);
        streaming_upkeep(w, now, none);
        attached_markers(w, none);
        released_movies(w, now, none);
        deferred_commands(w, now, none);
    }
    // The default table is safe off the measured build too.
    world_upkeep_before_teleport(w, 5000);
    world_upkeep_after_teleport(w, 5000);
    world_upkeep_deferred(w, 5000);
}

TEST_F(World, AMovieOnItsWayOutIsTriedOnceASecondUntilItIsGone) {
    // Static because the lambdas below can't capture a local and still fit the table; cleared
    // because it would otherwise keep its entries if the test ran twice in one process.
    static std::vector<std::pair<std::string, u64>> calls;
    calls.clear();
    WorldGame game{};
    game.movie_release = [](quarn_rt::MovieHandle& h) {
        calls.push_back({"release", h.movie});
        return ++h.release_step == 2;  // the second call finishes it
    };
    game.movie_unregister = [](u64 movie) { calls.push_back({"unregister", movie}); };
    ReleasingMovie m{};
    m.handle.movie = 0x1234;
    m.next_try_ms = 5000;
    w.movies.push(m);
    // 4999 is too early. 5000 makes the first release call, which isn't finished, so the next try
    // is due at 6000 and 5500 does nothing. 6000 finishes the release, unregisters the movie and
    // drops the entry, leaving 7000 with no work.
    for (u64 now : {4999ull, 5000ull, 5500ull, 6000ull, 7000ull}) released_movies(w, now, game);
    using C = std::vector<std::pair<std::string, u64>>;
    EXPECT_EQ(calls, (C{{"release", 0x1234}, {"release", 0x1234}, {"unregister", 0x1234}}));
    EXPECT_TRUE(w.movies.is_empty());
}

TEST_F(World, InvincibilityAppliedToNewPedAndReappliedWhenTheGameChangesIt) {
    w.invincible.on = 1;
    for (float& s : fake.scales) s = 1.0f;
    player_upkeep(w, 10000, FAKE);
    ASSERT_EQ(fake.scale_writes.size(), 19u);
    for (u32 i = 0; i < 19; i++) EXPECT_EQ(fake.scale_writes[i], std::make_pair(i, 0.0f));
    EXPECT_EQ(lines("invincibility applied to the new player ped"), 1u);
    // Changes one multiplier behind upkeep's back; the check that finds it is due 1000 ms after
    // the last one.
    fake.scales[7] = 1.0f;
    player_upkeep(w, 10999, FAKE);
    EXPECT_EQ(fake.scale_writes.size(), 19u);  // not yet due
    player_upkeep(w, 11000, FAKE);
    // One changed multiplier makes upkeep write all 19 again: 19 + 19 = 38.
    EXPECT_EQ(fake.scale_writes.size(), 38u);
    EXPECT_EQ(fake.scales[7], 0.0f);
    EXPECT_EQ(lines("invincibility re-applied (the game had changed it)"), 1u);
    player_upkeep(w, 12000, FAKE);  // still zero: nothing written
    EXPECT_EQ(fake.scale_writes.size(), 38u);
    fake.player = Entity{0x2000, 6};  // a new ped at once
    // Only 100 ms after the last check, yet the writes happen: a new ped doesn't wait for the
    // period. That brings the total to 3 x 19 = 57.
    player_upkeep(w, 12100, FAKE);
    EXPECT_EQ(fake.scale_writes.size(), 57u);
    EXPECT_EQ(lines("invincibility applied to the new player ped"), 2u);
}

// The mask has one bit per multiplier, bit 2 for index 2 and bit 18 for index 18, the last of the
// 19.
TEST_F(World, DamageProofsZeroOnlyTheMaskedMultipliers) {
    w.modifiers.damage_proof_mask = (1u << 2) | (1u << 18);
    for (float& s : fake.scales) s = 1.0f;
    player_upkeep(w, 5000, FAKE);
    // All 19 are written even though two change; the unmasked ones get their own value of 1 back.
    ASSERT_EQ(fake.scale_writes.size(), 19u);
    for (u32 i = 0; i < 19; i++) EXPECT_EQ(fake.scales[i], i == 2 || i == 18 ? 0.0f : 1.0f);
    EXPECT_EQ(lines("damage proofs re-applied to the player ped"), 1u);
    player_upkeep(w, 6000, FAKE);  // nothing changed any more
    EXPECT_EQ(fake.scale_writes.size(), 19u);
}

// Game time is real time x 60000 / rate, handed to the clock in whole seconds with the rest
// carried. At rate 7000, 1000 ms gives 8571: the first call adds 8 and carries 571, the second has
// 9142, adds 9 and carries 142, the third has 8713, adds 8 and carries 713. When the hour's cap
// applies, nothing is carried.
TEST_F(World, ClockRateAdvancesTheGameClock) {
    struct Case {
        u32 rate;
        u64 first_ms, step_ms;
        std::vector<u64> adds;
        u64 carry;
    } cases[] = {
        {2000, 1000, 1000, {30, 30, 30}, 0},       // 1000 ms real is half a game minute
        {0, 1000, 1000, {3600, 3600, 3600}, 0},    // a rate of 0 counts as 1, capped at an hour
        {7000, 1000, 1000, {8, 9, 8}, 713},        // 8571 game ms each: the remainder carries
        {120000, 1000, 1000, {1}, 500},            // under a game second: nothing, carried
        // The hour's cap is on game time: an hour of real time at 10 real minutes a game minute
        // is 6 game minutes, and a day of it at that rate is capped at the game hour.
        {600000, 1000, 3600000, {360, 360, 360}, 0},
        {600000, 1000, 86400000, {3600, 3600, 3600}, 0},
        {0xFFFFFFFF, 1000, 0x7FFFFFFFFFFF, {3600, 3600, 3600}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // Assigning over the fixture's member keeps its address, so g stays valid while the
        // records and state start afresh for each case.
        fake = Fake{};
        w = WorldUpkeep{};
        w.overrides.clock_rate_on = true;
        w.overrides.ms_per_game_minute = c.rate;
        // Both times start at first_ms so the first call sees exactly one step of elapsed time,
        // not the time since zero.
        w.overrides.last_clock_advance_ms = c.first_ms;
        w.overrides.last_apply_ms = c.first_ms;
        for (int i = 1; i <= 3; i++) world_overrides(w, c.first_ms + i * c.step_ms, FAKE);
        EXPECT_EQ(fake.clock_adds, c.adds);
        EXPECT_EQ(w.overrides.carried_ms, c.carry);
        // The clock is paused again on every application, since a game clock running by itself
        // would add to the time upkeep adds.
        EXPECT_EQ(fake.pauses, 3);
    }
}

TEST_F(World, ClockAfterALongPauseAddsAnHourAndDropsTheCarry) {
    w.overrides.clock_rate_on = true;
    w.overrides.ms_per_game_minute = 2000;
    w.overrides.carried_ms = 900;
    w.overrides.last_clock_advance_ms = 1000;
    // Ten real hours at 2000 ms a game minute is 300 game hours. The cap turns that into one hour,
    // and the old carry of 900 goes with the excess instead of leaking into the next advance.
    world_overrides(w, 1000 + 10ull * 3600 * 1000, FAKE);
    EXPECT_EQ(fake.clock_adds, std::vector<u64>{3600});
    EXPECT_EQ(w.overrides.carried_ms, 0u);
    // Frozen: the clock is paused and never advanced.
    w.overrides.clock_frozen = true;
    // The rate is still switched on and another hour has passed, so an advance would be due; the
    // freeze takes precedence over the rate.
    world_overrides(w, 1000 + 11ull * 3600 * 1000, FAKE);
    EXPECT_EQ(fake.clock_adds.size(), 1u);
    EXPECT_EQ(fake.pauses, 2);
}

// The accepted range is 0.05 to 1.0: 0.01 is raised to the lower end, 1.5 is cut to the upper one
// and 0.5 passes unchanged. While the game blocks time scaling, nothing is sent at all.
TEST_F(World, TimeScaleIsClampedAndHeldBackWhileTheGameBlocksIt) {
    struct Case {
        float scale;
        bool blocked;
        std::vector<float> applied;
    } cases[] = {{0.01f, false, {0.05f}}, {1.5f, false, {1.0f}}, {0.5f, false, {0.5f}}, {0.5f, true, {}}};
    for (const Case& c : cases) {
        fake = Fake{};
        w = WorldUpkeep{};
        w.overrides.time_scale_on = true;
        w.overrides.time_scale = c.scale;
        fake.scale_blocked = c.blocked;
        world_overrides(w, 5000, FAKE);
        world_overrides(w, 5500, FAKE);  // within the period: nothing more
        EXPECT_EQ(fake.time_scales, c.applied) << c.scale;
        // A time scale alone must leave the game clock running.
        EXPECT_EQ(fake.pauses, 0);
    }
}

// Upkeep compares the game's present focus with the one it set. If they differ, something else has
// moved the focus since, and writing the saved value back would overwrite that newer choice.
TEST_F(World, StreamingFocusIsGivenBackOnlyWhenStillOurs) {
    for (bool changed : {false, true}) {
        fake = Fake{};
        w = WorldUpkeep{};
        w.focus.active = 1;
        w.focus.give_back_ms = 2000;
        std::memset(w.focus.set.bytes, 0xAA, 48);
        std::memset(w.focus.replaced.bytes, 0x11, 48);
        fake.focus = w.focus.set;
        // Changes only the last of the 48 filled bytes, so a comparison that stops short of the
        // end would fail here.
        if (changed) fake.focus.bytes[47] = 0;
        streaming_upkeep(w, 1999, FAKE);
        EXPECT_EQ(w.focus.active, 1u);
        streaming_upkeep(w, 2000, FAKE);
        // The request ends in both cases, so a focus that was changed by others isn't looked at
        // again later.
        EXPECT_EQ(w.focus.active, 0u);
        EXPECT_EQ(fake.focus_writes, changed ? 0 : 1);
        EXPECT_EQ(fake.focus.bytes[0], changed ? 0xAA : 0x11);
    }
    // Both rounds log into the same list, and only the unchanged round gives the focus back.
    EXPECT_EQ(lines("streaming focus given back"), 1u);
}

// The limit is 60000 ms from each request's own time. At 60000 the first is exactly that old and
// goes, while the third, made at 1, is 59999 ms old and stays.
TEST_F(World, AutomaticModelRequestsAreReleasedAfterAMinute) {
    w.model_requests.push({0x1111, 0, 1, false});
    w.model_requests.push({0x2222, 0, 2, true});  // a spawn used it: kept
    w.model_requests.push({0x3333, 1, 3, false});
    streaming_upkeep(w, 59999, FAKE);
    EXPECT_EQ(w.model_requests.len(), 3u);
    streaming_upkeep(w, 60000, FAKE);
    ASSERT_EQ(w.model_requests.len(), 2u);
    EXPECT_EQ(w.model_requests[0].hash, 0x2222u);
    EXPECT_EQ(w.model_requests[1].hash, 0x3333u);
    // The release call takes the request's index, 1 here, not the model hash.
    EXPECT_EQ(fake.released, std::vector<u16>{1});
    EXPECT_EQ(lines("model 0x0000000000001111: released the automatic request (no spawn used it)"), 1u);
}

// A marker is kept for as long as its entity is reported live; it has no time limit of its own.
TEST_F(World, MarkersOfGoneEntitiesLeaveTheList) {
    w.markers.push({0x5000, 1, 2, 1});
    attached_markers(w, FAKE);
    EXPECT_EQ(w.markers.len(), 1u);
    fake.live = false;
    attached_markers(w, FAKE);
    EXPECT_EQ(w.markers.len(), 0u);
}

TEST_F(World, SeatRequestWaitingForAVehicleThatNeverGetsReady) {
    w.seats.push({0x1000, 0x2000, 100, 5, 9, 0});
    // The vehicle stays live but never reports ready, so the request can end only by running out
    // of time. Stepping on to 6000 also shows that the message isn't repeated once the request is
    // gone.
    for (u64 now = 100; now <= 6000; now += 100) deferred_commands(w, now, FAKE);
    EXPECT_EQ(lines("vehicle never finished setup for seating"), 1u);
    EXPECT_TRUE(w.seats.is_empty());
    EXPECT_EQ(fake.seat_calls, 0);
}

TEST_F(World, SeatWaitsForTheVehicleSetupThenSeats) {
    // Ready from the start, so any delay before seating comes from the recent set-up and not from
    // the vehicle.
    fake.ready = true;
    w.vehicle_setups.push({true, 0xABC, 0x9900, 0x2000, 0, 9, false});
    // Has the same hash as the set-up's model, which is how finishing the set-up finds the request
    // to release.
    w.model_requests.push({0xABC, 0, 4, false});
    w.seats.push({0x1000, 0x2000, 0, 5, 9, 1});
    deferred_commands(w, 100, FAKE);  // set-up applied now, but too recent to seat
    EXPECT_EQ(fake.setups_applied.size(), 1u);
    EXPECT_EQ(fake.seat_calls, 0);
    deferred_commands(w, 1400, FAKE);
    EXPECT_EQ(fake.seat_calls, 0);
    deferred_commands(w, 1500, FAKE);
    EXPECT_EQ(fake.seat_calls, 1);
    EXPECT_TRUE(w.seats.is_empty());
    EXPECT_EQ(fake.setups_applied.size(), 1u);  // once only
    // Only deferred_commands runs in this test, so the model is released by the set-up finishing,
    // long before the one-minute limit of streaming_upkeep.
    deferred_commands(w, 3000, FAKE);           // the set-up's time is up
    EXPECT_TRUE(w.vehicle_setups.is_empty());
    EXPECT_EQ(fake.setups_finished, std::vector<u64>{0x9900});
    EXPECT_EQ(fake.released, std::vector<u16>{4});
    EXPECT_TRUE(w.model_requests.is_empty());
}

TEST_F(World, SeatRefusedOrNotTakenIsLogged) {
    fake.ready = true;
    fake.seated = false;
    w.seats.push({0x1000, 0x2000, 0, 5, 9, 0});
    // The seat command runs but the ped isn't seated afterwards. That is final: the request is
    // dropped after one try.
    deferred_commands(w, 10, FAKE);
    EXPECT_EQ(lines("the game's seat command did not seat them"), 1u);
    // A refusal before the command is treated differently: it is tried again until the request is
    // 5000 ms old, and only then logged and dropped.
    fake.seat_ok = false;
    w.seats.push({0x1000, 0x2000, 0, 5, 9, 0});
    deferred_commands(w, 4999, FAKE);
    // The count of one also shows that the earlier request, which failed to seat, is no longer in
    // the list.
    EXPECT_EQ(w.seats.len(), 1u);
    deferred_commands(w, 5000, FAKE);
    EXPECT_EQ(lines("the player can't be seated: the game refused the seat"), 1u);
    EXPECT_TRUE(w.seats.is_empty());
}

// The fake's default answer is NotInInventory, which is worth waiting for, so the request lives
// through 6000 ms and is given up at 6001. NoInventory can't be cured by waiting and drops the
// request at once.
TEST_F(World, DrawWeaponWaitsThenDrawsOrGivesUp) {
    w.draws.push({0x1000, 0, 5, 0x1234});
    deferred_commands(w, 6000, FAKE);
    EXPECT_EQ(w.draws.len(), 1u);
    deferred_commands(w, 6001, FAKE);
    EXPECT_TRUE(w.draws.is_empty());
    EXPECT_EQ(lines("weapon 0x00001234 never appeared in the inventory; not drawing it"), 1u);
    fake.draw = DrawCheck::Ready;
    w.draws.push({0x1000, 0, 5, 0x1234});
    // The request is only 10 ms old here: a weapon that is ready is drawn straight away.
    deferred_commands(w, 10, FAKE);
    EXPECT_EQ(lines("drawing weapon 0x00001234 (equip request)"), 1u);
    fake.draw = DrawCheck::NoInventory;  // dropped silently
    w.draws.push({0x1000, 0, 5, 0x1234});
    deferred_commands(w, 10, FAKE);
    EXPECT_TRUE(w.draws.is_empty());
}

TEST_F(World, ApplyWhenLoadedCommands) {
    w.loaded_commands.push({1, 2, 0x1000, 0, 5});
    deferred_commands(w, 15000, FAKE);
    EXPECT_EQ(w.loaded_commands.len(), 1u);
    fake.command_ready = true;
    // The request is already past the 15000 ms limit, but readiness is checked before age, so it
    // is still applied. The same moment without readiness drops the command below.
    deferred_commands(w, 15001, FAKE);
    EXPECT_EQ(fake.applied_commands, 1);
    EXPECT_TRUE(w.loaded_commands.is_empty());
    fake.command_ready = false;
    w.loaded_commands.push({1, 2, 0x1000, 0, 5});
    deferred_commands(w, 15001, FAKE);  // never ready: dropped silently
    EXPECT_TRUE(w.loaded_commands.is_empty());
    EXPECT_EQ(fake.applied_commands, 1);
}

}  // namespace

// Unload puts back everything upkeep changed in the game, through the same table of operations.
TEST_F(World, UndoPutsBackWhatUpkeepChanged) {
    // Each multiplier gets a different value, so a restore that used one value for all or mixed up
    // the indices would show.
    for (u32 i = 0; i < DAMAGE_SCALES; i++) fake.scales[i] = 1.0f + float(i);
    fake.vehicle = Entity{0x2000, 9};
    w.invincible.on = 1;
    w.vehicle_invincible.on = 1;
    w.modifiers.damage_proof_mask = 1u << 4;
    w.overrides.clock_frozen = true;
    w.overrides.weather_on = true;
    w.overrides.weather = 12;
    w.overrides.time_scale_on = true;
    w.overrides.time_scale = 0.5f;
    w.overrides.last_apply_ms = 0;
    w.focus.active = 1;
    // Far beyond the times used here, so the focus can come back only through the undo and not
    // because its time ran out.
    w.focus.give_back_ms = 1000000;
    w.focus.set.bytes[0] = 0xAA;
    w.focus.replaced.bytes[0] = 0x55;
    fake.focus = w.focus.set;  // the game still shows the focus this framework set
    // Marked as used by a spawn, which keeps it from the one-minute release; the undo must release
    // it all the same.
    w.model_requests.push(ModelRequest{0x1234, 5000, 17, true});
    player_upkeep(w, 5000, FAKE);
    world_overrides(w, 5000, FAKE);
    // These confirm that upkeep really changed the game first; without them the undo could pass by
    // having nothing to restore.
    ASSERT_EQ(fake.scales[4], 0.0f);
    ASSERT_TRUE(fake.paused);
    ASSERT_EQ(fake.weather, 12);
    ASSERT_EQ(fake.proofs_set.size(), 1u);

    upkeep_undo(w, FAKE);
    for (u32 i = 0; i < DAMAGE_SCALES; i++) EXPECT_EQ(fake.scales[i], 1.0f + float(i)) << "multiplier " << i;
    EXPECT_EQ(fake.proofs_cleared, std::vector<u64>{0x2000});
    EXPECT_FALSE(fake.paused);
    // 3 is the index the fake started with, so upkeep must have read it before setting weather 12.
    EXPECT_EQ(fake.weather_restores, std::vector<base::i32>{3});
    EXPECT_EQ(fake.time_scales.back(), 1.0f);
    EXPECT_EQ(fake.focus.bytes[0], 0x55) << "the focus given back";
    EXPECT_EQ(fake.released, std::vector<u16>{17});
    EXPECT_TRUE(w.model_requests.is_empty());
    // Nothing is left to re-apply or to undo again.
    size_t writes = fake.scale_writes.size(), scales = fake.time_scales.size();
    // The requests were on until the undo, and 2000 ms is more than a full period, so any of them
    // still active would write again here.
    player_upkeep(w, 7000, FAKE);
    world_overrides(w, 7000, FAKE);
    upkeep_undo(w, FAKE);
    EXPECT_EQ(fake.scale_writes.size(), writes);
    EXPECT_EQ(fake.time_scales.size(), scales);
    // The second undo finds no pause of its own and must not resume the clock again.
    EXPECT_EQ(fake.resumes, 1);
}

// A request switched off: the next phase puts back what it changed, and only that.
TEST_F(World, SwitchingARequestOffUndoesIt) {
    for (u32 i = 0; i < DAMAGE_SCALES; i++) fake.scales[i] = 1.0f;
    w.invincible.on = 1;
    w.overrides.time_scale_on = true;
    w.overrides.time_scale = 0.2f;
    w.overrides.clock_rate_on = true;
    player_upkeep(w, 1000, FAKE);
    world_overrides(w, 1000, FAKE);
    ASSERT_EQ(fake.scales[0], 0.0f);
    w.invincible.on = 0;
    w.overrides.time_scale_on = false;
    // Only 100 ms after the last application, so switching off acts at once and doesn't wait for
    // the next period.
    player_upkeep(w, 1100, FAKE);
    world_overrides(w, 1100, FAKE);
    for (u32 i = 0; i < DAMAGE_SCALES; i++) EXPECT_EQ(fake.scales[i], 1.0f);
    // Exactly two writes: the requested scale, then normal speed once. The clock rate that is
    // still on adds none.
    EXPECT_EQ(fake.time_scales, (std::vector<float>{0.2f, 1.0f}));
    EXPECT_TRUE(fake.paused) << "the clock rate is still on";
    w.overrides.clock_rate_on = false;
    world_overrides(w, 1200, FAKE);
    EXPECT_FALSE(fake.paused);
    // A clock the game had paused itself is left paused.
    fake.paused = true;
    w.overrides.clock_frozen = true;
    // The pause call reports that the clock was already stopped, so upkeep doesn't count the pause
    // as its own and leaves it in place when the freeze ends.
    world_overrides(w, 3000, FAKE);
    w.overrides.clock_frozen = false;
    world_overrides(w, 3100, FAKE);
    EXPECT_TRUE(fake.paused);
    EXPECT_EQ(fake.resumes, 1);
}
