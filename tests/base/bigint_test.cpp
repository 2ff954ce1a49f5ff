#include <gtest/gtest.h>

#include "base/bigint.h"

using namespace base;

namespace {

using u128 = unsigned __int128;
using Big = BigUint<8>;

Big big_of(u128 v) {
    Big b(u64(v >> 64));
    b.shl(64);
    b.add(Big(u64(v)));
    return b;
}

// The value of a Big that fits in 128 bits; also checks that the count of words in use is exact.
u128 value_of(const Big& b) {
    EXPECT_LE(b.n, 4u);
    if (b.n) EXPECT_NE(b.w[b.n - 1], 0u) << "a top word in use is zero";
    u128 v = 0;
    for (u32 i = b.n; i-- > 0;) v = (v << 32) | b.w[i];
    return v;
}

u32 bit_length(u128 v) {
    u32 n = 0;
    for (; v; v >>= 1) n++;
    return n;
}

const u128 kValues[] = {
    0,
    1,
    0xFFFFFFFFu,
    u128(1) << 32,
    0x123456789ABCDEF0ull,
    (u128(0x0000000100000000ull) << 64) | 0xFFFFFFFF00000001ull,
    (u128(0x7FFFFFFFFFFFFFFFull) << 64) | 0xFFFFFFFFFFFFFFFFull,
};
const u32 kShifts[] = {0, 1, 5, 31, 32, 33, 63, 64, 65, 96, 127};

}  // namespace

// Shifts and the split into high and low bits, at and around word boundaries, against 128-bit
// arithmetic.
TEST(BigUint, ShiftsAndLowBits) {
    for (u128 v : kValues) {
        for (u32 s : kShifts) {
            SCOPED_TRACE(testing::Message() << "value " << u64(v >> 64) << ":" << u64(v) << " shift " << s);
            Big right = big_of(v);
            right.shr(s);
            EXPECT_TRUE(value_of(right) == v >> s);

            Big low = big_of(v);
            low.keep_low(s);
            EXPECT_TRUE(value_of(low) == (s == 0 ? 0 : v & ((u128(1) << s) - 1)));

            // Shifting left and back gives the value again (v < 2^127, so nothing is lost in 8 words).
            Big left = big_of(v);
            left.shl(s);
            EXPECT_EQ(left.bit_length(), v ? bit_length(v) + s : 0u);
            left.shr(s);
            EXPECT_TRUE(value_of(left) == v);
        }
    }
}

// Multiplication, addition, subtraction and division by small numbers, with comparisons, against
// 128-bit arithmetic.
TEST(BigUint, ArithmeticAgainst128Bits) {
    for (u128 v : kValues) {
        u128 small = v >> 40;  // room for the products below
        Big a = big_of(small);
        a.mul_pow10(9);
        a.mul_pow5(3);
        a.add_small(7);
        u128 want = small * 1000000000u * 125 + 7;
        EXPECT_TRUE(value_of(a) == want);

        Big b = big_of(v);
        u32 rem = b.div_small(1000000007u);
        EXPECT_TRUE(value_of(b) == v / 1000000007u);
        EXPECT_EQ(rem, u32(v % 1000000007u));

        Big c = big_of(v);
        Big d = big_of(v >> 3);
        EXPECT_EQ(c.cmp(d), v ? 1 : 0);
        EXPECT_EQ(d.cmp(c), v ? -1 : 0);
        c.sub(d);
        EXPECT_TRUE(value_of(c) == v - (v >> 3));
        c.add(d);
        EXPECT_EQ(c.cmp(big_of(v)), 0);
    }
}

// The bits a float conversion takes from the top of a number, and whether any lie below them.
TEST(BigUint, BitsAtAndBelow) {
    const u128 v = (u128(0x8000000000000001ull) << 64) | 0x0000000000000100ull;
    Big b = big_of(v);
    EXPECT_EQ(b.bit_length(), 128u);
    EXPECT_EQ(b.bits_at(64), 0x8000000000000001ull);
    EXPECT_EQ(b.bits_at(8), u64(v >> 8));
    EXPECT_EQ(b.bits_at(100), u64(v >> 100));
    EXPECT_TRUE(b.any_below(9));
    EXPECT_FALSE(b.any_below(8));
    EXPECT_TRUE(Big(0).is_zero());
    EXPECT_FALSE(Big(0).any_below(64));
}
