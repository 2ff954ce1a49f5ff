#include "base/float_parse.h"

#include "base/bigint.h"

namespace base {
namespace {

// The digits of a decimal number with leading and trailing zeros removed:
// value = 0.d1 d2 ... dn * 10^(point), d1 != 0 (n == 0 for zero).
//
// Only the first kMaxDigits significant digits are kept. A halfway point between two doubles has
// at most 767 significant digits, so when a longer input has a non-zero tail, a single 1 digit
// standing for that tail after the kept digits keeps every comparison with a halfway point
// exact (the classic "sticky digit").
constexpr u32 kMaxDigits = 800;

struct Decimal {
    u8 digits[kMaxDigits + 1];
    u32 n = 0;
    i64 point = 0;
    bool negative = false;
};

// Exponents are saturated well outside the range where anything but zero or infinity results.
constexpr i64 kExpClamp = 100000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Scans the syntax of the header and fills `d`; answers the bytes taken, 0 for no number.
usize scan_decimal(Str s, DecimalSyntax syntax, Decimal& d) {
    usize i = 0;
    const usize len = s.len;
    const char* p = s.ptr;
    if (i < len && (p[i] == '-' || (syntax.plus_sign && p[i] == '+'))) {
        d.negative = p[i] == '-';
        i++;
    }
    usize int_start = i;
    while (i < len && is_digit(p[i])) i++;
    usize int_end = i;
    usize frac_start = i, frac_end = i;
    if (i < len && p[i] == '.') {
        usize j = i + 1;
        while (j < len && is_digit(p[j])) j++;
        bool has_frac = j > i + 1;
        bool has_int = int_end > int_start;
        if (has_frac ? (has_int || syntax.bare_point) : (has_int && syntax.bare_point)) {
            frac_start = i + 1;
            frac_end = j;
            i = j;
        }
    }
    if (int_end == int_start && frac_end == frac_start) return 0;

    // Significant digits. `point` counts the integer digits after leading zeros.
    i64 point = 0;
    bool seen_nonzero = false;
    bool truncated = false;
    auto take = [&](char c, bool integer_part) {
        if (!seen_nonzero) {
            if (c == '0') {
                if (!integer_part) point--;
                return;
            }
            seen_nonzero = true;
        }
        if (integer_part) point++;
        if (d.n < kMaxDigits) d.digits[d.n++] = u8(c - '0');
        else if (c != '0') truncated = true;
    };
    for (usize k = int_start; k < int_end; k++) take(p[k], true);
    for (usize k = frac_start; k < frac_end; k++) take(p[k], false);

    // Exponent: only when digits follow.
    if (i < len && (p[i] == 'e' || p[i] == 'E')) {
        usize j = i + 1;
        bool neg = false;
        if (j < len && (p[j] == '+' || p[j] == '-')) { neg = p[j] == '-'; j++; }
        if (j < len && is_digit(p[j])) {
            i64 e = 0;
            while (j < len && is_digit(p[j])) {
                if (e < kExpClamp) e = e * 10 + (p[j] - '0');
                j++;
            }
            point += neg ? -e : e;
            i = j;
        }
    }
    while (d.n > 0 && d.digits[d.n - 1] == 0) d.n--;
    if (truncated) d.digits[d.n++] = 1;
    d.point = d.n ? clamp<i64>(point, -kExpClamp, kExpClamp) : 0;
    return i;
}

// Up to 4096 bits: enough for 801 digits times 5^330, or for 5^1130 shifted left past an
// 801-digit numerator.
using Big = BigUint<128>;

struct Format {
    u32 mantissa_bits;  // with the implicit bit: 53 or 24
    i32 min_exp;        // exponent of the smallest normal value: -1022 or -126
    i32 max_exp;        // of the largest: 1023 or 127
};
constexpr Format kF64{53, -1022, 1023};
constexpr Format kF32{24, -126, 127};

// Rounds (q + frac) * 2^e, q with its top bit at 63 and `sticky` telling frac > 0, to the format:
// answers the IEEE bit pattern without sign.
u64 round_bits(u64 q, i64 e, bool sticky, Format f) {
    i64 top = e + 63;  // exponent of the leading bit
    i64 keep = f.mantissa_bits;
    if (top < f.min_exp) keep -= f.min_exp - top;  // subnormal: fewer bits
    if (keep < 0) return 0;                         // below half the smallest subnormal
    u32 drop = u32(64 - keep);
    u64 m = drop >= 64 ? 0 : q >> drop;
    bool half = drop >= 1 && drop <= 64 && ((q >> (drop - 1)) & 1);
    bool rest = sticky || (drop >= 2 && (drop >= 65 ? q != 0 : (q & ((u64(1) << (drop - 1)) - 1)) != 0));
    if (half && (rest || (m & 1))) m++;
    // m now has up to keep + 1 bits. Its exponent field: leading bit position decides.
    i64 exp_field;
    if (top < f.min_exp) {
        // Subnormal; rounding up may carry into the smallest normal, which the encoding handles
        // by itself (mantissa 2^(p-1) reads as exponent field 1).
        return m;
    }
    if (m >> f.mantissa_bits) {  // carried to a new leading bit
        m >>= 1;
        top++;
    }
    if (top > f.max_exp) return u64(f.max_exp + (f.max_exp) + 1) << (f.mantissa_bits - 1);  // infinity
    exp_field = top + f.max_exp;
    return (u64(exp_field) << (f.mantissa_bits - 1)) | (m & ((u64(1) << (f.mantissa_bits - 1)) - 1));
}

// The exact conversion. `Decimal` is non-zero.
u64 convert_big(const Decimal& d, Format f) {
    // value = D * 10^q, D the digits as an integer.
    i64 q = d.point - i64(d.n);
    Big num;
    for (u32 i = 0; i < d.n;) {
        // Up to nine digits at a time.
        u32 chunk = 0, scale = 1;
        for (u32 k = 0; k < 9 && i < d.n; k++, i++) {
            chunk = chunk * 10 + d.digits[i];
            scale *= 10;
        }
        num.mul_small(scale);
        num.add_small(chunk);
    }
    if (q >= 0) {
        // D * 5^q * 2^q: an integer; take its top 64 bits.
        num.mul_pow5(u32(q));
        u32 bl = num.bit_length();
        u64 top;
        bool sticky;
        i64 e;
        if (bl <= 64) {
            top = num.bits_at(0) << (64 - bl);
            sticky = false;
            e = q - (64 - i64(bl));
        } else {
            top = num.bits_at(bl - 64);
            sticky = num.any_below(bl - 64);
            e = q + (bl - 64);
        }
        return round_bits(top, e, sticky, f);
    }
    // D * 2^q / 5^-q: long division for a 64-bit quotient with its top bit set. Scaling the
    // numerator (or, for a long integer part, the denominator) by 2^s so that it has 64 more bits
    // than the denominator puts the quotient in (2^63, 2^65).
    Big den(1);
    den.mul_pow5(u32(-q));
    i64 s = i64(den.bit_length()) - i64(num.bit_length()) + 64;
    if (s >= 0) num.shl(u32(s));
    else den.shl(u32(-s));
    i64 e = q - s;
    Big limit = den;
    limit.shl(64);
    if (num.cmp(limit) >= 0) {  // quotient at or above 2^64: halve it
        den.shl(1);
        e += 1;
    }
    // Restoring division, one quotient bit at a time, highest first.
    u64 quotient = 0;
    den.shl(63);
    for (int b = 63; b >= 0; b--) {
        if (num.cmp(den) >= 0) {
            num.sub(den);
            quotient |= u64(1) << b;
        }
        den.shr(1);
    }
    bool sticky = num.n != 0;
    return round_bits(quotient, e, sticky, f);
}

u32 bit_length64(u64 v) { return v ? 64 - u32(__builtin_clzll(v)) : 0; }

// (hi:lo) / d for hi < d, by the processor's 128-by-64-bit division (no helper routine needed).
u64 div_128_64(u64 hi, u64 lo, u64 d, u64& rem) {
    u64 q, r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    rem = r;
    return q;
}

// w * 10^-e = (w * 2^s / 5^e) * 2^(-e - s), with s chosen for a 64-bit quotient with its top bit
// set; w != 0, 1 <= e <= 27 (5^27 < 2^63).
u64 convert_short(u64 w, u32 e, Format f) {
    u64 den = 1;
    for (u32 i = 0; i < e; i++) den *= 5;
    i64 s = 64 + i64(bit_length64(den)) - i64(bit_length64(w));
    auto shifted = [&](i64 by, u64& hi, u64& lo) {
        hi = by >= 64 ? w << (by - 64) : (by == 0 ? 0 : w >> (64 - by));
        lo = by >= 64 ? 0 : w << by;
    };
    u64 hi, lo;
    shifted(s, hi, lo);
    if (hi >= den) {  // the quotient would need 65 bits
        s -= 1;
        shifted(s, hi, lo);
    }
    u64 rem;
    u64 quotient = div_128_64(hi, lo, den, rem);
    return round_bits(quotient, -i64(e) - s, rem != 0, f);
}

constexpr f64 kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 5^q for -55 <= q <= 55 as 128 bits with the top bit set, truncated: exact for q >= 0 (5^55 <
// 2^128), floor(2^(127 + n) / 5^-q) below, n the bit length of 5^-q. Made by the compiler.
constexpr i32 kPow5Min = -55, kPow5Max = 55;
struct Pow5x128 {
    u64 hi[kPow5Max - kPow5Min + 1];
    u64 lo[kPow5Max - kPow5Min + 1];
};
using u128 = unsigned __int128;
constexpr Pow5x128 make_pow5_table() {
    Pow5x128 t{};
    for (i32 q = kPow5Min; q <= kPow5Max; q++) {
        u128 five = 1;
        for (i32 i = 0; i < (q < 0 ? -q : q); i++) five *= 5;
        u32 n = 0;
        while (n < 128 && (five >> n) != 0) n++;
        u128 v = 0;
        if (q >= 0) {
            v = five << (128 - n);
        } else {
            // Restoring division of 2^(127 + n) by 5^-q, one quotient bit at a time.
            u128 rem = 0;
            for (i32 bit = i32(127 + n); bit >= 0; bit--) {
                bool carry = (rem >> 127) != 0;
                rem = (rem << 1) | (bit == i32(127 + n) ? 1 : 0);
                if (carry || rem >= five) {
                    rem -= five;
                    if (bit < 128) v |= u128(1) << bit;
                }
            }
        }
        t.hi[q - kPow5Min] = u64(v >> 64);
        t.lo[q - kPow5Min] = u64(v);
    }
    return t;
}
constexpr Pow5x128 kPow5 = make_pow5_table();

// Eisel-Lemire (Lemire, "Number Parsing at a Gigabyte per Second", 2021): the top bits of
// w * 5^q from one or two 64x64-bit products, with the checks that prove the rounding cannot
// depend on the truncated bits; none when it might, and for subnormal or overflowing results.
Option<u64> eisel_lemire(u64 w, i32 q) {
    if (q < kPow5Min || q > kPow5Max) return None;
    const u64 f_hi = kPow5.hi[q - kPow5Min], f_lo = kPow5.lo[q - kPow5Min];
    // The binary exponent of 10^q, floor(q * log2(10)), plus the bias and the product's 63.
    const i64 exponent = ((i64(152170 + 65536) * q) >> 16) + 1024 + 63;
    i32 lz = __builtin_clzll(w);
    w <<= lz;
    u128 product = u128(w) * f_hi;
    u64 lower = u64(product), upper = u64(product >> 64);
    if ((upper & 0x1FF) == 0x1FF && lower + w < lower) {
        // The truncated low half of the power could carry into the kept bits: take it too.
        u128 low_product = u128(w) * f_lo;
        u64 middle = lower + u64(low_product >> 64);
        if (middle < lower) upper++;
        if (middle + 1 == 0 && (upper & 0x1FF) == 0x1FF && u64(low_product) + w < u64(low_product)) return None;
        lower = middle;
    }
    u64 upperbit = upper >> 63;
    u64 mantissa = upper >> (upperbit + 9);
    lz += i32(1 ^ upperbit);
    if (lower == 0 && (upper & 0x1FF) == 0 && (mantissa & 3) == 1) return None;  // maybe halfway
    mantissa += mantissa & 1;
    mantissa >>= 1;
    if (mantissa >= (u64(1) << 53)) {
        mantissa = u64(1) << 52;
        lz--;
    }
    mantissa &= ~(u64(1) << 52);
    i64 real_exponent = exponent - lz;
    if (real_exponent < 1 || real_exponent > 2046) return None;
    return mantissa | (u64(real_exponent) << 52);
}

}  // namespace

Option<f64> decimal_to_f64_fast(u64 w, i32 q) {
    // Clinger: an exact integer times or over an exact power of ten is one rounding.
    if (w <= (u64(1) << 53) && q >= -22 && q <= 22) {
        f64 v = f64(w);
        return q < 0 ? v / kPow10[-q] : v * kPow10[q];
    }
    Option<u64> bits = eisel_lemire(w, q);
    if (!bits) return None;
    f64 v;
    __builtin_memcpy(&v, &*bits, 8);
    return v;
}

namespace {

// Bits of the correctly rounded value of a non-zero decimal, without sign.
u64 decimal_to_bits(const Decimal& d, Format f, bool is_f32) {
    // Outside these decimal exponents the value is certainly past the largest finite value or
    // below half the smallest subnormal.
    const i64 hi = is_f32 ? 40 : 310;
    const i64 lo = is_f32 ? -46 : -324;
    if (d.point > hi) return u64(2 * f.max_exp + 1) << (f.mantissa_bits - 1);
    if (d.point < lo) return 0;
    // Fast path (Clinger): an exactly representable digit integer times an exact power of ten
    // needs one correctly rounded operation. For f32 the product is formed in double, where it is
    // exact, and rounded once to f32.
    if (d.n <= 15) {
        u64 w = 0;
        for (u32 i = 0; i < d.n; i++) w = w * 10 + d.digits[i];
        i64 q = d.point - i64(d.n);
        if (!is_f32 && q >= -22 && q <= 22) {
            f64 v = f64(w);
            v = q < 0 ? v / kPow10[-q] : v * kPow10[q];
            u64 bits;
            __builtin_memcpy(&bits, &v, 8);
            return bits;
        }
        if (is_f32 && w < (u64(1) << 24) && q >= -10 && q <= 10) {
            f32 v = f32(w);
            const f32 p = f32(kPow10[q < 0 ? -q : q]);
            v = q < 0 ? v / p : v * p;
            u32 bits;
            __builtin_memcpy(&bits, &v, 4);
            return bits;
        }
    }
    if (!is_f32 && d.n <= 19 && d.point - i64(d.n) >= kPow5Min && d.point - i64(d.n) <= kPow5Max) {
        u64 w = 0;
        for (u32 i = 0; i < d.n; i++) w = w * 10 + d.digits[i];
        if (Option<f64> v = decimal_to_f64_fast(w, i32(d.point - i64(d.n)))) {
            u64 bits;
            __builtin_memcpy(&bits, &*v, 8);
            return bits;
        }
    }
    // Up to 19 digits over a power of five that fits in 64 bits: one 128-by-64-bit division.
    if (d.n <= 19) {
        i64 q = d.point - i64(d.n);
        if (q < 0 && q >= -27) {
            u64 w = 0;
            for (u32 i = 0; i < d.n; i++) w = w * 10 + d.digits[i];
            return convert_short(w, u32(-q), f);
        }
    }
    return convert_big(d, f);
}

template <class F>
Option<ParsedPrefix<F>> parse_prefix(Str s, DecimalSyntax syntax) {
    constexpr bool is_f32 = sizeof(F) == 4;
    Decimal d;
    usize used = scan_decimal(s, syntax, d);
    if (used == 0) return None;
    u64 bits = d.n == 0 ? 0 : decimal_to_bits(d, is_f32 ? kF32 : kF64, is_f32);
    F value;
    if constexpr (is_f32) {
        u32 b = u32(bits) | (d.negative ? 0x80000000u : 0);
        __builtin_memcpy(&value, &b, 4);
    } else {
        bits |= d.negative ? (u64(1) << 63) : 0;
        __builtin_memcpy(&value, &bits, 8);
    }
    return ParsedPrefix<F>{value, used};
}

template <class F>
Option<F> parse_whole(Str s, DecimalSyntax syntax) {
    auto r = parse_prefix<F>(s, syntax);
    if (!r || r->used != s.len) return None;
    return r->value;
}

}  // namespace

Option<ParsedPrefix<f64>> parse_f64_prefix(Str s, DecimalSyntax syntax) { return parse_prefix<f64>(s, syntax); }
Option<ParsedPrefix<f32>> parse_f32_prefix(Str s, DecimalSyntax syntax) { return parse_prefix<f32>(s, syntax); }
Option<f64> parse_f64(Str s, DecimalSyntax syntax) { return parse_whole<f64>(s, syntax); }
Option<f32> parse_f32(Str s, DecimalSyntax syntax) { return parse_whole<f32>(s, syntax); }

}  // namespace base
