// Normals and tangent frames packed into the 32-bit words the game's vertex formats use.
#pragma once
#include "base/types.h"
#include "quarn/glb/model.h"

namespace quarn {

// 10:10:10:2 unsigned normalised: each component c maps [-1, 1] to [0, 1023]; the top two bits
// are set.
u32 pack_normal(const Float3& n);

// An octahedral normal in 10 + 10 bits, the tangent's angle around it in 10 bits (0 without a
// tangent), bit 30 for w >= 0 and bit 31 always set. The angle is measured in the frame the game
// rebuilds from the quantised normal, so the unpacked tangent is the nearest one it can show.
u32 pack_normal_tangent(const Float3& n, const Float3* tangent, f32 w);

}  // namespace quarn
