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

inline constexpr usize NOTIFY_MAX_BYTES = 250;
inline constexpr usize HELP_TEXT_CAP = 1000;  // at most 999 bytes and the NUL

struct Rotation3 {
    f32 m[9];  // storage order, three rows of three
};
Rotation3 rotation_from_euler(f32 x, f32 y, f32 z);
// Sine and cosine of an angle in radians.
void sin_cos(f32 angle, f32& s, f32& c);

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

// Takes a help text that show_help_text put up off screen again (its id). False without the game's
// help queue.
bool remove_help_text(u32 id);

// The standing help line (the one button prompts use): cleared, or replaced by a text cut to 249
// bytes at a character boundary, with NUL bytes removed, shown for an hour. False when the game
// has no help-text object yet.
inline constexpr usize HELP_LINE_MAX_BYTES = 249;
bool help_text_clear();
bool help_text_show(Str text);

bool set_marker_position(u32 marker, f32 x, f32 y, f32 z);

}  // namespace quarn_rt
