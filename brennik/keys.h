// The key set of a name target: every hash under which the game may file the named model. Some
// come from joaat_lower alone; the rest from two of the game's own routines, the string hash and
// the name-key routine, which are called only when their first bytes are the measured build's
// (standin_game_values::STRING_HASH_CODE and NAME_KEY_CODE).
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "brennik/mappings.h"
#include "brennik/standin_game_values.h"
#include "quarn-rt/game/assets.h"

namespace brennik {

using namespace base;

inline constexpr usize STRING_HASH_MAX_NAME = 63;   // the routine reads a 64-byte buffer
inline constexpr usize NAME_KEY_MAX_NAME = 127;     // the routine reads a 128-byte buffer
inline constexpr u32 NAME_KEY_INDEXES = 16;

// Where the key set's game hashes come from: the game's routines normally, stand-ins in tests.
// Each answers none when its routine may not be used for that input.
struct KeySources {
    Option<u64> (*string_hash)(Str name);
    Option<u64> (*name_key)(u32 index, Str variant);
};

// The game's routines, each checked against its expected bytes before every call.
KeySources game_key_sources();

// The game's string hash of a name of 1 to 63 bytes; none when the routine's bytes are not the
// expected ones or cannot be read.
Option<u64> game_string_hash(Str name);
// The name-key routine for one index and a name of 1 to 127 bytes; none likewise.
Option<u64> game_name_key(u32 index, Str variant);

// True when the `expected.len` bytes at `address` are readable and equal `expected`.
bool game_code_matches(u64 address, Bytes expected);

// For a name target: the game hash when still absent, then for each name variant its joaat, its
// game string hash and its 16 name keys (non-zero, each once, in that order) added to `keys`.
// Does nothing for hash targets or while the host link record is not valid.
void compute_key_set(Target& t);
void compute_key_set(Target& t, const KeySources& sources);

}  // namespace brennik
