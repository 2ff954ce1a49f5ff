// The PNG decoder: chunk walk, zlib data through base/inflate, the five row filters, Adam7, and
// the conversion of every colour type and bit depth to RGBA8.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "brennik/tex_decode/decode.h"

namespace brennik {

using namespace base;

// Undoes one row's filter in place. `prev` is the previous unfiltered row of the same image or
// pass, empty for its first row; `distance` is the filter distance in bytes (at least 1). False
// for a filter type above 4.
bool png_unfilter(u8 filter, MutBytes row, Bytes prev, usize distance);

// Sample `index` of a row of 1-, 2- or 4-bit samples, most significant bits first in each byte.
u32 png_sample(Bytes row, usize index, u32 depth);

// Decompressed bytes allowed beyond the rows an image needs (some encoders leave a little).
inline constexpr u64 PNG_INFLATE_SLACK = 65536;

// The decompression limit for a PNG whose rows need `expected` bytes: expected + the slack, so
// every image within the side limit can be read.
u64 png_inflate_limit(u64 expected);

// The most a zlib stream of `compressed` bytes can decompress to: DEFLATE's densest code spends
// two bits on a 258-byte match, 1032 bytes a byte, plus room for the headers.
u64 png_max_inflated(u64 compressed);

// Decodes a whole PNG to RGBA8. On failure `why`, when given, receives a short constant text
// naming the reason.
Option<RgbaImage> decode_png(Bytes data, Str* why = nullptr);

}  // namespace brennik
