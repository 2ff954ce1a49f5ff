// Drawables of the measured game build: the drawable and its shader group, the model lists, the
// models' geometries with their vertex and index buffers, the GPU buffer object behind them, and
// the objects that hold drawables (fragments, drawable dictionaries). Record offsets are from the
// record's start.
#pragma once
#include "base/option.h"
#include "base/types.h"
#include "quarn-rt/guard.h"

namespace quarn_rt::game {

using namespace base;

// The drawable.
inline constexpr u64 DRAWABLE_SHADER_GROUP = 16;
inline constexpr u64 DRAWABLE_SKELETON = 24;
inline constexpr u64 DRAWABLE_MODEL_LIST = 80;            // the main (highest-detail) model list
inline constexpr u64 DRAWABLE_LOD_SLOTS[3] = {88, 96, 104};  // the lower-detail model lists
inline constexpr u64 DRAWABLE_SKELETON_BONE_COUNT = 108;  // u16 in the skeleton record

// A pointer list (model lists, a model's geometries): array at +0, u16 count at +8.
inline constexpr u64 LIST_ARRAY = 0;
inline constexpr u64 LIST_COUNT = 8;

// The model.
inline constexpr u64 MODEL_GEOMETRIES = 8;
inline constexpr u64 MODEL_GEOMETRY_COUNT = 16;
inline constexpr u64 MODEL_SHADER_INDICES = 32;

// The geometry.
inline constexpr u64 GEOMETRY_VERTEX_BUFFER = 8;
inline constexpr u64 GEOMETRY_OBJECT = 16;
inline constexpr u64 GEOMETRY_OBJECT_WORD = 8;
inline constexpr u64 GEOMETRY_BONE_COUNT = 20;
inline constexpr u64 GEOMETRY_VERTEX_FORMAT = 32;
inline constexpr u64 GEOMETRY_BONE_IDS = 40;
inline constexpr u64 GEOMETRY_INDEX_BUFFER = 64;

// The vertex format: the channel mask and each channel's format.
inline constexpr u64 FORMAT_MASK = 8;
inline constexpr u64 FORMAT_CHANNEL_FORMATS = 24;
inline constexpr u64 FORMAT_READABLE = 76;

// The vertex buffer and its declaration (channel offsets, sizes and the count word).
inline constexpr u64 VERTEX_BUFFER_DATA = 24;
inline constexpr u64 VERTEX_BUFFER_DECLARATION = 64;
inline constexpr u64 DECLARATION_OFFSETS = 0;
inline constexpr u64 DECLARATION_SIZES = 208;
inline constexpr u64 DECLARATION_COUNT_WORD = 312;
inline constexpr u64 DECLARATION_SIZE = 316;
inline constexpr u32 DECLARATION_COUNT_SHIFT = 10;

// The index buffer: its store (the cluster data) and the cluster descriptor, whose bits 0-14 are
// the cluster count.
inline constexpr u64 INDEX_BUFFER_STORE = 0;
inline constexpr u64 INDEX_BUFFER_DESCRIPTOR = 8;
inline constexpr u64 INDEX_STORE_WORDS = 8;
inline constexpr u64 INDEX_STORE_DATA = 24;
inline constexpr u64 DESCRIPTOR_CLUSTER_MASK = 0x7FFF;

// The shader group, its shaders and their effects' parameters.
inline constexpr u64 GROUP_SHADERS = 16;
inline constexpr u64 GROUP_SHADER_COUNT = 24;
inline constexpr u64 GROUP_HEADER_BYTES = 26;
inline constexpr u64 SHADER_PARAM_BLOCK = 16;
inline constexpr u64 SHADER_BYTES = 64;
inline constexpr u64 EFFECT_PARAM_COUNT = 4;   // u8
inline constexpr u64 EFFECT_PARAMS = 80;       // 16-byte parameter records
inline constexpr u64 PARAM_RECORD = 16;
inline constexpr u64 PARAM_VALUE = 0;
inline constexpr u64 PARAM_INDEX = 8;
inline constexpr u64 PARAM_TYPE = 12;
inline constexpr u64 PARAM_LOOKUP = 0x4F29860;  // (effect, name hash, 0) -> 1-based record number

// Objects that hold drawables.
inline constexpr u64 INNER_DRAWABLE = 24;       // an object that is not a drawable may hold one here
inline constexpr u64 FRAGMENT_DRAWABLE = 24;    // a fragment's main drawable
inline constexpr u64 FRAGMENT_COUNT = 48;       // then this many 272-byte records after it
inline constexpr u64 FRAGMENT_RECORD = 272;
inline constexpr u64 DICTIONARY_ARRAY = 48;     // drawable dictionaries: pointer array
inline constexpr u64 DICTIONARY_COUNT = 56;     // u16

// The GPU buffer object behind a vertex or index buffer.
inline constexpr u64 GPU_BUFFER_READABLE = 64;
inline constexpr u64 GPU_BUFFER_COUNT = 8;
inline constexpr u64 GPU_BUFFER_ELEMENT_SIZE = 12;
inline constexpr u64 GPU_BUFFER_FLAGS = 14;
inline constexpr u64 GPU_BUFFER_VIEW_BITS = 16;
inline constexpr u64 GPU_BUFFER_FIRST_OFFSET = 20;
inline constexpr u64 GPU_BUFFER_DATA = 24;
inline constexpr u64 GPU_BUFFER_LOCKED = 32;
inline constexpr u64 GPU_BUFFER_VIEW_HOLDER = 40;
inline constexpr u64 GPU_BUFFER_RESOURCE = 56;
inline constexpr u64 VIEW_HOLDER_READABLE = 32;
inline constexpr u64 VIEW_HOLDER_VIEW = 0x18;

// A typed view over a drawable record.
struct DrawableView {
    u64 at;

    Option<u64> shader_group() const { return read_ptr(at + DRAWABLE_SHADER_GROUP); }
    Option<u64> model_list() const { return read_ptr(at + DRAWABLE_MODEL_LIST); }
    Option<u64> lod_list(u32 i) const { return read_ptr(at + DRAWABLE_LOD_SLOTS[i]); }
};

// A typed view over a geometry record and the buffers it points at.
struct GeometryView {
    u64 at;

    Option<u64> vertex_buffer() const { return read_ptr(at + GEOMETRY_VERTEX_BUFFER); }
    Option<u64> index_buffer() const { return read_ptr(at + GEOMETRY_INDEX_BUFFER); }
    Option<u64> vertex_format() const { return read_ptr(at + GEOMETRY_VERTEX_FORMAT); }
    Option<u64> vertex_data() const {
        Option<u64> vb = vertex_buffer();
        return vb ? read_ptr(*vb + VERTEX_BUFFER_DATA) : None;
    }
    Option<u64> declaration() const {
        Option<u64> vb = vertex_buffer();
        return vb ? read_ptr(*vb + VERTEX_BUFFER_DECLARATION) : None;
    }
};

}  // namespace quarn_rt::game
