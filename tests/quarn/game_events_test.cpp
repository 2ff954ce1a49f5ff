/*
 * Feeds compare_snapshots hand-built player snapshots and checks the events it returns, in order.
 * The builders start from standing() and add a vehicle, a position or a waypoint, so a step states
 * just what differs from that player. run() keeps one GameEventMemory for a whole sequence and
 * passes each snapshot on as the next step's previous one, which makes the order of steps part of
 * the test. text() flattens an event into a short string, so expectations are plain string lists
 * and a mismatch is readable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "quarn/game_events.h"

using namespace quarn;

namespace {

constexpr uint64_t PLAYER = 0x7FF600001000ull;
constexpr uint64_t CAR = 0x7FF600200000ull, VAN = 0x7FF600300000ull;

// A live player standing at the origin, on foot, with nothing set.
PlayerSnapshot standing() {
    PlayerSnapshot s;
    s.live = 1;
    s.player = PLAYER;
    s.handle = 0x20001;
    s.model = 0x111;
    s.position_valid = 1;
    s.player_ref = EntityRef{PLAYER, 0x20001, quarn_rt::PoolKind(0)};
    return s;
}

// Takes the snapshot by value, so builders can be nested without touching their argument. The
// steps below use role 0 for the driver and role 1 for passengers, whose seats count from 0.
PlayerSnapshot in_vehicle(PlayerSnapshot s, uint64_t vehicle, uint8_t role, uint8_t seat) {
    s.vehicle = vehicle;
    // The cast keeps the low 32 bits: CAR gives 0xFF600200 and VAN 0xFF600300, so the two cars
    // differ in handle as well as in address.
    s.vehicle_handle = uint32_t(vehicle >> 12);
    s.role = role;
    s.seat = seat;
    s.vehicle_ref = EntityRef{vehicle, s.vehicle_handle, quarn_rt::PoolKind(1)};
    return s;
}

// Leaves position_valid as it was; standing() has already set it, and the zone test clears it to
// make the same coordinates unknown.
PlayerSnapshot at(PlayerSnapshot s, float x, float y, float z = 0) {
    s.x = x, s.y = y, s.z = z;
    return s;
}

PlayerSnapshot waypoint(PlayerSnapshot s, float x, float y) {
    s.waypoint_set = 1;
    s.waypoint_x = x, s.waypoint_y = y;
    return s;
}

// "name" or "name(a,b,...)" with the payload words the kind carries, or "name(x,y)", "name:zone".
std::string text(const GameEvent& e) {
    std::string s(game_event_name(uint8_t(e.kind)).ptr, game_event_name(uint8_t(e.kind)).len);
    int words = 0;
    // Two-word kinds carry an old and a new value, or a role and a seat. Four-word kinds carry an
    // old pair and then a new pair: weapon_changed(1,7,1,9) is known with hash 7, then known with
    // hash 9.
    switch (e.kind) {
        case GameEventKind::PlayerModelChanged:
        case GameEventKind::EnteredVehicle:
        case GameEventKind::LeftVehicle:
        case GameEventKind::WantedLevelChanged: words = 2; break;
        case GameEventKind::SwitchedSeat:
        case GameEventKind::WeaponChanged:
        case GameEventKind::InteriorChanged: words = 4; break;
        default: break;
    }
    if (words) {
        s += "(";
        for (int i = 0; i < words; i++) s += (i ? "," : "") + std::to_string(e.w[i]);
        s += ")";
    }
    // Converting a NaN to int is undefined in C++, so a NaN x is spelled out before the cast.
    // Finite coordinates lose their fraction.
    if (e.kind == GameEventKind::WaypointSet || e.kind == GameEventKind::WaypointReached)
        s += "(" + (std::isnan(e.x) ? std::string("nan") : std::to_string(int(e.x))) + "," + std::to_string(int(e.y)) + ")";
    if (!e.zone.is_empty()) s += ":" + std::string(e.zone.data(), e.zone.len());
    if (e.entity) s += e.entity->kind == quarn_rt::PoolKind(0) ? "[ped]" : "[vehicle]";
    return s;
}

struct Step {
    const char* what;
    std::function<PlayerSnapshot()> snap;
    // The complete list in order, so an empty one demands silence.
    std::vector<std::string> events;
};

void run(const std::vector<Step>& steps, Vec<Zone>* zones = nullptr) {
    Vec<Zone> none;
    GameEventMemory memory;
    // The first step is compared with this default snapshot and expects no event. A player who
    // follows a snapshot with live set to 0 is expected to give player_spawned instead.
    PlayerSnapshot prev;  // the empty snapshot
    for (const Step& st : steps) {
        PlayerSnapshot cur = st.snap();
        Vec<GameEvent> got = compare_snapshots(prev, cur, memory, zones ? *zones : none);
        std::vector<std::string> names;
        for (const GameEvent& e : got) names.push_back(text(e));
        EXPECT_EQ(names, st.events) << st.what;
        // EXPECT_EQ does not stop the run, so a later step still meets its real predecessor after
        // a mismatch.
        prev = cur;
    }
}

// Takes at most six values, the size the padding below fills up to; the rest become 0.
Zone zone(const char* name, uint32_t shape, std::initializer_list<float> v) {
    Zone z;
    z.name = String(name);
    z.shape = shape;
    int i = 0;
    for (float x : v) z.v[i++] = x;
    for (; i < 6; i++) z.v[i] = 0;
    return z;
}

}  // namespace

// The order of want is the numeric order of the kinds. The loop indexes it up to GAME_EVENT_KINDS,
// so a new kind needs its name added here as well.
TEST(GameEvents, NamesOfTheFourteenKinds) {
    const char* want[] = {"player_spawned",      "player_died",      "player_model_changed", "entered_vehicle",
                          "left_vehicle",        "switched_seat",    "weapon_changed",       "wanted_level_changed",
                          "interior_changed",    "waypoint_set",     "waypoint_cleared",     "waypoint_reached",
                          "zone_entered",        "zone_left"};
    for (uint8_t k = 0; k < GAME_EVENT_KINDS; k++) EXPECT_EQ(std::string(game_event_name(k).ptr, game_event_name(k).len), want[k]);
    EXPECT_EQ(std::string(game_event_name(14).ptr, 1), "?");
}

// Each step restates the whole player, so a field left out falls back to standing(). That is why
// "weapon known" also reports the model going from 546 (0x222) back to 273 (0x111).
TEST(GameEvents, PlayerLifeModelWeaponWantedAndInterior) {
    run({
        {"the first sample only records", [] { return standing(); }, {}},
        {"unchanged", [] { return standing(); }, {}},
        {"died", [] { auto s = standing(); s.dead = 1; return s; }, {"player_died"}},
        {"still dead", [] { auto s = standing(); s.dead = 1; return s; }, {}},
        {"alive again", [] { return standing(); }, {"player_spawned[ped]"}},
        {"new handle", [] { auto s = standing(); s.handle = 0x40001; return s; }, {"player_spawned[ped]"}},
        {"no player: nothing at all", [] { PlayerSnapshot s; s.live = 0; return s; }, {}},
        {"another ped", [] { return standing(); }, {"player_spawned[ped]"}},
        {"model", [] { auto s = standing(); s.model = 0x222; return s; }, {"player_model_changed(273,546)"}},
        {"weapon known", [] { auto s = standing(); s.weapon_known = 1, s.weapon = 7; return s; }, {"player_model_changed(546,273)", "weapon_changed(0,0,1,7)"}},
        {"weapon hash", [] { auto s = standing(); s.weapon_known = 1, s.weapon = 9; return s; }, {"weapon_changed(1,7,1,9)"}},
        {"wanted and interior", [] { auto s = standing(); s.weapon_known = 1, s.weapon = 9; s.wanted = 2; s.interior_known = 1, s.interior = 5; return s; },
         {"wanted_level_changed(0,2)", "interior_changed(0,0,1,5)"}},
        {"unknown again", [] { auto s = standing(); s.wanted = 2; return s; }, {"weapon_changed(1,9,0,0)", "interior_changed(1,5,0,0)"}},
    });
}

// Leaving carries the old role and seat and comes before the entry into the next car. Entries and
// exits need not pair up: the car without a vehicle_ref gives no entered_vehicle, yet getting out
// of it still gives left_vehicle.
TEST(GameEvents, VehiclesSeatsAndAnotherCar) {
    run({
        {"on foot", [] { return standing(); }, {}},
        {"driver", [] { return in_vehicle(standing(), CAR, 0, 0); }, {"entered_vehicle(0,0)[vehicle]"}},
        {"first passenger seat", [] { return in_vehicle(standing(), CAR, 1, 0); }, {"switched_seat(0,0,1,0)[vehicle]"}},
        {"second passenger seat", [] { return in_vehicle(standing(), CAR, 1, 1); }, {"switched_seat(1,0,1,1)[vehicle]"}},
        {"into another car", [] { return in_vehicle(standing(), VAN, 0, 0); }, {"left_vehicle(1,1)", "entered_vehicle(0,0)[vehicle]"}},
        {"a vehicle that is not live gives no entry", [] { auto s = in_vehicle(standing(), CAR, 0, 0); s.vehicle_ref = base::None; return s; },
         {"left_vehicle(0,0)"}},
        {"out", [] { return standing(); }, {"left_vehicle(0,0)"}},
    });
}

// 24 m counts as reached while the waypoint stands, 59 m does not. Clearing it is more generous:
// 59 m still counts as reached, 61 m does not. A NaN differs from itself, so an unchanged NaN
// waypoint is reported as set on each sample.
TEST(GameEvents, WaypointsSetClearedAndReached) {
    run({
        {"start", [] { return standing(); }, {}},
        {"set far away", [] { return waypoint(standing(), 1000, 0); }, {"waypoint_set(1000,0)"}},
        {"moved", [] { return waypoint(standing(), 500, 0); }, {"waypoint_set(500,0)"}},
        {"24 m away: reached", [] { return waypoint(at(standing(), 476, 0), 500, 0); }, {"waypoint_reached(500,0)"}},
        {"not again", [] { return waypoint(at(standing(), 490, 0), 500, 0); }, {}},
        {"cleared there: reached already", [] { return at(standing(), 490, 0); }, {"waypoint_cleared"}},
        {"another one", [] { return waypoint(at(standing(), 0, 0), 59, 0); }, {"waypoint_set(59,0)"}},
        {"cleared 59 m away", [] { return at(standing(), 0, 0); }, {"waypoint_reached(59,0)", "waypoint_cleared"}},
        {"one more", [] { return waypoint(at(standing(), 0, 0), 0, 61); }, {"waypoint_set(0,61)"}},
        {"cleared 61 m away", [] { return at(standing(), 0, 0); }, {"waypoint_cleared"}},
        {"a NaN waypoint counts as moved", [] { return waypoint(standing(), NAN, 0); }, {"waypoint_set(nan,0)"}},
        {"and again", [] { return waypoint(standing(), NAN, 0); }, {"waypoint_set(nan,0)"}},
    });
}

TEST(GameEvents, ZonesByNameWithTheirShapes) {
    Vec<Zone> zones;
    // Shape 0 is a centre and a radius, shape 1 an x, y centre and a radius without height, shape
    // 2 a low and a high corner. The box step stands exactly on the high x and z, so its bounds
    // are inclusive.
    zones.push(zone("ball", 0, {0, 0, 0, 10}));
    zones.push(zone("disc", 1, {100, 0, 5}));
    zones.push(zone("box", 2, {-5, 95, -1, 5, 105, 1}));
    // Two zones of one name: inside either counts, no enter and leave every sample.
    zones.push(zone("twin", 1, {200, 0, 5}));
    zones.push(zone("twin", 1, {300, 0, 5}));
    run(
        {
            {"start", [] { return at(standing(), 0, 0, 0); }, {}},
            {"in the ball", [] { return at(standing(), 0, 0, 9); }, {"zone_entered:ball"}},
            {"above it", [] { return at(standing(), 0, 0, 11); }, {"zone_left:ball"}},
            {"in the disc at any height", [] { return at(standing(), 104, 0, 500); }, {"zone_entered:disc"}},
            {"into the box", [] { return at(standing(), 5, 100, 1); }, {"zone_left:disc", "zone_entered:box"}},
            {"position unknown: no zone event", [] { auto s = at(standing(), 500, 500); s.position_valid = 0; return s; }, {}},
            {"a NaN is outside", [] { return at(standing(), NAN, 100, 0); }, {"zone_left:box"}},
            {"in one twin", [] { return at(standing(), 200, 0); }, {"zone_entered:twin"}},
            {"still in it", [] { return at(standing(), 201, 0); }, {}},
            {"in the other twin", [] { return at(standing(), 300, 0); }, {}},
            {"out of both", [] { return at(standing(), 400, 0); }, {"zone_left:twin"}},
        },
        &zones);

    // A zone removed while the player is inside leaves the list without an event.
    GameEventMemory m;
    // Both snapshots are the same, yet the first call reports an entry: zone events come from the
    // list in the memory, not from movement between samples.
    PlayerSnapshot prev = at(standing(), 0, 0);
    PlayerSnapshot cur = at(standing(), 0, 0);
    Vec<Zone> one;
    one.push(zone("ball", 0, {0, 0, 0, 10}));
    EXPECT_EQ(compare_snapshots(prev, cur, m, one).len(), 1u);
    ASSERT_EQ(m.inside.len(), 1u);
    EXPECT_TRUE(compare_snapshots(prev, cur, m, Vec<Zone>()).is_empty());
    EXPECT_TRUE(m.inside.is_empty());
}
