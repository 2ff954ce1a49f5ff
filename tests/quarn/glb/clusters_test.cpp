// Triangle order, meshlet clusters and the packed normal words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "quarn/glb/clusters.h"
#include "quarn/glb/vertex_pack.h"

using namespace base;
using namespace quarn;

namespace {

Float3 f3(float x, float y, float z) { return Float3{{x, y, z}}; }
// The returned span borrows the vector's storage, so the vector must outlive the call and must not
// grow while the span is in use.
CSpan<Float3> span(const std::vector<Float3>& v) { return CSpan<Float3>(v.data(), v.size()); }

TEST(Clusters, OrderTriangles) {
    // Four triangles along x in reverse order, a flat model (all z = 0): Morton order by x and y.
    std::vector<Float3> p;
    // Each triangle below has a y centroid of 1/3, so x alone decides the order. The z extent is
    // zero, which must not lead to a division by zero.
    for (int i = 0; i < 8; i++) p.push_back(f3(float(i), float(i % 2), 0));
    // 13 indices make four whole triangles. The centroids in x are about 6.33, 4.33, 2.33 and
    // 0.33, so sorting reverses the triangles while the last 7 belongs to none.
    std::vector<u32> idx = {6, 7, 6, 4, 5, 4, 2, 3, 2, 0, 1, 0, 7};  // trailing index stays
    order_triangles(span(p), Span<u32>(idx.data(), idx.size()));
    EXPECT_EQ(idx, (std::vector<u32>{0, 1, 0, 2, 3, 2, 4, 5, 4, 6, 7, 6, 7}));
    // Equal centroids keep their input order, and each keeps its own vertex order.
    std::vector<u32> same = {0, 1, 2, 2, 1, 0, 1, 2, 0};
    // All three triangles use vertices 0, 1 and 2, so their centroids match although the windings
    // differ. Only whole triangles may move.
    order_triangles(span(p), Span<u32>(same.data(), same.size()));
    EXPECT_EQ(same, (std::vector<u32>{0, 1, 2, 2, 1, 0, 1, 2, 0}));
    // NaN components are ignored by the box, out-of-range indices count as 0: no crash, same set.
    std::vector<Float3> q = {f3(NAN, 0, 0), f3(1, 1, 1), f3(0, 0, 0)};
    std::vector<u32> odd = {0, 1, 99, 2, 1, 0};
    order_triangles(span(q), Span<u32>(odd.data(), odd.size()));
    EXPECT_EQ(odd.size(), 6u);
}

TEST(Clusters, BuildClusters) {
    // 129 triangles over the same three vertices: 128 and 1.
    std::vector<Float3> p = {f3(0, 0, 0), f3(1, 0, 0), f3(0, 1, 0)};
    std::vector<u32> idx;
    // Three vertices never reach the vertex limit, so the triangle limit alone makes the cut here.
    for (int i = 0; i < 129; i++) idx.insert(idx.end(), {0, 1, 2});
    Vec<Cluster> c = build_clusters(span(p), 3, CSpan<u32>(idx.data(), idx.size()));
    ASSERT_EQ(c.len(), 2u);
    EXPECT_EQ(c[0].triangle_count(), 128u);
    EXPECT_EQ(c[1].triangle_count(), 1u);
    // Repeated vertices reuse their slot, so 128 triangles still list three vertices.
    EXPECT_EQ(c[0].vertices.len(), 3u);

    // A strip of 200 triangles over 202 vertices: the first cluster closes at 128 vertices.
    std::vector<Float3> s;
    for (int i = 0; i < 202; i++) s.push_back(f3(float(i / 2), float(i % 2), 0));
    std::vector<u32> strip;
    // Each triangle after the first adds one vertex. Triangles 0 to 125 use vertices 0 to 127,
    // exactly 128; triangle 126 needs vertex 128, so it opens the second cluster, which gets the
    // remaining 200 - 126 = 74.
    for (u32 k = 0; k < 200; k++) strip.insert(strip.end(), {k, k + 1, k + 2});
    Vec<Cluster> cs = build_clusters(span(s), 202, CSpan<u32>(strip.data(), strip.size()));
    ASSERT_EQ(cs.len(), 2u);
    EXPECT_EQ(cs[0].vertices.len(), 128u);
    EXPECT_EQ(cs[0].triangle_count(), 126u);
    EXPECT_EQ(cs[1].triangle_count(), 74u);
    EXPECT_EQ(cs[1].vertices[0], 126u);  // first-use order
    // The triangle bytes are slots in the cluster's own vertex list, not mesh indices, so each
    // must be below that list's length.
    for (const Cluster& cl : cs)
        for (u8 t : cl.triangles) EXPECT_LT(t, cl.vertices.len());

    // Degenerate and out-of-range triangles are skipped.
    std::vector<u32> skip = {5, 5, 6, 0, 1, 3, 0, 1, 2};
    std::vector<Float3> seven(7, f3(0, 0, 0));
    // The vertex count of 3 is the bound, not the seven positions, so 0, 1, 3 is dropped.
    // Degenerate means a repeated index: 0, 1, 2 stays although its three positions coincide.
    Vec<Cluster> k = build_clusters(span(seven), 3, CSpan<u32>(skip.data(), skip.size()));
    ASSERT_EQ(k.len(), 1u);
    EXPECT_EQ(k[0].triangle_count(), 1u);
    // No triangles give no clusters, rather than one empty cluster.
    EXPECT_TRUE(build_clusters(span(p), 3, CSpan<u32>()).is_empty());
}

// On a random mesh with many equal centroids, the order is a stable sort by the centroid's Morton
// code, and the clusters are the plain greedy cut (a linear search of the open cluster).
TEST(Clusters, MatchTheirPlainForms) {
    // The fixed seed repeats the same number sequence on each run. The argument order of the f3
    // call below may differ between compilers, which does no harm as both forms see the same mesh.
    std::mt19937 rng(5);
    std::vector<Float3> p;
    for (int i = 0; i < 3000; i++)
        p.push_back(f3(float(rng() % 40) * 0.25f, float(rng() % 30) * 0.5f, float(rng() % 3)));
    std::vector<u32> idx;
    for (int t = 0; t < 20000; t++) {
        u32 a = rng() % 3000, b = rng() % 3000, c = rng() % 3000;
        if (t % 5 == 0) b = a;  // degenerate: skipped by the clusters, still ordered
        idx.insert(idx.end(), {a, b, c});
    }
    // The plain forms.
    float lo[3], hi[3];
    // The box covers every position, whether or not a triangle uses it.
    for (int k = 0; k < 3; k++) {
        lo[k] = hi[k] = p[0].v[k];
        for (const Float3& q : p) lo[k] = std::min(lo[k], q.v[k]), hi[k] = std::max(hi[k], q.v[k]);
    }
    // Moves bit i to bit 3 * i, leaving room for the other two axes: 5 (bits 0 and 2) becomes 65
    // (bits 0 and 6). 21 bits per axis fill 63 bits in all.
    auto spread = [](uint64_t v) {
        uint64_t r = 0;
        for (int bit = 0; bit < 21; bit++) r |= ((v >> bit) & 1) << (3 * bit);
        return r;
    };
    auto code = [&](size_t t) {
        uint64_t c = 0;
        for (int k = 0; k < 3; k++) {
            float sum = 0;
            for (int j = 0; j < 3; j++) sum += p[idx[3 * t + j]].v[k];
            // The lower bound on the extent keeps a flat axis from dividing by zero.
            float e = std::max(hi[k] - lo[k], 1e-6f);
            // Scales the centroid to 0..2097151, the 21-bit range. With a box from 0 to 9.75, a
            // centroid of 4.875 gives 1048575.5, cut to 1048575. Rounding can change the cell, so
            // the order of the float operations matters.
            float x = (sum / 3.0f - lo[k]) / e * float(2097151);
            // A value that rounding pushed below the box becomes 0 before the unsigned cast. The
            // shift by k interleaves the axes, with x in the lowest bit of each triple.
            c |= spread(x > 0 ? uint64_t(uint32_t(x)) & 2097151 : 0) << k;
        }
        return c;
    };
    std::vector<size_t> order(idx.size() / 3);
    for (size_t t = 0; t < order.size(); t++) order[t] = t;
    std::vector<uint64_t> codes(order.size());
    for (size_t t = 0; t < order.size(); t++) codes[t] = code(t);
    // Stability matters for equal codes: those triangles must stay in input order, and a plain
    // sort could swap them.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return codes[a] < codes[b]; });
    std::vector<u32> want;
    for (size_t t : order) want.insert(want.end(), {idx[3 * t], idx[3 * t + 1], idx[3 * t + 2]});
    std::vector<u32> got = idx;
    order_triangles(span(p), Span<u32>(got.data(), got.size()));
    // The cluster comparison below starts from this order, so a mismatch ends the test here.
    ASSERT_EQ(got, want);

    // Both lists start with one open, empty cluster and grow together, so entry i of each
    // describes the same cluster.
    std::vector<std::vector<u32>> plain_vertices, plain_triangles(1);
    plain_vertices.emplace_back();
    for (size_t t = 0; t < got.size(); t += 3) {
        u32 tri[3] = {got[t], got[t + 1], got[t + 2]};
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) continue;
        auto& verts = plain_vertices.back();
        // Counts the vertices this triangle would add. The skip above leaves three distinct
        // indices, so none is counted twice.
        size_t fresh = 0;
        for (u32 v : tri) fresh += std::find(verts.begin(), verts.end(), v) == verts.end();
        // The check comes before anything is added, so a triangle is never split between clusters.
        // With 126 vertices, two fresh ones still fit, but three would make 129 and close the
        // cluster. The empty test stops a cluster from closing before it holds a triangle.
        if (!plain_triangles.back().empty() && (verts.size() + fresh > 128 || plain_triangles.back().size() / 3 >= 128)) {
            plain_vertices.emplace_back();
            plain_triangles.emplace_back();
        }
        for (u32 v : tri) {
            // Fetched again because emplace_back above may have moved the lists and opened a new
            // cluster, so verts can no longer be used.
            auto& vs = plain_vertices.back();
            auto at = std::find(vs.begin(), vs.end(), v);
            if (at == vs.end()) at = vs.insert(vs.end(), v);
            plain_triangles.back().push_back(u32(at - vs.begin()));
        }
    }
    // Both forms cut the same ordered list, so a difference below comes from the cutting and not
    // from the sort.
    Vec<Cluster> clusters = build_clusters(span(p), p.size(), CSpan<u32>(got.data(), got.size()));
    ASSERT_EQ(clusters.len(), plain_vertices.size());
    for (size_t i = 0; i < clusters.len(); i++) {
        // Compares contents and order: vertices by first use, then the local slots, widened from
        // bytes to u32.
        EXPECT_EQ(std::vector<u32>(clusters[i].vertices.begin(), clusters[i].vertices.end()), plain_vertices[i]) << i;
        EXPECT_EQ(std::vector<u32>(clusters[i].triangles.begin(), clusters[i].triangles.end()), plain_triangles[i]) << i;
    }
}

