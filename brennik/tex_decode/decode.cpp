#include "brennik/tex_decode/decode.h"

#include "base/mem.h"
#include "brennik/tex_decode/jpeg.h"
#include "brennik/tex_decode/png.h"

namespace brennik {

ImageFormat sniff_image(Bytes data) {
    static constexpr u8 PNG_SIG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (data.len >= 8 && mem_eq(data.ptr, PNG_SIG, 8)) return ImageFormat::Png;
    if (data.len >= 2 && data.ptr[0] == 0xFF && data.ptr[1] == 0xD8) return ImageFormat::Jpeg;
    return ImageFormat::Unknown;
}

Option<RgbaImage> decode_image(Bytes data, u32 max_side) {
    if (max_side == 0) return None;
    Option<RgbaImage> img;
    switch (sniff_image(data)) {
    case ImageFormat::Png: img = decode_png(data); break;
    case ImageFormat::Jpeg: img = decode_jpeg(data); break;
    case ImageFormat::Unknown: return None;
    }
    if (!img) return None;
    return downscale_rgba(img.take(), max_side);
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
    u64 scaled = max(u64(1), min((other * m + longer / 2) / longer, m));
    *out_w = wide ? max_side : u32(scaled);
    *out_h = wide ? u32(scaled) : max_side;
}

Option<RgbaImage> downscale_rgba(RgbaImage image, u32 max_side) {
    const u64 w = image.width, h = image.height;
    if (max_side == 0 || w == 0 || h == 0 || image.pixels.len() != w * h * 4) return None;
    u32 nw, nh;
    downscaled_size(image.width, image.height, max_side, &nw, &nh);
    if (nw == image.width && nh == image.height) return some(move(image));

    RgbaImage out;
    usize bytes = usize(nw) * nh * 4;
    if (!out.pixels.try_reserve(bytes)) return None;
    out.pixels.resize(bytes);
    out.width = nw;
    out.height = nh;
    const u8* src = image.pixels.data();
    u8* dst = out.pixels.data();
    for (u64 y = 0; y < nh; y++) {
        u64 y0 = y * h / nh, y1 = min(max(y0 + 1, (y + 1) * h / nh), h);
        for (u64 x = 0; x < nw; x++) {
            u64 x0 = x * w / nw, x1 = min(max(x0 + 1, (x + 1) * w / nw), w);
            // 64-bit sums: a box of a 16384-wide image shrunk to one pixel holds 2^28 samples.
            u64 sum[4] = {0, 0, 0, 0};
            for (u64 sy = y0; sy < y1; sy++) {
                const u8* p = src + (sy * w + x0) * 4;
                for (u64 sx = x0; sx < x1; sx++, p += 4) {
                    sum[0] += p[0]; sum[1] += p[1]; sum[2] += p[2]; sum[3] += p[3];
                }
            }
            u64 n = (x1 - x0) * (y1 - y0);
            u8* o = dst + (y * nw + x) * 4;
            for (int c = 0; c < 4; c++) o[c] = u8((sum[c] + n / 2) / n);
        }
    }
    return some(move(out));
}

}  // namespace brennik
