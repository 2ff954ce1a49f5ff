/*
 * Turns regular readings of the player into events and hands them to the registered handlers.
 * sample_game_events drives it: it takes a snapshot through the PlayerGame function table,
 * compares it with the stored one, stores the new one and then calls the handlers.
 * compare_snapshots works on its arguments alone; what it must know beyond the two snapshots, the
 * last waypoint reached and the zone names the player is inside, is kept in GameEventMemory. After
 * forget_game_events the next sample gives no events and just sets a new baseline.
 */
#include "quarn/game_events.h"

#include "base/fmt.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn/profile.h"
#include "quarn/state.h"

namespace quarn {

namespace {

// Indexed by the numeric value of GameEventKind, so a new kind needs its name at the same position
// and GAME_EVENT_KINDS raised with it.
constexpr Str GAME_EVENT_NAMES[GAME_EVENT_KINDS] = {
    "player_spawned",   "player_died",      "player_model_changed", "entered_vehicle", "left_vehicle",
    "switched_seat",    "weapon_changed",   "wanted_level_changed", "interior_changed", "waypoint_set",
    "waypoint_cleared", "waypoint_reached", "zone_entered",         "zone_left",
};

GameEvent event(GameEventKind kind, u64 a = 0, u64 b = 0, u64 c = 0, u64 d = 0) {
    GameEvent e;
    e.kind = kind;
    e.w[0] = a, e.w[1] = b, e.w[2] = c, e.w[3] = d;
    return e;
}

GameEvent at_point(GameEventKind kind, f32 x, f32 y) {
    GameEvent e = event(kind);
    e.x = x;
    e.y = y;
    return e;
}

// Compares squares, which saves the square root. The edge counts as near, and height plays no part
// because a waypoint has just x and y.
bool within(f32 ax, f32 ay, f32 bx, f32 by, f32 metres) {
    f32 dx = ax - bx, dy = ay - by;
    return dx * dx + dy * dy <= metres * metres;
}

// Exact float equality works here because the remembered point is a copy of the snapshot's
// waypoint; a waypoint moved by any amount counts as a new one.
bool remembered(const GameEventMemory& m, f32 x, f32 y) { return m.reached && m.reached_x == x && m.reached_y == y; }

void remember(GameEventMemory& m, f32 x, f32 y) {
    m.reached = true;
    m.reached_x = x;
    m.reached_y = y;
}

// Weapon and interior: a change of the hash while both are known, or of which side is known.
bool known_value_changed(u32 known_a, u32 a, u32 known_b, u32 b) {
    if (known_a && known_b) return a != b;
    // Gaining or losing the value is a change too, but two unknown sides are equal whatever their
    // values hold.
    return (known_a != 0) != (known_b != 0);
}

bool name_listed(const Vec<String>& list, Str name) {
    for (const String& s : list)
        if (s.str().eq(name)) return true;
    return false;
}

// Compares the roles first and the vehicle's identity second. Going straight from one vehicle to
// another between two samples gives left, then entered.
void vehicle_events(const PlayerSnapshot& prev, const PlayerSnapshot& cur, Vec<GameEvent>& out) {
    auto entered = [&] {
        // The entered event carries the vehicle as its entity, so without a reference none is
        // sent. Leaving needs just the old role and seat.
        if (!cur.vehicle_ref) return;
        GameEvent e = event(GameEventKind::EnteredVehicle, cur.role, cur.seat);
        e.entity = cur.vehicle_ref;
        out.push(move(e));
    };
    auto left = [&] { out.push(event(GameEventKind::LeftVehicle, prev.role, prev.seat)); };
    bool was_in = prev.role != ROLE_NONE, is_in = cur.role != ROLE_NONE;
    if (!was_in && is_in) return entered();
    if (was_in && !is_in) return left();
    if (!was_in) return;
    // The address alone does not identify a vehicle: a pool slot used again has the same address
    // but another handle.
    if (prev.vehicle == cur.vehicle && prev.vehicle_handle == cur.vehicle_handle) {
        // The driver and the first passenger both have seat 0, so the role must be compared as
        // well. Moving from the wheel to that seat gives the words 0, 0, 1, 0.
        bool moved = prev.role != cur.role || (cur.role == ROLE_PASSENGER && prev.seat != cur.seat);
        if (moved && cur.vehicle_ref) {
            GameEvent e = event(GameEventKind::SwitchedSeat, prev.role, prev.seat, cur.role, cur.seat);
            e.entity = cur.vehicle_ref;
            out.push(move(e));
        }
        return;
    }
    left();
    entered();
}

// A name counts as entered while the player is inside any zone of that name, so two zones of
// one name do not enter and leave every sample.
void zone_events(const PlayerSnapshot& cur, GameEventMemory& m, const Vec<Zone>& zones, Vec<GameEvent>& out) {
    // Collects the distinct names first, so that overlapping zones of one name are judged together
    // and give a single event.
    Vec<String> names;
    for (const Zone& z : zones)
        if (!name_listed(names, z.name.str())) names.push(String(z.name.str()));
    for (const String& name : names) {
        bool inside = false;
        for (const Zone& z : zones)
            if (z.name.str().eq(name.str()) && zone_contains(z, cur.x, cur.y, cur.z)) inside = true;
        bool listed = name_listed(m.inside, name.str());
        if (inside && !listed) {
            m.inside.push(String(name.str()));
            GameEvent e = event(GameEventKind::ZoneEntered);
            e.zone = String(name.str());
            out.push(move(e));
        } else if (!inside && listed) {
            // Rebuilds the list without this name. The strings kept are moved out of m.inside,
            // which is unusable until the assignment below replaces it; name refers to the
            // separate names list and stays valid.
            Vec<String> kept;
            for (String& s : m.inside)
                if (!s.str().eq(name.str())) kept.push(move(s));
            m.inside = move(kept);
            GameEvent e = event(GameEventKind::ZoneLeft);
            e.zone = String(name.str());
            out.push(move(e));
        }
    }
    // Names whose zones are gone leave the list without an event.
    Vec<String> kept;
    // Dropping the name here means that a zone marked out later under the same name is reported as
    // entered again if the player stands in it.
    for (String& s : m.inside)
        if (name_listed(names, s.str())) kept.push(move(s));
    m.inside = move(kept);
}

}  // namespace

Str game_event_name(u8 kind) { return kind < GAME_EVENT_KINDS ? GAME_EVENT_NAMES[kind] : Str("?"); }

bool zone_contains(const Zone& z, f32 x, f32 y, f32 zc) {
    // Every comparison with a NaN is false: a NaN position is outside.
    if (z.shape == 0) {
        f32 dx = x - z.v[0], dy = y - z.v[1], dz = zc - z.v[2];
        return dx * dx + dy * dy + dz * dz <= z.v[3] * z.v[3];
    }
    if (z.shape == 1) {
        f32 dx = x - z.v[0], dy = y - z.v[1];
        return dx * dx + dy * dy <= z.v[2] * z.v[2];
    }
    // Both bounds belong to the box. A box whose min is above its max on some axis contains no
    // point.
    return z.v[0] <= x && x <= z.v[3] && z.v[1] <= y && y <= z.v[4] && z.v[2] <= zc && zc <= z.v[5];
}

Vec<GameEvent> compare_snapshots(const PlayerSnapshot& prev, const PlayerSnapshot& cur, GameEventMemory& memory,
                                 const Vec<Zone>& zones) {
    Vec<GameEvent> out;
    // While there is no player the memory stays as it is. The caller still stores that snapshot,
    // so when the player returns the address differs from 0 and player_spawned follows.
    if (prev.live == SNAPSHOT_NONE || cur.player == 0) return out;
    // Spawned or died.
    bool spawned = cur.player != prev.player || cur.handle != prev.handle || (prev.dead && !cur.dead);
    // A ped that is already dead when it first appears counts as spawned and not as died; the next
    // sample finds it dead on both sides and stays silent.
    if (spawned) {
        if (cur.player_ref) {
            GameEvent e = event(GameEventKind::PlayerSpawned);
            e.entity = cur.player_ref;
            out.push(move(e));
        }
    } else if (cur.dead && !prev.dead) {
        out.push(event(GameEventKind::PlayerDied));
    }
    // Model.
    if (prev.live == 1 && cur.live == 1 && prev.model != cur.model)
        out.push(event(GameEventKind::PlayerModelChanged, prev.model, cur.model));
    // Vehicle.
    vehicle_events(prev, cur, out);
    // 4-6. Weapon, wanted level, interior.
    if (known_value_changed(prev.weapon_known, prev.weapon, cur.weapon_known, cur.weapon))
        out.push(event(GameEventKind::WeaponChanged, prev.weapon_known, prev.weapon, cur.weapon_known, cur.weapon));
    if (prev.wanted != cur.wanted) out.push(event(GameEventKind::WantedLevelChanged, prev.wanted, cur.wanted));
    if (known_value_changed(prev.interior_known, prev.interior, cur.interior_known, cur.interior))
        out.push(event(GameEventKind::InteriorChanged, prev.interior_known, prev.interior, cur.interior_known,
                       cur.interior));
    // Waypoint set or cleared (a cleared one the player stood near counts as reached first).
    if (cur.waypoint_set) {
        // A waypoint moved while set gives another waypoint_set, with no waypoint_cleared in
        // between.
        bool moved = !(prev.waypoint_x == cur.waypoint_x) || !(prev.waypoint_y == cur.waypoint_y);
        if (!prev.waypoint_set || moved) out.push(at_point(GameEventKind::WaypointSet, cur.waypoint_x, cur.waypoint_y));
    } else if (prev.waypoint_set) {
        // Example: the waypoint vanishes while the player is 40 m away. 1600 <= 3600, so it counts
        // as reached, unless it was already reported within the 25 m radius.
        if (cur.position_valid && within(cur.x, cur.y, prev.waypoint_x, prev.waypoint_y, WAYPOINT_CLEARED_NEAR_M) &&
            !remembered(memory, prev.waypoint_x, prev.waypoint_y)) {
            out.push(at_point(GameEventKind::WaypointReached, prev.waypoint_x, prev.waypoint_y));
            remember(memory, prev.waypoint_x, prev.waypoint_y);
        }
        out.push(event(GameEventKind::WaypointCleared));
    }
    // Waypoint reached.
    if (cur.position_valid && cur.waypoint_set && !remembered(memory, cur.waypoint_x, cur.waypoint_y) &&
        within(cur.x, cur.y, cur.waypoint_x, cur.waypoint_y, WAYPOINT_REACHED_M)) {
        // The remembered point is replaced by the next one reached or by forgetting, so leaving
        // the radius and coming back does not report it twice.
        out.push(at_point(GameEventKind::WaypointReached, cur.waypoint_x, cur.waypoint_y));
        remember(memory, cur.waypoint_x, cur.waypoint_y);
    }
    // Zones.
    if (cur.position_valid) zone_events(cur, memory, zones, out);
    return out;
}

namespace {

// v == v rejects NaN; infinity minus itself is NaN, which does not equal 0.
bool finite(f32 v) { return v == v && v - v == 0.0f; }

// Which seat the player has in the vehicle: the driver's seat first, then the passenger seats;
// each occupant the game names must be a live ped. A vehicle in which no seat names the player
// gives the driver's role.
void seat_scan(const PlayerGame& g, const EntityRef& vehicle, u64 player, PlayerSnapshot& s) {
    // Set before the first call that can fail, so a vehicle without a script handle also gives the
    // driver's role.
    s.role = ROLE_DRIVER;
    s.seat = 0;
    Option<ScriptWords> h = g.script_handle(vehicle);
    if (!h) return;
    i32 seats = g.passenger_seats(*h);
    if (seats < 0) seats = 0;
    if (seats > SEATS_MAX) seats = SEATS_MAX;
    // With -1 as the driver's seat and 3 passenger seats this asks for -1, 0, 1 and 2. The cap of
    // SEATS_MAX keeps the seat number within a u8.
    for (i32 seat = quarn_rt::game::DRIVER_SEAT; seat < seats; seat++) {
        u64 occupant = g.seat_occupant(*h, seat);
        if (occupant == 0 || occupant != player || !g.live(PoolKind::Peds, occupant)) continue;
        s.role = seat == quarn_rt::game::DRIVER_SEAT ? ROLE_DRIVER : ROLE_PASSENGER;
        s.seat = seat == quarn_rt::game::DRIVER_SEAT ? 0 : u8(seat);
        return;
    }
}

}  // namespace

PlayerSnapshot take_player_snapshot(const PlayerGame& g) {
    PlayerSnapshot s;
    // Must not stay SNAPSHOT_NONE: compare_snapshots would take the next snapshot for the first
    // one and miss the player's return.
    s.live = 0;
    s.role = ROLE_NONE;
    u64 player = g.player();
    Option<EntityRef> me = player ? g.live(PoolKind::Peds, player) : None;
    if (!me) return s;
    s.live = 1;
    s.player = player;
    s.handle = me->handle;
    s.player_ref = me;
    s.model = g.model(*me);
    if (Option<u32> w = g.weapon(*me)) s.weapon_known = 1, s.weapon = *w;
    if (Option<ScriptWords> h = g.script_handle(*me)) {
        // Interior 0 means outside, so it is stored as unknown; walking in or out then shows as a
        // change of the known flag.
        if (u32 id = g.interior(*h)) s.interior_known = 1, s.interior = id;
        u32 state = g.life_state(*h);
        s.dead = state == quarn_rt::game::LIFE_STATE_DYING || state == quarn_rt::game::LIFE_STATE_DEAD;
    }
    f32 xyz[3];
    if (g.position(*me, xyz)) s.position_valid = 1, s.x = xyz[0], s.y = xyz[1], s.z = xyz[2];
    if (Option<EntityRef> v = g.vehicle(*me)) {
        s.vehicle = v->address;
        s.vehicle_handle = v->handle;
        s.vehicle_ref = v;
        // The role leaves ROLE_NONE just here, so in a snapshot made by this function any other
        // role means that vehicle_ref is set.
        seat_scan(g, *v, player, s);
    }
    if (Option<i32> wanted = g.wanted(*me)) {
        // Clamped while still signed: -1 cast directly to u32 would become 4294967295.
        i32 level = *wanted < 0 ? 0 : *wanted > quarn_rt::game::WANTED_LEVEL_MAX ? quarn_rt::game::WANTED_LEVEL_MAX : *wanted;
        s.wanted = u32(level);
    }
    if (Option<WaypointRecord> w = g.waypoint()) {
        // Either mark is enough. A NaN coordinate would differ from itself and give waypoint_set
        // on every sample, so such a record counts as unset.
        if ((w->active != 0 || w->flag != 0) && finite(w->x) && finite(w->y))
            s.waypoint_set = 1, s.waypoint_x = w->x, s.waypoint_y = w->y;
    }
    return s;
}

// Clearing the memory as well means that zones the player is still inside are reported as entered
// again, on the second sample after this call.
void forget_game_events(GameEventWatch& w) {
    w.snapshot.live = SNAPSHOT_NONE;
    w.memory = GameEventMemory();
}

void sample_game_events(FrameworkState& s, u64 now_ms, const PlayerGame& g) {
    GameEventWatch& w = s.events.game;
    // Unsigned subtraction: a now_ms below the last sample's time wraps to a huge difference and
    // samples at once.
    if (now_ms - w.last_sample_ms < GAME_EVENT_SAMPLE_MS) return;
    w.last_sample_ms = now_ms;
    PlayerSnapshot cur = take_player_snapshot(g);
    borrow_shared(&s.cell.borrow);
    // A copy, so that the borrow ends before the handlers run and they may change the zones; such
    // changes count from the next sample.
    Vec<Zone> zones = s.cell.rt.watch.zones;
    release_shared(&s.cell.borrow);
    Vec<GameEvent> events = compare_snapshots(w.snapshot, cur, w.memory, zones);
    // Stored before the handlers run, so a handler that fails does not make the same events come
    // again.
    w.snapshot = move(cur);
    HandlerCtx ctx = handler_ctx(s, now_ms);
    // An event goes to all handlers before the next event is delivered.
    for (const GameEvent& e : events) {
        Str name = game_event_name(u8(e.kind));
        for (GameEventHandler& h : s.events.watchers.game) {
            u64 start = s.settings.profile_actions ? quarn_rt::clock_us() : 0;
            Res<> r = h(ctx, e);
            if (r.is_err()) quarn_rt::log_args("game event `{}` handler failed: {}", name, r.error());
            if (s.settings.profile_actions) profile_sample(&s.cell.borrow, format("event:{}", name).str(), start);
        }
    }
}

}  // namespace quarn
