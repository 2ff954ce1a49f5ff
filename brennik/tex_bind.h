// Texture binding: pointing an installed replacement's shaders at the textures the conversion
// cache created for its model, and putting the game's own parameter values back afterwards.
//
// Every parameter the binding may touch is remembered first in a ShaderTextureSnapshot, with a
// game reference held on the object the old value referred to. Restore writes a parameter back
// only while it still holds what the mod put there. TextureTable remembers every texture the mod
// ever set into the game, so a snapshot and a restore can tell the mod's textures from the game's.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/game/textures.h"

namespace brennik {

using namespace base;

struct InstalledReplacement;
struct ModState;

inline constexpr u32 MAX_GROUP_SHADERS = 128;
inline constexpr usize TEXTURE_TABLE_SLOTS = 256;

// ---------------------------------------------------------------------------------------------
// TextureTable: 256 slots in the program's statics, filled by compare-exchange from 0, never
// cleared. 0 is never a member.

bool texture_table_contains(u64 texture);
// Records the texture in the first free slot; false when it is 0, already there, or every slot
// is taken.
bool texture_table_insert(u64 texture);
#if defined(QUARN_NATIVE)
void texture_table_reset();  // native tests only: a fresh process
#endif

// ---------------------------------------------------------------------------------------------
// Snapshots

struct ShaderTextureEntry {
    u64 shader;
    u64 saved_value;  // the raw parameter value at snapshot time
    u64 texture;      // what the game reported for the parameter then, or 0
    u64 held;         // the object a reference was taken on, or 0
    u64 mod_value;    // the raw value the mod's binding left there; 0 until known
    u32 param_hash;
    u16 param_index;
    u8 flag;          // always 0
};

// Unique by (shader, param_index); owned by an InstalledReplacement.
struct ShaderTextureSnapshot {
    Vec<ShaderTextureEntry> entries;
};

// Appends an entry for every sampler parameter of every shader of the group that is not already
// in the snapshot and does not already show a mod texture, taking a reference on the object the
// value refers to.
void snapshot_shader_textures(ShaderTextureSnapshot& snap, u64 shader_group);
// Releases every held reference and empties the snapshot.
void release_texture_snapshot(ShaderTextureSnapshot& snap);

struct TextureRestoreCounts {
    usize entries;
    usize restored;
    usize restored_held;  // restored with a held object
    usize unreadable;
    usize left_alone;
};
// Puts back every parameter that still holds what the mod set, releases the references and
// empties the snapshot.
TextureRestoreCounts restore_shader_textures(ShaderTextureSnapshot& snap);

// The raw value of a shader's parameter and the block it lies in, through the guarded readers.
struct ParamValue {
    u64 block;
    u64 value;
};
Option<ParamValue> read_shader_param(u64 shader, u16 index);

// ---------------------------------------------------------------------------------------------
// Binding

// Asset-table kind of a texture dictionary.
inline constexpr u32 ASSET_KIND_TEXTURE_DICTIONARY = 9;

// The first plausible, 4-aligned texture of the dictionary behind an asset index, when the asset
// is a texture dictionary.
Option<u64> dictionary_first_texture(i64 asset_index);
// Whether the asset reads back as a texture dictionary (kind 9).
bool asset_is_texture_dictionary(i64 asset_index);

// The asset slots of a cached model's textures (none where the game did not take one).
struct ModelTextureAssets {
    Option<i64> diffuse;
    Option<i64> normal;
    Option<i64> flat;
};

// Binds one replacement; false when it must wait (not intact, or a texture asset that does not
// read back as a dictionary) and is to be tried again later. Sets textures_bound on success.
bool bind_replacement_textures(InstalledReplacement& r, const ModelTextureAssets& assets);

// Every installed replacement not yet bound, in order (the conversion cache gives the textures).
void bind_model_textures(ModState& state);

}  // namespace brennik
