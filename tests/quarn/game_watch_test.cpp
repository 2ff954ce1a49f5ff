// The player snapshot and the entity lists through tables of fake game operations, and the event
// pump delivering what they find to registered handlers.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn/events.h"
#include "quarn/registry.h"
#include "quarn/state.h"
#include "support/test_host.h"

using namespace quarn;
using base::i32;
using base::u32;
using base::u64;
using base::u8;

namespace {

constexpr u64 PED = 0x7FF600001000ull, OTHER_PED = 0x7FF600001400ull;
// Both are dropped by handle_of to small distinct numbers: CAR gives 0x2000 and VAN 0x2004.
constexpr u64 CAR = 0x7FF600200000ull, VAN = 0x7FF600200400ull;

// ---- the player's game ----

struct FakePlayer {
    u64 player = PED;
    // Addresses the entity lookup accepts as peds. Erasing PED leaves a player address that is not
    // zero but has no live ped behind it.
    std::set<u64> live_peds{PED, OTHER_PED};
    u64 model = 0x111;
    // Empty means the game cannot tell, which the snapshot must show as weapon_known 0 and not as
    // a weapon of 0.
    std::optional<u32> weapon;
    // Turning this off withholds the handle from peds and vehicles alike; vehicle_handle below
    // does so for vehicles alone.
    bool script_handles = true;
    u32 interior = 0, life = 0;
    bool position = true;
    float xyz[3] = {0, 0, 0};
    std::optional<u64> vehicle;  // a live vehicle-pool item
    bool vehicle_handle = true;
    i32 seats = 3;
    // Seat -1 is the driver's; passenger seats count from 0.
    std::map<i32, u64> occupants;  // seat -> ped address
    std::vector<i32> seats_asked;
    std::optional<i32> wanted;
    std::optional<WaypointRecord> waypoint;
    // Goes up once per request for the player's address, so the pump tests use it to count
    // samples.
    int player_reads = 0;
    // Raised by the model lookup alone, not by the other operations.
    int other_calls = 0;
};
// The lambdas in the table capture nothing and reach the current fake through this pointer, so it
// has to be set before any of them runs.
FakePlayer* fp = nullptr;

u32 handle_of(u64 a) { return u32(a >> 8) & 0x1FFFF; }

// The entries are matched by position, so their order must follow the members of PlayerGame.
const PlayerGame FAKE_PLAYER{
    [] { fp->player_reads++; return fp->player; },
    [](PoolKind k, u64 a) -> base::Option<EntityRef> {
        if (k == PoolKind::Peds && fp->live_peds.count(a)) return EntityRef{a, handle_of(a), k};
        if (k == PoolKind::Vehicles && fp->vehicle && *fp->vehicle == a) return EntityRef{a, handle_of(a), k};
        return base::None;
    },
    [](const EntityRef&) { fp->other_calls++; return fp->model; },
    [](const EntityRef&) -> base::Option<u32> {
        if (fp->weapon) return *fp->weapon;
        return base::None;
    },
    [](const EntityRef& e) -> base::Option<ScriptWords> {
        if (!fp->script_handles || (e.kind == PoolKind::Vehicles && !fp->vehicle_handle)) return base::None;
        // The words differ from the address on purpose: PED becomes 0x7FF6000010AA. Passing a raw
        // address where script words are due then fails the checks in the calls below.
        return ScriptWords{e.address ^ 0xAA, 0};
    },
    [](const ScriptWords& h) { EXPECT_EQ(h.w0, PED ^ 0xAA); return fp->interior; },
    [](const ScriptWords& h) { EXPECT_EQ(h.w0, PED ^ 0xAA); return fp->life; },
    [](const EntityRef&, float* out) {
        // A failed read leaves out untouched, so the caller has to go by the result and not by the
        // numbers.
        if (!fp->position) return false;
        for (int i = 0; i < 3; i++) out[i] = fp->xyz[i];
        return true;
    },
    [](const EntityRef&) -> base::Option<EntityRef> {
        if (fp->vehicle) return EntityRef{*fp->vehicle, handle_of(*fp->vehicle), PoolKind::Vehicles};
        return base::None;
    },
    [](const ScriptWords& h) { EXPECT_EQ(h.w0, *fp->vehicle ^ 0xAA); return fp->seats; },
    [](const ScriptWords&, i32 seat) -> u64 {
        // Recorded before the answer is looked up, so empty seats show in the list too and the
        // tests can see where the scan stopped.
        fp->seats_asked.push_back(seat);
        auto it = fp->occupants.find(seat);
        // 0 stands for an empty seat.
        return it == fp->occupants.end() ? 0 : it->second;
    },
    [](const EntityRef&) -> base::Option<i32> {
        if (fp->wanted) return *fp->wanted;
        return base::None;
    },
    []() -> base::Option<WaypointRecord> {
        if (fp->waypoint) return *fp->waypoint;
        return base::None;
    },
};

// Ties fp to the lifetime of the fake. Tests assign a fresh FakePlayer to game, which changes the
// contents but keeps the address, so fp stays valid.
struct PlayerFixture {
    FakePlayer game;
    PlayerFixture() { fp = &game; }
    ~PlayerFixture() { fp = nullptr; }
};

// ---- the pools ----

struct FakePools {
    std::map<u8, std::vector<EntityRef>> live;  // in any order
    std::map<u64, u64> models;                  // address -> model word; missing: unreadable
    // Pool kinds in the order they were asked for, one entry per look, so both the choice of pools
    // and the timing can be checked.
    std::vector<u8> looked_at;
};
// Set and cleared by hand in the tests that use the pools; the lambdas below need it just as the
// player's need fp.
FakePools* fe = nullptr;

const EntityGame FAKE_POOLS{
    [](PoolKind k) {
        fe->looked_at.push_back(u8(k));
        base::Vec<EntityRef> out;
        // Indexing the map creates an empty list for a kind the test did not set up, so such a
        // pool reads as empty.
        for (const EntityRef& e : fe->live[u8(k)]) out.push(e);
        return out;
    },
    [](const EntityRef& e) -> base::Option<u64> {
        auto it = fe->models.find(e.address);
        if (it == fe->models.end()) return base::None;
        return it->second;
    },
};

// Counts the lines that contain the text; a line holding it twice still counts once.
size_t logged(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : test_host::debug_lines()) n += l.find(part) != std::string::npos;
    return n;
}

