// Pack input preparation and fitting: a converted model placed by its mapping's transform and
// put in packing order, the host's own values for the channels the packer does not fill, and
// the search for the longest prefix of triangles that fits a host geometry's buffers. The small
// numeric routines used on the way live here too.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/asset_store.h"
#include "brennik/mappings.h"
#include "brennik/mesh_pack.h"

namespace quarn { struct GlbModel; }

namespace brennik {

using namespace base;

// The square root the packer uses: for positive finite s, the guess with the bit pattern
// (bits of s >> 1) + 0x1FC00000, then four Newton steps; none for any other s.
Option<f32> newton_sqrt(f32 s);

// 0 for infinite or NaN x; otherwise x reduced into [-pi/2, pi/2] and a degree-9 Taylor
// polynomial. The cosine of x is sin_approx(x + 1.5707964).
f32 sin_approx(f32 x);

struct Bounds3 {
    f32 min[3];
    f32 max[3];
};
// Per coordinate over the finite values only; none when no x is finite.
Option<Bounds3> finite_bounds(CSpan<Float3> points);

// The first three values of each whole chunk of `stride` (at least 3); a partial chunk is dropped.
Vec<Triangle> chunk_triples(CSpan<u32> values, usize stride);

// The model placed by the transform (scale, rotation, offset; centred on the host's bounds when
// auto_align asks and they are valid), normals and tangents following it, the winding following
// a mirroring, and triangles in Morton order. None when no position is finite or an index is not
// below the vertex count.
Option<PackInput> prepare_pack_input(const quarn::GlbModel& model, const Transform& transform,
                                     const Option<PositionBounds>& host_bounds);

// The most frequent value of each channel of the host's vertex data that the packer does not
// write itself, sampled from about 256 vertices, in channel order. Reads game memory through the
// guarded readers; a channel whose bytes are not all readable gives nothing.
Vec<ChannelDefault> sample_channel_defaults(const GeometryDesc& host, const VertexLayout& layout, bool skinned);

// Whether the packer writes channel c of this size and format itself.
bool packer_writes_channel(u32 c, u32 size, u8 format, bool skinned);

// What pack_native_mesh needs besides the triangles.
struct PackArgs {
    const PackInput* input;
    const VertexLayout* layout;
    CSpan<u32> host_bone_ids;
    u32 host_cluster_word0;
    CSpan<ChannelDefault> defaults;
};

// The full attempt when it fits (vertex data within `vertex_capacity` bytes and cluster words x 4
// within `cluster_capacity`); otherwise the longest prefix within the geometry's limits
// (prefix_within_limits) when that one packs and fits; otherwise a bisection over the prefixes
// below it (at most 18 rounds, stopping at a window of 16). The result's triangles_taken says how
// many it holds.
Option<PackedGeometry> fit_to_host_budget(Option<PackedGeometry> full, u64 vertex_capacity, u64 cluster_capacity,
                                          CSpan<Triangle> triangles, const PackArgs& args);

bool pack_fits(const PackedGeometry& g, u64 vertex_capacity, u64 cluster_capacity);

// The bisection of fit_to_host_budget over any packer: `pack(ctx, count)` packs the first count
// triangles. Answers the best prefix that fits, with its triangles_taken set.
using PackPrefixFn = Option<PackedGeometry> (*)(void* ctx, usize count);
Option<PackedGeometry> bisect_prefix(usize offered, u64 vertex_capacity, u64 cluster_capacity, PackPrefixFn pack,
                                     void* ctx);

}  // namespace brennik
