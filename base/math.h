// Single-precision square root as one SSE instruction on every build. `__builtin_sqrtf` would
// call the C library's sqrtf where errno is honoured (the DLL's target, unoptimised native
// builds), and the DLL has no C library.
#pragma once
#include "base/types.h"

namespace base {

inline f32 sqrt_f32(f32 x) {
    typedef f32 F32x4 __attribute__((vector_size(16)));
    F32x4 v = {x, 0, 0, 0};
    return __builtin_ia32_sqrtss(v)[0];
}

}  // namespace base
