// PNG and inflate beside libpng, zlib and libdeflate (and libspng, when installed), on 2048 x 2048
// inputs as real encoders write them: a photograph from Debian's mate-backgrounds (RGB, and RGBA
// with a soft mask for alpha) and a synthetic picture, encoded by libpng with its default adaptive
// filters and zlib level. Each benchmark alternates ours and the reference in one loop and adds
// its pairs to its row of the goals table (bench/ratio.h).
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifdef QUARN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef QUARN_HAVE_LIBSPNG
#include <spng.h>
#endif

#include "base/inflate.h"
#include "bench/ratio.h"
#include "brennik/tex_decode/png.h"
#include "tools/native_heap.h"

namespace {

constexpr uint32_t SIDE = 2048;
constexpr const char* PHOTO = "/usr/share/backgrounds/mate/nature/Wood.jpg";

// Pixels are 8 bits a channel, packed row by row without padding: pixel (x, y) starts at (y * w +
// x) * channels. An empty px means that there's no picture.
struct Image {
    uint32_t w = 0, h = 0, channels = 0;
    std::vector<uint8_t> px;
};

// The photograph as libjpeg decodes it, the centre square scaled to SIDE (bilinear).
Image photo(uint32_t channels) {
    Image img;
    FILE* f = std::fopen(PHOTO, "rb");
    // An absent photograph gives an empty Image rather than an error; Inputs tests for that and
    // the photograph rows are then skipped.
    if (!f) return img;
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    // The decompressor keeps a pointer to err, so err has to live as long as d. libjpeg's standard
    // handler ends the process on a fatal error, so no error path follows.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    // Has to stand between reading the header, which sets the default output colour space, and
    // starting the decompressor, which fixes it.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    uint32_t w = d.output_width, h = d.output_height;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    // Each call asks for one row and advances output_scanline, which serves as both loop counter
    // and row index.
    while (d.output_scanline < h) {
        JSAMPROW row = &rgb[size_t(d.output_scanline) * w * 3];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    // Closed last, since the decompressor reads its input from f as it goes.
    std::fclose(f);
    // The largest centred square: a 2560 x 1920 picture gives side = 1920, x0 = 320 and y0 = 0.
    uint32_t side = std::min(w, h), x0 = (w - side) / 2, y0 = (h - side) / 2;
    img.w = img.h = SIDE;
    img.channels = channels;
    img.px.resize(size_t(SIDE) * SIDE * channels);
    for (uint32_t y = 0; y < SIDE; y++)
        for (uint32_t x = 0; x < SIDE; x++) {
            // Maps pixel centres to pixel centres. With side = 1920, x = 0 gives -0.03125 and x =
            // 2047 gives 1919.03125, both just outside the range that can be blended, hence the
            // clamp.
            double sx = (x + 0.5) * side / SIDE - 0.5, sy = (y + 0.5) * side / SIDE - 0.5;
            // The upper limit leaves room for the right and lower neighbours: with side = 1920
            // it's 1918.999, so ix is at most 1918 and ix + 1 at most 1919, the last column of the
            // square.
            sx = std::clamp(sx, 0.0, side - 1.001);
            sy = std::clamp(sy, 0.0, side - 1.001);
            uint32_t ix = uint32_t(sx), iy = uint32_t(sy);
            double fx = sx - ix, fy = sy - iy;
            uint8_t* out = &img.px[(size_t(y) * SIDE + x) * channels];
            for (int c = 0; c < 3; c++) {
                // Coordinates are relative to the square; x0 and y0 move them into the full
                // picture, whose rows are w pixels long.
                auto at = [&](uint32_t px, uint32_t py) { return rgb[((size_t(y0 + py) * w) + x0 + px) * 3 + c]; };
                double v = at(ix, iy) * (1 - fx) * (1 - fy) + at(ix + 1, iy) * fx * (1 - fy) +
                           at(ix, iy + 1) * (1 - fx) * fy + at(ix + 1, iy + 1) * fx * fy;
                // The four weights add up to 1, so v stays within 0..255, and adding 0.5 before
                // the cast rounds to nearest.
                out[c] = uint8_t(v + 0.5);
            }
            if (channels == 4) {
                // A cut-out: opaque inside a circle, a soft edge, clear outside.
                double dx = x - SIDE / 2.0, dy = y - SIDE / 2.0, r = std::sqrt(dx * dx + dy * dy) / (SIDE / 2.0);
                // r is 1 on the circle that touches the picture's sides. Alpha is 255 up to r =
                // 0.875, then falls evenly to 0 at r = 1: r = 0.95 gives 0.4 * 255, so 102. Colour
                // is kept even where alpha is 0.
                out[3] = uint8_t(std::clamp((1.0 - r) * 8.0, 0.0, 1.0) * 255 + 0.5);
            }
        }
    return img;
}

// Smooth gradients, edges and some noise, with an alpha ramp.
Image synthetic() {
    Image img;
    img.w = img.h = SIDE;
    img.channels = 4;
    img.px.resize(size_t(SIDE) * SIDE * 4);
    uint32_t seed = 1;
    for (uint32_t y = 0; y < SIDE; y++)
        for (uint32_t x = 0; x < SIDE; x++) {
            // Advanced for every pixel from a fixed seed, so the noise, and with it the encoded
            // size, doesn't vary between runs with the same encoder.
            seed = seed * 1103515245 + 12345;
            uint8_t* p = &img.px[(size_t(y) * SIDE + x) * 4];
            p[0] = uint8_t(x * 255 / SIDE);
            p[1] = uint8_t(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.015));
            // Squares of 128 pixels; the XOR touches only the low three bits, which are clear in
            // both 200 and 40, so the noise is at most 7 levels.
            p[2] = uint8_t(((x / 128 + y / 128) & 1) ? 200 : 40) ^ uint8_t((seed >> 16) & 7);
            // Opaque at the top, nearly clear at the bottom: the last row gives 255 - 254 = 1.
            p[3] = uint8_t(255 - y * 255 / SIDE);
        }
    return img;
}

// libpng's writer as applications use it: default (adaptive) filters, default zlib level.
std::vector<uint8_t> encode_png(const Image& img) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng takes a plain function pointer, so the lambda can't capture; the output vector
    // travels as the I/O pointer instead and is fetched back inside. libpng calls this repeatedly,
    // and each piece is appended.
    png_set_write_fn(png, &out, [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
    }, nullptr);
    // Any channel count other than 4 is written as RGB, so px must then hold 3 bytes a pixel. The
    // header comes first, then the rows from top to bottom, then the end chunk.
    png_set_IHDR(png, info, img.w, img.h, 8, img.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < img.h; y++)
        png_write_row(png, &img.px[size_t(y) * img.w * img.channels]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<uint8_t> compress_zlib(const std::vector<uint8_t>& raw) {
    // n starts as the worst-case length, which is also the capacity given to compress2, and ends
    // as the real length, to which the vector is cut.
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(n);
    compress2(out.data(), &n, raw.data(), uLong(raw.size()), Z_DEFAULT_COMPRESSION);
    out.resize(n);
    return out;
}

struct Inputs {
    bool have_photo = false;
    Image photo_rgb, photo_rgba, synth;
    std::vector<uint8_t> png_photo_rgb, png_photo_rgba, png_synth, z_photo, z_synth;
    Inputs() {
        native_heap::install();
        // The RGB version also shows whether the file exists. The RGBA version is made only if it
        // does, by decoding the JPEG again.
        photo_rgb = photo(3);
        have_photo = !photo_rgb.px.empty();
        if (have_photo) {
            photo_rgba = photo(4);
            png_photo_rgb = encode_png(photo_rgb);
            png_photo_rgba = encode_png(photo_rgba);
            // These are the bare RGBA pixels without PNG's row filters, so the inflate rows work
            // on different data from the streams inside the PNG files.
            z_photo = compress_zlib(photo_rgba.px);
        }
        // Needs no file, so the synthetic rows run even without the photograph.
        synth = synthetic();
        png_synth = encode_png(synth);
        z_synth = compress_zlib(synth.px);
    }
};

const Inputs& inputs() {
    // Built by the first benchmark that asks and kept until exit, so pointers and references into
    // it stay valid throughout the benchmarks.
    static Inputs in;
    return in;
}

// Decoding into a fresh buffer on both sides: ours allocates its image, so the reference does too.
void decode_ours(const std::vector<uint8_t>& file) {
    auto img = brennik::decode_png(base::Bytes(file.data(), file.size()));
    // Stops the run, as a decode that fails early would otherwise count as a fast one.
    if (!img.has_value()) std::abort();
    benchmark::DoNotOptimize(img->pixels.data());
}

void decode_libpng(const std::vector<uint8_t>& file) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&img, file.data(), file.size());
    // Set after the begin call, which stores the file's own format here. An RGB file is widened to
    // RGBA with opaque alpha, and PNG_IMAGE_SIZE below depends on this choice.
    img.format = PNG_FORMAT_RGBA;
    // malloc leaves the memory unset, whereas a vector would first clear all 16,777,216 bytes and
    // add that to libpng's time.
    uint8_t* out = static_cast<uint8_t*>(std::malloc(PNG_IMAGE_SIZE(img)));
    png_image_finish_read(&img, nullptr, out, 0, nullptr);
    benchmark::DoNotOptimize(out);
    std::free(out);
}

