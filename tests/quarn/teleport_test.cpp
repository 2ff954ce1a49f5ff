// The teleport's state machine over a fake game: the entity's liveness, the ground the game
// reports, the surface probe, collision and the entity's height are answered from the fixture,
// and every placement, hold and stop is recorded.
#include "quarn/teleport.h"
#include "quarn-rt/natives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/test_host.h"

using namespace quarn;

namespace {

// Holds both sides of the fake game: the answers a test sets in advance and the record of what the
// state machine did. The fixture owns one by value, so each test starts with a live entity, no
// ground, no surface and no collision.
struct Fake {
    bool live = true;
    base::Option<float> ground;   // what the game's ground query answers
    base::Option<float> surface;  // what the surface probe answers
    bool loaded = false;
    float z = 0;
    std::vector<TeleportPoint> placed;
    std::vector<bool> holds;
    int stops = 0, settles = 0, streams = 0;
};
// The lambdas in FAKE capture nothing, so they reach the fixture's Fake through this pointer. It
// is set only between SetUp and TearDown; a call through FAKE at another time would dereference
// null.
Fake* g_fake = nullptr;

// The entries are matched to the table by position alone. Several share a signature, such as the
// liveness and collision queries or the stop and settle calls, so swapping two of them would still
// compile and silently answer the wrong question.
const TeleportGame FAKE{
    [](base::u64, base::u32, base::u8) { return g_fake->live; },
    [](base::u64, base::u8, float x, float y, float z) { g_fake->placed.push_back({x, y, z}); },
    [](base::u64, base::u32, base::u8, bool on) { g_fake->holds.push_back(on); },
    [](base::u64, base::u32, base::u8) { return g_fake->loaded; },
    [](float, float, float) { return g_fake->surface; },
    [](float, float, float from) {
        // The ground query must start from 1000.0 whatever height the entity is being held at. A
        // different start fails the test here but still gets an answer, so the rest of the run can
        // be read.
        EXPECT_EQ(from, 1000.0f);
        return g_fake->ground;
    },
    [](float, float, float) { g_fake->streams++; },
    [](base::u64) { g_fake->stops++; },
    [](base::u64) { g_fake->settles++; },
    [](base::u64) { return base::Option<float>(g_fake->z); },
};

// Drives one TeleportRecord by hand with made-up times, so no test waits on a clock. SetUp leaves
// a record of kind 0 that has been probing since 0 ms, and a test then sets the answers in `fake`
// and calls tick or run.
class Teleport : public ::testing::Test {
public:
    void SetUp() override {
        test_host::install();
        g_fake = &fake;
        start(0);
    }
    void TearDown() override { g_fake = nullptr; }
    // Replaces the record only. Answers and recordings in `fake` stay as the last run left them,
    // so a test that calls this a second time must reset whatever it depends on. Kind 0 is an
    // entity on foot and kind 1 a vehicle.
    void start(uint8_t kind) {
        t = TeleportRecord{};
        t.state = TeleportState::Probing;
        t.entity = 0x10000;
        t.handle = 7;
        t.pool_kind = kind;
        t.start_ms = t.attempt_start_ms = 0;
        t.target_x = 100.0f;
        t.target_y = -200.0f;
        // The point a failed teleport goes back to. It is far from the target on both axes, so x
        // 1.0 or z 3.0 in a later check can only have come from here.
        t.start = {1.0f, 2.0f, 3.0f};
    }
    void tick(uint64_t now) { teleport_probe(t, now, FAKE); }
    // Ticks every 100 ms up to `until` or until the record goes idle.
    void run(uint64_t from, uint64_t until) {
        // Both ends are included, and the loop stops by itself only on Idle: a record that has
        // landed goes on being ticked up to `until`.
        for (uint64_t now = from; now <= until && t.state != TeleportState::Idle; now += 100) tick(now);
    }
    std::vector<std::string> teleport_lines() const {
        std::vector<std::string> out;
        // Lines pile up over the whole test, across repeated calls to start, so tests look at the
        // last line or count from the first. Anything before the prefix is cut off, as are
        // trailing line ends, to allow whole-line comparison.
        for (const std::string& l : test_host::debug_lines())
            if (l.find("teleport: ") != std::string::npos) {
                std::string line = l.substr(l.find("teleport: "));
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                out.push_back(line);
            }
        return out;
    }

