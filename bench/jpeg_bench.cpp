// JPEG decoding beside libjpeg-turbo, on the same files in the same run: a real photograph and a
// smooth synthetic picture, each 2048 x 2048, coded baseline and progressive by libjpeg's own
// compressor as cjpeg codes them (its defaults: 4:2:0, Huffman tables of the standard; -quality
// 90; -progressive is jpeg_simple_progression). Both sides give RGBA8 with the triangle
// ("fancy") chroma upsampling and allocate their output, and the two alternate inside one loop.
//
// The photograph is /usr/share/backgrounds/mate/nature/Wood.jpg (Debian's mate-backgrounds,
// which tools/setup.sh installs), 2560 x 1920, scaled to cover 2048 x 2048 and cut from the
// middle; without it the photograph rows are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "bench/ratio.h"
#include "brennik/tex_decode/jpeg.h"
#include "tools/native_heap.h"

namespace {

constexpr uint32_t SIDE = 2048;
const char* const PHOTO = "/usr/share/backgrounds/mate/nature/Wood.jpg";

struct Rgb {
    std::vector<uint8_t> px;  // 3 bytes a pixel
    uint32_t w = 0, h = 0;
};

std::vector<uint8_t> read_file(const char* path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path, "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

Rgb libjpeg_rgb(const std::vector<uint8_t>& data) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), data.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    Rgb img;
    img.w = d.output_width;
    img.h = d.output_height;
    img.px.resize(size_t(img.w) * img.h * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = img.px.data() + size_t(d.output_scanline) * img.w * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return img;
}

// Scaled (bilinear) so that it covers SIDE x SIDE, then the middle SIDE x SIDE.
Rgb cover_square(const Rgb& src) {
    double scale = std::max(double(SIDE) / src.w, double(SIDE) / src.h);
    double ox = (src.w * scale - SIDE) / 2, oy = (src.h * scale - SIDE) / 2;
    Rgb out;
    out.w = out.h = SIDE;
    out.px.resize(size_t(SIDE) * SIDE * 3);
    for (uint32_t y = 0; y < SIDE; y++) {
        double sy = std::min((y + oy + 0.5) / scale - 0.5, double(src.h - 1));
        uint32_t y0 = uint32_t(std::max(sy, 0.0)), y1 = std::min(y0 + 1, src.h - 1);
        double fy = std::max(sy, 0.0) - y0;
        for (uint32_t x = 0; x < SIDE; x++) {
            double sx = std::min((x + ox + 0.5) / scale - 0.5, double(src.w - 1));
            uint32_t x0 = uint32_t(std::max(sx, 0.0)), x1 = std::min(x0 + 1, src.w - 1);
            double fx = std::max(sx, 0.0) - x0;
            for (int c = 0; c < 3; c++) {
                auto at = [&](uint32_t xx, uint32_t yy) { return double(src.px[(size_t(yy) * src.w + xx) * 3 + c]); };
                double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
                out.px[(size_t(y) * SIDE + x) * 3 + c] = uint8_t(std::lround(v));
            }
        }
    }
    return out;
}

// Gradients and slow waves: what a texture painted or rendered smooth looks like.
Rgb smooth_picture() {
    Rgb out;
    out.w = out.h = SIDE;
    out.px.resize(size_t(SIDE) * SIDE * 3);
    for (uint32_t y = 0; y < SIDE; y++)
        for (uint32_t x = 0; x < SIDE; x++) {
            uint8_t* p = &out.px[(size_t(y) * SIDE + x) * 3];
            p[0] = uint8_t(x * 255 / SIDE);
            p[1] = uint8_t(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.015));
            p[2] = uint8_t(255 - y * 255 / SIDE);
        }
    return out;
}

std::vector<uint8_t> cjpeg(const Rgb& img, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = img.w;
    c.image_height = img.h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < img.h) {
        JSAMPROW row = const_cast<uint8_t*>(&img.px[size_t(c.next_scanline) * img.w * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(buf, buf + size);
    std::free(buf);
    jpeg_destroy_compress(&c);
    return out;
}

struct Files {
    std::vector<uint8_t> photo_baseline, photo_progressive, smooth_baseline, smooth_progressive;
    Files() {
        native_heap::install();
        Rgb smooth = smooth_picture();
        smooth_baseline = cjpeg(smooth, false);
        smooth_progressive = cjpeg(smooth, true);
        std::vector<uint8_t> photo = read_file(PHOTO);
        if (photo.empty()) return;
        Rgb square = cover_square(libjpeg_rgb(photo));
        photo_baseline = cjpeg(square, false);
        photo_progressive = cjpeg(square, true);
    }
};

const Files& files() {
    static Files f;
    return f;
}

// libjpeg-turbo's decode to RGBA8 (its default accurate integer IDCT and fancy upsampling) into
// an output it allocates, as ours does.
void libjpeg_rgba(const std::vector<uint8_t>& data) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), data.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d);
    std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(d.output_width) * d.output_height * 4]);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.get() + size_t(d.output_scanline) * d.output_width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(out.get());
}

// Ours then libjpeg-turbo once an iteration, into the goals table's row `key` (ours / libjpeg-turbo,
// the median of the pairs; the goal is 1.5 or less).
void pair(benchmark::State& state, const char* key, const std::vector<uint8_t>& file) {
    if (file.empty()) {
        state.SkipWithError("no photograph (tools/setup.sh installs mate-backgrounds)");
        return;
    }
    bench::ratio_row(state, key, [&] {
        auto img = brennik::decode_jpeg(base::Bytes(file.data(), file.size()));
        benchmark::DoNotOptimize(img.has_value());
    }, [&] { libjpeg_rgba(file); });
}

void BM_JpegBaselinePhotoVsLibjpegTurbo(benchmark::State& s) { pair(s, "jpeg_baseline_photo", files().photo_baseline); }
void BM_JpegBaselineSmoothVsLibjpegTurbo(benchmark::State& s) { pair(s, "jpeg_baseline_smooth", files().smooth_baseline); }
void BM_JpegProgressivePhotoVsLibjpegTurbo(benchmark::State& s) {
    pair(s, "jpeg_progressive_photo", files().photo_progressive);
}
void BM_JpegProgressiveSmoothVsLibjpegTurbo(benchmark::State& s) {
    pair(s, "jpeg_progressive_smooth", files().smooth_progressive);
}
BENCHMARK(BM_JpegBaselinePhotoVsLibjpegTurbo)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_JpegBaselineSmoothVsLibjpegTurbo)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_JpegProgressivePhotoVsLibjpegTurbo)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_JpegProgressiveSmoothVsLibjpegTurbo)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
