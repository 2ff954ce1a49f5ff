// The game's asset stores and the read-only walkers over what they hold: drawables, models,
// geometries and shaders, as the measured game build lays them out.
//
// Nothing here writes game memory and nothing fails loudly: every read goes through the guarded
// readers, a pointer read from the game is followed only when it is plausible, and an unreadable
// address or a value out of range gives none or an empty list. The operations that start from a
// game offset answer nothing while the link record is not valid.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"

namespace brennik {

using namespace base;

// ---------------------------------------------------------------------------------------------
// Stores

enum class StoreKind : u8 { DrawableStore = 0, FragmentStore = 1, DwdStore = 2 };

// "DrawableStore", "FragmentStore", "DwdStore": the texts statuses and logs use.
Str store_kind_name(StoreKind kind);

// One validated store descriptor.
struct AssetStore {
    u64 descriptor;
    u64 slots;          // slot array
    u32 entry_size;     // 8..256
    u32 slot_count;     // 1..250000
    u64 bitmap;         // occupancy bitmap, one bit per slot; 0 when absent
    u64 hash_entries;   // 16-byte records {key u64, slot u32, next u32}
    u64 buckets;        // u32 first-entry index per bucket
    u32 bucket_count;   // 1..0x400000
    StoreKind kind;
};

// The stores of kinds 0, 1, 2, in that order, that pass every check of their descriptor.
Vec<AssetStore> enum_asset_stores();
// One descriptor checked at an address (what enum_asset_stores does for each kind).
Option<AssetStore> read_asset_store(u64 descriptor, StoreKind kind);

// No bitmap (0): true. An unreadable byte: false. Else bit slot mod 8 of byte slot / 8.
bool bitmap_bit_set(u64 bitmap, u32 slot);
// The resident object in a slot: in range, occupied, readable, and a value in
// [0x100000, 0x7FFFFFFF0000) that is a multiple of 4.
Option<u64> store_slot_object(const AssetStore& store, u32 slot);
// The slot a key hashes to, through the bucket chains (at most 1024 entries walked).
Option<u32> store_find_slot(const AssetStore& store, u64 key);

// One resident slot met by a SlotScan, with the key of the hash entry at the slot's own index
// when that entry counts: key not 0 and its slot field (low 22 bits) the slot itself.
struct ResidentSlot {
    u32 slot;
    u64 object;
    Option<u64> own_key;
};

// Every slot of a store whose object is resident, in slot order: the slots store_slot_object
// gives an object for, and their own hash entries. The bitmap, the slot values and the entries
// are read a block of slots at a time; a block read that fails is read again slot by slot, so
// the answers are those of the slot-by-slot reads.
class SlotScan {
public:
    explicit SlotScan(const AssetStore& store) : store_(store) {}
    Option<ResidentSlot> next();

private:
    static constexpr u32 BLOCK = 32;
    void fill();

