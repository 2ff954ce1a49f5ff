/*
 * Maps each GlbError code to the fixed English text for it, through one switch with no state and
 * no allocation in the function itself.
 */
#include "quarn/glb/glb_error.h"

namespace quarn {

base::Str glb_error_text(GlbError e) {
    switch (e) {
        case GlbError::Truncated: return "GLB data is truncated";
        case GlbError::BadMagic: return "invalid GLB magic (expected 'glTF')";
        case GlbError::BadVersion: return "unsupported GLB version (expected 2)";
        case GlbError::MissingJson: return "GLB is missing the JSON chunk";
        case GlbError::InvalidJson: return "GLB JSON chunk is invalid";
        case GlbError::MissingBin: return "GLB is missing the BIN chunk";
        case GlbError::BadAccessor: return "invalid glTF accessor or bufferView";
        case GlbError::NoTriangles: return "GLB contains no triangle geometry";
        case GlbError::TooLarge: return "GLB scene is too large (too many mesh placements, primitives, vertices or indices)";
        case GlbError::BadTransform: return "a glTF node's transform is not finite or moves the model out of range";
        case GlbError::JsonTooLarge: return "GLB JSON chunk holds too many values";
    }
    // Reached only by a value outside the listed enumerators, such as a cast integer. The switch
    // has no default case, so compilers that check enum switches can point out a newly added code
    // without a text.
    return "GLB error";
}

}  // namespace quarn