TEST(Clusters, BoundingSphere) {
    std::vector<Float3> p = {f3(0, 0, 0), f3(2, 0, 0), f3(5, 5, 5)};
    Vec<u32> one;
    one.push(2);
    // The sphere comes from the listed vertices, so an empty triangle list is enough. A single
    // vertex is its own center with radius 0.
    Cluster c = finish_cluster(span(p), move(one), Vec<u8>());
    EXPECT_EQ(c.radius, 0.0f);
    EXPECT_EQ(c.center.v[0], 5.0f);
    Vec<u32> two;
    two.push(0);
    two.push(1);
    // Vertices 0 and 1 lie at x = 0 and x = 2, giving center 1 and radius 1. The unlisted point
    // (5, 5, 5) must not widen the sphere.
    Cluster d = finish_cluster(span(p), move(two), Vec<u8>());
    EXPECT_EQ(d.center.v[0], 1.0f);
    EXPECT_EQ(d.radius, 1.0f);
}

TEST(VertexPack, PackNormal) {
    // Each component maps from -1..1 to 0..1023, with x in the low ten bits, then y and z; the top
    // two bits are set. Zero gives 512, the midpoint 511.5 rounded up. The last case shows NaN
    // becoming 0, and 2 and -3 clamped to the ends.
    struct Case { Float3 n; u32 want; };
    const Case cases[] = {
        {f3(0, 0, 1), 512u | 512u << 10 | 1023u << 20 | 3u << 30},
        {f3(-1, 0, 0), 0u | 512u << 10 | 512u << 20 | 3u << 30},
        {f3(NAN, 2, -3), 0u | 1023u << 10 | 0u << 20 | 3u << 30},
    };
    for (const Case& c : cases) EXPECT_EQ(pack_normal(c.n), c.want);
}

