// What the .glb reader builds: one merged model in the game's axes (a file point (x, y, z) is
// stored as (x, -z, y)), with its materials, their encoded images and the first skin. Matrices are
// 4x4 f32, column-major: element (row r, column c) is m[c * 4 + r], the translation m[12..14].
#pragma once
#include "base/box.h"
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"

namespace quarn {

using base::f32;
using base::u16;
using base::u32;
using base::u64;

struct Float2 { f32 v[2]; };
struct Float3 { f32 v[3]; };
struct Float4 { f32 v[4]; };
struct Joints4 { u16 v[4]; };
struct Mat4 { f32 m[16]; };

inline constexpr Mat4 MAT4_IDENTITY{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

// Read-only bytes that every copy shares: an image the file names once is read once, however
// many materials use it.
class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(base::Vec<base::u8> v) : rc_(base::Rc<base::Vec<base::u8>>::make(base::move(v))) {}
    base::Bytes span() const { return rc_ ? rc_->span() : base::Bytes(); }
    const base::u8* begin() const { return span().ptr; }
    const base::u8* end() const { return span().ptr + span().len; }
    base::usize len() const { return rc_ ? rc_->len() : 0; }
    // The same for every copy of one reading: what decoders may key a cache on.
    const void* identity() const { return rc_.get(); }

private:
    base::Rc<base::Vec<base::u8>> rc_;
};

// An encoded image (PNG or JPEG in practice) as the file holds it.
struct GlbImage {
    base::String mime;  // the image's "mimeType", "application/octet-stream", or a data URI's media type
    SharedBytes bytes;
};

struct GlbMaterial {
    base::String name;                       // empty when the material has none
    base::Option<GlbImage> base_color_image;
    base::Option<GlbImage> normal_image;
    Float4 base_color_factor{{1, 1, 1, 1}};  // RGBA
};

// The file's first skin; both lists empty without one (their lengths are not compared).
struct GlbSkin {
    base::Vec<base::String> joint_names;
    base::Vec<Mat4> inverse_bind_matrices;
};

// One placed mesh inside the merged index list.
struct MeshRange {
    base::String name;  // the mesh's "name", empty when it has none
    u64 first_index = 0;
    u64 index_count = 0;
};

inline constexpr u16 NO_MATERIAL = 0xFFFF;

// Every vertex list has one entry per vertex. Positions are finite, each coordinate at most 1e15
// in magnitude.
struct GlbModel {
    base::Vec<Float3> positions;
    base::Vec<Float3> normals;   // unit length
    base::Vec<Float4> tangents;  // xyz unit length, w = +1 or -1 (handedness)
    base::Vec<Float2> uvs;       // TEXCOORD_0 as read (no flip, no wrap)
    base::Vec<u32> colors;       // R, G, B, A bytes from the lowest byte up
    base::Vec<Joints4> joints;   // JOINTS_0
    base::Vec<Float4> weights;   // WEIGHTS_0, summing to 1, or all 0
    base::Vec<u32> indices;      // three per triangle, each below the vertex count
    base::Vec<u16> triangle_materials;  // one per triangle: index into `materials`, or NO_MATERIAL
    GlbSkin skin;
    base::Vec<GlbMaterial> materials;   // one per entry of the file's "materials"
    base::Vec<MeshRange> mesh_ranges;   // in placement order

    u64 vertex_count() const { return positions.len(); }
    u64 triangle_count() const { return indices.len() / 3; }
};

}  // namespace quarn
