// The JPEG decoder: baseline and extended sequential (8 and 12 bit), progressive, and lossless
// (predictors 1 to 7, 2 to 16 bits), Huffman-coded, greyscale or three components with the usual
// chroma subsamplings, restart intervals. Output is RGBA8; samples of more than 8 bits keep their
// top 8 bits, fewer are scaled to the full range. Arithmetic coding and hierarchical frames fail.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "brennik/tex_decode/decode.h"

namespace brennik {

using namespace base;

// Decodes a whole JPEG (width and height 1..16384), shrunk while it decodes as downscale_rgba
// would so that neither side exceeds `max_side`. On failure `why`, when given, receives a short
// constant text naming the reason.
Option<RgbaImage> decode_jpeg(Bytes data, Str* why = nullptr, u32 max_side = MAX_IMAGE_SIDE);

// The 8x8 inverse DCT used by the decoder, exposed for tests: `coefs` in natural order already
// multiplied by their quantisation step (at 8 bits within 16 bits), `out` gets samples
// level-shifted by 2^(precision-1) and clamped to 0..2^precision-1. 8-bit samples come from the
// accurate integer transform libjpeg uses, others from a floating-point one.
void jpeg_idct_8x8(const i32 coefs[64], u16* out, usize stride, u32 precision);

}  // namespace brennik
