#include "brennik/keys.h"

#include "base/mem.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/game/assets.h"

namespace brennik {

using namespace quarn_rt::game;

namespace {

// Both routines follow the Windows x64 convention, also when this file is built natively.
using StringHashFn = u64(__attribute__((ms_abi)) *)(const char* name);
using NameKeyFn = u64(__attribute__((ms_abi)) *)(u32 index, const char* name);

// Calls into the game only on the measured build (other builds may hold anything at our offsets).
bool game_usable() {
    return quarn_rt::link_valid() && quarn_rt::game_base() != 0 &&
           quarn_rt::link().game_timestamp == quarn_rt::MEASURED_GAME_TIMESTAMP;
}

void push_unique(Vec<u64>& list, u64 v) {
    for (u64 x : list)
        if (x == v) return;
    list.push(v);
}

Option<u64> no_string_hash(Str) { return None; }
Option<u64> no_name_key(u32, Str) { return None; }

}  // namespace

bool game_code_matches(u64 address, Bytes expected) {
    // Compared through the guarded readers, 8 bytes at a time and then the tail byte by byte.
    usize i = 0;
    for (; i + 8 <= expected.len; i += 8) {
        Option<u64> word = quarn_rt::read_u64(address + i);
        if (!word) return false;
        u64 want = 0;
        mem_copy(&want, expected.ptr + i, 8);
        if (*word != want) return false;
    }
    for (; i < expected.len; i++) {
        Option<u8> b = quarn_rt::read_u8(address + i);
        if (!b || *b != expected[i]) return false;
    }
    return true;
}

// The two routines' real bytes are not known here (the table holds the stand-in game's): on the
// real game each mismatch is said once and the names' other keys are used.
constinit u8 g_string_hash_differs_said = 0;
constinit u8 g_name_key_differs_said = 0;

Option<u64> game_string_hash(Str name) {
    if (!game_usable()) return None;
    u64 routine = quarn_rt::game_base() + STRING_HASH;
    if (name.len < 1 || name.len > STRING_HASH_MAX_NAME) return None;
    if (!game_code_matches(routine, Bytes(standin_game_values::STRING_HASH_CODE))) {
        quarn_rt::log_once(&g_string_hash_differs_said,
                           "keys: the game's string-hash code differs; model names are looked up without the "
                           "game's own hash");
        return None;
    }
    alignas(16) char buf[STRING_HASH_MAX_NAME + 1];
    mem_set(buf, 0, sizeof buf);
    mem_copy(buf, name.ptr, name.len);
    return reinterpret_cast<StringHashFn>(uptr(routine))(buf);
}

Option<u64> game_name_key(u32 index, Str variant) {
    if (!game_usable()) return None;
    if (variant.len < 1 || variant.len > NAME_KEY_MAX_NAME) return None;
    u64 routine = quarn_rt::game_base() + NAME_KEY;
    if (!game_code_matches(routine, Bytes(standin_game_values::NAME_KEY_CODE))) {
        quarn_rt::log_once(&g_name_key_differs_said,
                           "keys: the game's name-key code differs; model names are looked up without the game's "
                           "name keys");
        return None;
    }
    alignas(16) char buf[NAME_KEY_MAX_NAME + 1];
    mem_set(buf, 0, sizeof buf);
    mem_copy(buf, variant.ptr, variant.len);
    return reinterpret_cast<NameKeyFn>(uptr(routine))(index, buf);
}

KeySources game_key_sources() {
    if (!game_usable()) return KeySources{no_string_hash, no_name_key};
    return KeySources{game_string_hash, game_name_key};
}

void compute_key_set(Target& t, const KeySources& sources) {
    if (!t.is_name()) return;
    if (!t.game_hash) t.game_hash = sources.string_hash(t.name);

    Vec<u64> found;
    for (const String& v : model_name_variants(t.name)) {
        if (u32 j = joaat_lower(v)) push_unique(found, j);
        if (Option<u64> h = sources.string_hash(v); h && *h != 0) push_unique(found, *h);
        for (u32 i = 0; i < NAME_KEY_INDEXES; i++) {
            Option<u64> k = sources.name_key(i, v);
            if (!k) break;  // the routine is not usable for this variant
            if (*k != 0) push_unique(found, *k);
        }
    }
    for (u64 k : found) push_unique(t.keys, k);
}

void compute_key_set(Target& t) {
    if (!quarn_rt::link_valid()) return;
    compute_key_set(t, game_key_sources());
}

}  // namespace brennik
