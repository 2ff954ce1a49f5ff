// Mesh packing: a prepared model turned into the bytes one host geometry of the game needs, laid
// out exactly like the host's own: a 128-byte header, one block per vertex channel, and the
// ClusterStream of u32 words that describes its meshlet clusters, with the 64-bit cluster
// descriptor the game keeps beside it.
//
// Everything here is pure: the host's layout comes in as a VertexLayout already read from the
// game, and the result is an owned PackedGeometry that install copies into game memory.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/asset_store.h"
#include "quarn/glb/model.h"

namespace brennik {

using namespace base;

using quarn::Float2;
using quarn::Float3;
using quarn::Float4;
using quarn::Joints4;
struct Triangle { u32 v[3]; };

// A model ready for packing, one entry per vertex unless said otherwise. Positions are the
// transformed positions with the first and third coordinates exchanged; `tangents` is empty
// unless the model has exactly one per vertex; colours are RGBA8 words with R in the low byte.
struct PackInput {
    Vec<Float3> positions;
    Vec<Float3> normals;
    Vec<Float4> tangents;
    Vec<Float2> uvs;
    Vec<u32> colors;
    Vec<Joints4> joints;
    Vec<Float4> weights;
    Vec<String> joint_names;     // the model's skin joints
    Vec<Triangle> triangles;     // in packing order
};

// A value to copy into every vertex of a channel the packer does not fill itself (only the first
// element-size bytes are used).
struct ChannelDefault {
    u64 channel;   // below CHANNELS
    u8 value[16];
};

// What one pack produced. Channel offsets are 0 for channels not written.
struct PackedGeometry {
    Vec<u8> vertex_data;
    u32 channel_offsets[CHANNELS];
    u32 vertex_count;
    Vec<u32> cluster_stream;
    u64 cluster_descriptor;
    u64 triangles_taken;
};

// Packs `triangles` (a slice of the input's triangle list) for a host geometry of `layout`.
// None when nothing can be packed within the game's limits: no triangle, an index outside the
// input, 65536 or more vertices, clusters out of range, or cluster words that would not fit.
Option<PackedGeometry> pack_native_mesh(const PackInput& input, CSpan<Triangle> triangles,
                                        const VertexLayout& layout, CSpan<u32> host_bone_ids,
                                        u32 host_cluster_word0, CSpan<ChannelDefault> defaults);

// The geometry's limits that a pack of `triangles` must keep and that can be told without packing:
// every index inside the input, fewer than 65,536 distinct vertices (the stream's vertex indices
// are 16 bits) and at most 65,535 triangles that are not degenerate (the stream addresses them in
// 16 bits too). Answers the length of the longest prefix that keeps them.
usize prefix_within_limits(const PackInput& input, CSpan<Triangle> triangles);

// ---------------------------------------------------------------------------------------------
// The pieces of the pack, exposed for tests.

struct BoneAlias {
    Str part_word;
    CSpan<Str> bone_names;
};
// 18 rows of (part word; the game's bone names for it), tried in this order.
CSpan<BoneAlias> bone_aliases();

// The joint name as the game would name its bone: after the last '|', then after the last ':',
// without a trailing ".NNN" (three digits) unless the dot starts the name.
Str reduce_joint_name(Str name);
// The host bone index for a skin joint: by hash of the reduced name, then by BONE_ALIASES; 0
// when nothing matches.
u32 map_joint_to_bone(Str joint_name, CSpan<u32> host_bone_ids);

// Four weight bytes summing to 255 (largest remainder), (255, 0, 0, 0) for a zero sum.
void weight_bytes(const f32 w[4], u8 out[4]);

// IEEE half precision with the dropped mantissa bits rounded half up; 65520 and above saturate
// to 0x7BFF; infinity 0x7C00, NaN 0x7E00.
u16 f32_to_f16(f32 v);

// Bounds and steps of the packed positions: step_i = max((max_i - min_i) / D_i, 1e-12) with
// D = (16777215, 16777215, 65535). Coordinates that are not finite take no part in the bounds;
// an axis without a finite coordinate has min = max = 0.
struct PositionQuant {
    f32 min[3];
    f32 max[3];
    f32 step[3];
};
PositionQuant position_quant(CSpan<Float3> positions);
// Two words: A = (q1 & 0xFF) | q0 << 8, B = q2 << 16 | q1 >> 8.
void pack_position(const PositionQuant& q, const Float3& p, u32 out[2]);

// Float to integer conversions that saturate at the type's range; NaN gives 0.
u32 sat_u32(f32 v);
i32 sat_i32(f32 v);

}  // namespace brennik