std::string str(base::Str s) { return std::string(s.ptr, s.len); }

// A framework state with the handlers a registry gave it, as start-up moves them.
struct Pump {
    FrameworkState* s;
    std::vector<std::string> seen;
    // Empties the registry's watchers into the state, so handlers and zones have to be registered
    // before this runs. Later changes go through ctx().
    explicit Pump(Registry& r) {
        test_host::install();
        s = create<FrameworkState>();
        s->events.watchers = move(r.watchers);
        // The zones live apart from the handlers, in the runtime's watch data. They are taken out
        // of the watchers just moved in, so this has to come second.
        s->cell.rt.watch.zones = move(s->events.watchers.zones);
    }
    ~Pump() { destroy(s); }
    // The test supplies the time, so the intervals are exact and nothing waits.
    void at(u64 now) { pump_events(*s, now, FAKE_PLAYER, FAKE_POOLS); }
    HandlerCtx ctx(u64 now = 0) { return handler_ctx(*s, now); }
};

Zone sphere(const char* name, float x, float y, float z, float r) {
    Zone zone;
    zone.name = base::String(name);
    zone.shape = 0;
    float v[6] = {x, y, z, r, 0, 0};
    for (int i = 0; i < 6; i++) zone.v[i] = v[i];
    return zone;
}

}  // namespace

