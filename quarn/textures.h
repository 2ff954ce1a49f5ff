// Game textures from RGBA8 pixels: an in-memory DDS file (128 header bytes, then the pixels)
// handed to the game's asset loader under a name, and the sRGB pre-encoding of pixel data that
// must come out of the game's sRGB decoding unchanged (normal maps). Tick thread only.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn/error.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

struct RuntimeCell;

// A texture dictionary registered in the game: the game's hash of its name and its asset slot.
struct TextureHandle {
    u64 name_hash;
    i32 slot;
};

// One per created dictionary, kept in the Runtime for the rest of the process: the game keeps
// using the DDS bytes, so neither they nor the dictionary are ever released.
struct CreatedTexture {
    u32 slot;
    Vec<u8> dds;
};

inline constexpr u32 TEXTURE_MAX_SIDE = 4096;
inline constexpr usize TEXTURE_NAME_MAX = 63;
inline constexpr usize DDS_HEADER_BYTES = 128;
inline constexpr usize TEXTURE_LOAD_REQUEST_BYTES = 64;

// Entry i: the sRGB transfer function (IEC 61966-2-1) of i / 255, times 255, plus 0.5, truncated.
extern const u8 SRGB_ENCODE_TABLE[256];

// R, G and B of every whole 4-byte pixel through SRGB_ENCODE_TABLE, A copied; a trailing 1 to 3
// bytes are copied unchanged.
Vec<u8> srgb_encode_rgba(Bytes rgba);

// 1 to 63 bytes, each from '!' to '~'.
Res<> check_texture_name(Str name);
// Width and height 1..4096 and exactly width * height * 4 pixel bytes.
Res<> check_texture_size(u32 width, u32 height, usize pixel_bytes);
// The DDS file: header (uncompressed 32-bit RGBA, one mip level) and the pixels, allocated exactly.
// Fails only when memory runs out.
Res<Vec<u8>> build_dds(u32 width, u32 height, Bytes pixels);

// The game's dictionary hash table, as read from its globals.
struct TxdHashTable {
    u64 entries;       // 16-byte entries: u64 hash, u32 slot word, u32 next index
    u64 buckets;       // u32 entry index per bucket; 0xFFFFFFFF ends a chain
    u32 bucket_count;
    u32 slot_count;
};
// How game memory is read (the guarded readers in the game; plain memory in tests).
struct GameMemory {
    Option<u64> (*read_u64)(u64 address);
    Option<u32> (*read_u32)(u64 address);
    u64 (*dictionary_at)(u64 slot);  // the dictionary of a slot, or 0
};
// Whether a dictionary with this name hash is loaded: the first entry of the hash's chain with the
// hash decides (its slot, the low 22 bits, not 0x3FFFFF, below the slot count, with a dictionary);
// at most 4096 entries are visited.
bool txd_is_loaded(u64 name_hash, const TxdHashTable& table, const GameMemory& mem);

// What creating a texture needs from the game, as a table of operations so the order of the checks
// and the bookkeeping can be tested without one.
struct LoadOutcome {
    u32 result;  // the loader's answer: 4 when it took the file
    i32 slot;    // the slot it wrote, -1 when untouched
};
struct TextureGame {
    void* ctx;
    // None when the game cannot be used (another build, no link).
    Option<u64> (*name_hash)(void* ctx, Str name);
    bool (*dictionary_loaded)(void* ctx, u64 name_hash);
    // The asset table's address when plausible, else none.
    Option<u64> (*asset_table)(void* ctx);
    // Fills the request's name object from the name, calls the loader with the asset table, the
    // slot preset to -1 and the request, then releases the name object.
    LoadOutcome (*load)(void* ctx, u64 asset_table, u8* request, Str name);
};

// The running game's operations (offsets of the measured build; off that build nothing is called).
const TextureGame& game_textures();

// Registers the pixels as a texture dictionary named `name`. The caller holds no borrow of the
// Runtime; it is borrowed mutably only to keep the created texture.
Res<TextureHandle> create_texture_dictionary(RuntimeCell& cell, Str name, u32 width, u32 height, Bytes pixels);
// The same for a mod's handler, whose context names the runtime it runs in.
Res<TextureHandle> create_texture_dictionary(const HandlerCtx& ctx, Str name, u32 width, u32 height, Bytes pixels);
Res<TextureHandle> create_texture_dictionary_with(const TextureGame& game, RuntimeCell& cell, Str name, u32 width,
                                                  u32 height, Bytes pixels);

// Every texture kept so far (in the Runtime).
Vec<CreatedTexture>& created_textures(RuntimeCell& cell);

}  // namespace quarn
