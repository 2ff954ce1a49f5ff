// Images embedded in models, decoded to 8-bit RGBA: format sniffing, and the box downscale that
// keeps both sides within the caller's maximum. PNG and JPEG have decoders of their own beside
// this file; everything here works on bytes from a player's file and never trusts them.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/types.h"
#include "base/vec.h"

namespace brennik {

using namespace base;

// width x height pixels of 4 bytes (R, G, B, A; R in the lowest byte), rows top to bottom.
struct RgbaImage {
    Vec<u8> pixels;
    u32 width = 0;
    u32 height = 0;
};

// The largest width or height either decoder accepts.
inline constexpr u32 MAX_IMAGE_SIDE = 16384;

enum class ImageFormat : u8 { Unknown, Png, Jpeg };

// PNG by its 8-byte signature, JPEG by its start-of-image marker.
ImageFormat sniff_image(Bytes data);

// Decodes a PNG or JPEG and shrinks it so that neither side exceeds `max_side`. Fails (none) on
// anything it cannot decode, on a maximum side of 0, and when memory runs out.
Option<RgbaImage> decode_image(Bytes data, u32 max_side);

// Box-filters the image down so its longer side is `max_side` (unchanged when it already fits).
// None when the pixel count does not match the sides, when max_side is 0 or memory runs out.
Option<RgbaImage> downscale_rgba(RgbaImage image, u32 max_side);

// The size `downscale_rgba` gives: the longer side becomes max_side (width counts as longer when
// the sides are equal), the other is rounded and kept within 1..max_side.
void downscaled_size(u32 width, u32 height, u32 max_side, u32* out_w, u32* out_h);

}  // namespace brennik
