/*
 * Chooses an image decoder from the leading bytes and shrinks pictures by averaging boxes of whole
 * source pixels. A PNG is decoded in full and then reduced by downscale_rgba, while the JPEG
 * decoder receives the size limit itself. RowShrinker does the averaging: start fixes the output
 * size through downscaled_size, push takes the source rows in order, and finish hands over the
 * image.
 */
#include "brennik/tex_decode/decode.h"

#include "base/mem.h"
#include "brennik/tex_decode/jpeg.h"
#include "brennik/tex_decode/png.h"

namespace brennik {

ImageFormat sniff_image(Bytes data) {
    static constexpr u8 PNG_SIG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The length is tested first, so input too short for a signature is never read past its end
    // and falls through to Unknown.
    if (data.len >= 8 && mem_eq(data.ptr, PNG_SIG, 8)) return ImageFormat::Png;
    if (data.len >= 2 && data.ptr[0] == 0xFF && data.ptr[1] == 0xD8) return ImageFormat::Jpeg;
    return ImageFormat::Unknown;
}

Option<RgbaImage> decode_image(Bytes data, u32 max_side, Str* why) {
    if (max_side == 0) {
        if (why) *why = "maximum side of 0";
        return None;
    }
    switch (sniff_image(data)) {
    case ImageFormat::Png: {
        Option<RgbaImage> img = decode_png(data, why);
        if (!img) return None;
        img = downscale_rgba(img.take(), max_side);
        if (!img && why) *why = "out of memory";
        return img;
    }
    case ImageFormat::Jpeg: return decode_jpeg(data, why, max_side);
    case ImageFormat::Unknown: break;
    }
    if (why) *why = "neither a PNG nor a JPEG";
    return None;
}

void downscaled_size(u32 width, u32 height, u32 max_side, u32* out_w, u32* out_h) {
    if (max_side >= width && max_side >= height) {
        *out_w = width;
        *out_h = height;
        return;
    }
    bool wide = width >= height;
    u64 longer = wide ? width : height, other = wide ? height : width;
    u64 m = max_side;
    // Adding half the divisor rounds to nearest: 3000 x 1001 at a maximum of 1024 gives (1025024 +
    // 1500) / 3000 = 342. A very thin image would round to 0, so the result is raised to 1.
    u64 scaled = max(u64(1), min((other * m + longer / 2) / longer, m));
    *out_w = wide ? max_side : u32(scaled);
    *out_h = wide ? u32(scaled) : max_side;
}

bool RowShrinker::start(u32 width, u32 height, u32 max_side) {
    if (max_side == 0 || width == 0 || height == 0) return false;
    w_ = width;
    h_ = height;
    y_ = out_y_ = 0;
    u32 nw, nh;
    downscaled_size(width, height, max_side, &nw, &nh);
    out_ = RgbaImage();
    out_.width = nw;
    out_.height = nh;
    usize bytes = usize(nw) * nh * 4;
    if (!out_.pixels.try_reserve_exact(bytes)) return false;
    out_.pixels.resize_uninit(bytes);
    // At equal size push only copies rows, so the sums and column bounds are not needed.
    if (nw == w_ && nh == h_) return true;
    if (!sums_.try_reserve_exact(usize(nw) * 4) || !x0_.try_reserve_exact(usize(nw) + 1)) return false;
    sums_.resize(usize(nw) * 4);
    // Boxes of whole source pixels: [x * w / nw, (x + 1) * w / nw), never empty as nw <= w.
    x0_.resize_uninit(usize(nw) + 1);
    // Ten columns shrunk to four give bounds 0, 2, 5, 7, 10, so boxes differ in width but leave no
    // gap or overlap.
    for (u64 x = 0; x <= nw; x++) x0_[x] = u32(x * w_ / nw);
    y0_ = 0;
    y1_ = u32(u64(h_) / nh);
    return true;
}

void RowShrinker::push(const u8* row) {
    const u32 nw = out_.width, nh = out_.height;
    // Rows beyond the stated height are ignored; without this they would be written past the
    // output.
    if (y_ >= h_) return;
    if (nw == w_ && nh == h_) {
        mem_copy(out_.pixels.data() + usize(y_++) * w_ * 4, row, usize(w_) * 4);
        return;
    }
    // 64-bit sums: a box of a 16384-wide image shrunk to one pixel holds 2^28 samples.
    u64* sum = sums_.data();
    for (u32 x = 0; x < nw; x++, sum += 4) {
        const u8* p = row + usize(x0_[x]) * 4;
        const u8* e = row + usize(x0_[x + 1]) * 4;
        u64 r = 0, g = 0, b = 0, a = 0;
        for (; p < e; p += 4) { r += p[0]; g += p[1]; b += p[2]; a += p[3]; }
        sum[0] += r; sum[1] += g; sum[2] += b; sum[3] += a;
    }
    // Until the box's last source row has arrived, the sums only accumulate.
    if (++y_ < y1_) return;
    u8* o = out_.pixels.data() + usize(out_y_) * nw * 4;
    sum = sums_.data();
    for (u32 x = 0; x < nw; x++, sum += 4, o += 4) {
        u64 n = u64(x0_[x + 1] - x0_[x]) * (y1_ - y0_);
        for (int c = 0; c < 4; c++) {
            // Rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3. The sum is then
            // cleared for the next output row.
            o[c] = u8((sum[c] + n / 2) / n);
            sum[c] = 0;
        }
    }
    out_y_++;
    y0_ = y1_;
    y1_ = u32(u64(out_y_ + 1) * h_ / nh);
}

Option<RgbaImage> downscale_rgba(RgbaImage image, u32 max_side) {
    const u64 w = image.width, h = image.height;
    // The product is taken in 64 bits, and the exact match guarantees that each row pushed below
    // lies inside the buffer.
    if (max_side == 0 || w == 0 || h == 0 || image.pixels.len() != w * h * 4) return None;
    u32 nw, nh;
    downscaled_size(image.width, image.height, max_side, &nw, &nh);
    if (nw == image.width && nh == image.height) return some(move(image));
    RowShrinker shrink;
    if (!shrink.start(image.width, image.height, max_side)) return None;
    for (u64 y = 0; y < h; y++) shrink.push(image.pixels.data() + y * w * 4);
    return some(shrink.finish());
}

}  // namespace brennik
