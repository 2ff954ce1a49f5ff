/*
 * Checks the host's clock, its 128-bit division helper and the link to the host. The clock tests
 * set a fake counter and frequency, and the link tests alter the shared QUARN_LINK, which
 * test_host::install sets up again.
 */
#include <gtest/gtest.h>

#include "base/int128.h"
#include "quarn-rt/host.h"
#include "support/test_host.h"

using namespace quarn_rt;

TEST(Clock, MicrosecondsFromCounterAndFrequency) {
    test_host::install();
    // Zero and negative frequencies give 0 instead of a division. Fractions are cut off: 123456789
    // ticks at 10 MHz are 12345678.9 us. The last row overflows 64 bits and keeps the low ones,
    // 2^64 - 1000000.
    struct Case { int64_t freq, count; uint64_t want; } cases[] = {
        {0, 123456, 0},
        {-5, 123456, 0},
        {1000000, 42, 42},
        {10000000, 123456789, 12345678},
        // counter * 1e6 needs more than 64 bits: 2^62 * 10^6 / 3e9
        {3000000000LL, int64_t(1) << 62, uint64_t((static_cast<unsigned __int128>(uint64_t(1) << 62) * 1000000u) / 3000000000u)},
        {1, INT64_MAX, uint64_t(static_cast<unsigned __int128>(uint64_t(INT64_MAX)) * 1000000u)},
    };
    for (auto& c : cases) {
        test_host::set_frequency(c.freq);
        test_host::set_counter(c.count);
        EXPECT_EQ(clock_us(), c.want) << c.freq << " " << c.count;
    }
    test_host::set_frequency(1000000);
    test_host::set_counter(61234567);
    EXPECT_EQ(now_ms(), 61234u);
}

TEST(Int128, DivisionMatchesCompiler) {
    uint64_t vals[] = {0, 1, 3, 1000000, 0xFFFFFFFFull, 0x123456789ABCDEFull, ~0ull, 1ull << 63};
    for (uint64_t a : vals)
        for (uint64_t b : vals)
            for (uint64_t d : vals) {
                if (d == 0) continue;
                unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
                // The quotient itself may exceed 64 bits, as with ~0 * ~0 / 1; both sides then
                // keep its low half.
                EXPECT_EQ(base::mul_div_u64(a, b, d), uint64_t(p / d)) << a << " " << b << " " << d;
            }
}

TEST(Link, ValidNeedsPointerMagicAndReady) {
    test_host::install();
    EXPECT_TRUE(link_valid());
    QUARN_LINK.host_ready = 0;
    EXPECT_FALSE(link_valid());
    // Each part is put back before the next is broken, so one cause explains each refusal.
    QUARN_LINK.host_ready = 1;
    QUARN_LINK.magic[7] = '2';
    EXPECT_FALSE(link_valid());
    QUARN_LINK.magic[7] = '1';
    statics().link_ptr = nullptr;
    EXPECT_FALSE(link_valid());
    test_host::install();
}

TEST(Link, ModCountZeroIsOne) {
    test_host::install();
    QUARN_LINK.mod_count = 0;
    EXPECT_EQ(mod_count(), 1);
    QUARN_LINK.mod_count = 3;
    EXPECT_EQ(mod_count(), 3);
}
