/*
 * Points an installed replacement's shader parameters at its own textures through game routines,
 * and undoes it later. bind_model_textures looks up each unbound replacement's textures and passes
 * them to bind_replacement_textures, which snapshots the old parameter values, sets the new
 * textures, and only then marks what changed. Two marks come out of this: the process-wide
 * TEXTURE_TABLE of textures and a raw mod_value in each snapshot entry. restore_shader_textures
 * compares a parameter with both before it writes. The snapshot has to come before the first set,
 * or the saved values would be the replacement's own.
 */
#include "brennik/tex_bind.h"

#include "base/atomic.h"
#include "brennik/asset_store.h"
#include "brennik/game_mem.h"
#include "brennik/catalogue.h"
#include "brennik/install.h"
#include "brennik/mod.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/game_write.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/host.h"
#include "quarn-rt/host_link.h"
#include "quarn-rt/game/assets.h"
#include "quarn-rt/game/drawables.h"
#include "quarn-rt/game/textures.h"

namespace brennik {

using namespace quarn_rt::game;

namespace {

// Exclusive upper bound, 2^47: the end of the user half of the 64-bit Windows address space.
constexpr u64 PARAM_BLOCK_END = 0x800000000000ull;


// Starts as zeros before any code runs, and 0 marks a free slot. Slots are claimed from the front,
// so concurrent inserts compete for the same first free one.
constinit u64 TEXTURE_TABLE[TEXTURE_TABLE_SLOTS] = {};

using ParamTextureFn = u64(QUARN_WINAPI*)(u64 block, u64 index);
using SetGroupTextureFn = void(QUARN_WINAPI*)(u64 group, u32 hash, u64 texture);
using AddRefFn = void(QUARN_WINAPI*)(u64 object, u64 kind, u64 texture, u64 object_again);
using ReleaseRefFn = void(QUARN_WINAPI*)(u64 object, u64 kind);
using RestoreParamFn = void(QUARN_WINAPI*)(u64 shader, u64 index, u64 flag, u64 texture, u64 held);


// The address of a game routine, or 0 when the game may not be called.
u64 routine(u64 off) {
    // Checked again on each call instead of being cached. Callers take 0 to mean that the game
    // call is skipped.
    if (!quarn_rt::game_offsets_usable() || !plausible_ptr(quarn_rt::game_base())) return 0;
    return quarn_rt::game_base() + off;
}

bool aligned8(u64 p) { return (p & 7) == 0; }

// The parameter data block of a shader: the shader readable for 64 bytes, the block at +16 in
// [0x10000, 0x800000000000).
Option<u64> read_ptr16(u64 shader) {
    if (!plausible_ptr(shader) || !is_readable(shader, SHADER_BYTES)) return None;
    Option<u64> block = read_u64(shader + SHADER_PARAM_BLOCK);
    // The block comes through read_u64, so this range test is its only check here. Code that hands
    // the block to the game tests plausible_ptr as well.
    if (!block || *block < 0x10000 || *block >= PARAM_BLOCK_END) return None;
    return block;
}

// The texture the game reports for a parameter, 0 when none or when it may not be asked.
u64 param_texture(u64 block, u16 index) {
    if (!plausible_ptr(block)) return 0;
    u64 fn = routine(PARAM_TEXTURE);
    if (!fn) return 0;
    return reinterpret_cast<ParamTextureFn>(fn)(block, index);
}

// The object a raw value refers to (top bit set, the rest plausible), or 0.
u64 referenced_object(u64 raw) {
    if (!(raw & PARAM_OBJECT_BIT)) return 0;
    // Strips the tag bit: raw 0x8000000140002000 becomes 0x140002000, which must still look like a
    // pointer.
    u64 object = raw & ~PARAM_OBJECT_BIT;
    return plausible_ptr(object) ? object : 0;
}

void add_ref(u64 object, u64 texture) {
    if (u64 fn = routine(ADD_REF)) reinterpret_cast<AddRefFn>(fn)(object, REF_KIND, texture, object);
}

void release_ref(u64 object) {
    // This check lets callers pass an entry's held field without testing it first.
    if (!plausible_ptr(object)) return;
    if (u64 fn = routine(RELEASE_REF)) reinterpret_cast<ReleaseRefFn>(fn)(object, REF_KIND);
}

// Returns nothing, so a skipped call looks the same to the caller as a completed one.
void set_group_texture(u64 group, u32 hash, u64 texture) {
    if (!plausible_ptr(group) || !plausible_ptr(texture)) return;
    if (u64 fn = routine(SET_GROUP_TEXTURE)) reinterpret_cast<SetGroupTextureFn>(fn)(group, hash, texture);
}

// The first min(count, 128) shader pointers of a group whose header checks out.
Vec<u64> group_shaders(u64 group) {
    Vec<u64> out;
    if (!plausible_ptr(group) || !is_readable(group, GROUP_HEADER_BYTES)) return out;
    Option<u64> array = read_ptr(group + GROUP_SHADERS);
    Option<u16> count = read_u16(group + GROUP_SHADER_COUNT);
    if (!array || !count || *count == 0) return out;
    u32 n = *count < MAX_GROUP_SHADERS ? *count : MAX_GROUP_SHADERS;
    // Checks the whole array range once, after the clamp: a count of 200 becomes 128 pointers, or
    // 1024 bytes.
    if (!is_readable(*array, 8ull * n)) return out;
    for (u32 i = 0; i < n; i++) {
        Option<u64> s = read_u64(*array + 8ull * i);
        if (s) out.push(*s);  // implausible ones are skipped by the callers
    }
    return out;
}

// Keeps entries unique by shader and index. Snapshotting again into the same snapshot therefore
// keeps the first saved value and takes no second reference.
bool has_entry(const ShaderTextureSnapshot& snap, u64 shader, u16 index) {
    for (const ShaderTextureEntry& e : snap.entries)
        if (e.shader == shader && e.param_index == index) return true;
    return false;
}

// Records in the table every texture the shaders of the group now show for these hashes.
void record_group_textures(u64 group, CSpan<u32> hashes) {
    for (u64 shader : group_shaders(group)) {
        if (!plausible_ptr(shader)) continue;
        Option<u64> block = read_ptr16(shader);
        if (!block || !plausible_ptr(*block)) continue;
        for (u32 hash : hashes) {
            Option<u16> index = shader_param_lookup(shader, hash);
            if (!index) continue;
            // Asks the game what the parameter shows instead of taking the texture that was passed
            // in, so this has to run after set_group_texture.
            u64 texture = param_texture(*block, *index);
            if (texture != 0 && !texture_table_contains(texture)) texture_table_insert(texture);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TextureTable

bool texture_table_contains(u64 texture) {
    if (texture == 0) return false;  // a free slot is not a member
    for (usize i = 0; i < TEXTURE_TABLE_SLOTS; i++)
        if (atomic_load_relaxed(&TEXTURE_TABLE[i]) == texture) return true;
    return false;
}

bool texture_table_insert(u64 texture) {
    if (texture == 0 || texture_table_contains(texture)) return false;
    for (usize i = 0; i < TEXTURE_TABLE_SLOTS; i++) {
        u64 expected = 0;
        if (atomic_cas(&TEXTURE_TABLE[i], expected, texture)) return true;
        // A failed exchange leaves the slot's current value in expected. If another thread has
        // just stored the same texture here, stopping avoids a duplicate; with any other value the
        // scan moves on to the next slot.
        if (expected == texture) return false;
    }
    return false;
}

#if defined(QUARN_NATIVE)
void texture_table_reset() {
    for (usize i = 0; i < TEXTURE_TABLE_SLOTS; i++) atomic_store(&TEXTURE_TABLE[i], u64(0));
}
#endif

// ---------------------------------------------------------------------------------------------
// Snapshots

Option<ParamValue> read_shader_param(u64 shader, u16 index) {
    Option<u64> block = read_ptr16(shader);
    if (!block) return None;
    // Parameters are 8-byte values in a row, so index 5 lies at block + 40. The block is returned
    // too, so that a restore can write to the same address.
    Option<u64> value = read_u64(*block + 8ull * index);
    if (!value) return None;
    return ParamValue{*block, *value};
}

void snapshot_shader_textures(ShaderTextureSnapshot& snap, u64 shader_group) {
    for (u64 shader : group_shaders(shader_group)) {
        if (!plausible_ptr(shader)) continue;
        for (u32 hash : SAMPLER_HASHES) {
            Option<u16> index = shader_param_lookup(shader, hash);
            if (!index || has_entry(snap, shader, *index)) continue;
            Option<ParamValue> v = read_shader_param(shader, *index);
            if (!v) continue;
            u64 texture = param_texture(v->block, *index);
            // Saving a parameter that already shows a recorded texture would make a later restore
            // put that texture back as if it were the game's. A reported 0 is never in the table,
            // so such a parameter is still saved.
            if (texture_table_contains(texture)) continue;  // already one of the mod's
            u64 held = referenced_object(v->value);
            // Taken while the parameter still holds the object, before the binding replaces it, so
            // that the saved value can be handed back later.
            if (held) add_ref(held, texture);
            snap.entries.push(ShaderTextureEntry{shader, v->value, texture, held, 0, hash, *index, 0});
        }
    }
}

// Drops the saved values without writing them back; the shader parameters stay as they are.
void release_texture_snapshot(ShaderTextureSnapshot& snap) {
    for (const ShaderTextureEntry& e : snap.entries) release_ref(e.held);
    snap.entries.clear();
}

// Each entry ends as exactly one of restored, unreadable or left_alone, so those three add up to
// entries; restored_held is a subset of restored.
TextureRestoreCounts restore_shader_textures(ShaderTextureSnapshot& snap) {
    TextureRestoreCounts n{};
    for (const ShaderTextureEntry& e : snap.entries) {
        n.entries++;
        Option<ParamValue> v = read_shader_param(e.shader, e.param_index);
        if (!v) {
            n.unreadable++;
        } else {
            // Only a parameter that still shows what the mod set is the mod's to put back; one
            // the binding never changed, or the game has changed since, is left alone.
            bool ours = (e.mod_value != 0 && v->value == e.mod_value) ||
                        texture_table_contains(param_texture(v->block, e.param_index));
            // With saved value A and mod_value B, a parameter now at B is put back. One at A needs
            // nothing, and one at some other value C is left alone unless the game reports a
            // recorded texture for it.
            if (!ours || v->value == e.saved_value) {
                n.left_alone++;
            } else if (e.held) {
                // The game's restore takes the object this snapshot holds a reference on.
                u64 fn = routine(RESTORE_PARAM);
                if (fn && plausible_ptr(e.shader)) {
                    reinterpret_cast<RestoreParamFn>(fn)(e.shader, e.param_index, e.flag, e.texture ? e.texture : 1,
                                                         e.held);
                    // The game routine returns no result, so making the call counts as a restore.
                    n.restored++;
                    n.restored_held++;
                } else {
                    n.left_alone++;
                }
            } else {
                // A value that referred to no counted object goes back as the bytes it was: no
                // texture is handed to the game without a reference behind it.
                u64 saved = e.saved_value;
                // A failed write is counted as unreadable too.
                if (quarn_rt::game_write(v->block + 8ull * e.param_index, &saved, 8)) n.restored++;
                else n.unreadable++;
            }
        }
        // Comes after the restore call, so the reference still stands while the game takes the
        // object. It runs for every outcome, including unreadable parameters.
        release_ref(e.held);
    }
    snap.entries.clear();
    return n;
}

// ---------------------------------------------------------------------------------------------
// Binding

bool asset_is_texture_dictionary(i64 asset_index) {
    Option<quarn_rt::AssetRef> a = quarn_rt::asset_ref_at(asset_index);
    return a && a->second == ASSET_KIND_TEXTURE_DICTIONARY;
}

Option<u64> dictionary_first_texture(i64 asset_index) {
    Option<quarn_rt::AssetRef> a = quarn_rt::asset_ref_at(asset_index);
    if (!a || a->second != ASSET_KIND_TEXTURE_DICTIONARY) return None;
    // The reference's first half carries the slot; bits outside the mask are dropped before the
    // lookup.
    u64 dict = quarn_rt::texture_dictionary_at(a->first & ASSET_SLOT_MASK);
    if (!plausible_ptr(dict)) return None;
    Option<u64> hashes = read_ptr(dict + DICT_HASHES);
    Option<u64> textures = read_ptr(dict + DICT_TEXTURES);
    Option<u16> c1 = read_u16(dict + DICT_HASH_COUNT);
    Option<u16> c2 = read_u16(dict + DICT_TEXTURE_COUNT);
    if (!hashes || !textures || !aligned8(*hashes) || !aligned8(*textures) || !c1 || !c2) return None;
    // Only indices valid in both arrays are tried: counts of 3 and 2 give two candidates.
    u16 count = *c1 < *c2 ? *c1 : *c2;
    for (u16 i = 0; i < count; i++) {
        Option<u64> t = read_u64(*textures + 8ull * i);
        // An unreadable or implausible entry is passed over and does not end the search.
        if (t && plausible_ptr(*t)) return t;
    }
    return None;
}

bool bind_replacement_textures(InstalledReplacement& r, const ModelTextureAssets& assets) {
    // This check and the two below come before any change, so a false return leaves the
    // replacement untouched for the next try.
    if (!install_intact(r.patch)) return false;
    if (assets.diffuse && !asset_is_texture_dictionary(*assets.diffuse)) return false;
    if (assets.normal && !asset_is_texture_dictionary(*assets.normal)) return false;
    // A dictionary with no usable texture gives 0 here and does not delay the binding, unlike an
    // asset of the wrong kind.
    u64 diffuse = assets.diffuse ? dictionary_first_texture(*assets.diffuse).value_or(0) : 0;
    u64 normal = assets.normal ? dictionary_first_texture(*assets.normal).value_or(0) : 0;
    // The flat texture is optional: an asset that is not a dictionary gives 0, and binding goes on
    // without it.
    u64 flat = assets.flat ? dictionary_first_texture(*assets.flat).value_or(0) : 0;

    const u64 group0 = r.patch.shader_group;
    // A flat texture alone changes no shader, but the replacement is still marked bound below.
    if ((diffuse || normal) && group0) {
        snapshot_shader_textures(r.shader_snapshot, group0);
        Option<u64> group = plausible_ptr(r.drawable) ? read_ptr(r.drawable + DRAWABLE_SHADER_GROUP) : None;
        if (group) {
            u32 set[2];
            usize n = 0;
            if (diffuse && plausible_ptr(diffuse)) {
                set_group_texture(*group, DIFFUSE_TEXTURE_HASH, diffuse);
                set[n++] = DIFFUSE_TEXTURE_HASH;
            }
            // A model without a normal texture gets the flat one in its place.
            u64 normal_or_flat = normal ? normal : flat;
            if (normal_or_flat && plausible_ptr(normal_or_flat)) {
                set_group_texture(*group, NORMAL_TEXTURE_HASH, normal_or_flat);
                set[n++] = NORMAL_TEXTURE_HASH;
            }
            // Passes only the hashes set above, so a parameter that was not touched is not
            // recorded.
            record_group_textures(*group, CSpan<u32>(set, n));
        }
        if (flat && plausible_ptr(flat) && plausible_ptr(group0)) {
            for (u32 hash : FLAT_NORMAL_HASHES) set_group_texture(group0, hash, flat);
            record_group_textures(group0, CSpan<u32>(FLAT_NORMAL_HASHES, 2));
        }
        // Runs after all the sets. An entry whose raw value did not change keeps mod_value 0,
        // which restore never takes as a match.
        for (ShaderTextureEntry& e : r.shader_snapshot.entries) {
            if (e.mod_value != 0) continue;
            Option<ParamValue> v = read_shader_param(e.shader, e.param_index);
            if (v && v->value != e.saved_value) e.mod_value = v->value;
        }
    }
    r.textures_bound = true;
    return true;
}

void bind_model_textures(ModState& state) {
    for (InstalledReplacement& r : state.installed) {
        if (r.textures_bound) continue;
        const CachedModel* cached = state.conversion_cache.find(r.cache_key);
        if (!cached) continue;  // tried again once the model is back in the cache
        ModelTextureAssets assets;
        if (cached->diffuse) assets.diffuse = i64(cached->diffuse->slot);
        if (cached->normal) assets.normal = i64(cached->normal->slot);
        if (cached->flat) assets.flat = i64(cached->flat->slot);
        // The result can be ignored: on false, textures_bound stays unset and the next call tries
        // this replacement again.
        bind_replacement_textures(r, assets);
    }
}

}  // namespace brennik
