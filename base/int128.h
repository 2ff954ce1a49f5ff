// 128-bit unsigned arithmetic without the compiler's helper routines (the DLL would otherwise
// need __udivti3): a full 64x64 product and a division of that product by a 64-bit divisor.
#pragma once
#include "base/types.h"

namespace base {

struct U128 {
    u64 hi = 0;
    u64 lo = 0;
};

inline U128 mul_64x64(u64 a, u64 b) {
    u64 a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32, b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    u64 p0 = a_lo * b_lo, p1 = a_lo * b_hi, p2 = a_hi * b_lo, p3 = a_hi * b_hi;
    u64 mid = (p0 >> 32) + (p1 & 0xFFFFFFFFu) + (p2 & 0xFFFFFFFFu);
    U128 r;
    r.lo = (mid << 32) | (p0 & 0xFFFFFFFFu);
    r.hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);
    return r;
}

// Low 64 bits of n / d (d != 0), by restoring shift-and-subtract division.
inline u64 div_128_by_64_low(U128 n, u64 d) {
    u64 q_lo = 0;
    u64 rem = 0;
    for (int bit = 127; bit >= 0; bit--) {
        u64 top = rem >> 63;
        rem = (rem << 1) | ((bit >= 64 ? (n.hi >> (bit - 64)) : (n.lo >> bit)) & 1);
        if (top || rem >= d) {
            rem -= d;
            if (bit < 64) q_lo |= u64(1) << bit;
        }
    }
    return q_lo;
}

// (a * b) / d with a 128-bit intermediate, keeping the low 64 bits of the quotient.
inline u64 mul_div_u64(u64 a, u64 b, u64 d) { return div_128_by_64_low(mul_64x64(a, b), d); }

}  // namespace base
