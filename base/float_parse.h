// Decimal text to float, correctly rounded (round to nearest, ties to even) for f64 and f32, with
// no floating-point library underneath: a fast exact path for short inputs and an exact
// big-integer conversion for everything else. Overflow gives infinity, underflow zero (with the
// sign kept). No hexadecimal floats, no "inf"/"nan" words, no leading white space: callers that
// accept those handle them themselves.
//
// The number syntax:   [sign] digits [ '.' digits ] [ ('e' | 'E') [sign] digits ]
// where `sign` is '-' (or '+' when `plus_sign`), and with `bare_point` also "5." and ".5".
// An exponent without digits ("1e", "1e+") is not part of the number: the prefix ends before it.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"

namespace base {

struct DecimalSyntax {
    bool plus_sign = true;   // a leading '+' is accepted
    bool bare_point = true;  // "5." and ".5" are numbers
};

// JSON's number grammar: '-' only, digits on both sides of the point.
inline constexpr DecimalSyntax JSON_DECIMAL{false, false};

template <class F>
struct ParsedPrefix {
    F value;
    usize used;  // bytes of the text taken by the number (> 0)
};

// The number at the start of `s`, and how many bytes it took; none when `s` does not start with
// a number.
Option<ParsedPrefix<f64>> parse_f64_prefix(Str s, DecimalSyntax syntax = {});
Option<ParsedPrefix<f32>> parse_f32_prefix(Str s, DecimalSyntax syntax = {});

// The whole text as one number (nothing before or after it); none otherwise.
Option<f64> parse_f64(Str s, DecimalSyntax syntax = {});
Option<f32> parse_f32(Str s, DecimalSyntax syntax = {});

// The fast exact path: w * 10^q (w != 0) correctly rounded to f64 and without sign, when that is
// quickly certain (an exact product or quotient of two doubles, or Eisel-Lemire's product with a
// 128-bit power of ten for |q| <= 55 away from halfway points); none otherwise, and the caller
// takes the exact conversion instead (parse_f64 does so itself).
Option<f64> decimal_to_f64_fast(u64 w, i32 q);

}  // namespace base
