// mods\weapon_models.toml: the mod's own reader (a small TOML dialect with arrays of tables), the
// one-line '|' mapping form shared with the mapping settings, the commented default file, and the
// writer the menu saves with.
//
// Everything here is text in, text out; the file operations are in mappings_store.h.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/mappings.h"

namespace brennik {

using namespace base;

inline constexpr u64 WEAPON_MODELS_READ_LIMIT = 512 * 1024;

// ---- value forms ----

// A finite 32-bit float in decimal or exponent notation.
Option<f32> parse_float(Str text);
struct Vec3 {
    f32 v[3];
};
// Exactly three comma-separated numbers.
Option<Vec3> parse_float_list(Str text);
// "[x, y, z]".
Option<Vec3> parse_vec3(Str text);
// 'literal' -> its inside; "basic" -> its inside with \" \\ \n \t replaced; else the trimmed text.
String parse_toml_string(Str text);

// target|glb|scale|offset|rotation|flip_winding|auto_align|enabled|label, with defaults for the
// missing trailing fields; none without a target or a glb. The transform comes back clamped.
Option<Mapping> parse_mapping_line(Str text);

// ---- the file ----

struct WeaponModelsFile {
    bool enabled = true;
    Vec<Mapping> mappings;  // in file order, later entries for a target replacing earlier ones
};

// Reads the file's text (a leading byte-order mark is skipped; lines may end in LF or CR LF).
// Never fails: what it cannot read is skipped.
WeaponModelsFile parse_weapon_models(Str text);
// Raw file bytes: decoded as UTF-8 with invalid sequences replaced, then parsed.
WeaponModelsFile parse_weapon_models_bytes(Bytes bytes);

// The settings' mappings added after the file's, except those whose target the list already
// serves (same canonical text, or a target that matches their primary hash): the file wins.
void merge_settings_mappings(Vec<Mapping>& list, CSpan<Mapping> settings_mappings);

// The commented template written when the file does not exist (29 lines, LF ends).
extern const Str DEFAULT_WEAPON_MODELS_TEXT;

// The saved file: the header, the global switch and one [[replace]] table per mapping.
String weapon_models_text(bool enabled, CSpan<Mapping> mappings);

// LF -> \n, CR dropped, " -> \", \ -> \\.
String escape_toml_string(Str text);
// The shortest decimal text that reads back as the same float, with at least one digit after the
// point (0 and -0 as 0.0).
String format_float(f32 v);

}  // namespace brennik
