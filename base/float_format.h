// Float to text, exactly: the shortest decimal that reads back to the same value (f32 or f64), and
// a fixed number of decimals correctly rounded from the exact binary value (ties to even, as
// glibc's printf does). Both are exact big-integer digit generation (Steele & White / Burger &
// Dybvig free-format for the shortest form), so no floating-point arithmetic is involved.
//
// Text forms: no exponent ever ("0.0000001", "1000000000000000000000"); a whole value has no point
// ("1", "-0"); NaN is "NaN", infinities are "inf" and "-inf".
#pragma once
#include "base/fmt.h"
#include "base/str.h"
#include "base/types.h"

namespace base {

// The shortest round-trip digits of a finite non-zero value: value = 0.d1 d2 ... dn * 10^exponent,
// d1 != 0, no trailing zero digit.
struct ShortestDigits {
    char digits[20];
    u32 len = 0;
    i32 exponent = 0;
    bool negative = false;
};

// Answers false (and leaves `out` untouched) for zero, NaN and infinities.
bool shortest_digits(f64 v, ShortestDigits& out);
bool shortest_digits(f32 v, ShortestDigits& out);

// Append the shortest round-trip text of v.
void append_shortest(String& out, f64 v);
void append_shortest(String& out, f32 v);

// Append v with exactly `decimals` digits after the point (no point when decimals is 0), like
// printf's "%.*f". decimals above 1100 are treated as 1100 (every double is exact by then).
void append_fixed(String& out, f64 v, u32 decimals);
inline void append_fixed(String& out, f32 v, u32 decimals) { append_fixed(out, f64(v), decimals); }

String shortest_text(f64 v);
String shortest_text(f32 v);
String fixed_text(f64 v, u32 decimals);

// "{}" writes the shortest text of the value's own width; "{:.N}" writes N fixed decimals.
// Width, alignment and fill apply as for integers.
void fmt_value(FmtOut& out, const FmtSpec& spec, f64 v);
void fmt_value(FmtOut& out, const FmtSpec& spec, f32 v);

}  // namespace base
