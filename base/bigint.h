// Non-negative integers of a fixed capacity, for the exact conversions between binary floats and
// decimal text (float_format.cpp, float_parse.cpp). Only what those need: multiplying by a small
// number or a power of five or ten, adding, subtracting, dividing by a small number, shifts and
// comparisons. No heap: each caller picks a capacity that holds the largest value it builds, and
// an operation that would pass it is a broken invariant (an assertion).
//
// The word routines work on `w[0..n)`, little-endian 32-bit words with w[n - 1] != 0 unless
// n == 0; words at and above n are unspecified. BigUint<N> is the fixed-size holder that calls
// them, so the loops exist once whatever the capacity.
#pragma once
#include "base/mem.h"
#include "base/types.h"

namespace base {

namespace bigint {

// Each answers the number of words in use afterwards.
u32 mul_small(u32* w, u32 n, u32 cap, u32 m);
u32 add_small(u32* w, u32 n, u32 cap, u32 a);
u32 mul_pow10(u32* w, u32 n, u32 cap, u32 k);
u32 mul_pow5(u32* w, u32 n, u32 cap, u32 k);
u32 add(u32* w, u32 n, u32 cap, const u32* o, u32 on);
// w -= o; requires w >= o.
u32 sub(u32* w, u32 n, const u32* o, u32 on);
// w /= d (d != 0), the remainder in `rem`.
u32 div_small(u32* w, u32 n, u32 d, u32& rem);
u32 shl(u32* w, u32 n, u32 cap, u32 bits);
u32 shr(u32* w, u32 n, u32 bits);
// w mod 2^bits.
u32 keep_low(u32* w, u32 n, u32 bits);

int cmp(const u32* a, u32 an, const u32* b, u32 bn);
u32 bit_length(const u32* w, u32 n);
// Whether any bit at a position below `bits` is set.
bool any_below(const u32* w, u32 n, u32 bits);
// Bits [from, from + 64) as an integer.
u64 bits_at(const u32* w, u32 n, u32 from);

}  // namespace bigint

template <u32 Words>
struct BigUint {
    static_assert(Words >= 2, "a BigUint holds at least a u64");
    static constexpr u32 kWords = Words;
    u32 w[Words];
    u32 n = 0;  // words in use

    BigUint() = default;
    explicit BigUint(u64 v) : n(v >> 32 ? 2 : (v ? 1 : 0)) {
        w[0] = u32(v);
        w[1] = u32(v >> 32);
    }
    // Copies only the words in use.
    BigUint(const BigUint& o) : n(o.n) { mem_copy(w, o.w, n * sizeof(u32)); }
    BigUint& operator=(const BigUint& o) {
        if (this != &o) {
            n = o.n;
            mem_copy(w, o.w, n * sizeof(u32));
        }
        return *this;
    }

    bool is_zero() const { return n == 0; }
    void mul_small(u32 m) { n = bigint::mul_small(w, n, Words, m); }
    void add_small(u32 a) { n = bigint::add_small(w, n, Words, a); }
    void mul_pow10(u32 k) { n = bigint::mul_pow10(w, n, Words, k); }
    void mul_pow5(u32 k) { n = bigint::mul_pow5(w, n, Words, k); }
    void add(const BigUint& o) { n = bigint::add(w, n, Words, o.w, o.n); }
    // *this -= o; requires *this >= o.
    void sub(const BigUint& o) { n = bigint::sub(w, n, o.w, o.n); }
    // Divides by a small number (not 0), answering the remainder.
    u32 div_small(u32 d) {
        u32 rem;
        n = bigint::div_small(w, n, d, rem);
        return rem;
    }
    void shl(u32 bits) { n = bigint::shl(w, n, Words, bits); }
    void shr(u32 bits) { n = bigint::shr(w, n, bits); }
    // Keeps the bits below position `bits` (*this mod 2^bits).
    void keep_low(u32 bits) { n = bigint::keep_low(w, n, bits); }
    // -1, 0 or 1 as *this is below, equal to or above o.
    int cmp(const BigUint& o) const { return bigint::cmp(w, n, o.w, o.n); }
    u32 bit_length() const { return bigint::bit_length(w, n); }
    bool any_below(u32 bits) const { return bigint::any_below(w, n, bits); }
    u64 bits_at(u32 from) const { return bigint::bits_at(w, n, from); }
};

}  // namespace base