    Fake fake;
    TeleportRecord t;
};

TEST_F(Teleport, IdleDoesNothing) {
    t.state = TeleportState::Idle;
    // A dead entity would end an active record with the outcome Gone and a log line. Seeing
    // neither shows that Idle is tested before the entity is asked about.
    fake.live = false;
    tick(5000);
    teleport_probe(t, 5000);  // the real game table: idle never reaches it
    EXPECT_TRUE(fake.placed.empty());
    EXPECT_FALSE(t.has_outcome);
    EXPECT_TRUE(teleport_lines().empty());
}

// The quickest way through: ground 12.0 is seen at 0 ms, stays still for the 200 ms that are
// enough with collision loaded, and gives a landing height of 12.0 + 1.0 = 13.0.
TEST_F(Teleport, GroundOnFirstProbeLandsAtOnceWhenCollisionIsReported) {
    fake.ground = 12.0f;
    fake.loaded = true;
    tick(0);
    ASSERT_EQ(t.state, TeleportState::Settling);
    EXPECT_EQ(fake.placed.back().z, 40.0f) << "held at the first row's height";
    tick(100);
    EXPECT_EQ(t.state, TeleportState::Settling) << "the ground has been still for under 200 ms";
    tick(200);
    ASSERT_EQ(t.state, TeleportState::Landed);
    EXPECT_FLOAT_EQ(fake.placed.back().z, 13.0f);
    // The single hold call is the release on landing. Probing keeps the entity up by placing it
    // again, not by holding it.
    EXPECT_EQ(fake.holds, std::vector<bool>{false});
    EXPECT_EQ(fake.stops, 1);
    // For a landing on dry ground the floor is 4.0 below the ground: 12.0 - 4.0 = 8.0. An entity
    // found lower than this while watched counts as sunk.
    EXPECT_FLOAT_EQ(t.floor, 8.0f);
    // The default height of 0 lies under the floor of 8.0 and would be taken as sinking on the
    // next tick, so the entity is first put near its landing height.
    fake.z = 12.5f;
    tick(2600);
    EXPECT_EQ(t.state, TeleportState::Landed) << "watched until 2500 ms after landing";
    tick(2700);
    ASSERT_EQ(t.state, TeleportState::Idle);
    EXPECT_EQ(t.outcome, TeleportOutcome::Landed);
    // The reported position is the landing point, not the 12.5 the entity has come to rest at.
    EXPECT_FLOAT_EQ(t.final_pos.z, 13.0f);
    std::vector<std::string> lines = teleport_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("teleport: ground 12.0 found after 0 ms, held at 40", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "teleport: ground 12.0 settled in 200 ms (collision reported loaded)");
    EXPECT_EQ(lines[2], "teleport: landed at (100.0, -200.0, 13.0) after 200 ms");
}

// With no ground to find, the record keeps moving from row to row. The steps name the first and
// last tick of a row: 40 covers 0 to 1400, so its dwell is 1500 ms, while 140 covers 1500 to 2100
// and has 700 ms.
TEST_F(Teleport, ProbeHeightsCycleByDwell) {
    // Ticks 100 ms apart: each row is held for its dwell, then the next one follows.
    struct Step {
        uint64_t now;
        float height;
    } steps[] = {{0, 40},     {1400, 40},  {1500, 140}, {2100, 140}, {2200, 8},
                 {2800, 8},   {2900, 280}, {3400, 280}, {3500, 450}};
    size_t next = 0;
    for (uint64_t now = 0; now <= 3500; now += 100) {
        tick(now);
        if (next < std::size(steps) && steps[next].now == now) {
            EXPECT_EQ(fake.placed.back().z, steps[next].height) << now;
            next++;
        }
    }
    // A step whose time is not on the 100 ms grid would never match, and neither would those after
    // it. Reaching the end of the table proves that no height went unchecked.
    EXPECT_EQ(next, std::size(steps));
    EXPECT_EQ(t.state, TeleportState::Probing);
}

// Two limits apply when collision is never reported: ground that stays still is accepted after 600
// ms, and ground that keeps moving is accepted at 1500 ms, so that settling always ends.
TEST_F(Teleport, MovingGroundLandsAfter1500MsAndStillGroundWithoutCollisionAfter600) {
    struct Case {
        bool moving;
        uint64_t lands_at;
    } cases[] = {{true, 1500}, {false, 600}};
    for (const Case& c : cases) {
        start(0);
        fake.placed.clear();
        fake.ground = 5.0f;
        fake.loaded = false;
        tick(0);
        uint64_t now = 100;
        for (; now <= 3000 && t.state == TeleportState::Settling; now += 100) {
            // The ground rises before the tick, so each tick sees a height different from the last
            // and the stillness time never builds up.
            if (c.moving) fake.ground = *fake.ground + 1.0f;
            tick(now);
        }
        EXPECT_EQ(t.state, TeleportState::Landed) << c.moving;
        // The loop adds 100 once more after the tick that landed, so the landing time is one step
        // back.
        EXPECT_EQ(now - 100, c.lands_at) << c.moving;
    }
}

TEST_F(Teleport, WaterAboveGroundLandsOnTheSurface) {
    struct Case {
        uint8_t kind;
        float lands_z;
        int settles;
    } cases[] = {{0, 0.5f, 0}, {1, 1.0f, 0}};
    for (const Case& c : cases) {
        start(c.kind);
        fake.settles = 0;
        fake.ground = -3.0f;
        fake.surface = 0.0f;
        fake.loaded = true;
        tick(0);
        tick(300);
        ASSERT_EQ(t.state, TeleportState::Landed);
        EXPECT_FLOAT_EQ(t.landing.z, c.lands_z);
        EXPECT_TRUE(t.on_water);
        EXPECT_FLOAT_EQ(t.floor, -13.0f);
        EXPECT_EQ(fake.settles, c.settles);
    }
    EXPECT_NE(teleport_lines().back().find(" on the water after 300 ms"), std::string::npos);
    // Low ground and no surface found: on the water at 0.0 all the same.
    start(0);
    // Collision is still reported loaded from the cases above, which is why 300 ms is enough to
    // land here and in the vehicle case below.
    fake.ground = -2.0f;
    fake.surface = base::None;
    tick(0);
    tick(300);
    EXPECT_TRUE(t.on_water);
    EXPECT_FLOAT_EQ(t.landing.z, 0.5f);
    // Dry ground, a vehicle: settled on its wheels.
    start(1);
    fake.settles = 0;
    fake.ground = 10.0f;
    tick(0);
    tick(300);
    EXPECT_FALSE(t.on_water);
    EXPECT_EQ(fake.settles, 1);
}

// Walks through the whole recovery: a landing at 11.0 over ground 10.0, two sinkings that each put
// the vehicle back at 11.0, and a third that gives up and returns it to the start.
TEST_F(Teleport, SinkingIsPutBackOnTopTwiceThenBackToTheStart) {
    start(1);
    fake.ground = 10.0f;
    fake.loaded = true;
    tick(0);
    tick(300);
    ASSERT_EQ(t.state, TeleportState::Landed);
    // The first floor is 10.0 - 4.0 = 6.0, so 5.9 is just low enough to count.
    fake.z = 5.9f;  // 4.1 m below the ground
    tick(400);
    ASSERT_EQ(t.state, TeleportState::Held);
    EXPECT_EQ(t.hold_min_ms, 500u);
    EXPECT_FLOAT_EQ(t.hold.z, 11.0f);
    // Back at the hold height, so that the landing at 900 is not followed at once by another
    // sinking.
    fake.z = 11.0f;
    tick(800);
    EXPECT_NE(t.state, TeleportState::Landed) << "held at least 500 ms even when collision is loaded";
    tick(900);
    ASSERT_EQ(t.state, TeleportState::Landed);
    // After a hold the floor is taken from the hold point and is looser: 11.0 - 8.0 = 3.0. The 5.9
    // that counted as sunk the first time would now pass.
    EXPECT_FLOAT_EQ(t.floor, 3.0f);
    fake.z = 2.0f;
    tick(1000);
    ASSERT_EQ(t.state, TeleportState::Held);
    // The second hold began at 1000, so its 500 ms are up here and the entity is watched again. It
    // is still at 2.0, which makes the next tick the third sinking.
    tick(1500);
    fake.z = 2.0f;
    tick(1600);
    ASSERT_EQ(t.state, TeleportState::Held);
    EXPECT_TRUE(t.hold_final);
    EXPECT_FLOAT_EQ(t.hold.x, 1.0f);
    // The final hold needs only 250 ms, 1600 to 1850, when collision is loaded. It then ends in
    // Idle rather than Landed, so the start point is not watched for sinking.
    tick(1850);
    ASSERT_EQ(t.state, TeleportState::Idle);
    EXPECT_EQ(t.outcome, TeleportOutcome::PutBack);
    EXPECT_FLOAT_EQ(t.final_pos.z, 3.0f);
    std::vector<std::string> lines = teleport_lines();
    EXPECT_EQ(lines[3], "teleport: sank to z 5.9 (floor 6.0): put back on top");
    EXPECT_EQ(lines[4], "teleport: at (100.0, -200.0, 11.0), collision loaded after 500 ms");
    EXPECT_EQ(lines.back(), "teleport: sank to z 2.0 (floor 3.0) again: back where they started");
}

TEST_F(Teleport, NoGroundFor10SecondsGoesBackToTheStart) {
    run(0, 9900);
    EXPECT_EQ(t.state, TeleportState::Probing);
    tick(10000);
    ASSERT_EQ(t.state, TeleportState::Held);
    // This is the first hold call of the run: giving up is what switches from repeated placing to
    // holding.
    EXPECT_EQ(fake.holds, std::vector<bool>{true});
    EXPECT_EQ(teleport_lines().back(), "teleport: no ground at (100.0, -200.0) after 10000 ms: back where they started");
    // Held without ground or collision: the 3000 ms cap ends it.
    run(10100, 12900);
    EXPECT_EQ(t.state, TeleportState::Held);
    tick(13000);
    ASSERT_EQ(t.state, TeleportState::Idle);
    EXPECT_EQ(t.outcome, TeleportOutcome::PutBack);
    // With water under -30.0 it lands there instead.
    start(0);
    // The surface is used only when no ground was found. The landing is 0.5 above it, -4.0 + 0.5 =
    // -3.5, as for any landing on water on foot.
    fake.surface = -4.0f;
    run(0, 10000);
    EXPECT_EQ(t.state, TeleportState::Landed);
    EXPECT_FLOAT_EQ(t.landing.z, -3.5f);
    EXPECT_TRUE(t.on_water);
}

// Enters Held directly instead of probing first. Ground is first seen at 100, so at 600 the 250 ms
// minimum has long passed but the ground has been seen for only 500 ms; 700 completes the 600.
TEST_F(Teleport, GroundSeenFor600MsIsReadyWithoutCollision) {
    t.state = TeleportState::Held;
    t.hold = {5, 6, 7};
    t.hold_start_ms = 0;
    t.hold_min_ms = 250;
    fake.ground = 1.0f;
    tick(100);
    EXPECT_EQ(t.state, TeleportState::HeldGround);
    tick(600);
    EXPECT_EQ(t.state, TeleportState::HeldGround) << "ground seen for 500 ms";
    tick(700);
    ASSERT_EQ(t.state, TeleportState::Landed);
    // Taken from the hold height, 7 - 8 = -1, and not from the ground at 1.0.
    EXPECT_FLOAT_EQ(t.floor, -1.0f);
}

TEST_F(Teleport, EntityGoneEndsWithOutcome2) {
    fake.ground = 3.0f;
    tick(0);
    fake.live = false;
    // Liveness has to be checked before anything is done to the entity. An unchanged count shows
    // that the tick which found it gone placed nothing.
    size_t placed = fake.placed.size();
    tick(100);
    EXPECT_EQ(t.state, TeleportState::Idle);
    EXPECT_EQ(t.outcome, TeleportOutcome::Gone);
    EXPECT_EQ(fake.placed.size(), placed);
    EXPECT_EQ(teleport_lines().back(), "teleport: the player or their vehicle went away");
}

}  // namespace

