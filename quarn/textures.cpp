/*
 * Turns RGBA pixels into an in-memory DDS file and has the game's loader register it as a texture
 * dictionary. create_texture_dictionary_with does the work in a fixed order: check the arguments,
 * make sure the name is free, build the file, fill the load request, call the loader and keep the
 * bytes. It talks to the game through a TextureGame table; REAL_GAME is the one that calls the
 * running game. Kept buffers are collected in the Runtime, borrowed only for the moment one is
 * added.
 */
#include "quarn/textures.h"

#include "base/mem.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn/state.h"
#include "quarn/value.h"
#include "quarn-rt/game/assets.h"
#include "quarn-rt/game/textures.h"

namespace quarn {

using namespace quarn_rt::game;

constexpr Str TEXT_NAME = "the name is 1 to 63 printable characters";
constexpr Str TEXT_LOADED = "a texture dictionary by that name is loaded";
constexpr Str TEXT_SIZE = "width and height are 1 to 4096";
constexpr Str TEXT_PIXELS = "pixels must be width * height * 4 bytes (RGBA)";
constexpr Str TEXT_NOT_TAKEN = "the game did not take the texture";
constexpr Str TEXT_NO_MEMORY = "not enough memory for the texture";
constexpr Str TEXT_OTHER_BUILD = "textures need the measured game build";

constexpr u32 LOADER_TOOK_IT = 4;
// Bounds the walk, so that a damaged chain that loops back on itself cannot hang the tick.
constexpr u32 MAX_CHAIN_VISITS = 4096;

const u8 SRGB_ENCODE_TABLE[256] = {
    0,   13,  22,  28,  34,  38,  42,  46,  50,  53,  56,  59,  61,  64,  66,  69,
    71,  73,  75,  77,  79,  81,  83,  85,  86,  88,  90,  92,  93,  95,  96,  98,
    99,  101, 102, 104, 105, 106, 108, 109, 110, 112, 113, 114, 115, 117, 118, 119,
    120, 121, 122, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136,
    137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 148, 149, 150, 151,
    152, 153, 154, 155, 155, 156, 157, 158, 159, 159, 160, 161, 162, 163, 163, 164,
    165, 166, 167, 167, 168, 169, 170, 170, 171, 172, 173, 173, 174, 175, 175, 176,
    177, 178, 178, 179, 180, 180, 181, 182, 182, 183, 184, 185, 185, 186, 187, 187,
    188, 189, 189, 190, 190, 191, 192, 192, 193, 194, 194, 195, 196, 196, 197, 197,
    198, 199, 199, 200, 200, 201, 202, 202, 203, 203, 204, 205, 205, 206, 206, 207,
    208, 208, 209, 209, 210, 210, 211, 212, 212, 213, 213, 214, 214, 215, 215, 216,
    216, 217, 218, 218, 219, 219, 220, 220, 221, 221, 222, 222, 223, 223, 224, 224,
    225, 226, 226, 227, 227, 228, 228, 229, 229, 230, 230, 231, 231, 232, 232, 233,
    233, 234, 234, 235, 235, 236, 236, 237, 237, 238, 238, 238, 239, 239, 240, 240,
    241, 241, 242, 242, 243, 243, 244, 244, 245, 245, 246, 246, 246, 247, 247, 248,
    248, 249, 249, 250, 250, 251, 251, 251, 252, 252, 253, 253, 254, 254, 255, 255,
};

Vec<u8> srgb_encode_rgba(Bytes rgba) {
    // Starting from a full copy leaves alpha and any trailing bytes right without further work.
    // For 10 input bytes `whole` is 8, and the last 2 stay as copied.
    Vec<u8> out = Vec<u8>::from(rgba);
    usize whole = rgba.len / 4 * 4;
    for (usize i = 0; i < whole; i += 4) {
        out[i] = SRGB_ENCODE_TABLE[rgba.ptr[i]];
        out[i + 1] = SRGB_ENCODE_TABLE[rgba.ptr[i + 1]];
        out[i + 2] = SRGB_ENCODE_TABLE[rgba.ptr[i + 2]];
    }
    return out;
}

// Space is refused too, since the range starts at '!'. Bytes above 127 fail whether char is signed
// or not: they are either negative or greater than '~'.
Res<> check_texture_name(Str name) {
    if (name.len < 1 || name.len > TEXTURE_NAME_MAX) return fail(Error::invalid_argument(TEXT_NAME));
    for (char c : name)
        if (c < '!' || c > '~') return fail(Error::invalid_argument(TEXT_NAME));
    return {};
}

Res<> check_texture_size(u32 width, u32 height, usize pixel_bytes) {
    if (width < 1 || width > TEXTURE_MAX_SIDE || height < 1 || height > TEXTURE_MAX_SIDE)
        return fail(Error::invalid_argument(TEXT_SIZE));
    // The sides are known to be in range here, so the product cannot overflow. A 256 x 128 texture
    // needs exactly 131072 bytes.
    if (pixel_bytes != u64(width) * height * 4) return fail(Error::invalid_argument(TEXT_PIXELS));
    return {};
}

namespace {

// Writes the lowest byte first, the little-endian order DDS fields use, and needs no alignment of
// p.
void put32(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

}  // namespace

Res<Vec<u8>> build_dds(u32 width, u32 height, Bytes pixels) {
    Vec<u8> dds;
    usize total = DDS_HEADER_BYTES + pixels.len;
    // 64 MiB at 4096 x 4096: running out is an answer for the caller, not the game's end.
    if (!dds.try_reserve(total)) return fail(Error::failed(TEXT_NO_MEMORY));
    // Header fields not set below must be zero, which this fill provides. The space for header and
    // pixels is already reserved, so neither this nor the later extend has to allocate again.
    dds.resize(DDS_HEADER_BYTES, 0);
    u8* h = dds.data();
    h[0] = 'D'; h[1] = 'D'; h[2] = 'S'; h[3] = ' ';
    put32(h + 4, 124);         // header size
    put32(h + 8, 0x100F);      // caps, height, width, pitch and pixel format present
    put32(h + 12, height);
    put32(h + 16, width);
    put32(h + 20, width * 4);  // pitch
    put32(h + 24, 0);          // depth
    put32(h + 28, 1);          // mip count
    put32(h + 76, 32);         // pixel format size
    put32(h + 80, 0x41);       // RGB with alpha
    put32(h + 84, 0);          // no four-character code
    put32(h + 88, 32);         // bits per pixel
    // The channel masks, red to alpha. Red is the lowest byte of each little-endian pixel, which
    // matches the R, G, B, A byte order of the input, so the pixels are appended without swapping.
    put32(h + 92, 0x000000FF);
    put32(h + 96, 0x0000FF00);
    put32(h + 100, 0x00FF0000);
    put32(h + 104, 0xFF000000);
    put32(h + 108, 0x1000);    // caps: texture
    dds.extend(pixels);
    return dds;
}

bool txd_is_loaded(u64 name_hash, const TxdHashTable& t, const GameMemory& mem) {
    // Guards the modulo below against division by zero.
    if (t.bucket_count == 0) return false;
    // The bucket holds an entry index, not an address. Hash 1000 with 127 buckets falls in bucket
    // 111, read at `buckets` + 444. A failed read here or further along ends the walk with "not
    // loaded".
    Option<u32> idx = mem.read_u32(t.buckets + (name_hash % t.bucket_count) * 4);
    for (u32 visited = 0; idx && *idx != 0xFFFFFFFF && visited < MAX_CHAIN_VISITS; visited++) {
        u64 entry = t.entries + u64(*idx) * 16;
        Option<u64> hash = mem.read_u64(entry);
        if (!hash) return false;
        if (*hash == name_hash) {
            Option<u32> word = mem.read_u32(entry + 8);
            if (!word) return false;
            // The word's upper bits are not part of the slot number and must be masked off before
            // the comparisons. An entry may outlive its dictionary, so the slot must also have one
            // right now.
            u32 slot = *word & ASSET_SLOT_MASK;
            return slot != ASSET_SLOT_NONE && slot < t.slot_count && mem.dictionary_at(slot) != 0;
        }
        idx = mem.read_u32(entry + 12);
    }
    return false;
}

// The name check comes first because the loader step copies the name into a fixed buffer. The hash
// comes next, since its absence is how an unusable game is noticed before its tables are read.
Res<TextureHandle> create_texture_dictionary_with(const TextureGame& game, RuntimeCell& cell, Str name, u32 width,
                                                  u32 height, Bytes pixels) {
    TRY(check_texture_name(name));
    Option<u64> hash = game.name_hash(game.ctx, name);
    if (!hash) return fail(Error::unsupported(TEXT_OTHER_BUILD));
    if (game.dictionary_loaded(game.ctx, *hash)) return fail(Error::refused(TEXT_LOADED));
    TRY(check_texture_size(width, height, pixels.len));
    Vec<u8> dds = TRY(build_dds(width, height, pixels));
    Option<u64> table = game.asset_table(game.ctx);
    if (!table) return fail(Error::refused(TEXT_NOT_TAKEN));

    // The name's hash is at 0, the file's address at 24 and its size at 32. Bytes 8 to 23 are left
    // zero for the name object, which the load operation fills in.
    alignas(8) u8 request[TEXTURE_LOAD_REQUEST_BYTES] = {};
    u64 dds_addr = u64(uptr(dds.data()));
    mem_copy(request, &*hash, 8);
    mem_copy(request + 24, &dds_addr, 8);
    put32(request + 32, u32(dds.len()));
    put32(request + 36, 1);
    request[40] = 1;
    LoadOutcome got = game.load(game.ctx, *table, request, name);

    // Success needs both signs. Result 4 with slot -1, or another result with slot 7, is reported
    // as refused, yet the buffer is kept.
    bool taken = got.result == LOADER_TOOK_IT && got.slot >= 0;
    if (!taken && got.slot < 0 && got.result != LOADER_TOOK_IT) {
        return fail(Error::refused(TEXT_NOT_TAKEN));  // the game kept nothing: dds is freed here
    }
    // The game may hold on to the bytes whenever it said it took them or wrote a slot, so the
    // buffer is kept for the process in both cases; only a full success is a texture.
    borrow_exclusive(&cell.borrow);
    // The request gave the game the address of these bytes, so the entry must take over the same
    // buffer; a copy would leave the game with a freed one. 0xFFFFFFFF stands for no slot.
    cell.rt.created_textures.push(CreatedTexture{got.slot >= 0 ? u32(got.slot) : 0xFFFFFFFFu, move(dds)});
    release_exclusive(&cell.borrow);
    // Comes after the release, so that the failure path does not leave the Runtime borrowed.
    if (!taken) return fail(Error::refused(TEXT_NOT_TAKEN));
    return TextureHandle{*hash, got.slot};
}

// Hands out the live list: removing an entry would free bytes the game may still be reading.
Vec<CreatedTexture>& created_textures(RuntimeCell& cell) { return cell.rt.created_textures; }

// ---------------------------------------------------------------------------------------------
// The running game

namespace {

// The game's routines follow the Windows x64 convention; natively (tests) they are never called.
#if defined(QUARN_DLL)
#define QUARN_GAME_ABI
#else
// Makes a non-Windows compiler accept these pointer types with the Windows convention.
#define QUARN_GAME_ABI __attribute__((ms_abi))
#endif
using NameInitFn = u64(QUARN_GAME_ABI*)(u64 field, const char* bytes, u64 len);
using NameReleaseFn = u64(QUARN_GAME_ABI*)(u64 field);
using AssetLoaderFn = u64(QUARN_GAME_ABI*)(u64 table, i32* slot, u8* request);

template <class F> F game_fn(u64 off) { return reinterpret_cast<F>(uptr(quarn_rt::game_base() + off)); }

// Filters values read from the game before they are used as addresses: within the user range and a
// multiple of 8, as a table of 8-byte fields would be.
bool plausible8(u64 p) { return p >= quarn_rt::USER_RANGE_START && p < quarn_rt::USER_RANGE_END && p % 8 == 0; }

Option<u64> real_name_hash(void*, Str name) {
    if (!quarn_rt::game_offsets_usable()) return None;
    Option<u32> h = quarn_rt::game_text_hash(name);
    if (!h) return None;
    return u64(*h);
}

u64 real_dictionary_at(u64 slot) { return quarn_rt::texture_dictionary_at(slot); }

// Does not ask whether the offsets are usable; it relies on the name hash having been obtained
// first, which fails when they are not.
bool real_dictionary_loaded(void*, u64 hash) {
    u64 base = quarn_rt::game_base();
    Option<u64> entries = quarn_rt::read_u64(base + TXD_HASH_ENTRIES);
    Option<u64> buckets = quarn_rt::read_u64(base + TXD_HASH_BUCKETS);
    Option<u32> count = quarn_rt::read_u32(base + TXD_HASH_BUCKET_COUNT);
    Option<u32> slots = quarn_rt::read_u32(base + TXD_SLOT_COUNT);
    // Only a sane-looking table is searched; otherwise creation goes on.
    if (!entries || !buckets || !count || !slots || !plausible8(*entries) || !plausible8(*buckets) || *count == 0)
        return false;
    GameMemory mem{quarn_rt::read_u64, quarn_rt::read_u32, real_dictionary_at};
    return txd_is_loaded(hash, TxdHashTable{*entries, *buckets, *count, *slots}, mem);
}

Option<u64> real_asset_table(void*) {
    Option<u64> t = quarn_rt::read_u64(quarn_rt::game_base() + ASSET_TABLE);
    if (!t || !plausible8(*t)) return None;
    return t;
}

// The name must already have passed check_texture_name: 63 bytes and the terminator just fill the
// array. The name object is released only after the loader returns, because the request contains
// it during the call.
LoadOutcome real_load(void*, u64 table, u8* request, Str name) {
    char text[TEXTURE_NAME_MAX + 1];
    mem_copy(text, name.ptr, name.len);
    text[name.len] = 0;
    u64 field = u64(uptr(request + 8));
    game_fn<NameInitFn>(NAME_OBJECT_INIT)(field, text, name.len);
    // Preset so that a slot the loader never wrote can be told from slot 0.
    i32 slot = -1;
    u64 r = game_fn<AssetLoaderFn>(ASSET_LOADER)(table, &slot, request);
    game_fn<NameReleaseFn>(NAME_OBJECT_RELEASE)(field);
    return LoadOutcome{u32(r), slot};
}

// The context is null because none of these functions uses it; they work on the one running game.
constinit const TextureGame REAL_GAME = {nullptr, real_name_hash, real_dictionary_loaded, real_asset_table, real_load};

}  // namespace

const TextureGame& game_textures() { return REAL_GAME; }

Res<TextureHandle> create_texture_dictionary(RuntimeCell& cell, Str name, u32 width, u32 height, Bytes pixels) {
    return create_texture_dictionary_with(REAL_GAME, cell, name, width, height, pixels);
}

Res<TextureHandle> create_texture_dictionary(const HandlerCtx& ctx, Str name, u32 width, u32 height, Bytes pixels) {
    return create_texture_dictionary(runtime_cell(ctx), name, width, height, pixels);
}

}  // namespace quarn
