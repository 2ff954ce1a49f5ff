// What the reader derives after merging: smooth normals and tangents for files that lack them
// (computed on the merged model, in the game's axes), and the first skin.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/span.h"
#include "base/vec.h"
#include "quarn/glb/glb_error.h"
#include "quarn/glb/json.h"
#include "quarn/glb/model.h"

namespace quarn {

// Area-weighted vertex normals: each whole triangle whose indices are all in range adds its
// unnormalised face normal to its three vertices; sums too short to normalise give (0, 0, 1).
base::Vec<Float3> smooth_normals(base::CSpan<Float3> positions, base::CSpan<u32> indices);

// Per-vertex tangents from the uv gradients, orthogonalised against the normal, with w the
// handedness; vertices without a usable gradient get a tangent perpendicular to the normal.
// `normals` and `uvs` have one entry per position.
base::Vec<Float4> compute_tangents(base::CSpan<Float3> positions, base::CSpan<Float3> normals,
                                   base::CSpan<Float2> uvs, base::CSpan<u32> indices);

// The first entry of "skins": joint names (the node's "name", else "joint_<position>") and the
// inverse bind matrices. Fails only through the matrices' accessor.
base::Result<GlbSkin, GlbError> read_skin(const JsonValue& root, base::Option<base::Bytes> bin);

}  // namespace quarn
