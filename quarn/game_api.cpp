/*
 * Reads entities, weapons, bones and line probes from the running game, by direct memory reads and
 * by calls to game routines at known offsets. Functions that take an entity first check that the
 * build's offsets are usable and that the entity is still live, and give failures back as an
 * Error. script_handle leads from an entity to the handle that script functions take, and
 * entity_from_handle leads back. Success with nothing inside means there was nothing to find, such
 * as a ped without a vehicle.
 */
#include "quarn/game_api.h"

#include "base/fmt.h"
#include "base/panic.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/weapons.h"
#include "quarn-rt/game/world.h"

namespace quarn {

using namespace quarn_rt::game;

namespace {

constexpr Str TEXT_OTHER_BUILD = "the game API needs the measured game build";
constexpr Str TEXT_BUILDING = "buildings have no script handle";
constexpr Str TEXT_NO_HANDLE = "the entity has no script handle";
constexpr Str TEXT_EMPTY_HANDLE = "the handle is empty";
constexpr Str TEXT_NOT_FINITE = "the ends must be finite";
constexpr Str TEXT_TOO_LONG = "probes are at most 5 km long";
constexpr Str TEXT_NO_SHAPE_TEST = "the game has no free shape test";
constexpr Str TEXT_NO_RESULT = "the probe gave no result";
constexpr Str TEXT_NO_SKELETON = "the ped has no skeleton";
constexpr Str TEXT_NO_HEAD = "the ped has no head bone";
constexpr Str TEXT_SKELETON_UNREADABLE = "the ped's skeleton isn't readable";
constexpr Str TEXT_HEAD_UNREADABLE = "the ped's head bone isn't readable";

// The shape test's status when its result is ready.
constexpr i32 SHAPE_TEST_READY = 2;

// Tests only the value, its range and 8-byte alignment; passing does not show that the memory can
// be read.
bool plausible8(u64 p) { return p >= quarn_rt::USER_RANGE_START && p < quarn_rt::USER_RANGE_END && p % 8 == 0; }
// NaN fails v == v, and an infinity fails because infinity minus infinity is NaN. The test needs
// normal IEEE arithmetic; fast-math options could fold it away.
bool finite(f32 v) { return v == v && v - v == 0.0f; }
f32 as_f32(u32 bits) { return __builtin_bit_cast(f32, bits); }
u64 f32_word(f32 v) { return __builtin_bit_cast(u32, v); }
// Two f32 in one word, the first in the low half (as a pair lies in memory).
u64 f32_pair(f32 lo, f32 hi) { return f32_word(lo) | (f32_word(hi) << 32); }

// None means unreadable memory only; NaN and infinity come through, so callers that need a finite
// number test for it.
Option<f32> read_f32(u64 a) {
    Option<u32> bits = quarn_rt::read_u32(a);
    if (!bits) return None;
    return as_f32(*bits);
}

// One call of a script function: the argument words, then the call with a NativeCallCtx over
// them and eight zeroed result words; answers result word 0.
class ScriptCall {
public:
    ScriptCall& word(u64 w) {
        if (n_ >= NATIVE_MAX_ARGS) panic("too many command arguments");
        args_[n_++] = w;
        return *this;
    }
    // A handle takes two argument slots, which count towards NATIVE_MAX_ARGS.
    ScriptCall& handle(const ScriptHandle& h) { return word(h.words[0]).word(h.words[1]); }
    ScriptCall& ptr(const void* p) { return word(u64(uptr(p))); }
    // The offset is relative to the game's base address. The arguments are not cleared afterwards,
    // so each call needs a new ScriptCall.
    u64 call(u64 offset) { return quarn_rt::call_native_words(quarn_rt::game_base() + offset, args_, n_); }

private:
    u64 args_[NATIVE_MAX_ARGS] = {};
    u32 n_ = 0;
};

// Only the low byte counts: 0x100 is false, 0x101 is true.
bool as_bool(u64 word) { return (word & 0xFF) != 0; }

Res<> game_usable() {
    if (!quarn_rt::game_offsets_usable()) return fail(Error::unsupported(TEXT_OTHER_BUILD));
    return {};
}

// For callers that hold an address and a handle instead of an EntityRef; liveness is asked of the
// ped pool, so other kinds do not fit here.
Res<> ped_live(u64 ped, u32 handle) {
    TRY(game_usable());
    if (!quarn_rt::entity_live(EntityRef{ped, handle, PoolKind::Peds})) return fail(Error::entity_gone());
    return {};
}

Res<> live(const EntityRef& e) {
    TRY(game_usable());
    if (!quarn_rt::entity_live(e)) return fail(Error::entity_gone());
    return {};
}

}  // namespace

Res<ScriptHandle> script_handle(const EntityRef& e) {
    TRY(live(e));
    if (e.kind == PoolKind::Buildings) return fail(Error::refused(TEXT_BUILDING));
    ScriptHandle h{{0, 0}};
    // The routine writes into the zeroed handle, so a first word still 0 afterwards means that no
    // handle was given.
    quarn_rt::call_game_routine(SCRIPT_HANDLE, e.address, uptr(&h.words[0]), 2);
    if (h.words[0] == 0) return fail(Error::refused(TEXT_NO_HANDLE));
    return h;
}

// Makes no build check of its own: callers must first know that the offsets are usable, as
// seat_occupant and entity_from_handle do. The routine gets the address of a local copy, so it
// cannot alter the caller's handle.
u64 address_of_handle(const ScriptHandle& h) {
    ScriptHandle copy = h;
    return quarn_rt::call_game_routine(ENTITY_FROM_HANDLE, uptr(&copy.words[0]));
}

// Answers 0 both for a seat without an occupant and on an unusable build. The seat is
// sign-extended, so -1 is passed as a word with all bits set.
u64 seat_occupant(const ScriptHandle& vehicle, i32 seat) {
    if (!quarn_rt::game_offsets_usable()) return 0;
    // The answer is the first word of the occupant's script handle.
    u64 occupant = ScriptCall().handle(vehicle).word(u64(i64(seat))).call(SEAT_OCCUPANT);
    return occupant ? address_of_handle(ScriptHandle{{occupant, 0}}) : 0;
}

Res<EntityRef> entity_from_handle(const ScriptHandle& h) {
    if (h.words[0] == 0) return fail(Error::invalid_argument(TEXT_EMPTY_HANDLE));
    TRY(game_usable());
    u64 address = address_of_handle(h);
    if (!plausible8(address)) return fail(Error::entity_gone());
    constexpr PoolKind ORDER[] = {PoolKind::Peds, PoolKind::Vehicles, PoolKind::Objects, PoolKind::Buildings};
    // An address does not tell its kind, so the pools are tried in turn until one knows it; an
    // address in none of these four is reported as gone.
    for (PoolKind k : ORDER)
        if (Option<EntityRef> e = quarn_rt::entity_ref(k, address)) return *e;
    return fail(Error::entity_gone());
}

Res<Vec3> entity_position(u64 ped, u32 handle) {
    TRY(ped_live(ped, handle));
    // x and y are a signed sector number times the sector size, plus an offset within the sector;
    // z has no sector. The sector word 0xFFFF is -1, which puts the entity one sector size below
    // its offset.
    Option<u16> sx = quarn_rt::read_u16(ped + ENTITY_SECTOR_X), sy = quarn_rt::read_u16(ped + ENTITY_SECTOR_Y);
    Option<f32> x = read_f32(ped + ENTITY_POS_X), y = read_f32(ped + ENTITY_POS_Y), z = read_f32(ped + ENTITY_POS_Z);
    if (!sx || !sy || !x || !y || !z) return fail(Error::entity_gone());
    return Vec3{f32(i16(*sx)) * ENTITY_SECTOR_SIZE + *x, f32(i16(*sy)) * ENTITY_SECTOR_SIZE + *y, *z};
}

Res<Axes> entity_transform(const EntityRef& e) {
    TRY(live(e));
    Axes a;
    // The rows lie 16 bytes apart but only three floats of each are read, at offsets 0, 4 and 8;
    // the last four bytes are skipped.
    for (u64 r = 0; r < 3; r++) {
        Option<f32> x = read_f32(e.address + ENTITY_AXES + 16 * r);
        Option<f32> y = read_f32(e.address + ENTITY_AXES + 16 * r + 4);
        Option<f32> z = read_f32(e.address + ENTITY_AXES + 16 * r + 8);
        if (!x || !y || !z) return fail(Error::entity_gone());
        a.row[r] = Vec3{*x, *y, *z};
    }
    return a;
}

Res<u64> entity_model_info(const EntityRef& e) {
    TRY(live(e));
    Option<u64> info = quarn_rt::read_u64(e.address + ENTITY_ARCHETYPE);
    if (!info) return fail(Error::entity_gone());
    // Having no model info is a success with 0, kept apart from the error for an entity whose own
    // memory cannot be read.
    if (*info == 0) return u64(0);
    // A model info that cannot be read is as good as none.
    return quarn_rt::read_u64(*info + ARCHETYPE_MODEL_HASH).value_or(0);
}

Res<Option<EntityRef>> vehicle_of_ped(u64 ped, u32 handle) {
    TRY(ped_live(ped, handle));
    quarn_rt::Found v = quarn_rt::ped_vehicle_ptr(ped);
    if (!v.found) return Option<EntityRef>();
    return quarn_rt::entity_ref(PoolKind::Vehicles, v.address);
}

Res<Option<u32>> ped_current_weapon(const EntityRef& ped) {
    ScriptHandle h = TRY(script_handle(ped));
    u32 hash = 0;
    bool got = as_bool(ScriptCall().handle(h).ptr(&hash).word(0).word(0).call(CURRENT_WEAPON));
    if (!got || hash == 0 || hash == WEAPON_UNARMED || hash == WEAPON_UNARMED_OTHER) return Option<u32>();
    // The handle is fetched again because script_handle repeats the live check: a ped that went
    // during the first call gives an error, not a second call with an old handle.
    h = TRY(script_handle(ped));
    if (!as_bool(ScriptCall().handle(h).word(WEAPON_CHECK_ARG).call(WEAPON_CHECK))) return Option<u32>();
    return some(hash);
}

Res<Option<ProbeHit>> line_probe(Vec3 from, Vec3 to, Option<EntityRef> ignore) {
    if (!finite(from.x) || !finite(from.y) || !finite(from.z) || !finite(to.x) || !finite(to.y) || !finite(to.z))
        return fail(Error::invalid_argument(TEXT_NOT_FINITE));
    // Worked out in f64 because squares of large f32 values could overflow. Squared lengths are
    // compared, which saves the root, and a probe of exactly the maximum length passes.
    f64 dx = f64(to.x) - f64(from.x), dy = f64(to.y) - f64(from.y), dz = f64(to.z) - f64(from.z);
    if (dx * dx + dy * dy + dz * dz > PROBE_MAX_LENGTH * PROBE_MAX_LENGTH)
        return fail(Error::invalid_argument(TEXT_TOO_LONG));
    TRY(game_usable());
    // Stays zero when there is nothing to ignore. An entity to ignore that is gone, or is a
    // building, fails the whole probe.
    ScriptHandle skip{{0, 0}};
    if (ignore) skip = TRY(script_handle(*ignore));

    // Each end takes two words, x with y and then z alone; with the flags, the two handle words
    // and the last zero that makes eight arguments.
    u64 test = ScriptCall()
                   .word(f32_pair(from.x, from.y)).word(f32_word(from.z))
                   .word(f32_pair(to.x, to.y)).word(f32_word(to.z))
                   .word(PROBE_FLAGS).handle(skip).word(0)
                   .call(SHAPE_TEST_START);
    if (test == 0) return fail(Error::refused(TEXT_NO_SHAPE_TEST));

    // The hit flag a 32-bit boolean in a zeroed word; points as x and y in one word, then z.
    u64 hit = 0;
    // Four floats for three coordinates: z arrives in a second 8-byte word, so an array of three
    // would be too short for the write.
    f32 position[4] = {}, normal[4] = {};
    ScriptHandle entity{{0, 0}};
    u64 status = ScriptCall()
                     .word(test).ptr(&hit).ptr(position).ptr(normal).ptr(&entity.words[0]).word(0)
                     .call(SHAPE_TEST_RESULT);
    // The result is asked for once, with no waiting: any status but ready is an error, while ready
    // without a hit is a success with nothing inside.
    if (i32(u32(status)) != SHAPE_TEST_READY) return fail(Error::refused(TEXT_NO_RESULT));
    if (u32(hit) == 0) return Option<ProbeHit>();
    ProbeHit out{None, Vec3{position[0], position[1], position[2]}, Vec3{normal[0], normal[1], normal[2]}};
    // A hit whose entity cannot be resolved is still a hit; it keeps its position and normal, and
    // its entity stays None.
    if (entity.words[0] != 0) {
        Res<EntityRef> e = entity_from_handle(entity);
        if (e.is_ok()) out.entity = *e;
    }
    return some(move(out));
}

// Finds the head bone's place relative to the ped, then turns it by the ped's axes and adds the
// ped's position. Each pointer, count and index from the game is checked before it is used to form
// the next address.
Res<Vec3> head_bone_position(const EntityRef& ped) {
    TRY(live(ped));
    if (!quarn_rt::plausible_ptr(ped.address)) return fail(Error::refused(TEXT_NO_SKELETON));
    u64 skeleton = quarn_rt::call_game_routine(PED_SKELETON, ped.address);
    if (skeleton == 0) return fail(Error::refused(TEXT_NO_SKELETON));
    if (!quarn_rt::plausible_ptr(skeleton)) return fail(Error::refused(TEXT_NO_HEAD));
    // Starts at -1 so that a routine that reports success without writing an index is still
    // caught.
    i32 index = -1;
    bool found = as_bool(quarn_rt::call_game_routine(BONE_INDEX, skeleton, HEAD_BONE_TAG, uptr(&index)));
    if (!found || index < 0) return fail(Error::refused(TEXT_NO_HEAD));

    Option<u32> tags = quarn_rt::read_u32(skeleton + SKELETON_TAG_COUNT);
    Option<u32> bones_word = quarn_rt::read_u32(skeleton + SKELETON_BONE_COUNT);
    Option<u64> table = quarn_rt::read_u64(skeleton + SKELETON_TABLE);
    if (!tags || !bones_word || !table) return fail(Error::refused(TEXT_SKELETON_UNREADABLE));
    i32 bones = i32(*bones_word);
    if (*tags == 0 || *tags > SKELETON_MAX_BONES || bones <= 0 || bones > i32(SKELETON_MAX_BONES) ||
        !quarn_rt::plausible_ptr(*table))
        return fail(Error::refused(TEXT_SKELETON_UNREADABLE));

    // With N and the index at most 4096, every offset below stays far from wrapping.
    u64 n = u64(bones);
    // Two ranges apply: the index counts tags and is held against the tag count, while the slot
    // read through it counts bones, may be negative and is held against the bone count.
    if (u32(index) >= *tags) return fail(Error::refused(TEXT_HEAD_UNREADABLE));
    Option<u16> slot_word = quarn_rt::read_u16(*table + SKELETON_TABLE_SLOTS + n * SKELETON_BONE_RECORD + u64(index) * 2);
    if (!slot_word) return fail(Error::refused(TEXT_HEAD_UNREADABLE));
    i32 slot = i16(*slot_word);
    if (slot < 0 || slot >= bones) return fail(Error::refused(TEXT_HEAD_UNREADABLE));
    // The first n position records are stepped over: with 100 bones and slot 7, record 107 is
    // read.
    u64 at = *table + SKELETON_TABLE_POSITIONS + (n + u64(slot)) * SKELETON_POSITION_RECORD;
    Option<f32> t = read_f32(at), u = read_f32(at + 4), v = read_f32(at + 8);
    if (!t || !u || !v || !finite(*t) || !finite(*u) || !finite(*v)) return fail(Error::refused(TEXT_HEAD_UNREADABLE));

    // Both calls repeat the live check, so a ped that went since the start ends in an error, not
    // in a position from old memory.
    Axes axes = TRY(entity_transform(ped));
    Vec3 p = TRY(entity_position(ped.address, ped.handle));
    const Vec3* r = axes.row;
    // Each local coordinate scales one row. With rows (0,1,0), (-1,0,0), (0,0,1) and the local
    // point (1,2,3), the offset added to p is (-2,1,3).
    return Vec3{p.x + *t * r[0].x + *u * r[1].x + *v * r[2].x, p.y + *t * r[0].y + *u * r[1].y + *v * r[2].y,
                p.z + *t * r[0].z + *u * r[1].z + *v * r[2].z};
}

// The width includes the 0x, which leaves eight digits for a weapon and sixteen for a model: 0xABC
// gives "weapon 0x00000abc".
String weapon_label(u32 hash) { return format("weapon {:#010x}", u64(hash)); }
String model_label(u64 hash) { return format("model {:#018x}", hash); }

Option<Str> mod_setting(CSpan<quarn_rt::ConfigEntry> merged, Str key) {
    // Callers pass the key without its prefix: "volume" is looked up as "mod.volume".
    String full("mod.");
    full.append(key);
    return quarn_rt::config_lookup(merged, full);
}

}  // namespace quarn
