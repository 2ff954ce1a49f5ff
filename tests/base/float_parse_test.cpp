// Decimal-to-float conversion against glibc's strtod/strtof, which round correctly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/float_parse.h"

using namespace base;

namespace {

u64 bits64(f64 v) { u64 b; std::memcpy(&b, &v, 8); return b; }
u32 bits32(f32 v) { u32 b; std::memcpy(&b, &v, 4); return b; }

// Compares bit patterns, so that 0 and -0 count as different. The float is parsed from the text
// itself and not narrowed from the double, since rounding twice can give another result. A failed
// ASSERT leaves only this helper; the caller's loop goes on with its next input.
void expect_matches_libc(const std::string& text) {
    auto d = parse_f64(Str(text.data(), text.size()));
    auto f = parse_f32(Str(text.data(), text.size()));
    ASSERT_TRUE(d.is_some()) << text;
    ASSERT_TRUE(f.is_some()) << text;
    EXPECT_EQ(bits64(*d), bits64(std::strtod(text.c_str(), nullptr))) << text;
    EXPECT_EQ(bits32(*f), bits32(std::strtof(text.c_str(), nullptr))) << text;
}

// Many of these sit next to a rounding boundary. 9007199254740993 is 2^53 + 1, a tie that goes
// down to the even 2^53, while the same number with a far 1 after the point must go up.
// 2.4703282292062327e-324 is just under half the smallest subnormal and becomes 0; the one ending
// in 28 is just over and becomes 2^-1074. Inputs that are too large must still give a value,
// infinity, and not none.
TEST(FloatParse, BoundaryValuesMatchStrtod) {
    const char* cases[] = {
        "0", "-0", "0.0", "1", "-1", "007", "1.5", "0.1", "0.2", "0.3", "3.14159265358979323846",
        "1e23", "8.988465674311579e307", "1.7976931348623157e308", "1.7976931348623158e308",
        "1.7976931348623159e308", "1e309", "-1e400", "2.2250738585072014e-308",
        "2.2250738585072011e-308", "2.225073858507201136057409796709131975934819546351645648e-308",
        "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
        "2.47032822920623272088e-324", "1e-324", "1e-400", "5e-324", "3e-324",
        "9007199254740993", "9007199254740992.5", "9007199254740993.0000000000000000001",
        "18014398509481985", "123456789012345678901234567890", "0.000000000000000000000000000001",
        // float boundaries
        "3.4028234663852886e38", "3.4028235677973366e38", "3.4028235677973367e38", "3.40282357e38",
        "1.17549435e-38", "1.4e-45", "7.006492321624085e-46", "7.006492321624086e-46", "1e-46",
        "16777217", "16777217.000001", "8388608.5", "8388609.5", "8388608.50000000001",
        "4503599627370496.5", "4503599627370497.5", "4503599627370496.51", "0.000000000000000000000000001", "0.1e1", "1E+2", "1e-2", "12345e-30", "1e22", "1e-22",
        "1e23", "4.35679e-10", "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791.9999999999999999999999999999999999999999999999999999999999999999999999",
    };
    for (const char* c : cases) expect_matches_libc(c);
}

TEST(FloatParse, RandomInputsMatchStrtod) {
    std::mt19937_64 rng(12345);
    char buf[128];
    for (int i = 0; i < 20000; i++) {
        // Random doubles printed at various precisions, so both sides of many halfway points show up.
        u64 b = rng();
        f64 v;
        std::memcpy(&v, &b, 8);
        if (!std::isfinite(v)) continue;
        // 1 to 25 significant digits: short texts land away from the double they came from, long
        // ones very close to it.
        int prec = int(rng() % 25);
        std::snprintf(buf, sizeof buf, "%.*e", prec, v);
        expect_matches_libc(buf);
        // Random floats, printed as exact halfway-ish decimals.
        u32 fb = u32(rng());
        f32 fv;
        std::memcpy(&fv, &fb, 4);
        if (!std::isfinite(fv)) continue;
        std::snprintf(buf, sizeof buf, "%.*g", int(rng() % 12 + 1), double(fv));
        expect_matches_libc(buf);
    }
    // Random digit strings with random exponents.
    for (int i = 0; i < 5000; i++) {
        std::string t;
        int len = int(rng() % 40) + 1;
        for (int k = 0; k < len; k++) t += char('0' + rng() % 10);
        if (rng() % 2) t.insert(rng() % t.size(), ".");
        if (t[0] == '.') t = "0" + t;
        if (t.back() == '.') t += "0";
        // The exponent runs from -350 to 349, so with up to 40 digits in front the inputs also
        // reach overflow and underflow.
        t += "e" + std::to_string(int(rng() % 700) - 350);
        expect_matches_libc(t);
    }
}

TEST(FloatParse, ExactHalfwayPointsNeedAllDigits) {
    // The halfway point between the two doubles nearest 1 + 2^-52, written exactly, then nudged by
    // a far digit: the rounding direction is decided by the last digit alone.
    std::string half = "1.00000000000000033306690738754696212708950042724609375";
    // This is 1 + 1.5 * 2^-52. The exact tie goes to the even neighbour, 1 + 2^-51, and so do the
    // two texts nudged upwards; only the one just below the tie gives 1 + 2^-52.
    expect_matches_libc(half);
    expect_matches_libc(half + "000000000000000000001");
    std::string far = half + std::string(900, '0') + "1";  // past the kept digits
    expect_matches_libc(far);
    std::string under = "1.000000000000000333066907387546962127089500427246093749" + std::string(900, '9');
    expect_matches_libc(under);
}

// One input for parse_f64_prefix: under the given syntax it must consume exactly `used` bytes from
// the start of the text and leave the rest.
struct PrefixCase {
    const char* text;
    DecimalSyntax syntax;
    usize used;  // 0: no number
};

// The default syntax takes a leading plus, a leading point and a trailing point, while
// JSON_DECIMAL refuses the first two and stops before the third, so "5.e3" is 5 there and 5000 in
// the default. An exponent without digits is left unread: "1e+" uses one byte.
TEST(FloatParse, PrefixSyntax) {
    const DecimalSyntax loose{};
    const PrefixCase cases[] = {
        {"12abc", loose, 2},      {"-3.5,", loose, 4},     {"+3", loose, 2},     {"+3", JSON_DECIMAL, 0},
        {".5", loose, 2},         {".5", JSON_DECIMAL, 0}, {"5.", loose, 2},     {"5.", JSON_DECIMAL, 1},
        {"5.e3", loose, 4},       {"5.e3", JSON_DECIMAL, 1}, {"1e", loose, 1},   {"1e+", loose, 1},
        {"1e+5x", loose, 4},      {"-", loose, 0},         {".", loose, 0},      {"", loose, 0},
        {"-.e1", loose, 0},       {"1E-2]", JSON_DECIMAL, 4}, {"inf", loose, 0}, {" 1", loose, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_f64_prefix(Str(c.text), c.syntax);
        if (c.used == 0) {
            EXPECT_TRUE(r.is_none()) << c.text;
        } else {
            ASSERT_TRUE(r.is_some()) << c.text;
            EXPECT_EQ(r->used, c.used) << c.text;
            // strtod gets only the consumed bytes, because on the whole text it could read further
            // than the syntax allows.
            std::string taken(c.text, c.used);
            EXPECT_EQ(bits64(r->value), bits64(std::strtod(taken.c_str(), nullptr))) << c.text;
        }
    }
    // Unlike the prefix form, the whole text must be a number, so trailing characters or an empty
    // text give none.
    EXPECT_TRUE(parse_f64(Str("1.5x")).is_none());
    EXPECT_TRUE(parse_f32(Str("")).is_none());
    EXPECT_EQ(bits64(*parse_f64(Str("-0"))), bits64(-0.0));
    // These twenty-digit exponents do not fit in 64 bits, so the result must not depend on a
    // wrapped exponent: a nonzero number goes to infinity or to a signed zero, and a zero stays
    // zero.
    EXPECT_EQ(*parse_f64(Str("1e99999999999999999999")), HUGE_VAL);
    EXPECT_EQ(bits64(*parse_f64(Str("-1e-99999999999999999999"))), bits64(-0.0));
    EXPECT_EQ(*parse_f64(Str("0e99999999999")), 0.0);
}

}  // namespace

namespace {

// The fast path answers exactly strtod's value or nothing; `want_answer` says it must answer.
void expect_fast_path(u64 w, i32 q, bool want_answer) {
    char text[64];
    std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(w), q);
    Option<f64> v = decimal_to_f64_fast(w, q);
    if (want_answer) EXPECT_TRUE(v.is_some()) << text;
    // An answer is compared even when none was required, so a false `answers` in the table permits
    // a correct value as well as none.
    if (v) EXPECT_EQ(bits64(*v), bits64(std::strtod(text, nullptr))) << text;
}

}  // namespace

