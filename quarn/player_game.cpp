// The player snapshot's questions to the running game: the game API where it has the answer, the
// game's script functions and records of the measured build for the rest. Off that build every
// question answers "nothing known".
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/world.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/natives.h"
#include "quarn/game_api.h"
#include "quarn/game_events.h"

namespace quarn {

using namespace quarn_rt::game;

namespace {

bool usable() { return quarn_rt::game_offsets_usable(); }

// Passes the handle's two words as the arguments of the routine at the module base plus `offset`.
// The offset is called as code without a check here, so it must be one measured for the running
// build.
u64 script_call(u64 offset, const ScriptWords& h) {
    u64 words[2] = {h.w0, h.w1};
    return quarn_rt::call_native_words(quarn_rt::game_base() + offset, words, 2);
}

// Reinterprets the bits instead of converting the number: 0x3F800000 reads as 1.0, not as
// 1065353216.0.
Option<f32> read_f32(u64 a) {
    Option<u32> bits = quarn_rt::read_u32(a);
    if (!bits) return None;
    return __builtin_bit_cast(f32, *bits);
}

// Zero covers an unsupported build, a failed read and a null pointer alike, so callers have one
// value to test.
u64 player() {
    if (!usable()) return 0;
    return quarn_rt::read_u64(quarn_rt::game_base() + LOCAL_PED).value_or(0);
}

Option<EntityRef> live(PoolKind kind, u64 address) {
    if (!usable()) return None;
    return quarn_rt::entity_ref(kind, address);
}

u64 model(const EntityRef& ped) {
    Res<u64> m = entity_model_info(ped);
    return m.is_ok() ? *m : 0;
}

// Folds two cases into None: the query failed, or it succeeded and found no weapon.
Option<u32> weapon(const EntityRef& ped) {
    Res<Option<u32>> w = ped_current_weapon(ped);
    if (w.is_err()) return None;
    return *w;
}

Option<ScriptWords> handle_of(const EntityRef& e) {
    Res<ScriptHandle> h = script_handle(e);
    if (h.is_err()) return None;
    return ScriptWords{h->words[0], h->words[1]};
}

u32 interior(const ScriptWords& ped) { return u32(script_call(ENTITY_INTERIOR, ped)); }
u32 life_state(const ScriptWords& ped) { return u32(script_call(PED_LIFE_STATE, ped)); }

// `xyz` needs room for three floats and is left untouched when the position can't be had.
bool position(const EntityRef& ped, f32* xyz) {
    Res<Vec3> p = entity_position(ped.address, ped.handle);
    if (p.is_err()) return false;
    xyz[0] = p->x, xyz[1] = p->y, xyz[2] = p->z;
    return true;
}

Option<EntityRef> vehicle(const EntityRef& ped) {
    Res<Option<EntityRef>> v = vehicle_of_ped(ped.address, ped.handle);
    if (v.is_err()) return None;
    return *v;
}

// Keeps the low 32 bits before taking the sign, so a result word of 0xFFFFFFFF reads as -1.
i32 passenger_seats(const ScriptWords& vehicle) { return i32(u32(script_call(PASSENGER_SEATS, vehicle))); }

u64 occupant(const ScriptWords& vehicle, i32 seat) { return seat_occupant(ScriptHandle{{vehicle.w0, vehicle.w1}}, seat); }

// Goes from the ped's record key to the routine's record and then to the level in it. None means
// the level is unknown, which differs from a known level of 0.
Option<i32> wanted(const EntityRef& ped) {
    if (!usable()) return None;
    Option<u32> key = quarn_rt::read_u32(ped.address + ENTITY_RECORD_KEY);
    if (!key) return None;
    u64 record = quarn_rt::call_game_routine(PLAYER_WANTED_RECORD, u64(*key));
    if (!quarn_rt::plausible_ptr(record)) return None;
    Option<u32> level = quarn_rt::read_u32(record + WANTED_LEVEL);
    if (!level) return None;
    return i32(*level);
}

// WAYPOINT holds a pointer to the record, so a zero there ends the lookup. One failed field read
// discards the whole record; the active word and flag are passed on uninterpreted for the caller
// to judge.
Option<WaypointRecord> waypoint() {
    if (!usable()) return None;
    Option<u64> at = quarn_rt::read_u64(quarn_rt::game_base() + WAYPOINT);
    if (!at || *at == 0) return None;
    Option<u64> active = quarn_rt::read_u64(*at + WAYPOINT_ACTIVE);
    Option<u8> flag = quarn_rt::read_u8(*at + WAYPOINT_FLAG);
    Option<f32> x = read_f32(*at + WAYPOINT_X), y = read_f32(*at + WAYPOINT_Y);
    if (!active || !flag || !x || !y) return None;
    return WaypointRecord{*active, *flag, *x, *y};
}

// The entries are matched to the fields by position alone. `interior` and `life_state` have the
// same signature, so swapping them would still compile.
constinit const PlayerGame GAME{
    player,   live,     model,    weapon,          handle_of, interior, life_state,
    position, vehicle,  passenger_seats, occupant, wanted,    waypoint,
};

}  // namespace

const PlayerGame& player_game() { return GAME; }

}  // namespace quarn
