#include "quarn/glb/clusters.h"

#include "base/math.h"
#include "base/mem.h"

namespace quarn {

using namespace base;

namespace {

constexpr f32 kF32Max = 3.4028235e38f;
constexpr u32 kAxisMax = 2097151;  // 2^21 - 1: 21 bits per axis, 63 bits in all

// Float to unsigned, with negative values and NaN giving 0 and large values saturating.
u32 to_unsigned_sat(f32 x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 4294967295.0f) return 0xFFFFFFFFu;
    return u32(x);
}

// Spreads the low 21 bits of v to every third bit.
u64 spread3(u64 v) {
    v &= 0x1FFFFF;
    v = (v | v << 32) & 0x1F00000000FFFFull;
    v = (v | v << 16) & 0x1F0000FF0000FFull;
    v = (v | v << 8) & 0x100F00F00F00F00Full;
    v = (v | v << 4) & 0x10C30C30C30C30C3ull;
    v = (v | v << 2) & 0x1249249249249249ull;
    return v;
}

struct Keyed {
    u64 code;
    u32 tri[3];
};

// Stable sort by code: least significant digit first, a byte at a time (a byte that is the same
// in every code moves nothing and is skipped). Gives the order a stable comparison sort gives.
void sort_by_code(Vec<Keyed>& keyed) {
    const usize n = keyed.len();
    if (n < 2) return;
    Vec<Keyed> spare;
    spare.resize_uninit(n);
    Keyed* src = keyed.data();
    Keyed* dst = spare.data();
    for (u32 shift = 0; shift < 64; shift += 8) {
        usize start[256] = {};
        for (usize i = 0; i < n; i++) start[(src[i].code >> shift) & 0xFF]++;
        if (start[(src[0].code >> shift) & 0xFF] == n) continue;
        usize sum = 0;
        for (usize& c : start) {
            usize here = c;
            c = sum;
            sum += here;
        }
        for (usize i = 0; i < n; i++) dst[start[(src[i].code >> shift) & 0xFF]++] = src[i];
        Keyed* t = src;
        src = dst;
        dst = t;
    }
    if (src != keyed.data()) mem_copy(keyed.data(), src, n * sizeof(Keyed));
}

}  // namespace

void order_triangles(CSpan<Float3> positions, Span<u32> indices) {
    f32 lo[3] = {kF32Max, kF32Max, kF32Max}, hi[3] = {-kF32Max, -kF32Max, -kF32Max};
    for (const Float3& p : positions)
        for (int k = 0; k < 3; k++) {
            f32 x = p.v[k];
            if (x != x) continue;
            if (x < lo[k]) lo[k] = x;
            if (x > hi[k]) hi[k] = x;
        }
    f32 extent[3];
    for (int k = 0; k < 3; k++) {
        f32 e = hi[k] - lo[k];
        extent[k] = e > 1e-6f ? e : 1e-6f;
    }
    const usize count = indices.len / 3;
    Vec<Keyed> keyed;
    keyed.reserve(count);
    for (usize t = 0; t < count; t++) {
        Keyed kt;
        u64 code = 0;
        for (int k = 0; k < 3; k++) {
            f32 sum = 0;
            for (int c = 0; c < 3; c++) {
                u32 i = indices.ptr[3 * t + c];
                if (i < positions.len) sum += positions.ptr[i].v[k];
            }
            f32 centroid = sum / 3.0f;
            u32 q = to_unsigned_sat((centroid - lo[k]) / extent[k] * f32(kAxisMax));
            code |= spread3(q & kAxisMax) << k;
        }
        kt.code = code;
        for (int c = 0; c < 3; c++) kt.tri[c] = indices.ptr[3 * t + c];
        keyed.push(kt);
    }
    sort_by_code(keyed);
    for (usize t = 0; t < count; t++)
        for (int c = 0; c < 3; c++) indices.ptr[3 * t + c] = keyed[t].tri[c];
}

Cluster finish_cluster(CSpan<Float3> positions, Vec<u32> vertices, Vec<u8> triangles) {
    Cluster cl;
    const usize n = vertices.len();
    if (n > 0) {
        f32 sum[3] = {0, 0, 0};
        for (u32 v : vertices)
            for (int k = 0; k < 3; k++) sum[k] += positions[v].v[k];
        f32 inv = 1.0f / f32(n);
        for (int k = 0; k < 3; k++) cl.center.v[k] = sum[k] * inv;
        f32 best = 0;
        for (u32 v : vertices) {
            f32 d2 = 0;
            for (int k = 0; k < 3; k++) {
                f32 d = positions[v].v[k] - cl.center.v[k];
                d2 += d * d;
            }
            if (d2 > best) best = d2;
        }
        cl.radius = sqrt_f32(best);
    }
    cl.vertices = move(vertices);
    cl.triangles = move(triangles);
    return cl;
}

Vec<Cluster> build_clusters(CSpan<Float3> positions, u64 vertex_count, CSpan<u32> indices) {
    Vec<Cluster> out;
    Vec<u32> verts;
    Vec<u8> tris;
    verts.reserve(CLUSTER_MAX_VERTICES);
    tris.reserve(3 * CLUSTER_MAX_TRIANGLES);
    // Positions are read only for indices below both counts.
    const u64 limit = vertex_count < positions.len ? vertex_count : positions.len;
    // For each vertex, the cluster that took it last and its place there, (cluster << 8) | place:
    // the greedy cut asks six times a triangle whether a vertex is in the open cluster already.
    Vec<u64> taken_by = Vec<u64>::filled(usize(limit), ~u64(0));
    auto local_of = [&](u32 v) -> isize {
        u64 w = taken_by.data()[v];
        return (w >> 8) == u64(out.len()) ? isize(w & 0xFF) : -1;
    };
    auto close = [&]() {
        out.push(finish_cluster(positions, move(verts), move(tris)));
        verts = Vec<u32>();
        tris = Vec<u8>();
        verts.reserve(CLUSTER_MAX_VERTICES);
        tris.reserve(3 * CLUSTER_MAX_TRIANGLES);
    };
    for (usize t = 0; t + 3 <= indices.len; t += 3) {
        u32 a = indices.ptr[t], b = indices.ptr[t + 1], c = indices.ptr[t + 2];
        if (a >= limit || b >= limit || c >= limit) continue;
        if (a == b || b == c || a == c) continue;
        const u32 tri[3] = {a, b, c};
        u32 fresh = 0;
        for (u32 v : tri) fresh += local_of(v) < 0 ? 1 : 0;
        if (!tris.is_empty() && (verts.len() + fresh > CLUSTER_MAX_VERTICES || tris.len() / 3 >= CLUSTER_MAX_TRIANGLES))
            close();
        for (u32 v : tri) {
            isize at = local_of(v);
            if (at < 0) {
                at = isize(verts.len());
                taken_by.data()[v] = (u64(out.len()) << 8) | u64(at);
                verts.push(v);
            }
            tris.push(u8(at));
        }
    }
    if (!tris.is_empty()) close();
    return out;
}

}  // namespace quarn