TEST(FloatParse, FastPathIsExactOnHardCases) {
    // Each case stands for w * 10^q.
    struct Case { u64 w; i32 q; bool answers; };
    const Case cases[] = {
        {9007199254740993ull, 0, false},                   // 2^53 + 1: halfway, left to the exact path
        {9007199254740995ull, 0, true},                    // 2^53 + 3: ties up to even
        {18446744073709551615ull, 0, true},                // 2^64 - 1
        {10000000000000000000ull, -19, false},             // 1.0 exactly: looks like a halfway point
        {1, 0, true}, {1, -1, true}, {3, -1, true},        // 0.1, 0.3
        {17976931348623157ull, 292, false},               // DBL_MAX: outside the table
        {22250738585072014ull, -324, false},               // DBL_MIN: outside the table
        {12345678901234567ull, -21, true},                 // a full-precision glTF coordinate
        {7205759403792793ull, -16, true},                  // 0.72057594037927933 (2^56 / 10^17)
        {9999999999999999999ull, -19, true},               // just below 1
        {9999999999999999999ull, 55, true},                // the table's ends
        {1, -55, true}, {1, 55, true},
        {4503599627370497ull, -15, true},                  // 4.503599627370497: one past 2^52
        {2470328229206232ull, -339, false},                // subnormal: left to the exact path
        {89255ull, -22, true}, {8925500000000000000ull, -40, true},
    };
    for (const Case& c : cases) expect_fast_path(c.w, c.q, c.answers);

    // Every decimal a shortest round trip of a random double prints, with 16 to 19 digits, and
    // random 19-digit integers over every exponent of the table.
    std::mt19937_64 rng(20);
    for (int i = 0; i < 200000; i++) {
        // Clears the sign bit, since the fast path takes an unsigned w.
        u64 bits = rng() & ~(u64(1) << 63);
        f64 v;
        std::memcpy(&v, &bits, 8);
        if (!std::isfinite(v) || v == 0) continue;
        char text[40];
        std::snprintf(text, sizeof text, "%.*e", int(15 + i % 4), v);  // 16 to 19 digits
        std::string s(text);
        size_t e = s.find('e');
        std::string mant = s.substr(0, e);
        mant.erase(mant.find('.'), 1);
        // Dropping the point turns the digits into an integer, so the exponent falls by the number
        // of decimals: 16 digits with e+05 give q = 5 - 15 = -10.
        i32 q = std::atoi(s.c_str() + e + 1) - i32(mant.size() - 1);
        expect_fast_path(std::strtoull(mant.c_str(), nullptr, 10), q, false);
        u64 w = rng() % 10000000000000000000ull + 1;
        // w is 1 to 10^19, which fits in 64 bits, and q runs from -55 to 55.
        expect_fast_path(w, i32(rng() % 111) - 55, false);
    }
}
