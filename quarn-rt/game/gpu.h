// The game's routes for pushing changed buffers to the GPU, measured build.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// The buffer-update globals: [0] the start of the mapped range, [1] its size, [2] the third word.
inline constexpr u64 GPU_UPDATE_GLOBALS[3] = {0x9E1DAC0, 0x9E1DAC8, 0x9E1DAD0};
// A relative jump to the copy path, and the first byte after it.
inline constexpr u64 GPU_COPY_ENTRY = 0x9B1CC0;
inline constexpr u64 GPU_COPY_ENTRY_END = 0x9B1CC5;
inline constexpr u64 GPU_CREATE = 0x6DC20;
inline constexpr u64 GPU_MAKE_VIEW = 0x4ECC800;
inline constexpr u64 GPU_MAP = 0x5121690;
inline constexpr u64 GPU_UNMAP = 0x4E8ABE0;

}  // namespace quarn_rt::game