// The real game table over a game built in test memory.
#include "brennik/game_fixture.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/world.h"

using namespace quarn_rt::game;

namespace {

using game_fixture::get;
using game_fixture::put;

// What the replaced position method was given. Four floats are kept because the method reads 16
// bytes from the pointer, although only x, y and z are compared.
struct PlaceSeen {
    int calls = 0;
    uint64_t entity = 0;
    float pos[4] = {};
    uint64_t flags[3] = {};
};
PlaceSeen* g_place = nullptr;

// Called through the entity's method table with the Windows x64 convention. Without ms_abi a host
// with another convention would look for the arguments in the wrong registers.
__attribute__((ms_abi)) uint64_t fake_set_position(uint64_t e, const float* p, uint64_t a, uint64_t b, uint64_t c) {
    g_place->calls++;
    g_place->entity = e;
    std::memcpy(g_place->pos, p, 16);
    // Only the low byte of a flag is meaningful when the caller passes a bool; the upper bits may
    // hold leftovers, so they are masked off.
    g_place->flags[0] = a & 0xFF, g_place->flags[1] = b & 0xFF, g_place->flags[2] = c & 0xFF;
    return 0;
}

std::vector<std::pair<bool, float>> g_probe_answers;
std::vector<float> g_probe_heights;
// Answers from g_probe_answers in call order. The height arrives as the bit pattern of a float in
// the low 32 bits of its argument, and the result goes out through the address in the third one.
__attribute__((ms_abi)) void fake_ground_probe(quarn_rt::NativeCallCtx* c) {
    g_probe_heights.push_back(__builtin_bit_cast(float, uint32_t(c->args[1])));
    // The height was pushed just above, so the count less one is the index of this call. Calls
    // beyond the prepared answers report that nothing was found.
    size_t i = g_probe_heights.size() - 1;
    auto [ok, z] = i < g_probe_answers.size() ? g_probe_answers[i] : std::pair<bool, float>{false, 0};
    *reinterpret_cast<float*>(c->args[2]) = z;
    c->results[0] = ok;
}

TEST(TeleportGameTable, PlacesThroughTheEntitysOwnMethodAndVehiclesOnlyThroughTheGames) {
    game_fixture::GameImage g;
    PlaceSeen seen;
    g_place = &seen;
    uint64_t vtable = g.alloc(0x200, 8);
    uint64_t entity = g.alloc(0x100, 8);
    // The first word of an entity is the address of its method table, and placing reads the method
    // from a fixed slot there. These two writes are enough to make the block usable as an entity.
    put<uint64_t>(entity, vtable);
    put<uint64_t>(vtable + ENTITY_SET_POSITION_SLOT, reinterpret_cast<uint64_t>(&fake_set_position));
    const TeleportGame& game = teleport_game();
    game.place(entity, 0, 1.0f, 2.0f, 3.0f);
    ASSERT_EQ(seen.calls, 1) << "a ped: its own method";
    EXPECT_EQ(seen.entity, entity);
    EXPECT_EQ(seen.pos[2], 3.0f);
    EXPECT_EQ(seen.flags[0] + seen.flags[1] + seen.flags[2], 3u);
    game.place(entity, 1, 1.0f, 2.0f, 3.0f);
    EXPECT_EQ(seen.calls, 1) << "a vehicle whose method is not one of the game's two";
    // The slot must hold the address of one of the game's own vehicle methods before a vehicle is
    // placed through it. The fake therefore sits behind that address, and the slot points there
    // rather than straight at the fake.
    g.place_call(VEHICLE_SET_POSITION_B, reinterpret_cast<const void*>(&fake_set_position));
    put<uint64_t>(vtable + ENTITY_SET_POSITION_SLOT, g.at(VEHICLE_SET_POSITION_B));
    game.place(entity, 1, 4.0f, 5.0f, 6.0f);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.pos[0], 4.0f);
    // `seen` lives on this test's stack, so the pointer must not outlast it.
    g_place = nullptr;
    QUARN_LINK.game_timestamp = 0;
}

