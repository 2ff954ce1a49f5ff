// Images embedded in models, decoded to 8-bit RGBA: format sniffing, and the box downscale that
// keeps both sides within the caller's maximum. PNG and JPEG have decoders of their own beside
// this file; everything here works on bytes from a player's file and never trusts them.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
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

// Decodes a PNG or JPEG and shrinks it so that neither side exceeds `max_side` (a JPEG is shrunk
// while it decodes, so it never exists at full size). Fails (none) on anything it cannot decode,
// on a maximum side of 0, and when memory runs out; `why`, when given, then names the reason.
Option<RgbaImage> decode_image(Bytes data, u32 max_side, Str* why = nullptr);

// The box downscale for an image that arrives one row at a time, top to bottom: holds the sums of
// one output row, so a large image never has to exist whole. The result is the one
// downscale_rgba gives for the same pixels.
class RowShrinker {
public:
    // False when max_side is 0, a side is 0 or memory runs out.
    bool start(u32 width, u32 height, u32 max_side);
    // The next source row: width x 4 bytes.
    void push(const u8* row);
    // The image, once every row has been pushed.
    RgbaImage finish() { return move(out_); }
    u32 out_width() const { return out_.width; }

private:
    RgbaImage out_;
    Vec<u64> sums_;   // R, G, B, A of each output pixel of the row being gathered
    Vec<u32> x0_;     // first source column of each output column, then one past the last
    u32 w_ = 0, h_ = 0, y_ = 0, out_y_ = 0, y0_ = 0, y1_ = 0;
};

// Box-filters the image down so its longer side is `max_side` (unchanged when it already fits).
// None when the pixel count does not match the sides, when max_side is 0 or memory runs out.
Option<RgbaImage> downscale_rgba(RgbaImage image, u32 max_side);

// The size `downscale_rgba` gives: the longer side becomes max_side (width counts as longer when
// the sides are equal), the other is rounded and kept within 1..max_side.
void downscaled_size(u32 width, u32 height, u32 max_side, u32* out_w, u32* out_h);

}  // namespace brennik
