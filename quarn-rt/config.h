// Settings files: a small subset of TOML. Lines of `key = value` under `[section]` headers,
// comments after '#', basic ("...") and literal ('...') strings and bare values. Values keep no
// type: the typed readings below turn a raw value into a boolean, a number, a key combination or
// a pad chord. A bad line is one error and is otherwise ignored.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/keys.h"
#include "quarn-rt/pad.h"

namespace quarn_rt {

using namespace base;

struct ConfigEntry {
    String key;    // lower-case, dotted, always holding a section
    String value;  // the raw value after unquoting
};

struct ConfigError {
    String message;
    u64 line;  // from 1
};
// "line {}: {}"
String config_error_text(const ConfigError& e);

struct ParsedConfig {
    Vec<ConfigEntry> entries;  // in the order met; duplicates kept (readers take the last)
    Vec<ConfigError> errors;   // in the order met
};

ParsedConfig parse_config(Str text);

// Keys and section names: not empty, no '.' first or last, no two '.' in a row, every byte an
// ASCII letter, digit, '_', '-' or '.'.
bool validate_key(Str key);
// One value text (already trimmed): the unquoted value, or the error message.
Result<String, Str> parse_value(Str v);

// The value of the last entry whose key equals `key` ignoring ASCII case.
Option<Str> config_lookup(CSpan<ConfigEntry> entries, Str key);

struct SectionEntry {
    String subkey;  // the key after "<section>."
    String value;
};
// Every entry under "<section>.", each subkey once at the place of its first appearance with the
// value of its last.
Vec<SectionEntry> config_section(CSpan<ConfigEntry> entries, Str section);

// Typed readings: each trims the text first and answers none when the text is invalid.
// "1", "on", "yes", "true" / "0", "no", "off", "false" (ASCII case-insensitive).
Option<bool> parse_bool_setting(Str text);
// Decimal or 0x hexadecimal, '_' anywhere ignored, one leading '+' allowed.
Option<u64> parse_u64(Str text);
// A finite decimal number with min <= value <= max.
Option<f32> parse_f32_in_range(Str text, f32 min, f32 max);

}  // namespace quarn_rt