// Ours must give libpng's pixels, or the times mean nothing.
void check_same(const std::vector<uint8_t>& file) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&img, file.data(), file.size());
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> ref(PNG_IMAGE_SIZE(img));
    png_image_finish_read(&img, nullptr, ref.data(), 0, nullptr);
    auto ours = brennik::decode_png(base::Bytes(file.data(), file.size()));
    // The lengths are compared before the bytes, so memcmp reads no further than either buffer
    // holds.
    if (!ours.has_value() || ours->pixels.len() != ref.size() || std::memcmp(ours->pixels.data(), ref.data(), ref.size()) != 0) {
        std::fprintf(stderr, "png bench: our pixels differ from libpng's\n");
        std::abort();
    }
}

// pick selects a file from the shared inputs; the lambdas passed in capture nothing, so they
// convert to this function pointer.
void png_row(benchmark::State& state, const char* key, const std::vector<uint8_t>* (*pick)(const Inputs&)) {
    const std::vector<uint8_t>* file = pick(inputs());
    if (!file || file->empty()) { state.SkipWithError("the photograph is missing (tools/setup.sh installs it)"); return; }
    // Done once, ahead of ratio_row, so the comparison of pixels isn't part of either side's work.
    check_same(*file);
    bench::ratio_row(state, key, [&] { decode_ours(*file); }, [&] { decode_libpng(*file); });
}

