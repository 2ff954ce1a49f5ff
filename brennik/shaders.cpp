// Shaders of a drawable's shader group, their effect records and parameters, and the game's
// parameter lookup by name hash.
#include "brennik/asset_store.h"
#include "brennik/game_mem.h"
#include "quarn-rt/game/textures.h"
#include "quarn-rt/guarded_call.h"
#include "quarn-rt/host.h"
#include "quarn-rt/game/drawables.h"

namespace brennik {

using quarn_rt::guarded_call;
using quarn_rt::GuardedResult;

using namespace quarn_rt::game;

namespace {



using ParamLookupFn = u64(QUARN_WINAPI*)(u64 effect, u32 hash, u64 zero);

// Carries the lookup's arguments in and its answer out through the single context pointer that
// guarded_call passes to the body.
struct ParamLookupCall {
    ParamLookupFn fn;
    u64 effect;
    u32 hash;
    u8 result;
};

// Runs under the guard, so it does nothing but make the call. The 64-bit return is cut to its low
// byte, which shader_param_lookup takes as a one-based parameter number.
i32 QUARN_WINAPI param_lookup_body(void* context) {
    auto* c = static_cast<ParamLookupCall*>(context);
    c->result = u8(c->fn(c->effect, c->hash, 0));
    return 1;
}

// Shader s -> the pointer at s -> the effect record.
Option<u64> shader_effect(u64 shader) {
    if (!plausible_ptr(shader)) return None;
    Option<u64> step = read_ptr(shader);
    if (!step) return None;
    return read_ptr(*step);
}

}  // namespace

// Follows drawable, shader group, shader array, shader and effect, giving None at the first read
// that fails. The index is checked against the group's count before the array slot is read.
Option<ShaderRef> drawable_shader(u64 drawable, u32 index) {
    if (!plausible_ptr(drawable)) return None;
    Option<u64> group = read_ptr(drawable + DRAWABLE_SHADER_GROUP);
    if (!group) return None;
    Option<u16> count = read_u16(*group + GROUP_SHADER_COUNT);
    if (!count || index >= *count) return None;
    Option<u64> array = read_ptr(*group + GROUP_SHADERS);
    if (!array) return None;
    Option<u64> shader = read_ptr(*array + 8ull * index);
    if (!shader) return None;
    Option<u64> effect = shader_effect(*shader);
    if (!effect) return None;
    return ShaderRef{*shader, *effect};
}

// Only a record whose type byte is 0 gives a word; other types give None, as does an address that
// add_addr rejects.
Option<u32> shader_param_word(u64 records, u32 i) {
    Option<u64> rec = add_addr(records, PARAM_RECORD * i);
    if (!rec) return None;
    Option<u8> type = read_u8(*rec + PARAM_TYPE);
    if (!type || *type != 0) return None;
    return read_u32(*rec + PARAM_VALUE);
}

// Records that give no word are skipped, so a position in the list is not a record index: with
// types 0, 1, 0 the second entry comes from record 2.
Vec<u32> shader_param_list(u64 drawable, u32 index) {
    Vec<u32> out;
    Option<ShaderRef> s = drawable_shader(drawable, index);
    if (!s) return out;
    Option<u8> count = read_u8(s->effect + EFFECT_PARAM_COUNT);
    Option<u64> records = read_ptr(s->effect + EFFECT_PARAMS);
    if (!count || !records) return out;
    for (u32 i = 0; i < *count; i++)
        if (Option<u32> w = shader_param_word(*records, i)) out.push(*w);
    return out;
}

// Lets the game's own routine match the hash, then reads the index field of the record it names.
// The link is checked first because the routine's address is built from the game's base.
Option<u16> shader_param_lookup(u64 shader, u32 name_hash) {
    if (!quarn_rt::link_valid()) return None;
    Option<u64> effect = shader_effect(shader);
    if (!effect) return None;
    Option<u64> fn = add_addr(quarn_rt::game_base(), PARAM_LOOKUP);
    if (!fn) return None;
    ParamLookupCall call{reinterpret_cast<ParamLookupFn>(uptr(*fn)), *effect, name_hash, 0};
    if (!guarded_call(param_lookup_body, &call).completed || call.result == 0) return None;
    Option<u8> count = read_u8(*effect + EFFECT_PARAM_COUNT);
    // The number becomes an array index below, so it must not exceed the effect's count. It is
    // one-based: 3 reads record 2, and 0 was already turned away as no match.
    if (!count || call.result > *count) return None;
    Option<u64> records = read_ptr(*effect + EFFECT_PARAMS);
    if (!records) return None;
    return read_u16(*records + PARAM_RECORD * (call.result - 1) + PARAM_INDEX);
}

// A failed read or a failed call looks the same here as a shader without the parameter: all give
// false.
bool shader_diffuse_param(u64 drawable, u32 index) {
    Option<ShaderRef> s = drawable_shader(drawable, index);
    return s && shader_param_lookup(s->shader, quarn_rt::game::DIFFUSE_TEXTURE_HASH).has_value();
}

}  // namespace brennik
