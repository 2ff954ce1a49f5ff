/*
 * Finds the drawables that make up the local player's held weapons and turns them into a text
 * report. The scan collects world objects from the weapon manager, the inventory and the live
 * object pool, in that order, expands them into drawables and merges these into parts by resource
 * name or hash. The order matters, because the first sighting of an object or part fixes its role
 * and distance. Fields of game memory are read as Options, so an unreadable one ends or skips the
 * step that needs it. The dump keeps the parts in the mod state and writes one text to two paths.
 */
#include "brennik/report.h"

#include "base/fmt.h"
#include "base/float_format.h"
#include "base/math.h"
#include "brennik/asset_store.h"
#include "brennik/game_mem.h"
#include "brennik/install.h"
#include "brennik/keys.h"
#include "brennik/mod.h"
#include "brennik/standin_game_values.h"
#include "brennik/mappings.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/host.h"
#include "quarn-rt/files.h"
#include "quarn-rt/host_link.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pools.h"
#include "quarn/game_api.h"
#include "quarn-rt/game/drawables.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/weapons.h"

namespace brennik {

using namespace quarn_rt::game;

using quarn_rt::PoolKind;

namespace {



// Slot 69 lies at 8 * 69 = 552 and the u16 read behind it ends at byte 562, so one readability
// check over 576 bytes covers the whole slot walk.
constexpr u64 LIST_BYTES = 576;
constexpr u32 LIST_SLOTS = 69;
constexpr u32 SLOT_ARRAY_MAX = 32;
// Pointer 22 lies at 8 * 22 = 176 and ends at byte 184, inside the 192 bytes that are checked
// before an entry's words are read.
constexpr u64 ENTRY_BYTES = 192;
constexpr u32 ENTRY_POINTERS = 22;
constexpr u64 CODE_CHECK_BYTES = 16;
constexpr u32 HANDLE_NONE = 0x1FFFF;

// The sum is formed in 64 bits and then clamped: 0xFFFFFFF0 + 0x20 gives 0x100000010 and comes
// back as 0xFFFFFFFF, where a plain u32 sum would wrap to 0x10.
constexpr u32 u32_sat_add(u32 a, u64 b) {
    u64 s = u64(a) + b;
    return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(s);
}

// Reinterprets the bits rather than converting the number: 0x3F800000 becomes 1.0.
f32 as_f32(u32 bits) { return __builtin_bit_cast(f32, bits); }

struct Vec3 {
    f32 x, y, z;
};

// The game keeps positions relative to 32-unit sectors.
Option<Vec3> entity_pos(u64 e) {
    Option<u16> sx = read_u16(e + ENTITY_SECTOR_X);
    Option<u16> sy = read_u16(e + ENTITY_SECTOR_Y);
    Option<u32> fx = read_u32(e + ENTITY_POS_X), fy = read_u32(e + ENTITY_POS_Y), fz = read_u32(e + ENTITY_POS_Z);
    if (!sx || !sy || !fx || !fy || !fz) return None;
    // The sector numbers are signed, hence the i16 casts: sector 0xFFFE is -2, and with an offset
    // of 5 the coordinate is -64 + 5 = -59. Height has no sector and is taken as stored.
    return Vec3{f32(i16(*sx)) * 32.0f + as_f32(*fx), f32(i16(*sy)) * 32.0f + as_f32(*fy), as_f32(*fz)};
}

f64 distance_sq(Vec3 a, Vec3 b) {
    // Widening before the subtraction keeps the difference of two f32 values from being rounded to
    // f32 again, which matters at the 1.35 m boundary.
    f64 dx = f64(a.x) - f64(b.x), dy = f64(a.y) - f64(b.y), dz = f64(a.z) - f64(b.z);
    return dx * dx + dy * dy + dz * dz;
}

// Within 1.35 m, the boundary included. Positions are f32 world coordinates, so two objects
// placed exactly 1.35 m apart come out a few ulps further apart (and 1.35 itself is not exact in
// binary); the test allows 0.1 mm for that rounding.
bool within_nearby(f64 d2) {
    // Squares are compared, so no root is needed. The limit is 1.3501, squared about 1.82277, so a
    // d2 of 1.8226 still counts as nearby.
    constexpr f64 limit = 1.35 + NEARBY_TOLERANCE_M;
    return d2 <= limit * limit;
}

// The comparison is also false for NaN, so an undefined distance comes out as 0 rather than
// reaching the root.
f32 distance_of(f64 d2) { return d2 > 0 ? sqrt_f32(f32(d2)) : 0.0f; }


// Answers 0 when the offsets do not apply or the base is not plausible. Callers take 0 as "routine
// absent" and must test for it before reading or calling.
u64 game_routine(u64 off) {
    if (!quarn_rt::game_offsets_usable() || !plausible_ptr(quarn_rt::game_base())) return 0;
    return quarn_rt::game_base() + off;
}

// Keeps the order of first sighting, which the report relies on: the first drawable of a part is
// printed as its primary one.
bool push_unique(Vec<u64>& v, u64 x) {
    for (u64 y : v)
        if (y == x) return false;
    v.push(x);
    return true;
}

void fmt3(String& s, const f32 v[3]) {
    fmt_append(s, "[{:.4}, {:.4}, {:.4}]", v[0], v[1], v[2]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

Str part_kind_text(PartKind k) {
    switch (k) {
        case PartKind::Main: return "Equipped Weapon (Main)";
        case PartKind::OffHand: return "Equipped Weapon (Off-hand)";
        case PartKind::Component: return "Weapon Attachment (Component)";
        case PartKind::SubDrawable: return "Weapon Part (Sub-Drawable)";
        case PartKind::Nearby: return "Weapon Part / Attachment";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "Weapon Part / Attachment";
}

String hash_hex_text(const DetectedPart& p) {
    return p.hash <= 0xFFFFFFFFull ? format("0x{:08X}", p.hash) : format("0x{:016X}", p.hash);
}

String part_display_text(const DetectedPart& p) {
    if (p.name) return format("{} ({})", *p.name, hash_hex_text(p));
    return hash_hex_text(p);
}

String rig_text(const DetectedPart& p) { return p.bones != 0 ? format("{} bones", p.bones) : String("rigid"); }

String hash_report_text(CSpan<DetectedPart> parts, const WeaponInfo& weapon) {
    String s;
    // The escaped bytes are the UTF-8 form of an em dash, so the text has to be written out as
    // bytes without another conversion.
    s.append("# Brennik \xE2\x80\x94 Equipped Weapon & Attachment Hashes\n");
    s.append("# Use these model names or hex hashes in <game>\\mods\\weapon_models.toml\n");
    s.append("# Place custom .glb meshes in <game>\\mods\\weapon_models\\\n");
    s.append("# Coordinate system: GTA Z-up (glTF Y-up is automatically converted on load).\n");
    s.append("\n");
    if (weapon.weapon_present) fmt_append(s, "Equipped Weapon Hash : 0x{:08X}\n", weapon.weapon_hash);
    else s.append("Equipped Weapon Hash : (unarmed / none detected)\n");
    if (weapon.model_present) fmt_append(s, "CWeaponInfo ModelHash: 0x{:08X}\n", weapon.model_hash);
    fmt_append(s, "Detected Parts       : {}\n\n", u64(parts.len));

    for (usize i = 0; i < parts.len; i++) {
        const DetectedPart& p = parts[i];
        fmt_append(s, "[{:02}] {}  |  Role: {}  |  Verts: {}  |  Meshlets: {}  |  Rig: {}\n", u64(i + 1),
                   part_display_text(p), part_kind_text(p.kind), p.verts, p.meshlets, rig_text(p));
        if (p.has_bounds) {
            f32 size[3], center[3];
            // An inverted axis gets size 0 instead of a negative one, while its centre is still
            // the midpoint. With min -0.2 and max 0.6 the size is 0.8 and the centre 0.2.
            for (int a = 0; a < 3; a++) {
                f32 d = p.max[a] - p.min[a];
                size[a] = d > 0 ? d : 0;
                center[a] = (p.min[a] + p.max[a]) / 2;
            }
            s.append("     Bounds (meters) : min=");
            fmt3(s, p.min);
            s.append("  max=");
            fmt3(s, p.max);
            s.append("\n     Size / Center   : size=");
            fmt3(s, size);
            s.append(" m  center=");
            fmt3(s, center);
            s.append(" m\n");
        } else {
            s.append("     Bounds (meters) : (unavailable)\n");
        }
        u64 primary = p.drawables.is_empty() ? 0 : p.drawables[0];
        fmt_append(s, "     Drawables       : {} (primary={:#x})\n\n", u64(p.drawables.len()), primary);
    }

    s.append("# --- Copy-pasteable weapon_models.toml snippets ---\n");
    for (const DetectedPart& p : parts) {
        fmt_append(s, "\n# {}\n[[replace]]\n", part_kind_text(p.kind));
        if (p.name) {
            // The name is the active key and the hash goes out behind a # as a TOML comment, so a
            // pasted snippet matches by name. Without a name the hash itself becomes the key.
            fmt_append(s, "model = \"{}\"\n# hash = \"{}\"\nglb = \"{}.glb\"\n", *p.name, hash_hex_text(p), *p.name);
        } else {
            // The file name takes the low 32 bits of the hash, while the key keeps all of them:
            // 0x123456789 gives part_23456789.glb.
            fmt_append(s, "hash = \"{}\"\nglb = \"part_{:08x}.glb\"\n", hash_hex_text(p), u64(u32(p.hash)));
        }
        // These values leave the model as it is: scale 1, no offset and no rotation.
        s.append("scale = [1.0, 1.0, 1.0]\noffset = [0.0, 0.0, 0.0]\nrotation = [0.0, 0.0, 0.0]\n");
        s.append("flip_winding = false\nenabled = true\n");
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Parts

namespace {

// Whether an installed replacement has written this geometry's vertex data (and still holds it).
bool patched_by_mod(CSpan<InstalledReplacement> installed, u64 geometry, u64 vertex_data) {
    // Both the geometry and its current vertex data must match a live record. If the geometry
    // points at other data by now, the record no longer describes it and the game's own header
    // form applies.
    for (const InstalledReplacement& r : installed) {
        if (r.patch.restored) continue;
        for (const InstallRecord& rec : r.patch.records)
            if (rec.geometry == geometry && rec.vertex_data == vertex_data && install_alive(rec)) return true;
    }
    return false;
}

// Adds to whatever p already holds, so it expects a fresh part. It runs when a part is created,
// not when a later drawable is merged into it, so counts and bounds are those of the first
// drawable.
void describe_drawable(DetectedPart& p, u64 drawable, CSpan<InstalledReplacement> installed) {
    // The bone count is read before the drawable test, so it can be filled in even when the
    // geometry walk below does not take place.
    if (Option<u64> skeleton = read_ptr(drawable + DRAWABLE_SKELETON))
        if (Option<u16> bones = read_u16(*skeleton + DRAWABLE_SKELETON_BONE_COUNT)) p.bones = *bones;
    if (!is_drawable(drawable)) return;
    Option<u64> list = read_ptr(drawable + DRAWABLE_MODEL_LIST);
    if (!list) return;
    for (u64 model : read_model_list(*list)) {
        for (u64 geometry : read_geometry_list(model)) {
            Option<GeometryDesc> d = read_geometry(geometry);
            if (!d) continue;
            p.verts = u32_sat_add(p.verts, d->vertex_count);
            p.meshlets = u32_sat_add(p.meshlets, d->cluster_descriptor & DESCRIPTOR_CLUSTER_MASK);
            // The header's numbers mean different things in the two forms: read as offset and
            // scale, a packed minimum and maximum would give a wrong box.
            PositionHeader form = patched_by_mod(installed, geometry, d->vertex_data) ? PositionHeader::PackedMinMax
                                                                                       : PositionHeader::GameScale;
            Option<PositionBounds> b = packed_position_bounds(*d, form);
            if (!b) continue;
            for (int a = 0; a < 3; a++) {
                // Until the first box is taken, the zeros in min and max are not data. Without the
                // has_bounds test a box from 2 to 3 would come out as 0 to 3. The flag is set
                // after all three axes for the same reason.
                if (!p.has_bounds || b->min[a] < p.min[a]) p.min[a] = b->min[a];
                if (!p.has_bounds || b->max[a] > p.max[a]) p.max[a] = b->max[a];
            }
            p.has_bounds = true;
        }
    }
}

}  // namespace

void add_detected_part(Vec<DetectedPart>& list, u64 hash, PartKind kind, u64 owner, u64 drawable, f32 distance,
                       CSpan<InstalledReplacement> installed) {
    Option<String> name = object_resource_name(drawable);
    // A sub-drawable arrives with its owner's hash, which would merge it into the owner's part
    // when it has no name to go by. With a name it gets the hash of that name instead; a name that
    // hashes to 0 leaves the given hash.
    if (hash == 0 || kind == PartKind::SubDrawable) {
        if (name) {
            u32 j = joaat_lower(name->str());
            if (j != 0) hash = j;
        } else if (hash == 0) {
            return;
        }
    }
    for (DetectedPart& p : list) {
        // A named drawable matches by name alone and so does not join an unnamed part, even with
        // an equal hash. An unnamed one matches any part with its hash, named or not. A match adds
        // the drawable and leaves role, owner and distance as first recorded.
        bool same = name ? (p.name && p.name->str() == name->str()) : p.hash == hash;
        if (!same) continue;
        push_unique(p.drawables, drawable);
        return;
    }
    DetectedPart p;
    p.drawables.push(drawable);
    // The name is moved only now, because the search above still compares against it.
    p.name = move(name);
    p.hash = hash;
    p.owner = owner;
    p.distance = distance;
    p.kind = kind;
    describe_drawable(p, drawable, installed);
    list.push(move(p));
}

namespace {

using GetterFn = u64(QUARN_WINAPI*)(u32 id);
using InventoryFn = u64(QUARN_WINAPI*)(u32 id);
using InventoryListFn = u64(QUARN_WINAPI*)(u64 at, u64 zero);
using FilterFn = u64(QUARN_WINAPI*)(u32 id);
using WeaponInfoFn = u64(QUARN_WINAPI*)(u32 weapon_hash);

// The live local ped, or 0.
u64 local_ped() {
    // The routine address is that of a cell holding the ped pointer, not code. The pool check
    // turns away a pointer left over from a ped that is no longer live.
    u64 cell = game_routine(LOCAL_PED);
    if (!cell) return 0;
    Option<u64> ped = read_u64(cell);
    if (!ped || *ped == 0) return 0;
    if (!quarn_rt::pool_handle_of(PoolKind::Peds, *ped).live) return 0;
    return *ped;
}

// The weapon manager getter is called only while its first bytes are the measured build's. The
// build's real bytes are not known here (the table holds the stand-in game's), so on the real
// game this is said once and the held weapon comes from the weapon info.
constinit u8 g_getter_differs_said = 0;
bool weapon_manager_getter_ok() {
    u64 at = game_routine(WEAPON_MANAGER_GETTER);
    if (!at) return false;
    if (game_code_matches(at, Bytes(standin_game_values::WEAPON_MANAGER_GETTER_CODE))) return true;
    quarn_rt::log_once(&g_getter_differs_said,
                       "report: the game's weapon-manager code differs; held weapons are found through the weapon "
                       "info instead");
    return false;
}

// Tests that the first 16 bytes can be read, not which bytes they are. Offsets that do not apply
// give false too.
bool code_readable(u64 off) {
    u64 at = game_routine(off);
    return at && is_readable(at, CODE_CHECK_BYTES);
}

// The object is 0 when nothing is held or the handle leads to no object. In the second case the
// handle is still filled in.
struct Held {
    u64 object = 0;
    u32 handle = HANDLE_NONE;
};

// Follows the slot to a weapon, the weapon to a handle and the handle to a pool object. A failed
// read on the way returns what is known so far.
Held held_weapon(u64 manager, u64 slot_off) {
    Held h;
    Option<u64> w = read_ptr(manager + slot_off);
    if (!w) return h;
    Option<u32> handle = read_u32(*w + WEAPON_HANDLE);
    if (!handle) return h;
    h.handle = *handle;
    h.object = pool_object_from_handle(1, *handle).value_or(0);
    return h;
}

struct Entry {
    u64 object;
    PartKind kind;
    f32 distance;
};

// The first role wins: the main weapon, added first, stays Main when the pool walk meets it again
// within range.
void add_entry(Vec<Entry>& list, u64 object, PartKind kind, f32 distance) {
    for (const Entry& e : list)
        if (e.object == object) return;
    list.push(Entry{object, kind, distance});
}

// A pointer found in the inventory: a live world object is a component, anything else may be
// (or lead to) a loose drawable.
void take_inventory_pointer(u64 p, Vec<u64>& components, Vec<u64>& loose) {
    if (!plausible_ptr(p)) return;
    if (quarn_rt::pool_handle_of(PoolKind::Objects, p).live) push_unique(components, p);
    else add_drawable(p, loose);
}

void scan_inventory(u64 ped, Vec<u64>& components, Vec<u64>& loose) {
    // Both routines are checked before either is called, as the second one works on the first
    // one's result.
    if (!code_readable(INVENTORY_OF_PED) || !code_readable(INVENTORY_LIST)) return;
    Option<u32> id = read_u32(ped + ENTITY_RECORD_KEY);
    if (!id) return;
    u64 inv = reinterpret_cast<InventoryFn>(game_routine(INVENTORY_OF_PED))(*id);
    if (!plausible_ptr(inv)) return;
    u64 list = reinterpret_cast<InventoryListFn>(game_routine(INVENTORY_LIST))(inv + INVENTORY_LIST_ARG, 0);
    if (!plausible_ptr(list) || !is_readable(list, LIST_BYTES)) return;
    // Slots count from 1, so the first pointer is read at list + 8.
    for (u32 i = 1; i <= LIST_SLOTS; i++) {
        u64 slot = list + 8ull * i;
        Option<u64> p = read_u64(slot);
        if (!p) continue;
        take_inventory_pointer(*p, components, loose);
        // The word behind the slot is tried as an array length, and the next round reads the same
        // word as a pointer. The 1 to 32 range and the readability test decide whether an array is
        // walked.
        Option<u16> n = read_u16(slot + 8);
        if (!plausible_ptr(*p) || !n || *n < 1 || *n > SLOT_ARRAY_MAX || !is_readable(*p, 8ull * *n)) continue;
        for (u32 k = 0; k < *n; k++) {
            Option<u64> e = read_u64(*p + 8ull * k);
            if (!e || !plausible_ptr(*e)) continue;
            // The element is taken as a pointer in its own right first, then the words inside it
            // are tried, so an object reached both ways is kept once.
            take_inventory_pointer(*e, components, loose);
            if (!is_readable(*e, ENTRY_BYTES)) continue;
            for (u32 j = 1; j <= ENTRY_POINTERS; j++)
                if (Option<u64> q = read_u64(*e + 8ull * j)) take_inventory_pointer(*q, components, loose);
        }
    }
}

}  // namespace

// Collects objects with their roles first, then expands them into drawables and merges those into
// parts. Sources with a more definite role come first, since both add_entry and add_detected_part
// keep the earliest one.
Vec<DetectedPart> scan_equipped_parts(const quarn::HandlerCtx& ctx, CSpan<InstalledReplacement> installed) {
    Vec<DetectedPart> parts;
    u64 ped = local_ped();
    if (!ped) return parts;
    // Distances are measured from the ped until a main weapon with a readable position takes over
    // as the reference.
    Vec3 ref = entity_pos(ped).value_or(Vec3{0, 0, 0});

    // Held weapons, through the weapon manager once its code is the measured build's.
    Held main, off;
    if (plausible_ptr(ped) && weapon_manager_getter_ok()) {
        if (Option<u32> id = read_u32(ped + ENTITY_RECORD_KEY)) {
            u64 manager = reinterpret_cast<GetterFn>(game_routine(WEAPON_MANAGER_GETTER))(*id);
            if (plausible_ptr(manager)) {
                main = held_weapon(manager, MANAGER_MAIN);
                off = held_weapon(manager, MANAGER_OFF_HAND);
                // The same handle in both slots is one weapon, so the off-hand entry is cleared
                // and the weapon is not listed twice.
                if (off.object && main.object && off.handle == main.handle) off = Held{};
            }
        }
    }

    Vec<u64> components, loose;
    scan_inventory(ped, components, loose);

    Vec<Entry> objects;
    if (main.object) {
        // This must come before the first use of dist, which captures ref by reference and so
        // measures from the weapon.
        if (Option<Vec3> p = entity_pos(main.object)) ref = *p;
        add_entry(objects, main.object, PartKind::Main, 0);
    }
    auto dist = [&](u64 o) {
        Option<Vec3> p = entity_pos(o);
        // An object without a readable position is kept with distance 0, whereas the pool walk
        // below skips such an object.
        return p ? distance_of(distance_sq(*p, ref)) : 0.0f;
    };
    if (off.object) add_entry(objects, off.object, PartKind::OffHand, dist(off.object));
    for (u64 c : components) add_entry(objects, c, PartKind::Component, dist(c));
    if (u64 filter = game_routine(OBJECT_FILTER)) {
        for (u64 item : quarn_rt::pool_live_slots(PoolKind::Objects)) {
            Option<u32> id = read_u32(item + ENTITY_RECORD_KEY);
            if (!id) continue;
            // An object stays a candidate when the filter answers 0 for its id.
            if (reinterpret_cast<FilterFn>(filter)(*id) != 0) continue;
            Option<Vec3> p = entity_pos(item);
            if (!p) continue;
            f64 d2 = distance_sq(*p, ref);
            if (within_nearby(d2)) add_entry(objects, item, PartKind::Nearby, distance_of(d2));
        }
    }

    for (const Entry& e : objects) {
        Option<u64> archetype = read_ptr(e.object + ENTITY_ARCHETYPE);
        if (!archetype) continue;
        Option<u64> hash = read_u64(*archetype + ARCHETYPE_MODEL_HASH);
        if (!hash || *hash == 0) continue;
        Vec<u64> drawables = collect_weapon_drawables(e.object);
        // The first drawable carries the object's role and model hash. Further ones are
        // sub-drawables and take the hash of their own name when they have one.
        for (usize i = 0; i < drawables.len(); i++)
            add_detected_part(parts, *hash, i == 0 ? e.kind : PartKind::SubDrawable, e.object, drawables[i],
                              e.distance, installed);
    }
    // Loose drawables have no owner and no hash, so add_detected_part drops those without a
    // resource name.
    for (u64 d : loose) add_detected_part(parts, 0, PartKind::SubDrawable, 0, d, 0, installed);

    WeaponInfo w = current_weapon_hash(ctx);
    if (w.model_present) {
        bool seen = false;
        // Part hashes are 64 bits wide and the weapon info's is 32, so the low halves are
        // compared. When no part has it, the drawables come from the archetype, which still finds
        // the weapon if the objects above did not.
        for (const DetectedPart& p : parts)
            if (u32(p.hash) == w.model_hash) seen = true;
        if (!seen)
            for (u64 d : collect_archetype_drawables(w.model_hash))
                add_detected_part(parts, w.model_hash, PartKind::Main, 0, d, 0, installed);
    }
    return parts;
}

namespace {

// The weapon hash the ped holds, through the game API's current-weapon query; none when the
// ped holds nothing or the game cannot tell.
Option<u32> ped_weapon_hash(u64 ped) {
    Option<quarn_rt::EntityRef> ref = quarn_rt::entity_ref(PoolKind::Peds, ped);
    if (!ref) return None;
    quarn::Res<Option<u32>> weapon = quarn::ped_current_weapon(*ref);
    // A failed query and an empty hand both come out as None, so the caller cannot tell them
    // apart.
    return weapon.is_ok() ? *weapon : None;
}

}  // namespace

// Fills the result in stages, and an early return leaves the later flags false. A weapon hash can
// thus be present without a model hash, but not the other way round.
WeaponInfo current_weapon_hash(const quarn::HandlerCtx& ctx) {
    WeaponInfo w;
    u64 ped = local_ped();
    if (!ped) return w;
    Option<u32> weapon = ped_weapon_hash(ped);
    if (!weapon) return w;
    w.weapon_present = true;
    w.weapon_hash = *weapon;
    if (!code_readable(WEAPON_INFO)) return w;
    u64 info = reinterpret_cast<WeaponInfoFn>(game_routine(WEAPON_INFO))(*weapon);
    if (!plausible_ptr(info)) return w;
    Option<u32> model = read_u32(info + WEAPON_INFO_MODEL_HASH);
    if (model && *model != 0) {
        w.model_present = true;
        w.model_hash = *model;
    }
    return w;
}

DumpResult dump_hashes(ModState& state, const quarn::HandlerCtx& ctx) {
    // The new list replaces the one in the state, and the report is built from that stored list,
    // so both show the same scan.
    state.equipped_parts = scan_equipped_parts(ctx, state.installed.span());
    WeaponInfo w = current_weapon_hash(ctx);
    String text = hash_report_text(state.equipped_parts.span(), w);
    WString dir = quarn_rt::game_dir();
    WString mods_path = dir;
    // The file names are appended straight to the folder text, which therefore has to end in a
    // separator.
    mods_path.append_utf8("mods\\equipped_weapon_hashes.txt");
    WString root_path = dir;
    root_path.append_utf8("equipped_weapon_hashes.txt");
    bool mods = quarn_rt::write_file_atomic(mods_path, text.bytes());
    // The second write is tried whatever the first one gave, so a folder without mods can still
    // receive a copy.
    bool root = quarn_rt::write_file_atomic(root_path, text.bytes());
    quarn_rt::log_args("brennik: dumped {} equipped weapon part(s) to equipped_weapon_hashes.txt (mods={}, root={})",
                       u64(state.equipped_parts.len()), mods, root);
    return DumpResult{state.equipped_parts.len(), mods || root};
}

}  // namespace brennik