void BM_Png2048PhotoRgbVsLibpng(benchmark::State& state) {
    png_row(state, "png_rgb", [](const Inputs& in) { return &in.png_photo_rgb; });
}
void BM_Png2048PhotoRgbaVsLibpng(benchmark::State& state) {
    png_row(state, "png_rgba", [](const Inputs& in) { return &in.png_photo_rgba; });
}
void BM_Png2048SyntheticRgbaVsLibpng(benchmark::State& state) {
    png_row(state, "png_rgba_synthetic", [](const Inputs& in) { return &in.png_synth; });
}
BENCHMARK(BM_Png2048PhotoRgbVsLibpng)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Png2048PhotoRgbaVsLibpng)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Png2048SyntheticRgbaVsLibpng)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#ifdef QUARN_HAVE_LIBSPNG
void BM_Png2048PhotoRgbVsLibspng(benchmark::State& state) {
    const Inputs& in = inputs();
    // Has to return here: without the photograph png_photo_rgb is empty and decode_ours would
    // abort the whole run.
    if (!in.have_photo) { state.SkipWithError("the photograph is missing"); return; }
    const std::vector<uint8_t>& file = in.png_photo_rgb;
    bench::ratio_row(state, "png_libspng", [&] { decode_ours(file); }, [&] {
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, file.data(), file.size());
        size_t n = 0;
        // The size depends on the output format: the file is RGB, but RGBA8 asks for 4 bytes a
        // pixel. The buffer is allocated in each run, as it is for libpng.
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
        uint8_t* out = static_cast<uint8_t*>(std::malloc(n));
        spng_decode_image(ctx, out, n, SPNG_FMT_RGBA8, 0);
        benchmark::DoNotOptimize(out);
        std::free(out);
        spng_ctx_free(ctx);
    });
}
BENCHMARK(BM_Png2048PhotoRgbVsLibspng)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

