/*
 * Checks the decimal text that the formatter produces for floating-point values, using the
 * standard library as the reference. Shortest output is held against std::to_chars digits laid out
 * again without an exponent, and fixed-decimal output against snprintf. Chosen values cover ties,
 * carries and the ends of the range. Random bit patterns then come from generators with fixed
 * seeds, so a failing input turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/float_format.h"

using namespace base;

namespace {

std::string s(const String& x) { return std::string(x.data(), x.len()); }

// The buffer must hold the longest text asked for, because snprintf would cut it without an error
// here. The longest case is 5e-324 with 1100 decimals, 1102 characters.
std::string printf_fixed(double v, int decimals) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The shortest round-trip digits from std::to_chars in scientific form, rewritten without an
// exponent the way we write them (zeros after the digits of a large value, as in "1e21" ->
// "1000000000000000000000"; to_chars' own fixed form prints a large value's exact integer instead).
template <class F>
std::string to_chars_shortest(F v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string sign;
    if (sci[0] == '-') { sign = "-"; sci.erase(0, 1); }
    size_t e = sci.find('e');
    int exp10 = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : sci.substr(0, e)) if (c != '.') digits += c;
    if (digits == "0") return sign + "0";
    // The three layouts follow from k: 0.00125 has digits 125 and k = -2, so two zeros follow
    // "0."; 123456.789 has k = 6 of 9 digits, so the point falls inside them; 1e21 has one digit
    // and k = 22, so 21 zeros are appended.
    int k = exp10 + 1;  // value = 0.digits * 10^k
    int n = int(digits.size());
    if (k <= 0) return sign + "0." + std::string(size_t(-k), '0') + digits;
    if (k < n) return sign + digits.substr(0, size_t(k)) + "." + digits.substr(size_t(k));
    return sign + digits + std::string(size_t(k - n), '0');
}

// Drawing raw bits spreads the values over all exponents, subnormals included. Infinities and NaN
// are drawn again, since to_chars_shortest needs an exponent to parse and "inf" has none.
double random_double(std::mt19937_64& rng) {
    for (;;) {
        u64 bits = rng();
        double d;
        std::memcpy(&d, &bits, 8);
        if (std::isfinite(d)) return d;
    }
}

float random_float(std::mt19937_64& rng) {
    for (;;) {
        u32 bits = u32(rng());
        float f;
        std::memcpy(&f, &bits, 4);
        if (std::isfinite(f)) return f;
    }
}

}  // namespace

TEST(FloatFormat, ShortestKnownValues) {
    struct Case { double v; const char* text; } cases[] = {
        {0.0, "0"}, {-0.0, "-0"}, {1.0, "1"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {100.0, "100"},
        {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {123456.789, "123456.789"},
        {0.30000000000000004, "0.30000000000000004"}, {5e-324, nullptr},
        {std::numeric_limits<double>::max(), nullptr}, {std::numeric_limits<double>::min(), nullptr},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const Case& c : cases) {
        // A null text means the expected value is computed by to_chars_shortest instead of being
        // written out by hand.
        std::string want = c.text ? c.text : to_chars_shortest(c.v);
        EXPECT_EQ(s(shortest_text(c.v)), want) << c.v;
    }
    EXPECT_EQ(s(shortest_text(std::numeric_limits<double>::quiet_NaN())), "NaN");
    EXPECT_EQ(s(shortest_text(-std::numeric_limits<double>::infinity())), "-inf");
    EXPECT_EQ(s(shortest_text(std::numeric_limits<float>::infinity())), "inf");
    // f32 values print by their own width, not by the double they widen to.
    EXPECT_EQ(s(shortest_text(0.1f)), "0.1");
    EXPECT_EQ(s(shortest_text(16777216.0f)), "16777216");
    // The literal rounds to the smallest subnormal float, 2^-149 or about 1.4e-45, and the single
    // digit 1 is enough to identify it.
    EXPECT_EQ(s(shortest_text(1.0e-45f)), "0.000000000000000000000000000000000000000000001");
}

TEST(FloatFormat, ShortestMatchesToCharsOnRandomBits) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; i++) {
        double d = random_double(rng);
        ASSERT_EQ(s(shortest_text(d)), to_chars_shortest(d)) << std::hexfloat << d;
        float f = random_float(rng);
        ASSERT_EQ(s(shortest_text(f)), to_chars_shortest(f)) << std::hexfloat << f;
    }
    // Powers of two (the uneven gap below them) and their neighbours, across the whole range.
    for (int e = -1074; e <= 1023; e++) {
        // The range starts at the smallest subnormal, 2^-1074, whose lower neighbour is zero, and
        // ends at the highest power of two a double holds.
        double p = std::ldexp(1.0, e);
        for (double d : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)}) {
            if (!std::isfinite(d)) continue;
            ASSERT_EQ(s(shortest_text(d)), to_chars_shortest(d)) << std::hexfloat << d;
        }
    }
    for (int e = -149; e <= 127; e++) {
        float p = std::ldexp(1.0f, e);
        for (float f : {p, std::nextafter(p, 0.0f), std::nextafter(p, INFINITY)}) {
            if (!std::isfinite(f)) continue;
            ASSERT_EQ(s(shortest_text(f)), to_chars_shortest(f)) << std::hexfloat << f;
        }
    }
}

// The exponent belongs to the form 0.digits * 10^exponent, so 0.00125 = 0.125 * 10^-2 gives -2.
// Zero and NaN have no digits to report and return false.
TEST(FloatFormat, ShortestDigitsRecord) {
    ShortestDigits sd;
    ASSERT_TRUE(shortest_digits(-0.00125, sd));
    EXPECT_EQ(std::string(sd.digits, sd.len), "125");
    EXPECT_EQ(sd.exponent, -2);
    EXPECT_TRUE(sd.negative);
    EXPECT_FALSE(shortest_digits(0.0, sd));
    EXPECT_FALSE(shortest_digits(std::numeric_limits<float>::quiet_NaN(), sd));
}

// Exact ties go to the even digit, so 0.5 gives "0" while 1.5 and 2.5 both give "2". 999.9999 at
// two places carries into a new leading digit, "1000.00", and -0.00004 at four places keeps its
// sign, "-0.0000".
TEST(FloatFormat, FixedMatchesPrintf) {
    struct Case { double v; int decimals; } cases[] = {
        {0.5, 0}, {1.5, 0}, {2.5, 0}, {0.125, 2}, {0.375, 2}, {-0.00004, 4}, {9.99995, 4},
        {999.9999, 2}, {1e300, 3}, {5e-324, 1100}, {0.1, 30}, {-0.0, 2}, {123.456, 0},
        {std::numeric_limits<double>::max(), 5}, {0.12345f, 4}, {1.0, 4}, {99.5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s(fixed_text(c.v, u32(c.decimals))), printf_fixed(c.v, c.decimals)) << c.v << " ." << c.decimals;

    std::mt19937_64 rng(777);
    std::uniform_int_distribution<int> places(0, 40);
    for (int i = 0; i < 5000; i++) {
        double d = random_double(rng);
        int n = places(rng);
        ASSERT_EQ(s(fixed_text(d, u32(n))), printf_fixed(d, n)) << std::hexfloat << d << " ." << n;
        // Values of an ordinary magnitude, where rounding at the last place matters most.
        double m = std::ldexp(double(rng() >> 11), -int(rng() % 60));
        // m is a 53-bit integer divided by a power of two, which is exact, so it lies below 2^53
        // and gets 0 to 7 decimals.
        ASSERT_EQ(s(fixed_text(m, u32(n % 8))), printf_fixed(m, n % 8)) << std::hexfloat << m;
    }
    EXPECT_EQ(s(fixed_text(std::numeric_limits<double>::quiet_NaN(), 2)), "NaN");
}

TEST(FloatFormat, FmtPlaceholders) {
    // The float nearest -1.005 lies slightly closer to zero than that, so two decimals give -1.00
    // and not -1.01.
    EXPECT_EQ(s(format("{} {} {:.3} {:>8.2}|", 0.25, 1.5f, 2.0, -1.005f)), "0.25 1.5 2.000    -1.00|");
    EXPECT_EQ(s(format("{:.0}", 2.5)), "2");
}
