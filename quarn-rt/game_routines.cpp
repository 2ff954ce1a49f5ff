/*
 * Turns entity addresses, indices and texts into calls on the running game and reads of its
 * memory. Most entity functions first read a u32 key out of the entity with entity_id and hand
 * that key, not the address, to the game's lookup routines; the record that comes back is then
 * read through helpers that answer an Option. Table lookups start from a global and bound the
 * index before touching a slot. Texts are copied into a NUL-terminated buffer first, since the
 * game receives a bare pointer. Globals are read again on each call, so no game pointer is kept
 * here between calls.
 */
#include "quarn-rt/game_routines.h"

#include "base/str.h"
#include "base/utf8.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/pools.h"
#include "quarn-rt/game/assets.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/textures.h"
#include "quarn-rt/game/world.h"

namespace quarn_rt {

using namespace quarn_rt::game;

namespace {

// A filter on the value alone: it refuses null, the lowest 64 KiB, addresses beyond the user half
// and anything not 8-byte aligned (0x10004 fails on its low bits). It does not show that the
// memory is mapped, so reads still go through the Option helpers.
bool plausible8(u64 p) { return p >= 0x10000 && p < 0x7FFFFFFF0000ull && (p & 7) == 0; }

// The routine at a game offset, with the Windows x64 convention; every argument and result is
// passed as a full register.
template <class... A>
u64 call_game(u64 offset, A... args) {
    using Fn = u64(QUARN_WINAPI*)(decltype(u64(args))...);
    // Each parameter type becomes u64, so an f32 argument would be converted to an integer and
    // travel in the wrong kind of register. Routines taking floats by value need their own
    // function type, as in help_text_show. Callers check game_offsets_usable first.
    return reinterpret_cast<Fn>(game_base() + offset)(u64(args)...);
}

Option<u64> global_u64(u64 offset) { return read_u64(game_base() + offset); }

Option<u32> entity_id(u64 entity) { return read_u32(entity + ENTITY_RECORD_KEY); }

// Folds a failed read and a stored null into 0, so callers need one test for both.
u64 u64_or0(Option<u64> v) { return v ? *v : 0; }

// NaN fails the first comparison; an infinity passes it but fails the second, because infinity
// minus itself is NaN.
bool is_finite(f32 v) { return v == v && v - v == 0.0f; }

}  // namespace

// sin and cos of one angle in single precision: reduced to [-pi/4, pi/4] around a multiple of
// pi/2 in double, then the Taylor series to the 13th/12th power (well below f32 rounding there).
void sin_cos(f32 angle, f32& s, f32& c) {
    const f64 half_pi = 1.57079632679489661923;
    f64 x = angle;
    f64 q = x / half_pi;
    // The cast truncates toward zero, so half is added away from zero to round to the nearest
    // multiple. For angle 3, q is about 1.91, n is 2 and r is about -0.1416.
    i64 n = i64(q >= 0 ? q + 0.5 : q - 0.5);
    f64 r = x - f64(n) * half_pi;
    f64 r2 = r * r;
    f64 sr = r * (1 - r2 / 6 * (1 - r2 / 20 * (1 - r2 / 42 * (1 - r2 / 72 * (1 - r2 / 110 * (1 - r2 / 156))))));
    f64 cr = 1 - r2 / 2 * (1 - r2 / 12 * (1 - r2 / 30 * (1 - r2 / 56 * (1 - r2 / 90 * (1 - r2 / 132)))));
    // The low two bits give the quadrant for negative n too: -1 & 3 is 3, so an angle of -pi/2
    // yields sine -1 and cosine 0.
    switch (n & 3) {
        case 0: s = f32(sr); c = f32(cr); break;
        case 1: s = f32(cr); c = f32(-sr); break;
        case 2: s = f32(-sr); c = f32(-cr); break;
        default: s = f32(-cr); c = f32(sr); break;
    }
}

// Angles are in radians. The rows are the rotated x, y and z axes, turned about y first, then x,
// then z. With only z = pi/2, the first row is (0, 1, 0) and the second (-1, 0, 0).
Rotation3 rotation_from_euler(f32 x, f32 y, f32 z) {
    f32 sx, cx, sy, cy, sz, cz;
    sin_cos(x, sx, cx);
    sin_cos(y, sy, cy);
    sin_cos(z, sz, cz);
    return Rotation3{{
        cz * cy - sx * sy * sz, sz * cy + sx * sy * cz, -cx * sy,
        -cx * sz, cx * cz, sx,
        cz * sy + sx * sz * cy, sz * sy - sx * cz * cy, cx * cy,
    }};
}

// Tries two sources in order: the handle in the ped's vehicle link, then the pointer in the ped's
// info record. A failure anywhere in the first falls through to the second.
Found ped_vehicle_ptr(u64 ped) {
    if (!game_offsets_usable()) return {false, 0};
    Option<u32> id = entity_id(ped);
    if (!id) return {false, 0};
    u64 rec = call_game(PED_RECORD, *id);
    if (rec) {
        u64 p = u64_or0(read_u64(rec + PED_RECORD_VEHICLE_LINK));
        Option<u8> flags = p ? read_u8(p + VEHICLE_LINK_FLAGS) : None;
        if (flags && (*flags & 0x02)) {
            Option<u32> h = read_u32(p + VEHICLE_LINK_HANDLE);
            u64 v = h ? call_game(VEHICLE_FROM_HANDLE, *h) : 0;
            if (v) return {true, v};
        }
    }
    u64 info = call_game(PED_INFO, *id);
    if (info) {
        Option<u8> flags = read_u8(info + PED_INFO_FLAGS);
        if (flags && (*flags & 0x20)) {
            // The low four bits are cleared before the word serves as an address. It was read from
            // memory rather than answered by a lookup routine, so it counts only while the vehicle
            // pool reports it live.
            u64 v = u64_or0(read_u64(info + PED_INFO_VEHICLE)) & ~u64(0xF);
            if (v && pool_handle_of(PoolKind::Vehicles, v).live) return {true, v};
        }
    }
    return {false, 0};
}

WeatherIndex weather_type_index(u32 id, i32 fallback) {
    if (!game_offsets_usable()) return {false, fallback};
    i32 r = i32(u32(call_game(WEATHER_INDEX, id)));
    u64 table = u64_or0(global_u64(WEATHER_TABLE));
    Option<u32> count = read_u32(game_base() + WEATHER_COUNT);
    // The count comes from game memory, so it is capped at 512; a negative index is refused before
    // the unsigned comparison.
    if (r >= 0 && table != 0 && count && u32(r) < min(*count, 512u)) return {true, r};
    return {false, fallback};
}

void entity_set_velocity(u64 entity, f32 x, f32 y, f32 z) {
    if (!game_offsets_usable()) return;
    Option<u32> id = entity_id(entity);
    if (!id) return;
    u64 object = call_game(PHYSICS_OBJECT, *id);
    if (!object) return;
    // The routine gets the vector by address; 16-byte alignment permits an aligned SSE load of all
    // four floats.
    alignas(16) f32 v[4] = {x, y, z, 0};
    call_game(SET_VELOCITY, object, reinterpret_cast<u64>(v));
}

Option<u32> game_text_hash(Str text) {
    if (!game_offsets_usable()) return None;
    String s;
    for (char c : text)
        if (c) s.push(c);
    return some(u32(call_game(NAME_KEY, 2, reinterpret_cast<u64>(s.c_str()))));
}

Option<DamageScales> ped_damage_scales(u64 ped) {
    if (!game_offsets_usable()) return None;
    Option<u32> id = entity_id(ped);
    if (!id) return None;
    u64 r = call_game(PED_DAMAGE, *id);
    u64 rec = r ? u64_or0(read_u64(r + PED_DAMAGE_RECORD)) : 0;
    if (!rec) return None;
    DamageScales d;
    for (u64 i = 0; i < 19; i++) {
        Option<u32> bits = read_u32(rec + DAMAGE_SCALE_BITS + i * DAMAGE_SCALE_STRIDE);
        if (!bits) return None;
        // Copies the bit pattern: 0x3F800000 must become 1.0, whereas a numeric conversion would
        // give 1065353216.0. One unreadable scale discards the whole set.
        __builtin_memcpy(&d.scale[i], &*bits, 4);
    }
    return some(d);
}

bool vehicle_ready(u64 vehicle) {
    if (!game_offsets_usable()) return false;
    Option<u32> id = entity_id(vehicle);
    // The vehicle record serves only as an existence test; readiness itself comes from the state
    // record, where bit 0x04 must be clear.
    if (!id || !call_game(VEHICLE_RECORD, *id)) return false;
    u64 state = call_game(VEHICLE_STATE, *id);
    if (!state) return false;
    Option<u8> flags = read_u8(state + VEHICLE_STATE_FLAGS);
    return flags && !(*flags & 0x04);
}

Option<AssetRef> asset_ref_at(i64 i) {
    if (!game_offsets_usable() || i < 0) return None;
    u64 g = u64_or0(global_u64(ASSET_TABLE));
    if (!plausible8(g)) return None;
    Option<u32> count = read_u32(g + ASSET_TABLE_COUNT);
    Option<u64> records = read_u64(g + ASSET_TABLE_RECORDS);
    if (!count || !records || u64(i) >= *count) return None;
    u64 rec = *records + u64(i) * ASSET_RECORD_SIZE;
    Option<u32> a = read_u32(rec);
    Option<u32> b = read_u32(rec + ASSET_RECORD_SECOND);
    if (!a || !b) return None;
    return some(AssetRef{*a, *b});
}

bool vehicle_set_proofs(u64 a) {
    if (!game_offsets_usable()) return false;
    u64 g = u64_or0(global_u64(PROOFS_REGISTRY));
    if (!g) return false;
    u64 r = call_game(PROOFS_RECORD, g, a);
    if (!r || !is_readable(r + PROOFS_BYTE, 1)) return false;
    // Sets the three low bits and keeps the other five, so 0x50 becomes 0x57.
    volatile u8* flags = reinterpret_cast<volatile u8*>(r + PROOFS_BYTE);
    *flags = u8(*flags | 0x07);
    return true;
}

GroundZ game_ground_z(f32 x, f32 y, f32 z) {
    if (!game_offsets_usable()) return {false, 0};
    alignas(16) f32 pos[4] = {x, y, z, 0};
    f32 height = 0;
    alignas(16) u8 scratch[16] = {};
    // Only the low byte of the result register is meaningful for a bool, hence the narrowing
    // before the test.
    bool ok = u8(call_game(GROUND_Z, reinterpret_cast<u64>(pos), reinterpret_cast<u64>(&height),
                           reinterpret_cast<u64>(scratch))) != 0;
    if (!ok || !is_finite(height)) return {false, 0};
    return {true, height};
}

// Answers 0 both for an empty slot and for an index past the end, so a caller walking the store
// cannot take 0 as the end.
u64 texture_dictionary_at(u64 i) {
    if (!game_offsets_usable()) return 0;
    Option<u32> count = read_u32(game_base() + TXD_SLOT_COUNT);
    Option<u32> stride = read_u32(game_base() + TXD_STRIDE);
    u64 array = u64_or0(global_u64(TXD_ARRAY));
    if (!count || !stride || i >= *count || *stride < 8 || !plausible8(array)) return 0;
    u64 v = u64_or0(read_u64(array + i * *stride));
    return plausible8(v) ? v : 0;
}

usize c_string_capped(Str text, char* out, usize n) {
    if (n == 0) return 0;
    usize k = 0;
    for (char c : text) {
        // Keeps one byte free for the NUL. With n = 4, the bytes a, b, NUL, c, d give "abc" and
        // the answer 3.
        if (k + 1 >= n) break;
        if (c) out[k++] = c;
    }
    out[k] = 0;
    return k;
}

namespace {

// The game's notification manager, which also holds the standing help line; 0 before the game
// made it.
u64 notification_manager() { return game_offsets_usable() ? u64_or0(global_u64(NOTIFY_MANAGER)) : 0; }

}  // namespace

bool notify(Str text) {
    u64 manager = notification_manager();
    if (!manager) return false;
    char buf[NOTIFY_MAX_BYTES + 1];
    c_string_capped(text, buf, sizeof buf);
    call_game(NOTIFY, manager, reinterpret_cast<u64>(buf));
    return true;
}

HelpShown show_help_text(Str text, u64 milliseconds) {
    if (text.is_empty() || !game_offsets_usable()) return {false, 0};
    u64 queue = u64_or0(global_u64(HELP_QUEUE));
    if (!plausible8(queue)) return {false, 0};
    String buf;
    buf.raw().resize(HELP_TEXT_CAP);
    c_string_capped(text, buf.data(), HELP_TEXT_CAP);
    alignas(16) u8 record[96] = {};
    // Clamped to the largest signed 32-bit value, so a huge duration cannot turn negative if read
    // as an i32.
    u64 ms = milliseconds < 0x7FFFFFFF ? milliseconds : 0x7FFFFFFF;
    call_game(HELP_MESSAGE_FILL, reinterpret_cast<u64>(record), 7, ms, reinterpret_cast<u64>(buf.data()), 0,
              0xB5EE7624u);
    u32 one = 1, flags = 0x4200;
    // These two fields are written after the fill call so that it cannot overwrite them, and
    // before the record is queued.
    __builtin_memcpy(record + 0x3C, &one, 4);
    __builtin_memcpy(record + 0x4C, &flags, 4);
    u32 id = u32(call_game(HELP_QUEUE_ADD, queue, reinterpret_cast<u64>(record), 1));
    return {true, id};
}

// True means the removal call was made, not that a text with this id was still showing.
bool remove_help_text(u32 id) {
    if (!game_offsets_usable()) return false;
    u64 queue = u64_or0(global_u64(HELP_QUEUE));
    if (!plausible8(queue)) return false;
    call_game(HELP_REMOVE, queue, id, 0);
    return true;
}

bool help_text_clear() {
    u64 manager = notification_manager();
    if (!manager) return false;
    call_game(HELP_TEXT_CLEAR, manager, 4);
    return true;
}

bool help_text_show(Str text) {
    u64 manager = notification_manager();
    if (!manager) return false;
    // A few bytes past the cap show whether the cut falls inside a character.
    char buf[HELP_LINE_MAX_BYTES + 4];
    usize n = c_string_capped(text, buf, sizeof buf);
    // If a three-byte character starts at byte 248, cutting at 249 would split it, so the text
    // ends at 248 bytes.
    n = utf8_cut(Str(buf, n), HELP_LINE_MAX_BYTES).len;
    buf[n] = 0;
    using ShowFn = u64(QUARN_WINAPI*)(u64 object, f32 seconds, const char* text);
    // The seconds must travel in a floating-point register, which call_game cannot do.
    reinterpret_cast<ShowFn>(game_base() + HELP_TEXT_SHOW)(manager, 3600.0f, buf);
    return true;
}

bool set_marker_position(u32 marker, f32 x, f32 y, f32 z) {
    if (marker == 0 || !game_offsets_usable()) return false;
    u64 manager = u64_or0(global_u64(MARKER_MANAGER));
    if (!plausible8(manager)) return false;
    u64 e = call_game(MARKER_LOOKUP, manager, marker);
    if (!plausible8(e)) return false;
    u64 o = u64_or0(read_u64(e + MARKER_ENTRY_OBJECT));
    if (!plausible8(o)) return false;
    Option<u64> type = read_u64(o);
    // The first word identifies the object's type; any other type is refused because the position
    // offset is known for this one only.
    if (!type || *type != game_base() + MARKER_OBJECT_TYPE) return false;
    f32 vals[4] = {x, y, z, 0};
    __builtin_memcpy(reinterpret_cast<void*>(o + MARKER_OBJECT_POSITION), vals, 16);
    return true;
}

}  // namespace quarn_rt
