// Thin wrappers around the game's own routines at fixed offsets of the measured build: which
// offset each calls, what it passes, what it checks before and after. Every wrapper answers
// false, none or null (and calls nothing) off the measured build, when a global is null or
// implausible, when a routine returns null, or when a result fails its check.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"

namespace quarn_rt {

using namespace base;

// Game offsets of the routines and globals used here.
namespace game_off {
inline constexpr u64 PED_RECORD = 0x4DA6540;
inline constexpr u64 VEHICLE_FROM_HANDLE = 0xBC0170;
inline constexpr u64 PED_INFO = 0x4DD7540;
inline constexpr u64 WEATHER_INDEX = 0x1CD5210;
inline constexpr u64 WEATHER_TABLE = 0xAB45EB8;
inline constexpr u64 WEATHER_COUNT = 0xAB45E80;
inline constexpr u64 PHYSICS_OBJECT = 0x50BB780;
inline constexpr u64 SET_VELOCITY = 0x1E3B80;
inline constexpr u64 TEXT_HASH = 0x4F66800;
inline constexpr u64 PED_DAMAGE = 0x4EDA820;
inline constexpr u64 VEHICLE_RECORD = 0x4EB3780;
inline constexpr u64 VEHICLE_STATE = 0x4DB6340;
inline constexpr u64 ASSET_REFS = 0x78D5450;
inline constexpr u64 PROOFS_GLOBAL = 0xAB56E30;
inline constexpr u64 PROOFS_ROUTINE = 0x1A61C00;
inline constexpr u64 GROUND_Z = 0x19AFE80;
inline constexpr u64 TXD_ARRAY = 0xAB42EC0;
inline constexpr u64 TXD_STRIDE = 0xAB42EC8;
inline constexpr u64 TXD_COUNT = 0xAB42ECC;
inline constexpr u64 NOTIFY_MANAGER = 0x78AEF28;
inline constexpr u64 NOTIFY = 0x225CA60;
inline constexpr u64 HELP_QUEUE = 0xAB7ECA0;
inline constexpr u64 HELP_MESSAGE_FILL = 0x2A91B50;
inline constexpr u64 HELP_QUEUE_ADD = 0x1419460;
inline constexpr u64 MARKER_MANAGER = 0x999ABD0;
inline constexpr u64 MARKER_LOOKUP = 0xC1A850;
inline constexpr u64 MARKER_OBJECT_TYPE = 0x66E0090;
}  // namespace game_off

inline constexpr usize NOTIFY_MAX_BYTES = 250;
inline constexpr usize HELP_TEXT_CAP = 1000;  // at most 999 bytes and the NUL

struct Rotation3 {
    f32 m[9];  // storage order, three rows of three
};
Rotation3 rotation_from_euler(f32 x, f32 y, f32 z);

struct Found {
    bool found;
    u64 address;
};
Found ped_vehicle_ptr(u64 ped);

struct WeatherIndex {
    bool valid;
    i32 index;
};
WeatherIndex weather_type_index(u32 id, i32 fallback);

void entity_set_velocity(u64 entity, f32 x, f32 y, f32 z);
Option<u32> game_text_hash(Str text);

struct DamageScales {
    f32 scale[19];
};
Option<DamageScales> ped_damage_scales(u64 ped);

bool vehicle_ready(u64 vehicle);

struct AssetRef {
    u32 first;   // u32 at +0x00 of the record
    u32 second;  // u32 at +0x90
};
Option<AssetRef> asset_ref_at(i64 i);

bool vehicle_set_proofs(u64 a);

struct GroundZ {
    bool valid;
    f32 height;
};
GroundZ game_ground_z(f32 x, f32 y, f32 z);

u64 texture_dictionary_at(u64 i);

// The text's bytes with every NUL removed, at most n - 1 of them, then a NUL, written into `out`
// (n bytes). Answers the number of bytes before the NUL.
usize c_string_capped(Str text, char* out, usize n);

// An on-screen notification: at most the first 250 non-NUL bytes. False when the game has no
// notification manager yet (or off the measured build).
bool notify(Str text);

struct HelpShown {
    bool shown;
    u32 id;
};
HelpShown show_help_text(Str text, u64 milliseconds);

bool set_marker_position(u32 marker, f32 x, f32 y, f32 z);

}  // namespace quarn_rt
