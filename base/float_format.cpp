#include "base/float_format.h"

#include "base/bigint.h"
#include "base/panic.h"

namespace base {
namespace {

// Up to 1280 bits: the largest value either algorithm below builds is about 2^1130 (the smallest
// subnormal scaled by 10^324).
using Big = BigUint<40>;

// cmp(a + b, c)
int cmp_sum(const Big& a, const Big& b, const Big& c) {
    Big s = a;
    s.add(b);
    return s.cmp(c);
}

// A finite binary float as (negative, mantissa, exponent): value = mantissa * 2^exponent, plus what
// the shortest search needs to know about its neighbours.
struct Decoded {
    bool negative;
    u64 mantissa;
    i32 exponent;
    bool lower_gap_smaller;  // the value is a power of two above the smallest normal: the gap below is half
    bool is_zero;
    bool is_nan;
    bool is_inf;
};

Decoded decode(f64 v) {
    u64 bits = __builtin_bit_cast(u64, v);
    Decoded d{};
    d.negative = bits >> 63;
    u32 biased = u32(bits >> 52) & 0x7FF;
    u64 frac = bits & ((u64(1) << 52) - 1);
    if (biased == 0x7FF) {
        d.is_nan = frac != 0;
        d.is_inf = frac == 0;
        return d;
    }
    if (biased == 0) {
        d.mantissa = frac;
        d.exponent = -1074;
    } else {
        d.mantissa = frac | (u64(1) << 52);
        d.exponent = i32(biased) - 1075;
    }
    d.is_zero = d.mantissa == 0;
    d.lower_gap_smaller = biased > 1 && frac == 0;
    return d;
}

Decoded decode(f32 v) {
    u32 bits = __builtin_bit_cast(u32, v);
    Decoded d{};
    d.negative = bits >> 31;
    u32 biased = (bits >> 23) & 0xFF;
    u32 frac = bits & ((1u << 23) - 1);
    if (biased == 0xFF) {
        d.is_nan = frac != 0;
        d.is_inf = frac == 0;
        return d;
    }
    if (biased == 0) {
        d.mantissa = frac;
        d.exponent = -149;
    } else {
        d.mantissa = frac | (1u << 23);
        d.exponent = i32(biased) - 150;
    }
    d.is_zero = d.mantissa == 0;
    d.lower_gap_smaller = biased > 1 && frac == 0;
    return d;
}

u32 bit_length(u64 v) { return v ? 64 - u32(__builtin_clzll(v)) : 0; }

// Free-format shortest digits (Burger & Dybvig, "Printing Floating-Point Numbers Quickly and
// Accurately", 1996), with exact integers r / s for the value and m+ / m- for half the gaps to the
// neighbours. Round-to-nearest-even reading includes the midpoints when the mantissa is even.
void shortest_of(const Decoded& d, ShortestDigits& out) {
    Big r, s, mp, mm;
    if (d.exponent >= 0) {
        u32 e = u32(d.exponent);
        if (!d.lower_gap_smaller) {
            r = Big(d.mantissa); r.shl(e + 1);
            s = Big(2);
            mp = Big(1); mp.shl(e);
            mm = mp;
        } else {
            r = Big(d.mantissa); r.shl(e + 2);
            s = Big(4);
            mp = Big(1); mp.shl(e + 1);
            mm = Big(1); mm.shl(e);
        }
    } else {
        u32 ne = u32(-d.exponent);
        if (!d.lower_gap_smaller) {
            r = Big(d.mantissa * 2);
            s = Big(1); s.shl(ne + 1);
            mp = Big(1);
            mm = Big(1);
        } else {
            r = Big(d.mantissa * 4);
            s = Big(1); s.shl(ne + 2);
            mp = Big(2);
            mm = Big(1);
        }
    }
    bool even = (d.mantissa & 1) == 0;

    // Estimate k = floor(log10(v)) + 1 from floor(log2(v)); 78913 / 2^18 is just below log10(2).
    i32 e2 = d.exponent + i32(bit_length(d.mantissa)) - 1;
    i32 k = i32((i64(e2) * 78913) >> 18) + 1;
    if (k >= 0) s.mul_pow10(u32(k));
    else { r.mul_pow10(u32(-k)); mp.mul_pow10(u32(-k)); mm.mul_pow10(u32(-k)); }
    // Fix the estimate in either direction so that 10^(k-1) <= v + m+ < 10^k (with the high end
    // inclusive when even).
    auto high_reached = [&](const Big& rr, const Big& mpp, const Big& ss) {
        int c = cmp_sum(rr, mpp, ss);
        return even ? c >= 0 : c > 0;
    };
    while (high_reached(r, mp, s)) { s.mul_small(10); k++; }
    for (;;) {
        Big r10 = r, mp10 = mp;
        r10.mul_small(10);
        mp10.mul_small(10);
        if (high_reached(r10, mp10, s)) break;
        r = r10; mp = mp10; mm.mul_small(10); k--;
    }

    out.len = 0;
    out.exponent = k;
    out.negative = d.negative;
    for (;;) {
        r.mul_small(10);
        mp.mul_small(10);
        mm.mul_small(10);
        u32 digit = 0;
        while (r.cmp(s) >= 0) { r.sub(s); digit++; }
        int lo = r.cmp(mm);
        bool low = even ? lo <= 0 : lo < 0;
        bool high = high_reached(r, mp, s);
        if (!low && !high) {
            BASE_ASSERT(out.len < sizeof out.digits);
            out.digits[out.len++] = char('0' + digit);
            continue;
        }
        if (low && high) {
            Big twice = r;
            twice.shl(1);
            int c = twice.cmp(s);
            if (c > 0 || (c == 0 && (digit & 1))) digit++;
        } else if (high) {
            digit++;
        }
        BASE_ASSERT(out.len < sizeof out.digits);
        out.digits[out.len++] = char('0' + digit);
        break;
    }
    while (out.len > 1 && out.digits[out.len - 1] == '0') out.len--;
}

bool special_text(String& out, const Decoded& d) {
    if (d.is_nan) { out.append("NaN"); return true; }
    if (d.is_inf) { out.append(d.negative ? "-inf" : "inf"); return true; }
    return false;
}

void append_digits_positional(String& out, const ShortestDigits& sd) {
    if (sd.negative) out.push('-');
    i32 k = sd.exponent;
    i32 n = i32(sd.len);
    if (k <= 0) {
        out.append("0.");
        for (i32 i = 0; i < -k; i++) out.push('0');
        out.append(Str(sd.digits, sd.len));
    } else if (k < n) {
        out.append(Str(sd.digits, usize(k)));
        out.push('.');
        out.append(Str(sd.digits + k, usize(n - k)));
    } else {
        out.append(Str(sd.digits, sd.len));
        for (i32 i = n; i < k; i++) out.push('0');
    }
}

template <class F>
void append_shortest_impl(String& out, F v) {
    Decoded d = decode(v);
    if (special_text(out, d)) return;
    if (d.is_zero) { out.append(d.negative ? "-0" : "0"); return; }
    ShortestDigits sd;
    shortest_of(d, sd);
    append_digits_positional(out, sd);
}

}  // namespace

bool shortest_digits(f64 v, ShortestDigits& out) {
    Decoded d = decode(v);
    if (d.is_nan || d.is_inf || d.is_zero) return false;
    shortest_of(d, out);
    return true;
}

bool shortest_digits(f32 v, ShortestDigits& out) {
    Decoded d = decode(v);
    if (d.is_nan || d.is_inf || d.is_zero) return false;
    shortest_of(d, out);
    return true;
}

void append_shortest(String& out, f64 v) { append_shortest_impl(out, v); }
void append_shortest(String& out, f32 v) { append_shortest_impl(out, v); }

void append_fixed(String& out, f64 v, u32 decimals) {
    Decoded d = decode(v);
    if (special_text(out, d)) return;
    if (decimals > 1100) decimals = 1100;

    // value = num / 2^frac_bits exactly.
    Big num(d.mantissa);
    u32 frac_bits = 0;
    if (d.exponent >= 0) num.shl(u32(d.exponent));
    else frac_bits = u32(-d.exponent);

    // Integer part: num >> frac_bits, written in decimal.
    Big int_part = num;
    int_part.shr(frac_bits);
    Big frac = num;
    frac.keep_low(frac_bits);

    // Decimal digits of the integer part, most significant first.
    Vec<char> digits;
    {
        Vec<char> rev;
        Big t = int_part;
        do {
            u32 chunk = t.div_small(1000000000u);
            for (int i = 0; i < 9; i++) { rev.push(char('0' + chunk % 10)); chunk /= 10; }
        } while (!t.is_zero());
        while (rev.len() > 1 && rev.last() == '0') rev.pop();
        for (usize i = rev.len(); i-- > 0;) digits.push(rev[i]);
    }
    usize int_len = digits.len();

    // Fraction digits: multiply the remainder by 10 and take the bits above frac_bits.
    Big one(1);
    one.shl(frac_bits);
    for (u32 i = 0; i < decimals; i++) {
        frac.mul_small(10);
        u32 digit = 0;
        while (frac.cmp(one) >= 0) { frac.sub(one); digit++; }
        digits.push(char('0' + digit));
    }

    // Round the rest: above one half up, exactly one half to even.
    Big twice = frac;
    twice.shl(1);
    int c = frac_bits ? twice.cmp(one) : -1;
    bool up = c > 0 || (c == 0 && ((digits.last() - '0') & 1));
    if (up) {
        usize i = digits.len();
        while (i > 0) {
            i--;
            if (digits[i] == '9') { digits[i] = '0'; continue; }
            digits[i]++;
            break;
        }
        if (i == 0 && digits[0] == '0') {
            digits.insert(0, '1');
            int_len++;
        }
    }

    if (d.negative) out.push('-');
    out.append(Str(digits.data(), int_len));
    if (decimals) {
        out.push('.');
        out.append(Str(digits.data() + int_len, digits.len() - int_len));
    }
}

String shortest_text(f64 v) { String s; append_shortest(s, v); return s; }
String shortest_text(f32 v) { String s; append_shortest(s, v); return s; }
String fixed_text(f64 v, u32 decimals) { String s; append_fixed(s, v, decimals); return s; }

void fmt_value(FmtOut& out, const FmtSpec& spec, f64 v) {
    String s;
    if (spec.precision >= 0) append_fixed(s, v, u32(spec.precision));
    else append_shortest(s, v);
    out.write_padded(s.str(), spec, true);
}

void fmt_value(FmtOut& out, const FmtSpec& spec, f32 v) {
    String s;
    if (spec.precision >= 0) append_fixed(s, v, u32(spec.precision));
    else append_shortest(s, v);
    out.write_padded(s.str(), spec, true);
}

}  // namespace base
