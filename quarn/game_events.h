// Game events: changes in the player's situation found by comparing a snapshot of the player,
// taken every 100 ms while someone listens, with the previous one; and the zones a mod marks out.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/pools.h"

namespace quarn {

using namespace base;
using quarn_rt::EntityRef;

enum class GameEventKind : u8 {
    PlayerSpawned = 0,
    PlayerDied = 1,
    PlayerModelChanged = 2,
    EnteredVehicle = 3,
    LeftVehicle = 4,
    SwitchedSeat = 5,
    WeaponChanged = 6,
    WantedLevelChanged = 7,
    InteriorChanged = 8,
    WaypointSet = 9,
    WaypointCleared = 10,
    WaypointReached = 11,
    ZoneEntered = 12,
    ZoneLeft = 13,
};
inline constexpr u8 GAME_EVENT_KINDS = 14;
// "player_spawned" .. "zone_left"; "?" past the table.
Str game_event_name(u8 kind);

// One event and its payload: `entity` for player_spawned (the player), entered_vehicle and
// switched_seat (the vehicle); the words in the payload's order (models, roles and seats, known
// flags and hashes or ids, wanted levels); x and y for the waypoint events; the zone's name.
struct GameEvent {
    GameEventKind kind;
    Option<EntityRef> entity;
    u64 w[4] = {0, 0, 0, 0};
    f32 x = 0, y = 0;
    String zone;
};

inline constexpr u8 ROLE_DRIVER = 0, ROLE_PASSENGER = 1, ROLE_NONE = 2;
inline constexpr u64 SNAPSHOT_NONE = 2;  // live value before the first snapshot

struct PlayerSnapshot {
    u64 live = SNAPSHOT_NONE;  // 0, 1, or SNAPSHOT_NONE
    u64 model = 0;
    u32 weapon_known = 0, weapon = 0;
    u32 interior_known = 0, interior = 0;
    u32 position_valid = 0;
    f32 x = 0, y = 0, z = 0;
    u64 vehicle = 0;
    u32 vehicle_handle = 0;
    u8 role = ROLE_NONE;
    u8 seat = 0;
    u64 player = 0;
    u32 waypoint_set = 0;
    f32 waypoint_x = 0, waypoint_y = 0;
    u32 handle = 0;
    u32 wanted = 0;
    u8 dead = 0;
    // What the events carry: the player as a live ped, the vehicle as a live vehicle-pool item.
    Option<EntityRef> player_ref;
    Option<EntityRef> vehicle_ref;
};

// shape 0 sphere {x, y, z, radius}; 1 circle in the ground plane {x, y, radius}; else a box
// {min x, min y, min z, max x, max y, max z}.
struct Zone {
    String name;
    u32 shape;
    f32 v[6];
};
bool zone_contains(const Zone& z, f32 x, f32 y, f32 zc);

// Kept between samples: the last waypoint reported reached, and the names of the zones the
// player is inside.
struct GameEventMemory {
    bool reached = false;
    f32 reached_x = 0, reached_y = 0;
    Vec<String> inside;
};

inline constexpr f32 WAYPOINT_REACHED_M = 25.0f;
inline constexpr f32 WAYPOINT_CLEARED_NEAR_M = 60.0f;

// The events from `prev` to `cur`, in a fixed order (spawned or died first, zones last); nothing
// when `prev` is the empty snapshot, and nothing at all while there is no player. Updates the memory.
Vec<GameEvent> compare_snapshots(const PlayerSnapshot& prev, const PlayerSnapshot& cur, GameEventMemory& memory,
                                 const Vec<Zone>& zones);

}  // namespace quarn
