// Game events: changes in the player's situation found by comparing a snapshot of the player,
// taken every 100 ms while someone listens, with the previous one; and the zones a mod marks out.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/pools.h"
#include "quarn/callback.h"
#include "quarn/error.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;
using quarn_rt::EntityRef;
using quarn_rt::PoolKind;

struct FrameworkState;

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

// ---- the snapshot from the running game ----------------------------------------------------------

// What a snapshot asks of the game; the default table (player_game()) reaches the running game on
// the measured build only, tests give their own. A script handle is the game's two words.
struct ScriptWords {
    u64 w0, w1;
};
struct WaypointRecord {
    u64 active;  // the record's word that marks a set waypoint
    u8 flag;     // and its flag byte
    f32 x, y;
};
struct PlayerGame {
    u64 (*player)();  // the local player's ped, 0 for none or unreadable
    Option<EntityRef> (*live)(PoolKind kind, u64 address);  // a live item of that pool, with its handle
    u64 (*model)(const EntityRef& ped);                      // the model word, 0 without model info
    Option<u32> (*weapon)(const EntityRef& ped);
    Option<ScriptWords> (*script_handle)(const EntityRef& e);
    u32 (*interior)(const ScriptWords& ped);     // 0 outside every interior
    u32 (*life_state)(const ScriptWords& ped);
    bool (*position)(const EntityRef& ped, f32* xyz);
    Option<EntityRef> (*vehicle)(const EntityRef& ped);  // a live vehicle-pool item
    i32 (*passenger_seats)(const ScriptWords& vehicle);
    u64 (*seat_occupant)(const ScriptWords& vehicle, i32 seat);  // the occupant's address, 0 for none
    Option<i32> (*wanted)(const EntityRef& ped);                  // the wanted record's level as read
    Option<WaypointRecord> (*waypoint)();                         // none without a record
};
const PlayerGame& player_game();

inline constexpr i32 SEATS_MAX = 15;

// The player as the game has them now; fields the game does not answer read as unknown
// (position invalid, weapon and interior unknown, role ROLE_NONE, waypoint unset).
PlayerSnapshot take_player_snapshot(const PlayerGame& g);

// ---- delivering -------------------------------------------------------------------------------

using GameEventHandler = Callback<Res<>(const HandlerCtx&, const GameEvent&)>;

// Zones a mod marks out and what it asks of the pump; kept in the Runtime, so handlers may
// change them between samples.
struct GameWatchRequests {
    Vec<Zone> zones;
    bool forget_game_events = false;  // the next pump starts the game events over
    bool forget_entities = false;     // the next pump starts the entity lists over
};

// Kept between samples, outside the Runtime.
struct GameEventWatch {
    PlayerSnapshot snapshot;  // live SNAPSHOT_NONE until the first sample
    GameEventMemory memory;
    u64 last_sample_ms = 0;
};
inline constexpr u64 GAME_EVENT_SAMPLE_MS = 100;

void forget_game_events(GameEventWatch& w);

// Every 100 ms while a game-event handler exists: a new snapshot, compared with the last one, and
// each event handed to every handler in registration order. A failing handler is logged and the
// others still run; with `quarn.profile_actions` each call is timed as "event:{kind's name}".
void sample_game_events(FrameworkState& s, u64 now_ms, const PlayerGame& g);

}  // namespace quarn
