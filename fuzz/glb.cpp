// Fuzz target for the .glb reader: any bytes give a model or one GlbError, never a fault, and a
// model keeps the invariants the rest of the pipeline relies on. The model then goes through the
// triangle order, the clusters and the vertex packing, as the mod does with it.
#include <cstddef>
#include <cstdint>

#include "quarn/glb/clusters.h"
#include "quarn/glb/glb.h"
#include "quarn/glb/vertex_pack.h"
#include "tools/native_heap.h"

using namespace base;
using namespace quarn;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool finite(f32 v) { return v - v == 0.0f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    // Small limits keep each run short; the limits themselves are what is being exercised.
    const GlbLimits limits{1 << 14, 1 << 10, 1 << 16, 1 << 18, 1 << 12};
    auto r = read_glb(Bytes(data, size), limits);
    if (r.is_err()) {
        check(u32(r.error()) <= u32(GlbError::JsonTooLarge));
        return 0;
    }
    GlbModel& m = *r;
    const usize n = m.positions.len();
    check(n > 0 && m.indices.len() >= 3 && m.indices.len() % 3 == 0);
    check(m.normals.len() == n && m.tangents.len() == n && m.uvs.len() == n && m.colors.len() == n &&
          m.joints.len() == n && m.weights.len() == n);
    check(m.triangle_materials.len() == m.indices.len() / 3);
    for (u32 i : m.indices) check(i < n);
    for (const Float3& p : m.positions) check(finite(p.v[0]) && finite(p.v[1]) && finite(p.v[2]));
    for (const MeshRange& r : m.mesh_ranges) check(r.first_index + r.index_count <= m.indices.len());

    order_triangles(m.positions.span(), m.indices.span());
    Vec<Cluster> clusters = build_clusters(m.positions.span(), n, m.indices.span());
    for (const Cluster& c : clusters) {
        check(c.vertices.len() <= CLUSTER_MAX_VERTICES && c.triangle_count() <= CLUSTER_MAX_TRIANGLES);
        for (u8 t : c.triangles) check(t < c.vertices.len());
        check(finite(c.radius));
    }
    for (usize i = 0; i < n && i < 256; i++) {
        pack_normal(m.normals[i]);
        Float3 t{{m.tangents[i].v[0], m.tangents[i].v[1], m.tangents[i].v[2]}};
        pack_normal_tangent(m.normals[i], &t, m.tangents[i].v[3]);
    }
    return 0;
}
