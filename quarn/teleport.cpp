/*
 * Runs a teleport one tick at a time. teleport_probe first makes sure the entity still exists,
 * then hands the record to the handler of its current state, which asks the game about the ground
 * and either stays or moves the record on. The usual path is probing, settling, landed; the held
 * states serve to put the entity back, either on its landing point or at the start. All that lasts
 * between ticks is in the TeleportRecord, and the handlers reach the game only through the
 * TeleportGame table they are given.
 */
#include "quarn/teleport.h"

#include "base/float_format.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/natives.h"
#include "quarn-rt/pools.h"
#include "quarn/game_api.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/world.h"

namespace quarn {

using namespace quarn_rt::game;
using quarn_rt::log_args;

namespace {

constexpr f32 HOLD_LAND_LIFT_WATER = 0.5f;
// Longer than one pass over PROBE_ROWS, whose dwell times add up to 5200 ms, so the heights have
// all had a turn before the search ends.
constexpr u64 NO_GROUND_GIVE_UP_MS = 10000;
constexpr u64 WATCH_MS = 2500;
constexpr u64 HOLD_MAX_MS = 3000;
constexpr u64 GROUND_SEEN_READY_MS = 600;

// NaN fails the first test because it differs from itself; an infinity fails the second because
// infinity minus infinity is NaN.
bool finite(f32 v) { return v == v && v - v == 0.0f; }
u64 f32_word(f32 v) { return __builtin_bit_cast(u32, v); }
// Gives 0 when the clock reads earlier than the stored time; a plain unsigned subtraction would
// wrap to a huge value and end every wait at once.
u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

u64 call_script(u64 address, const u64* words, u32 n) { return quarn_rt::call_native_words(address, words, n); }

EntityRef ref_of(u64 entity, u32 handle, u8 kind) { return EntityRef{entity, handle, PoolKind(kind)}; }

bool game_live(u64 entity, u32 handle, u8 kind) {
    if (!quarn_rt::game_offsets_usable() || kind > 1) return false;
    return quarn_rt::entity_live(ref_of(entity, handle, kind));
}

// Calls the entity's own set-position method through its vtable. The pointers are fetched with
// checked reads, and a failed read or a null method means the entity is simply not moved this
// tick.
void game_place(u64 entity, u8 kind, f32 x, f32 y, f32 z) {
    if (!quarn_rt::game_offsets_usable()) return;
    Option<u64> vtable = quarn_rt::read_u64(entity);
    if (!vtable) return;
    Option<u64> method = quarn_rt::read_u64(*vtable + ENTITY_SET_POSITION_SLOT);
    if (!method || *method == 0) return;
    u64 base = quarn_rt::game_base();
    // A vehicle is moved only when its method is one of the two known routines; a ped's method is
    // called whatever it is.
    if ((kind & 1) && *method != base + VEHICLE_SET_POSITION_A && *method != base + VEHICLE_SET_POSITION_B) return;
    alignas(16) f32 pos[4] = {x, y, z, 0};
    using Fn = u64(QUARN_WINAPI*)(u64, u64, u64, u64, u64);
    reinterpret_cast<Fn>(uptr(*method))(entity, u64(uptr(pos)), 1, 1, 1);
}

Option<ScriptHandle> handle_of(u64 entity, u32 handle, u8 kind) {
    Res<ScriptHandle> h = script_handle(ref_of(entity, handle, kind));
    if (h.is_err()) return None;
    return *h;
}

void game_hold(u64 entity, u32 handle, u8 kind, bool on) {
    if (!quarn_rt::game_offsets_usable()) return;
    Option<ScriptHandle> h = handle_of(entity, handle, kind);
    if (!h) return;
    Option<u64> native = quarn_rt::resolve_native(NATIVE_TELEPORT_HOLD);
    if (!native) return;
    u64 words[3] = {h->words[0], h->words[1], u64(on)};
    call_script(*native, words, 3);
}

bool game_collision_loaded(u64 entity, u32 handle, u8 kind) {
    if (!quarn_rt::game_offsets_usable()) return false;
    Option<ScriptHandle> h = handle_of(entity, handle, kind);
    if (!h) return false;
    Option<u64> native = quarn_rt::resolve_native(NATIVE_COLLISION_LOADED);
    if (!native) return false;
    u64 words[2] = {h->words[0], h->words[1]};
    // Only the low byte holds a bool result in the x64 convention; the upper bits may be
    // leftovers, so they are masked off.
    return (call_script(*native, words, 2) & 0xFF) != 0;
}

// Looks for a surface, such as water, above the known ground z0, probing first from just above it
// and then from higher up. For z0 = -12 the two heights are -9 and 40; for z0 = 10 they are 13 and
// 50.
Option<f32> game_surface_z(f32 x, f32 y, f32 z0) {
    if (!quarn_rt::game_offsets_usable()) return None;
    f32 from[2] = {z0 + 3.0f, (z0 > 0.0f ? z0 : 0.0f) + 40.0f};
    for (f32 height : from) {
        f32 result = 0;
        // x and y share the first word, x in the low half and y in the high half; the third word
        // is the address the probe writes its answer to.
        u64 words[3] = {f32_word(x) | (f32_word(y) << 32), f32_word(height), u64(uptr(&result))};
        bool ok = (call_script(quarn_rt::game_base() + GROUND_PROBE, words, 3) & 0xFF) != 0;
        // A hit within 0.3 of z0 is taken for the ground itself and rejected. With z0 = -12 a
        // result of 0 passes, while -11.8 does not.
        if (ok && finite(result) && result > z0 + 0.3f && result < z0 + 80.0f && result < 300.0f && result > -20.0f)
            return result;
    }
    return None;
}

Option<f32> game_ground(f32 x, f32 y, f32 from) {
    quarn_rt::GroundZ g = quarn_rt::game_ground_z(x, y, from);
    if (!g.valid) return None;
    return g.height;
}

void game_stream_at(f32 x, f32 y, f32 z) {
    if (!quarn_rt::game_offsets_usable()) return;
    u64 words[3] = {f32_word(x), f32_word(y), f32_word(z)};
    call_script(quarn_rt::game_base() + STREAM_AT, words, 3);
}

void game_stop(u64 entity) { quarn_rt::entity_set_velocity(entity, 0, 0, 0); }

void game_vehicle_settle(u64 entity) {
    if (quarn_rt::game_offsets_usable()) quarn_rt::call_game_routine(VEHICLE_SETTLE, entity);
}

Option<f32> game_entity_z(u64 entity) {
    Option<u32> bits = quarn_rt::read_u32(entity + ENTITY_POS_Z);
    if (!bits) return None;
    return __builtin_bit_cast(f32, *bits);
}

// The order must match the members of TeleportGame. The names are easily crossed: its ground_z is
// game_surface_z here, and its game_ground_z is game_ground.
constinit const TeleportGame GAME{&game_live,   &game_place,       &game_hold,  &game_collision_loaded,
                                  &game_surface_z, &game_ground,   &game_stream_at, &game_stop,
                                  &game_vehicle_settle, &game_entity_z};

void finish(TeleportRecord& t, TeleportOutcome outcome, TeleportPoint at, bool on_water) {
    t.state = TeleportState::Idle;
    t.has_outcome = true;
    t.outcome = outcome;
    t.outcome_on_water = on_water ? 1 : 0;
    t.final_pos = at;
}

// Starts a hold at a point for at least min_ms. `final` decides how it ends: true finishes the
// teleport as PutBack, false goes back to watching the landing.
void go_held(TeleportRecord& t, u64 now, u64 min_ms, TeleportPoint at, bool final) {
    t.state = TeleportState::Held;
    t.hold_start_ms = now;
    t.ground_seen_ms = now;
    t.hold_min_ms = min_ms;
    t.hold = at;
    t.hold_final = final;
}

void go_landed(TeleportRecord& t, u64 now, TeleportPoint at, f32 floor, bool on_water) {
    t.state = TeleportState::Landed;
    t.deadline_ms = now + WATCH_MS;
    t.landing = at;
    t.floor = floor;
    t.on_water = on_water;
}

// Places the entity before letting it go, so that it is released at the landing point and not
// where it was held, then clears its velocity. The floor set here is what landed() later compares
// its height with.
void land_entity(TeleportRecord& t, u64 now, const TeleportGame& g, f32 ground, f32 surface, bool on_water) {
    bool vehicle = (t.pool_kind & 1) != 0;
    // A ped on water goes 0.5 above the surface, everything else 1.0: with the surface at 0 a ped
    // is placed at 0.5 and a vehicle at 1.
    f32 lift = on_water && !vehicle ? HOLD_LAND_LIFT_WATER : 1.0f;
    TeleportPoint p{t.target_x, t.target_y, surface + lift};
    g.place(t.entity, t.pool_kind, p.x, p.y, p.z);
    g.hold(t.entity, t.handle, t.pool_kind, false);
    g.stop(t.entity);
    if (vehicle && !on_water) g.vehicle_settle(t.entity);
    log_args("teleport: landed at ({:.1}, {:.1}, {:.1}){} after {} ms", p.x, p.y, p.z,
             on_water ? Str(" on the water") : Str(""), since(now, t.start_ms));
    // The floor is the height below which the entity counts as sunk. On land with ground 12 it is
    // 8; on water with ground -12 and surface 0 it is -22, which leaves room to dive or bob.
    f32 floor;
    if (!on_water) floor = ground - 4.0f;
    else if (surface != surface) floor = ground - 10.0f;
    else floor = (ground < surface ? ground : surface) - 10.0f;
    go_landed(t, now, p, floor, on_water);
}

void probing(TeleportRecord& t, u64 now, const TeleportGame& g, u64 elapsed) {
    const ProbeRow& row = PROBE_ROWS[t.attempt % 7];
    u64 r = t.attempt % 7;
    g.stream_at(t.target_x, t.target_y, row.height);
    // Rows 0 and 2 are already low, at 40 and 8; the other heights are far above the ground, so a
    // low point is streamed as well.
    if (r != 0 && r != 2) g.stream_at(t.target_x, t.target_y, 20.0f);
    g.place(t.entity, t.pool_kind, t.target_x, t.target_y, row.height);
    if (Option<f32> ground = g.game_ground_z(t.target_x, t.target_y, 1000.0f)) {
        log_args("teleport: ground {:.1} found after {} ms, held at {} m", *ground, elapsed, row.height);
        t.state = TeleportState::Settling;
        t.ground_moved_ms = t.settle_start_ms = now;
        t.ground = *ground;
        return;
    }
    if (elapsed >= NO_GROUND_GIVE_UP_MS) {
        // Deep water may report no ground at all, so a surface is sought above an assumed ground
        // of -30. If one is found, the entity lands on it as water.
        if (Option<f32> surface = g.ground_z(t.target_x, t.target_y, -30.0f)) {
            land_entity(t, now, g, -30.0f, *surface, true);
            return;
        }
        log_args("teleport: no ground at ({:.1}, {:.1}) after {} ms: back where they started", t.target_x, t.target_y,
                 elapsed);
        g.hold(t.entity, t.handle, t.pool_kind, true);
        go_held(t, now, 250, t.start, true);
        return;
    }
    // Moves to the next height after this row's dwell time. The attempt number keeps counting up
    // and the modulo wraps it, so attempt 7 uses row 0 again.
    if (since(now, t.attempt_start_ms) >= row.dwell_ms) {
        t.attempt++;
        t.attempt_start_ms = now;
    }
}

void settling(TeleportRecord& t, u64 now, const TeleportGame& g) {
    f32 x = t.target_x, y = t.target_y;
    g.place(t.entity, t.pool_kind, x, y, t.ground + 1.0f);
    g.stream_at(x, y, t.ground);
    if (Option<f32> z = g.game_ground_z(x, y, 1000.0f)) {
        f32 d = *z - t.ground;
        // Small jitter is ignored. A larger shift, as when finer ground streams in, replaces the
        // height and restarts the quiet time required below.
        if (d > 0.3f || d < -0.3f) {
            t.ground = *z;
            t.ground_moved_ms = now;
        }
    }
    bool loaded = g.collision_loaded(t.entity, t.handle, t.pool_kind);
    u64 settle = since(now, t.settle_start_ms);
    bool land;
    // Ground that moved in the last 200 ms blocks landing until 1500 ms have passed, so restless
    // ground cannot delay it forever. Once quiet, loaded collision or 600 ms is enough: a shift at
    // 500 ms allows landing from 700 ms.
    if (since(now, t.ground_moved_ms) < 200) land = settle >= 1500;
    else land = loaded || settle >= 600;
    if (!land) return;
    f32 gz = t.ground;
    log_args("teleport: ground {:.1} settled in {} ms (collision {})", gz, settle,
             loaded ? Str("reported loaded") : Str("found by probe"));
    Option<f32> surface = g.ground_z(x, y, gz);
    // With no surface found, ground below -0.5 is taken to lie under the sea, whose level is
    // assumed to be 0.
    if (!surface && gz < -0.5f) land_entity(t, now, g, gz, 0.0f, true);
    else if (!surface) land_entity(t, now, g, gz, gz, false);
    else land_entity(t, now, g, gz, *surface, true);
}

// Watches for sinking until the deadline. A height that cannot be read is not counted as sinking,
// and each new landing starts a fresh watch of 2500 ms.
void landed(TeleportRecord& t, u64 now, const TeleportGame& g) {
    Option<f32> z = g.entity_z(t.entity);
    if (z && *z < t.floor) {
        // The first two sinks put the entity back on the landing point; the third returns it to
        // the start with a final hold.
        if (t.sink_retries >= 2) {
            log_args("teleport: sank to z {:.1} (floor {:.1}) again: back where they started", *z, t.floor);
            g.hold(t.entity, t.handle, t.pool_kind, true);
            go_held(t, now, 250, t.start, true);
        } else {
            t.sink_retries++;
            log_args("teleport: sank to z {:.1} (floor {:.1}): put back on top", *z, t.floor);
            g.hold(t.entity, t.handle, t.pool_kind, true);
            go_held(t, now, 500, t.landing, false);
        }
        return;
    }
    if (now >= t.deadline_ms) finish(t, TeleportOutcome::Landed, t.landing, t.on_water);
}

void held(TeleportRecord& t, u64 now, const TeleportGame& g) {
    TeleportPoint p = t.hold;
    g.stream_at(p.x, p.y, p.z);
    g.place(t.entity, t.pool_kind, p.x, p.y, p.z);
    bool found = g.game_ground_z(p.x, p.y, 1000.0f).is_some();
    bool loaded = g.collision_loaded(t.entity, t.handle, t.pool_kind);
    // Ground must be seen on consecutive ticks: losing it sets the state back to Held, and the 600
    // ms start over at the next sighting.
    u64 seen = t.state == TeleportState::HeldGround ? t.ground_seen_ms : now;
    bool ready = loaded || (found && since(now, seen) >= GROUND_SEEN_READY_MS);
    u64 held_ms = since(now, t.hold_start_ms);
    // The minimum hold applies even when ready, and HOLD_MAX_MS ends the wait when readiness never
    // comes. With a minimum of 250, ground first seen at 100 ms gives a release at 700 ms.
    if (held_ms < t.hold_min_ms || (!ready && held_ms < HOLD_MAX_MS)) {
        t.state = found ? TeleportState::HeldGround : TeleportState::Held;
        t.ground_seen_ms = seen;
        return;
    }
    g.hold(t.entity, t.handle, t.pool_kind, false);
    g.stop(t.entity);
    if (t.hold_final) {
        finish(t, TeleportOutcome::PutBack, p, false);
        return;
    }
    log_args("teleport: at ({:.1}, {:.1}, {:.1}), collision {} after {} ms", p.x, p.y, p.z,
             ready ? Str("loaded") : Str("not confirmed"), held_ms);
    go_landed(t, now, p, p.z - 8.0f, false);
}

}  // namespace

const TeleportGame& teleport_game() { return GAME; }

// A landed entity has already been let go and one that is gone must not be touched, so the hold is
// lifted only in the remaining states. No outcome is written.
void teleport_release(TeleportRecord& t, const TeleportGame& g) {
    if (t.state == TeleportState::Idle) return;
    if (t.state != TeleportState::Landed && g.live(t.entity, t.handle, t.pool_kind))
        g.hold(t.entity, t.handle, t.pool_kind, false);
    t.state = TeleportState::Idle;
}

void teleport_probe(TeleportRecord& t, u64 now_ms, const TeleportGame& g) {
    if (t.state == TeleportState::Idle) return;
    // Must come before the handlers, since they pass the stored entity address straight to the
    // game.
    if (!g.live(t.entity, t.handle, t.pool_kind)) {
        log_args("teleport: the player or their vehicle went away");
        finish(t, TeleportOutcome::Gone, TeleportPoint{0, 0, 0}, false);
        return;
    }
    u64 elapsed = since(now_ms, t.start_ms);
    switch (t.state) {
        case TeleportState::Probing: probing(t, now_ms, g, elapsed); break;
        case TeleportState::Settling: settling(t, now_ms, g); break;
        case TeleportState::Landed: landed(t, now_ms, g); break;
        case TeleportState::Held:
        case TeleportState::HeldGround:
        case TeleportState::HeldAgain: held(t, now_ms, g); break;
        case TeleportState::Idle: break;
    }
}

}  // namespace quarn