// Life states 5 and 6 count as dead, 4 does not, and the wanted level is clamped to 0 to 6. Either
// mark of a waypoint record is enough to set it, but a coordinate that is not finite cancels it
// even with both marks present.
TEST(PlayerSnapshotFromTheGame, FieldsAndWhatCountsAsUnknown) {
    PlayerFixture f;
    struct Case {
        const char* what;
        void (*set)(FakePlayer&);
        void (*want)(const PlayerSnapshot&);
    } cases[] = {
        {"no player: nothing else is asked",
         [](FakePlayer& g) { g.player = 0; },
         [](const PlayerSnapshot& s) {
             EXPECT_EQ(s.live, 0u);
             EXPECT_EQ(s.player, 0u);
             EXPECT_EQ(s.role, ROLE_NONE);
             // The model lookup would have raised this counter, so 0 shows that the work ended at
             // the missing player.
             EXPECT_EQ(fp->other_calls, 0);
         }},
        {"a player that is not a live ped",
         [](FakePlayer& g) { g.live_peds.erase(PED); g.waypoint = WaypointRecord{1, 0, 5, 5}; g.wanted = 3; },
         [](const PlayerSnapshot& s) {
             // The fake still offers a waypoint and a wanted level of 3, but without a live ped
             // none of it may reach the snapshot, the player's address included.
             EXPECT_EQ(s.live, 0u);
             EXPECT_EQ(s.player, 0u);
             EXPECT_EQ(s.position_valid, 0u);
             EXPECT_EQ(s.waypoint_set, 0u);
             EXPECT_EQ(s.wanted, 0u);
         }},
        {"every field read",
         [](FakePlayer& g) {
             g.weapon = 0x1234u;
             g.interior = 77;
             g.xyz[0] = 1, g.xyz[1] = 2, g.xyz[2] = 3;
             g.wanted = 2;
             g.waypoint = WaypointRecord{1, 0, 10, 20};
         },
         [](const PlayerSnapshot& s) {
             EXPECT_EQ(s.live, 1u);
             EXPECT_EQ(s.player, PED);
             EXPECT_EQ(s.handle, handle_of(PED));
             ASSERT_TRUE(s.player_ref);
             EXPECT_EQ(s.player_ref->kind, PoolKind::Peds);
             EXPECT_EQ(s.model, 0x111u);
             EXPECT_EQ(s.weapon_known, 1u);
             EXPECT_EQ(s.weapon, 0x1234u);
             EXPECT_EQ(s.interior_known, 1u);
             EXPECT_EQ(s.interior, 77u);
             EXPECT_EQ(s.position_valid, 1u);
             EXPECT_EQ(s.z, 3.0f);
             EXPECT_EQ(s.role, ROLE_NONE);
             EXPECT_EQ(s.wanted, 2u);
             EXPECT_EQ(s.waypoint_set, 1u);
             EXPECT_EQ(s.waypoint_y, 20.0f);
             EXPECT_EQ(s.dead, 0);
         }},
        {"unknowns", [](FakePlayer& g) { g.position = false; g.script_handles = false; g.interior = 5; g.life = 5; },
         [](const PlayerSnapshot& s) {
             // Missing parts turn single fields unknown; the player as a whole stays live.
             EXPECT_EQ(s.live, 1u);
             EXPECT_EQ(s.weapon_known, 0u);
             EXPECT_EQ(s.interior_known, 0u) << "no script handle: no interior";
             EXPECT_EQ(s.dead, 0) << "and no life state";
             EXPECT_EQ(s.position_valid, 0u);
             EXPECT_EQ(s.waypoint_set, 0u);
         }},
        {"dying counts as dead", [](FakePlayer& g) { g.life = 5; }, [](const PlayerSnapshot& s) { EXPECT_EQ(s.dead, 1); }},
        {"dead", [](FakePlayer& g) { g.life = 6; }, [](const PlayerSnapshot& s) { EXPECT_EQ(s.dead, 1); }},
        {"other life states", [](FakePlayer& g) { g.life = 4; }, [](const PlayerSnapshot& s) { EXPECT_EQ(s.dead, 0); }},
        {"wanted above 6", [](FakePlayer& g) { g.wanted = 9; }, [](const PlayerSnapshot& s) { EXPECT_EQ(s.wanted, 6u); }},
        {"wanted below 0", [](FakePlayer& g) { g.wanted = -3; }, [](const PlayerSnapshot& s) { EXPECT_EQ(s.wanted, 0u); }},
        {"waypoint marked by its flag byte", [](FakePlayer& g) { g.waypoint = WaypointRecord{0, 1, 1, 1}; },
         [](const PlayerSnapshot& s) { EXPECT_EQ(s.waypoint_set, 1u); }},
        {"a record with neither mark", [](FakePlayer& g) { g.waypoint = WaypointRecord{0, 0, 1, 1}; },
         [](const PlayerSnapshot& s) { EXPECT_EQ(s.waypoint_set, 0u); }},
        {"a NaN position", [](FakePlayer& g) { g.waypoint = WaypointRecord{1, 0, NAN, 1}; },
         [](const PlayerSnapshot& s) { EXPECT_EQ(s.waypoint_set, 0u); }},
        {"an infinite one", [](FakePlayer& g) { g.waypoint = WaypointRecord{1, 1, 1, INFINITY}; },
         [](const PlayerSnapshot& s) { EXPECT_EQ(s.waypoint_set, 0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake also clears the counters and the seat list, so no case sees the calls of
        // the one before.
        f.game = FakePlayer();
        c.set(f.game);
        c.want(take_player_snapshot(FAKE_PLAYER));
    }
}

// The scan asks for the driver's seat first, then passenger seats from 0 up, and stops at the
// player's. With the player in seat 1 of 3 it asks -1, 0, 1 and leaves out 2. When nobody matches,
// the result is the driver's role with seat 0. A count of 40 ends at seat 14.
TEST(PlayerSnapshotFromTheGame, SeatScan) {
    PlayerFixture f;
    struct Case {
        const char* what;
        i32 seats;
        std::map<i32, u64> occupants;
        bool vehicle_handle;
        u8 role, seat;
        std::vector<i32> asked;
    } cases[] = {
        {"the driver", 3, {{-1, PED}}, true, ROLE_DRIVER, 0, {-1}},
        {"the second passenger seat behind another ped", 3, {{-1, OTHER_PED}, {1, PED}}, true, ROLE_PASSENGER, 1, {-1, 0, 1}},
        {"no seat names the player: the driver's role", 2, {{-1, OTHER_PED}}, true, ROLE_DRIVER, 0, {-1, 0, 1}},
        {"a name that is no live ped is passed over", 1, {{-1, 0x7FF6DEAD0000ull}, {0, PED}}, true, ROLE_PASSENGER, 0, {-1, 0}},
        {"negative seat counts read as none", -4, {}, true, ROLE_DRIVER, 0, {-1}},
        {"at most 15 passenger seats", 40, {}, true, ROLE_DRIVER, 0,
         {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"a vehicle without a script handle", 3, {{-1, PED}}, false, ROLE_DRIVER, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.game = FakePlayer();
        f.game.vehicle = CAR;
        f.game.seats = c.seats;
        f.game.occupants = c.occupants;
        f.game.vehicle_handle = c.vehicle_handle;
        PlayerSnapshot s = take_player_snapshot(FAKE_PLAYER);
        // Checked for all cases, the one without a script handle included: which vehicle it is
        // does not depend on the seat scan.
        EXPECT_EQ(s.vehicle, CAR);
        EXPECT_EQ(s.vehicle_handle, handle_of(CAR));
        ASSERT_TRUE(s.vehicle_ref);
        EXPECT_EQ(s.role, c.role);
        EXPECT_EQ(s.seat, c.seat);
        EXPECT_EQ(f.game.seats_asked, c.asked);
    }
}

TEST(GameEventsThroughThePump, HandlersSeeTheEventsInOrderEvery100ms) {
    PlayerFixture f;
    Registry r;
    // Null while the handlers are registered, since the list is made later. It has to point at got
    // before the first event is delivered.
    std::vector<std::string>* seen = nullptr;
    on_game_event(r, GameEventHandler::of([&](const HandlerCtx& ctx, const GameEvent& e) -> Res<> {
        EXPECT_EQ(*ctx.borrow, 0) << "the borrow is free while a handler runs";
        std::string s = str(game_event_name(u8(e.kind)));
        if (e.kind == GameEventKind::EnteredVehicle || e.kind == GameEventKind::SwitchedSeat)
            s += "(" + std::to_string(e.w[0]) + "," + std::to_string(e.w[1]) + ")" + (e.entity ? "[v]" : "");
        if (!e.zone.is_empty()) s += ":" + std::string(e.zone.data(), e.zone.len());
        seen->push_back(s);
        // Fails on purpose each time, so the test can show that the error is logged and the next
        // handler still gets the event.
        return fail(Error::failed("no"));
    }));
    int second = 0;
    on_game_event(r, GameEventHandler::of([&](const HandlerCtx&, const GameEvent&) -> Res<> {
        second++;
        return {};
    }));
    register_zone(r, sphere("yard", 100, 0, 0, 10));
    Pump p(r);
    std::vector<std::string> got;
    seen = &got;
    // Switched on before the first pump so the first delivered event is already timed.
    p.s->settings.profile_actions = 1;

    p.at(50);
    EXPECT_EQ(f.game.player_reads, 0) << "not before 100 ms";
    p.at(100);
    EXPECT_EQ(f.game.player_reads, 1);
    EXPECT_TRUE(got.empty()) << "the first sample only records";
    f.game.vehicle = CAR;
    f.game.occupants = {{-1, PED}};
    p.at(150);
    EXPECT_EQ(f.game.player_reads, 1) << "50 ms later: no sample";
    p.at(200);
    EXPECT_EQ(got, (std::vector<std::string>{"entered_vehicle(0,0)[v]"}));
    EXPECT_EQ(second, 1) << "the second handler runs after the first one failed";
    // Two handlers saw the event but one failed, hence a single line.
    EXPECT_EQ(logged("game event `entered_vehicle` handler failed: failed: no"), 1u);
    ASSERT_EQ(p.s->cell.rt.profile.entries.len(), 1u);
    EXPECT_EQ(std::string(p.s->cell.rt.profile.entries[0].name.data(), p.s->cell.rt.profile.entries[0].name.len()),
              "event:entered_vehicle");
    EXPECT_EQ(p.s->cell.rt.profile.entries[0].count, 2u) << "each handler's call timed under the kind's name";

    // Moving to a passenger seat, then out at the zone; a zone added by a handler meanwhile.
    got.clear();
    // Seat 0 makes the player a passenger. The text keeps the first two payload words, which for a
    // switched seat are the old role and seat, so the result reads (0,0).
    f.game.occupants = {{0, PED}};
    p.at(300);
    f.game.vehicle.reset();
    f.game.xyz[0] = 100;
    // The player already stands at the centre of both zones, so the pump at 400 reports both
    // entries, the earlier registered yard first.
    add_zone(p.ctx(), sphere("shop", 100, 0, 0, 3));
    p.at(400);
    EXPECT_EQ(got, (std::vector<std::string>{"switched_seat(0,0)[v]", "left_vehicle", "zone_entered:yard",
                                             "zone_entered:shop"}));

    // A zone removed while inside leaves without an event; the other one is left by walking off.
    got.clear();
    remove_zones(p.ctx(), "shop");
    p.at(500);
    EXPECT_TRUE(got.empty());
    f.game.xyz[0] = 0;
    p.at(600);
    EXPECT_EQ(got, (std::vector<std::string>{"zone_left:yard"}));

    // A reset: the next pump does not ask the game, the one after only records.
    got.clear();
    request_game_event_reset(p.ctx());
    int reads = f.game.player_reads;
    p.at(700);
    EXPECT_EQ(f.game.player_reads, reads);
    // These changes land in the sample that only records, so the wanted level going from 0 to 2 is
    // not reported. The event at 900 comes from 2 to 3.
    f.game.xyz[0] = 100;
    f.game.wanted = 2;
    p.at(800);
    EXPECT_EQ(f.game.player_reads, reads + 1);
    EXPECT_TRUE(got.empty()) << "after a reset the first sample only records";
    f.game.wanted = 3;
    p.at(900);
    EXPECT_EQ(got, (std::vector<std::string>{"wanted_level_changed", "zone_entered:yard"}))
        << "the reset forgot the zones the player was inside";
}

// A zone alone is no reason to read the player; a handler has to want the events. The ten pumps up
// to 1000 ms pass both the 100 ms and the 250 ms interval, so the silence is not a matter of
// timing.
TEST(GameEventsThroughThePump, NothingIsAskedWithoutHandlers) {
    PlayerFixture f;
    FakePools pools;
    fe = &pools;
    Registry r;
    register_zone(r, sphere("yard", 0, 0, 0, 10));
    Pump p(r);
    for (u64 t = 100; t <= 1000; t += 100) p.at(t);
    EXPECT_EQ(f.game.player_reads, 0);
    EXPECT_TRUE(pools.looked_at.empty());
    fe = nullptr;
}

TEST(EntityTracking, CreatedAndRemovedPerKindEvery250ms) {
    FakePools pools;
    fe = &pools;
    Registry r;
    std::vector<std::string> seen;
    // The tag and the flag are captured by value because the handler outlives this call; seen is
    // shared by reference so all handlers write into one ordered list.
    auto created = [&](const char* tag, bool fails) {
        return EntityCreatedHandler::of([&seen, tag, fails](const HandlerCtx& ctx, const EntityRef& e) -> Res<> {
            EXPECT_EQ(*ctx.borrow, 0);
            seen.push_back(std::string(tag) + " created " + std::to_string(e.address & 0xFFFF) + "/" + std::to_string(e.handle));
            if (fails) return fail(Error::failed("busy"));
            return {};
        });
    };
    // The first of two handlers for pool 2 fails, which shows that "c" is still called after it.
    EXPECT_TRUE(on_entity_created(r, 2, created("a", true)));
    EXPECT_TRUE(on_entity_created(r, 0, created("b", false)));
    EXPECT_TRUE(on_entity_created(r, 2, created("c", false)));
    EXPECT_TRUE(on_entity_removed(r, 0, EntityRemovedHandler::of([&](const HandlerCtx&, const RemovedEntity& e) -> Res<> {
        seen.push_back("removed " + std::to_string(e.entity.address & 0xFFFF) + " model " +
                       (e.model_known ? std::to_string(e.model) : std::string("unknown")));
        return fail(Error::failed("gone"));
    })));
    // A kind outside the pools is refused with false and a warning, and leaves the good
    // registrations as they are.
    EXPECT_FALSE(on_entity_created(r, 5, created("x", false)));
    EXPECT_FALSE(on_entity_removed(r, 9, EntityRemovedHandler()));
    ASSERT_EQ(r.warnings.len(), 2u);
    EXPECT_EQ(std::string(r.warnings[0].data(), r.warnings[0].len()),
              "entity handler for pool kind 5: no such pool; not registered");
    Pump p(r);

    // The texts print the low 16 bits of the address, so A shows as 0, B as 512 and C as 1024.
    constexpr u64 A = 0x7FF600010000ull, B = 0x7FF600010200ull, C = 0x7FF600010400ull;
    // B is listed ahead of A, yet the removals below are expected as A, then B: the report does
    // not follow the order of the pool.
    pools.live[0] = {EntityRef{B, 2, PoolKind::Peds}, EntityRef{A, 1, PoolKind::Peds}};
    pools.models = {{A, 0x51}};  // B's model cannot be read
    pools.live[2] = {};
    p.at(200);
    EXPECT_TRUE(pools.looked_at.empty()) << "not before 250 ms";
    p.at(250);
    EXPECT_EQ(pools.looked_at, (std::vector<u8>{0, 2})) << "kinds 2, 0 and 2: pools 0 and 2, once each";
    EXPECT_TRUE(seen.empty()) << "the first look is the baseline";
    p.at(400);
    EXPECT_EQ(pools.looked_at.size(), 2u) << "150 ms later: no look";

    // A new object, A gone (its model word from when it was first seen), B's slot taken by
    // another entity (same address, new handle).
    pools.models[A] = 0x99;
    pools.live[2] = {EntityRef{C, 7, PoolKind::Objects}};
    // An entity is known by address and handle together. B's address with handle 3 in place of 2
    // is therefore one creation and one removal.
    pools.live[0] = {EntityRef{B, 3, PoolKind::Peds}};
    p.at(500);
    // Creations of both pools come before the removals. A's model prints as 81, the 0x51 read at
    // the baseline and not the 0x99 set since; B's could not be read then, so it stays unknown.
    EXPECT_EQ(seen, (std::vector<std::string>{"b created 512/3", "a created 1024/7", "c created 1024/7",
                                              "removed 0 model 81", "removed 512 model unknown"}));
    EXPECT_EQ(logged("entity created handler failed: failed: busy"), 1u);
    EXPECT_EQ(logged("entity removed handler failed: failed: gone"), 2u);

    // Unchanged pools report nothing; a reset skips one pump and starts from a new baseline.
    seen.clear();
    p.at(750);
    EXPECT_TRUE(seen.empty());
    request_entity_reset(p.ctx());
    // C disappears after the reset is requested but before the new baseline at 1250, so no list
    // holds it any more when the pools are next read.
    pools.live[2] = {};
    size_t looks = pools.looked_at.size();
    p.at(1000);
    EXPECT_EQ(pools.looked_at.size(), looks);
    p.at(1250);
    EXPECT_TRUE(seen.empty()) << "C went while the lists were forgotten: nobody hears of it";
    // Same address with a new handle. The baseline at 1250 was empty, so this is a plain creation
    // with no removal beside it.
    pools.live[2] = {EntityRef{C, 8, PoolKind::Objects}};
    p.at(1500);
    EXPECT_EQ(seen, (std::vector<std::string>{"a created 1024/8", "c created 1024/8"}));
    fe = nullptr;
}
