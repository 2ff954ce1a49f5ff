// The game API: the small set of operations mods and the framework use on the running game.
// Entity references become the game's script handles and back; an entity's position,
// orientation and model; the vehicle a ped sits in and the weapon it holds; a line probe through
// the world; a ped's head in world space; labels for weapon and model hashes; a mod's settings.
//
// Every operation that takes an EntityRef checks that it still lives in its pool with the same
// handle before it reads anything of the entity (a stale reference is EntityGone). Game memory is
// read through the guarded readers; game routines and script functions are called at fixed
// offsets of the measured build, and only on that build (elsewhere the operations answer
// Unsupported). None of them reads or changes the Runtime, so a callback calls them directly and
// no borrow is taken. Home thread only: the tick is the only caller of the game's script
// functions.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "quarn-rt/config.h"
#include "quarn-rt/natives.h"
#include "quarn-rt/pools.h"
#include "quarn/error.h"

namespace quarn {

using namespace base;
using quarn_rt::EntityRef;
using quarn_rt::PoolKind;

// The argument the weapon check is asked with, and the shape test's flags: the game's values.
inline constexpr u64 WEAPON_CHECK_ARG = 7;
inline constexpr u64 PROBE_FLAGS = 19;
inline constexpr f64 PROBE_MAX_LENGTH = 5000.0;
// The head bone's tag in a ped's skeleton.
inline constexpr u32 HEAD_BONE_TAG = 0x34C53E77;
inline constexpr u32 SKELETON_MAX_BONES = 4096;

// The game's script handle of an entity: two words, passed to script functions as two argument
// words. The first word is never 0 for a valid handle.
struct ScriptHandle {
    u64 words[2];
};

// World units (metres).
struct Vec3 {
    f32 x, y, z;
};

// An entity's three axes in world space.
struct Axes {
    Vec3 row[3];
};

struct ProbeHit {
    Option<EntityRef> entity;  // the entity hit, when the game named one that resolves
    Vec3 position;
    Vec3 normal;
};

Res<ScriptHandle> script_handle(const EntityRef& e);
// The entity a script handle names, looked up in the ped, vehicle, object and building pools in
// that order.
Res<EntityRef> entity_from_handle(const ScriptHandle& h);
// The game's routine from a script handle to the entity's address (0 for none), the one way
// every caller reaches it. It takes the 16-byte handle by value, which the Windows x64
// convention passes as the address of a copy.
u64 address_of_handle(const ScriptHandle& h);
// The address of the ped the game seats in a vehicle's seat (-1 the driver's, then the passenger
// seats from 0), 0 for an empty seat. Measured build only; the vehicle's handle must be current.
u64 seat_occupant(const ScriptHandle& vehicle, i32 seat);
// Live in the ped pool with this handle, else EntityGone.
Res<Vec3> entity_position(u64 ped, u32 handle);
Res<Axes> entity_transform(const EntityRef& e);
// The u64 at +0x60 of the entity's model info; 0 when it has none.
Res<u64> entity_model_info(const EntityRef& e);
// The vehicle the ped is in (a vehicle-pool reference), or none.
Res<Option<EntityRef>> vehicle_of_ped(u64 ped, u32 handle);
// The weapon the ped holds, or none for an empty hand.
Res<Option<u32>> ped_current_weapon(const EntityRef& ped);
// Casts a line from `from` to `to` (finite ends, at most 5 km apart), ignoring one entity.
Res<Option<ProbeHit>> line_probe(Vec3 from, Vec3 to, Option<EntityRef> ignore);
// The ped's head bone in world space.
Res<Vec3> head_bone_position(const EntityRef& ped);

// "weapon 0x00001234" (10 characters of hash), "model 0x0000000000001234" (18).
String weapon_label(u32 hash);
String model_label(u64 hash);

// The value of the last merged setting "mod.{key}", the key compared ignoring ASCII case.
Option<Str> mod_setting(CSpan<quarn_rt::ConfigEntry> merged, Str key);

// Script functions at fixed offsets receive the same block as natives found by hash.
using quarn_rt::NativeCallCtx;
using quarn_rt::NATIVE_MAX_ARGS;
using quarn_rt::NATIVE_RESULT_WORDS;

}  // namespace quarn