// The first probe starts 3 above z0 and the second 40 above, but the second never below 40: z0 10
// gives 13 and 50, z0 -30 gives -27 and 40. The second is made only when the first gave no usable
// answer, which the expected heights also check.
TEST(TeleportGameTable, SurfaceProbeTriesTwoHeightsAndKeepsPlausibleAnswers) {
    game_fixture::GameImage g;
    g.place_call(GROUND_PROBE, reinterpret_cast<const void*>(&fake_ground_probe));
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float z0;
        std::vector<std::pair<bool, float>> answers;
        base::Option<float> want;
        std::vector<float> heights;
    } cases[] = {
        {-3.0f, {{true, 0.0f}}, base::Option<float>(0.0f), {0.0f}},
        {-3.0f, {{false, 0.0f}, {true, 1.0f}}, base::Option<float>(1.0f), {0.0f, 40.0f}},
        {10.0f, {{true, 10.2f}, {true, 95.0f}}, base::None, {13.0f, 50.0f}},     // too close, too far
        {250.0f, {{true, 310.0f}, {true, 301.0f}}, base::None, {253.0f, 290.0f}},  // 300 and above
        {-30.0f, {{true, -25.0f}, {true, inf}}, base::None, {-27.0f, 40.0f}},   // below -20, not finite
        {-30.0f, {{true, -19.0f}}, base::Option<float>(-19.0f), {-27.0f}},
    };
    for (const Case& c : cases) {
        g_probe_answers = c.answers;
        // The fake uses the size of this list as its answer index, so heights left from the
        // previous case would make it skip answers.
        g_probe_heights.clear();
        base::Option<float> got = teleport_game().ground_z(7.0f, 8.0f, c.z0);
        EXPECT_EQ(got.is_some(), c.want.is_some()) << c.z0;
        if (got && c.want) EXPECT_EQ(*got, *c.want);
        EXPECT_EQ(g_probe_heights, c.heights) << c.z0;
    }
    QUARN_LINK.game_timestamp = 0;
}

}  // namespace

// Unload ends a teleport where it stands: an entity held above the target is let go, once.
TEST_F(Teleport, ReleaseLetsGoOfAHeldEntity) {
    // With no ground in the fixture the record gives up at 10000 ms and holds the entity, which
    // leaves exactly one hold for the release to undo.
    run(0, 10000);
    ASSERT_EQ(t.state, TeleportState::Held);
    ASSERT_EQ(fake.holds, std::vector<bool>{true});
    teleport_release(t, FAKE);
    EXPECT_EQ(t.state, TeleportState::Idle);
    EXPECT_EQ(fake.holds, (std::vector<bool>{true, false}));
    teleport_release(t, FAKE);
    EXPECT_EQ(fake.holds.size(), 2u) << "an idle record is left alone";
}
