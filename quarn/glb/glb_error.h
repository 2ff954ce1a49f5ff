// The one error of reading a .glb file. Each code has a fixed message, which is what the caller
// logs and shows to the player.
#pragma once
#include "base/str.h"
#include "base/types.h"

namespace quarn {

enum class GlbError : base::u8 {
    Truncated = 0,
    BadMagic = 1,
    BadVersion = 2,
    MissingJson = 3,
    InvalidJson = 4,
    MissingBin = 5,
    BadAccessor = 6,
    NoTriangles = 7,
    // The scene would place more meshes, or build more vertices or indices, than the reader's
    // limits allow (GLB_LIMITS in glb.h): a shared-child graph that expands exponentially, or a
    // file that reuses one large accessor many times.
    TooLarge = 8,
    // A node's transform holds a number that is not finite (1e400 reads as infinity), or places
    // the mesh's positions beyond the range the model may use.
    BadTransform = 9,
    // The JSON chunk holds more values than the reader parses (JSON_MAX_VALUES in json.h).
    JsonTooLarge = 10,
};

base::Str glb_error_text(GlbError e);

}  // namespace quarn
