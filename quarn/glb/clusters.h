// Meshlet clusters for the game's geometry: triangles put in Morton order of their centroids so
// that neighbours land together, then cut greedily into clusters of at most 128 vertices and 128
// triangles, each with a bounding sphere.
#pragma once
#include "base/span.h"
#include "base/vec.h"
#include "quarn/glb/model.h"

namespace quarn {

inline constexpr base::u32 CLUSTER_MAX_VERTICES = 128;
inline constexpr base::u32 CLUSTER_MAX_TRIANGLES = 128;

struct Cluster {
    base::Vec<u32> vertices;        // global vertex indices, in first-use order
    base::Vec<base::u8> triangles;  // three local indices into `vertices` per triangle
    Float3 center{{0, 0, 0}};       // mean of the vertex positions
    f32 radius = 0;                 // largest distance from `center` to a vertex

    base::usize triangle_count() const { return triangles.len() / 3; }
};

// Sorts the whole triangles of `indices` (a trailing one or two indices stay put) by the Morton
// code of their centroids within the bounding box of all positions; stable, and each triangle
// keeps its own vertex order.
void order_triangles(base::CSpan<Float3> positions, base::Span<u32> indices);

// Cuts the triangle list into clusters in order. Triangles with an index not below
// `vertex_count` or with two equal indices are skipped.
base::Vec<Cluster> build_clusters(base::CSpan<Float3> positions, u64 vertex_count, base::CSpan<u32> indices);

// A cluster of the given vertices and triangles with its bounding sphere. Every vertex index must
// be below positions.len.
Cluster finish_cluster(base::CSpan<Float3> positions, base::Vec<u32> vertices, base::Vec<base::u8> triangles);

}  // namespace quarn
