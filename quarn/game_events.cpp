#include "quarn/game_events.h"

namespace quarn {

namespace {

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

bool within(f32 ax, f32 ay, f32 bx, f32 by, f32 metres) {
    f32 dx = ax - bx, dy = ay - by;
    return dx * dx + dy * dy <= metres * metres;
}

bool remembered(const GameEventMemory& m, f32 x, f32 y) { return m.reached && m.reached_x == x && m.reached_y == y; }

void remember(GameEventMemory& m, f32 x, f32 y) {
    m.reached = true;
    m.reached_x = x;
    m.reached_y = y;
}

// Weapon and interior: a change of the hash while both are known, or of which side is known.
bool known_value_changed(u32 known_a, u32 a, u32 known_b, u32 b) {
    if (known_a && known_b) return a != b;
    return (known_a != 0) != (known_b != 0);
}

bool name_listed(const Vec<String>& list, Str name) {
    for (const String& s : list)
        if (s.str().eq(name)) return true;
    return false;
}

void vehicle_events(const PlayerSnapshot& prev, const PlayerSnapshot& cur, Vec<GameEvent>& out) {
    auto entered = [&] {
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
    if (prev.vehicle == cur.vehicle && prev.vehicle_handle == cur.vehicle_handle) {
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
    return z.v[0] <= x && x <= z.v[3] && z.v[1] <= y && y <= z.v[4] && z.v[2] <= zc && zc <= z.v[5];
}

Vec<GameEvent> compare_snapshots(const PlayerSnapshot& prev, const PlayerSnapshot& cur, GameEventMemory& memory,
                                 const Vec<Zone>& zones) {
    Vec<GameEvent> out;
    if (prev.live == SNAPSHOT_NONE || cur.player == 0) return out;
    // Spawned or died.
    bool spawned = cur.player != prev.player || cur.handle != prev.handle || (prev.dead && !cur.dead);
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
        bool moved = !(prev.waypoint_x == cur.waypoint_x) || !(prev.waypoint_y == cur.waypoint_y);
        if (!prev.waypoint_set || moved) out.push(at_point(GameEventKind::WaypointSet, cur.waypoint_x, cur.waypoint_y));
    } else if (prev.waypoint_set) {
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
        out.push(at_point(GameEventKind::WaypointReached, cur.waypoint_x, cur.waypoint_y));
        remember(memory, cur.waypoint_x, cur.waypoint_y);
    }
    // Zones.
    if (cur.position_valid) zone_events(cur, memory, zones, out);
    return out;
}

}  // namespace quarn