TEST(VertexPack, PackNormalTangent) {
    // The word holds two ten-bit normal coordinates, then a ten-bit tangent angle, then two flag
    // bits.
    auto qu = [](u32 w) { return w & 1023; };
    auto qv = [](u32 w) { return (w >> 10) & 1023; };
    auto k = [](u32 w) { return (w >> 20) & 1023; };
    // Straight down folds to a corner of the coordinate square, so both values reach their
    // maximum.
    u32 down = pack_normal_tangent(f3(0, 0, -1), nullptr, 1.0f);
    EXPECT_EQ(qu(down), 1023u);
    EXPECT_EQ(qv(down), 1023u);
    // A zero normal has no direction and must still give a defined word: the middle of the square,
    // with angle 0 as there is no tangent.
    u32 zero = pack_normal_tangent(f3(0, 0, 0), nullptr, 1.0f);
    EXPECT_EQ(qu(zero), 512u);
    EXPECT_EQ(qv(zero), 512u);
    EXPECT_EQ(k(zero), 0u);
    EXPECT_EQ(zero >> 30, 3u);  // w >= 0 and the top bit
    // Bit 31 stays set and bit 30 carries the sign of w, so a negative w gives 2 instead of 3.
    EXPECT_EQ(pack_normal_tangent(f3(0, 0, 1), nullptr, -1.0f) >> 30, 2u);
    // Normal +z: b1 = (1, 0, 0), b2 = (0, 1, 0) (from the decoded normal, nearly exact).
    Float3 b1 = f3(1, 0, 0), minus_b2 = f3(0, -1, 0), minus_b1 = f3(-1, 0, 0);
    // A full turn is 1024 steps, counted from b1 toward minus b2: a quarter turn gives 256 and a
    // half turn 512.
    EXPECT_EQ(k(pack_normal_tangent(f3(0, 0, 1), &b1, 1.0f)), 0u);
    EXPECT_EQ(k(pack_normal_tangent(f3(0, 0, 1), &minus_b2, 1.0f)), 256u);
    EXPECT_EQ(k(pack_normal_tangent(f3(0, 0, 1), &minus_b1, 1.0f)), 512u);
}

}  // namespace
