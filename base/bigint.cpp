#include "base/bigint.h"

#include "base/panic.h"

// Each routine takes the words in use by value and answers the new count: were the count reached
// through a pointer, every store to a word could change it and the loops would reload it.
namespace base::bigint {
namespace {

u32 trimmed(const u32* w, u32 n) {
    while (n && w[n - 1] == 0) n--;
    return n;
}

u32 with_carry(u32* w, u32 n, u32 cap, u64 carry) {
    if (carry) {
        BASE_ASSERT(n < cap);
        w[n++] = u32(carry);
    }
    return n;
}

bool bit(const u32* w, u32 n, u32 i) { return i / 32 < n && ((w[i / 32] >> (i % 32)) & 1); }

constexpr u32 kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

}  // namespace

u32 mul_small(u32* w, u32 n, u32 cap, u32 m) {
    u64 carry = 0;
    for (u32 i = 0; i < n; i++) {
        u64 t = u64(w[i]) * m + carry;
        w[i] = u32(t);
        carry = t >> 32;
    }
    return with_carry(w, n, cap, carry);
}

u32 add_small(u32* w, u32 n, u32 cap, u32 a) {
    u64 carry = a;
    for (u32 i = 0; i < n && carry; i++) {
        u64 t = u64(w[i]) + carry;
        w[i] = u32(t);
        carry = t >> 32;
    }
    return with_carry(w, n, cap, carry);
}

u32 mul_pow10(u32* w, u32 n, u32 cap, u32 k) {
    // 10^9 is the largest power of ten below 2^32.
    for (; k >= 9; k -= 9) n = mul_small(w, n, cap, 1000000000u);
    return k ? mul_small(w, n, cap, kPow10[k]) : n;
}

u32 mul_pow5(u32* w, u32 n, u32 cap, u32 k) {
    // 5^13 is the largest power of five below 2^32.
    for (; k >= 13; k -= 13) n = mul_small(w, n, cap, 1220703125u);
    u32 m = 1;
    while (k--) m *= 5;
    return m != 1 ? mul_small(w, n, cap, m) : n;
}

u32 add(u32* w, u32 n, u32 cap, const u32* o, u32 on) {
    u32 m = n > on ? n : on;
    u64 carry = 0;
    for (u32 i = 0; i < m; i++) {
        u64 t = u64(i < n ? w[i] : 0) + (i < on ? o[i] : 0) + carry;
        w[i] = u32(t);
        carry = t >> 32;
    }
    return with_carry(w, m, cap, carry);
}

u32 sub(u32* w, u32 n, const u32* o, u32 on) {
    i64 borrow = 0;
    for (u32 i = 0; i < n; i++) {
        i64 t = i64(w[i]) - (i < on ? i64(o[i]) : 0) - borrow;
        borrow = t < 0;
        w[i] = u32(t + (borrow << 32));
    }
    return trimmed(w, n);
}

u32 div_small(u32* w, u32 n, u32 d, u32& rem) {
    u64 r = 0;
    for (u32 i = n; i-- > 0;) {
        u64 cur = (r << 32) | w[i];
        w[i] = u32(cur / d);
        r = cur % d;
    }
    rem = u32(r);
    return trimmed(w, n);
}

u32 shl(u32* w, u32 n, u32 cap, u32 bits) {
    if (n == 0 || bits == 0) return n;
    u32 words = bits / 32, b = bits % 32;
    BASE_ASSERT(n + words + 1 <= cap);
    // From the top down, so that no word is read after it was overwritten.
    w[n + words] = 0;
    for (u32 i = n; i-- > 0;) {
        u32 v = w[i];
        if (b) {
            w[i + words + 1] |= v >> (32 - b);
            w[i + words] = v << b;
        } else {
            w[i + words] = v;
        }
    }
    for (u32 i = 0; i < words; i++) w[i] = 0;
    return trimmed(w, n + words + 1);
}

u32 shr(u32* w, u32 n, u32 bits) {
    u32 words = bits / 32, b = bits % 32;
    if (words >= n) return 0;
    // From the bottom up: word i takes from words i + words and i + words + 1.
    u32 m = n - words;
    if (b == 0) {
        for (u32 i = 0; i < m; i++) w[i] = w[i + words];
        return m;
    }
    for (u32 i = 0; i + 1 < m; i++) w[i] = (w[i + words] >> b) | (w[i + words + 1] << (32 - b));
    w[m - 1] = w[n - 1] >> b;
    return trimmed(w, m);
}

u32 keep_low(u32* w, u32 n, u32 bits) {
    u32 words = bits / 32, b = bits % 32;
    if (words >= n) return n;
    if (b == 0) return trimmed(w, words);
    w[words] &= (u32(1) << b) - 1;
    return trimmed(w, words + 1);
}

int cmp(const u32* a, u32 an, const u32* b, u32 bn) {
    if (an != bn) return an < bn ? -1 : 1;
    for (u32 i = an; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

u32 bit_length(const u32* w, u32 n) {
    if (n == 0) return 0;
    return (n - 1) * 32 + (32 - u32(__builtin_clz(w[n - 1])));
}

bool any_below(const u32* w, u32 n, u32 bits) {
    for (u32 i = 0; i < n && i * 32 < bits; i++) {
        u32 word = w[i];
        if ((i + 1) * 32 > bits) word &= (u32(1) << (bits % 32)) - 1;
        if (word) return true;
    }
    return false;
}

u64 bits_at(const u32* w, u32 n, u32 from) {
    u64 r = 0;
    for (u32 k = 0; k < 64; k++)
        if (bit(w, n, from + k)) r |= u64(1) << k;
    return r;
}

}  // namespace base::bigint
