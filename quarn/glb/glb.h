// The .glb reader: the bytes of one glTF 2.0 binary file turned into one GlbModel. Every triangle
// of the file's scene is flattened into one vertex and index list in world space and in the
// game's axes, with per-vertex attributes, a material per triangle, a named index range per placed
// mesh, the first skin and the materials with their encoded images. Only the subset of glTF the
// weapon-model replacement needs is read; everything else in the file is ignored.
//
// The files come from players and mod sites, and the reader runs on the game's thread: every
// offset is bounds-checked, and the work a file can ask for is capped (GlbLimits).
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/span.h"
#include "base/vec.h"
#include "quarn/glb/glb_error.h"
#include "quarn/glb/json.h"
#include "quarn/glb/model.h"

namespace quarn {

// Caps on what one file may make the reader do; no real model comes near them. Past any of
// them the read fails with GlbError::TooLarge. A node reachable by many paths is placed once
// per path, so a small file of shared children could otherwise ask for exponential work.
struct GlbLimits {
    u64 max_walk_steps;  // node visits and pushes of the scene walk and parent-chain steps
    u64 max_instances;   // mesh placements
    u64 max_vertices;    // merged vertices
    u64 max_indices;     // merged indices
    // Primitives merged, counted once per placement of their mesh: empty ones cost work too.
    u64 max_primitives = u64(1) << 18;
};
inline constexpr GlbLimits GLB_LIMITS{u64(1) << 20, u64(1) << 16, u64(1) << 22, u64(1) << 24, u64(1) << 18};

base::Result<GlbModel, GlbError> read_glb(base::Bytes file, const GlbLimits& limits = GLB_LIMITS);

// The container and JSON stage of read_glb: the file's chunks, and its JSON parsed (the tree's
// strings are slices of `file`).
struct GlbDocument {
    JsonTree json;
    base::Option<base::Bytes> bin;
};
base::Result<GlbDocument, GlbError> read_glb_document(base::Bytes file);

// ---------------------------------------------------------------------------------------------
// Pieces of the reader, exposed for tests and tools.

// One placement of a glTF mesh.
struct MeshInstance {
    u64 mesh;
    Mat4 world;
};

Mat4 mat4_mul(const Mat4& a, const Mat4& b);

// One local matrix per entry of `nodes` (an Array, or anything else for none): "matrix" when it
// has exactly 16 entries (non-numbers keep the identity's entry), else T * R * S.
base::Vec<Mat4> node_local_matrices(const JsonValue* nodes);

// The placements of the file's scene: the scene walk, else the parent chains, else every mesh
// once with identity. TooLarge past the limits.
base::Result<base::Vec<MeshInstance>, GlbError> flatten_scene(const JsonValue& root, const GlbLimits& limits);

// Appends a, b, c, or a, c, b when `flip` (a mirrored placement keeps its front faces).
void push_triangle(bool flip, base::Vec<u32>& list, u32 a, u32 b, u32 c);

}  // namespace quarn
