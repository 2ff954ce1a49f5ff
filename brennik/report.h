// The local player's weapon parts and the hash report: every drawable that belongs to the held
// weapon, a second weapon in the other hand, the weapon's components, loose attachment drawables
// and objects lying within 1.35 m of the weapon, each described with its model hash or resource
// name, role, counts, rig and bounds in metres; and equipped_weapon_hashes.txt, which lists them
// with ready-made [[replace]] snippets for mods\weapon_models.toml.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"

namespace quarn { struct HandlerCtx; }

namespace brennik {

using namespace base;

struct ModState;
struct InstalledReplacement;

// Distance within which a world object counts as a part of the weapon (1.35 m, squared 1.8225),
// and the allowance for the rounding of f32 world coordinates at that boundary.
inline constexpr f64 NEARBY_DISTANCE_SQ = 1.8225;
inline constexpr f64 NEARBY_TOLERANCE_M = 1e-4;

enum class PartKind : u8 { Main = 0, OffHand = 1, Component = 2, SubDrawable = 3, Nearby = 4 };

// "Equipped Weapon (Main)", "Equipped Weapon (Off-hand)", "Weapon Attachment (Component)",
// "Weapon Part (Sub-Drawable)", "Weapon Part / Attachment".
Str part_kind_text(PartKind k);

struct DetectedPart {
    Vec<u64> drawables;  // without duplicates
    Option<String> name;
    u64 hash = 0;
    u64 owner = 0;
    u64 bones = 0;
    bool has_bounds = false;
    f32 min[3] = {0, 0, 0};
    f32 max[3] = {0, 0, 0};
    u32 verts = 0;
    u32 meshlets = 0;
    f32 distance = 0;
    PartKind kind = PartKind::Main;
};

struct WeaponInfo {
    bool weapon_present = false;
    u32 weapon_hash = 0;
    bool model_present = false;
    u32 model_hash = 0;
};

// "{name} ({hash})" with a name, else the hash text.
String part_display_text(const DetectedPart& p);
// "0x{:08X}" when the hash fits in 32 bits, else "0x{:016X}".
String hash_hex_text(const DetectedPart& p);
// "{} bones", or "rigid" without bones.
String rig_text(const DetectedPart& p);

// The report file's text.
String hash_report_text(CSpan<DetectedPart> parts, const WeaponInfo& weapon);

// Adds a drawable to the part it belongs to (by name, else by hash), or as a new part described
// from the drawable's geometries. A drawable without a name and without a hash is dropped.
// Geometries that one of `installed` has patched keep the packer's bounds in their header (its
// minimum and maximum) instead of the game's offset and scale, and are measured that way.
void add_detected_part(Vec<DetectedPart>& list, u64 hash, PartKind kind, u64 owner, u64 drawable, f32 distance,
                       CSpan<InstalledReplacement> installed = {});

// Every part of the local player's weapons; empty when the player is not in the game.
Vec<DetectedPart> scan_equipped_parts(const quarn::HandlerCtx& ctx, CSpan<InstalledReplacement> installed = {});

WeaponInfo current_weapon_hash(const quarn::HandlerCtx& ctx);

struct DumpResult {
    usize parts;
    bool written;  // at least one copy of the report was written
};
// Scans, keeps the parts in the state, writes mods\equipped_weapon_hashes.txt and
// equipped_weapon_hashes.txt and logs the outcome.
DumpResult dump_hashes(ModState& state, const quarn::HandlerCtx& ctx);

}  // namespace brennik
