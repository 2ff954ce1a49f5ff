// The PNG decoder: chunk walk, zlib data through base/inflate, the five row filters, Adam7, and
// the conversion of every colour type and bit depth to RGBA8.
#pragma once
#include "base/option.h"
#include "base/span.h"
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

// The decompression limit for a PNG whose rows need `expected` bytes: min(max(2E, 64 KiB), 128 MiB).
u64 png_inflate_limit(u64 expected);

// Decodes a whole PNG to RGBA8 (none on any failure).
Option<RgbaImage> decode_png(Bytes data);

}  // namespace brennik