// Inflate with the exact output size given to both sides, into the same buffer.
void inflate_row(benchmark::State& state, const char* key, bool use_photo, bool libdeflate) {
    const Inputs& in = inputs();
    if (use_photo && !in.have_photo) { state.SkipWithError("the photograph is missing"); return; }
    const std::vector<uint8_t>& z = use_photo ? in.z_photo : in.z_synth;
    const std::vector<uint8_t>& raw = use_photo ? in.photo_rgba.px : in.synth.px;
    // Allocated once and shared by both sides, so these rows measure inflating without allocation.
    std::vector<uint8_t> out(raw.size());
    auto ours = [&] {
        base::usize n = 0;
        // n is read only after the call has returned, since || evaluates its left side first. A
        // bad status or a short output aborts instead of giving a misleading time.
        if (base::zlib_decompress_into(base::Bytes(z.data(), z.size()), base::MutBytes(out.data(), out.size()), &n) !=
                base::InflateStatus::Ok || n != raw.size())
            std::abort();
        benchmark::DoNotOptimize(out.data());
    };
    // One run outside the comparison, to check the bytes against the original pixels; the later
    // runs check only status and length.
    ours();
    if (std::memcmp(out.data(), raw.data(), raw.size()) != 0) std::abort();
    // The one caller that passes true for libdeflate is compiled under the same macro as the
    // branch below.
    if (!libdeflate) {
        bench::ratio_row(state, key, ours, [&] {
            uLongf n = uLongf(out.size());
            uncompress(out.data(), &n, z.data(), uLong(z.size()));
            benchmark::DoNotOptimize(out.data());
        });
        return;
    }
#ifdef QUARN_HAVE_LIBDEFLATE
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    bench::ratio_row(state, key, ours, [&] {
        // Receives the number of bytes produced; with a null pointer here libdeflate would instead
        // demand that the output be filled exactly.
        size_t n = 0;
        libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &n);
        benchmark::DoNotOptimize(out.data());
    });
    // Freed only now because the lambda above uses d in every run.
    libdeflate_free_decompressor(d);
#endif
}

// The two flags choose the photograph over the synthetic picture and libdeflate over zlib, in that
// order.
void BM_Inflate2048PhotoRgbaVsZlib(benchmark::State& state) { inflate_row(state, "inflate_zlib", true, false); }
void BM_Inflate2048SyntheticRgbaVsZlib(benchmark::State& state) {
    inflate_row(state, "inflate_zlib_synthetic", false, false);
}
BENCHMARK(BM_Inflate2048PhotoRgbaVsZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Inflate2048SyntheticRgbaVsZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#ifdef QUARN_HAVE_LIBDEFLATE
void BM_Inflate2048PhotoRgbaVsLibdeflate(benchmark::State& state) {
    inflate_row(state, "inflate_libdeflate", true, true);
}
BENCHMARK(BM_Inflate2048PhotoRgbaVsLibdeflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

}  // namespace