    const AssetStore& store_;
    u32 start_ = 0;  // the block's first slot
    u32 count_ = 0;  // resident slots in the block
    u32 at_ = 0;     // the next of them to hand out
    ResidentSlot found_[BLOCK];
};

// The resource name the game keeps near an object ("w_pi_pistol" for "...w_pi_pistol.#dr\0"),
// ASCII lower-cased.
Option<String> object_resource_name(u64 object);
// A resource name is 3 to this many characters long.
inline constexpr usize RESOURCE_NAME_MAX = 96;
// The bytes of one search window of the resource name.
struct ResourceNameWindow {
    char bytes[512];
};
// The same name as it stands in game memory (its letters not lower-cased), pointing into `window`:
// valid until the window is used again. Builds nothing.
Option<Str> object_resource_name_in(u64 object, ResourceNameWindow& window);

// The object pool entry behind a handle; only kind 1 (objects) is served.
Option<u64> pool_object_from_handle(u32 kind, u32 handle);

// 8 bytes proven readable and a plausible value: the same answer as quarn_rt::read_ptr.
Option<u64> read_game_ptr(u64 address);

// ---------------------------------------------------------------------------------------------
// Drawables

// Every link of the drawable chain holds: shader group, shaders, model list, first model, first
// geometry with its vertex buffer and vertex format.
bool is_drawable(u64 address);
// Adds the address when it is a drawable, else the pointer at address +24 when that one is;
// nothing is added twice. True when something was added.
bool add_drawable(u64 address, Vec<u64>& set);
// The drawables an object of a store holds, without duplicates.
Vec<u64> object_drawables(StoreKind kind, u64 object);
// The drawables reachable from a weapon object: its component table and its own drawable.
Vec<u64> collect_weapon_drawables(u64 weapon);
// The drawables of a model archetype, looked up by the game's archetype routine.
Vec<u64> collect_archetype_drawables(u64 key);

// Plausible pointers of a {array u64, count u16} header: at most 64 models, 64 geometries
// (array at model +8, count at +16), or 128 for a general pointer list.
Vec<u64> read_model_list(u64 header);
Vec<u64> read_geometry_list(u64 model);
Vec<u64> read_pointer_list(u64 header);
// The next drawable among 272-byte records at base, from *index up to end; advances *index.
Option<u64> next_drawable(u64 base, u32* index, u32 end);

// ---------------------------------------------------------------------------------------------
// Geometries

inline constexpr usize CHANNELS = 52;

struct GeometryDesc {
    u32 header[32];                 // first 128 bytes of the vertex data (zeros when unreadable)
    u32 channel_offsets[CHANNELS];
    u64 geometry;
    u64 vertex_buffer;
    u64 declaration;
    u64 vertex_format;
    u64 vertex_data;
    u64 channel_mask;               // bit i = channel i present
    u64 vertex_data_size;           // max(128, end of each present channel); 0 for >= 0x100000 vertices
    u64 index_buffer;               // 0 when absent
    u64 cluster_descriptor;
    u64 index_store;
    u64 index_data;
    u64 index_data_size;            // bytes: the store's capacity in 4-byte words x 4
    u32 vertex_count;
    u8 channel_formats[CHANNELS];
    u8 channel_sizes[CHANNELS];
    u32 object_word;                // u32 at +8 of the object at geometry +16, or 0
    u32 index_head[3];              // first three words of the index data, or zeros
};

struct VertexLayout {
    u32 header[32];
    u32 channel_offsets[CHANNELS];
    u64 channel_mask;
    u8 channel_formats[CHANNELS];
    u8 channel_sizes[CHANNELS];
};

Option<GeometryDesc> read_geometry(u64 geometry);
Option<VertexLayout> read_vertex_layout(u64 vertex_format, u64 vertex_buffer);

struct PositionBounds {
    f32 min[3];
    f32 max[3];
};

// How header words 24..30 of a vertex data block are to be read. The game's own geometries keep
// the position offset in words 24..26 and the per-step scale in words 28..30. A block our packer
// wrote keeps the minimum in 24..26 and the maximum in 28..30, the step being
// max((max - min) / D, 1e-12) with D = 16777215, 16777215, 65535 for the packed axes.
enum class PositionHeader : u8 { GameScale, PackedMinMax };

// The box of the finite decoded positions of channel 0 (8-byte packed positions); none when the
// channel is absent or of another size, there are no vertices, or no x coordinate was finite.
Option<PositionBounds> packed_position_bounds(const GeometryDesc& g,
                                              PositionHeader form = PositionHeader::GameScale);

// ---------------------------------------------------------------------------------------------
// Shaders

struct ShaderRef {
    u64 shader;
    u64 effect;
};

Option<ShaderRef> drawable_shader(u64 drawable, u32 index);
// Record i's value word when its type byte is 0.
Option<u32> shader_param_word(u64 records, u32 i);
Vec<u32> shader_param_list(u64 drawable, u32 index);
// The parameter's index in the shader's data block, through the game's parameter lookup.
Option<u16> shader_param_lookup(u64 shader, u32 name_hash);
bool shader_diffuse_param(u64 drawable, u32 index);

}  // namespace brennik
