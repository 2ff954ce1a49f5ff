// Image decoding beside the reference libraries, on the same inputs in the same run: inflate
// against zlib (and libdeflate), PNG against libpng (and libspng); JPEG is in jpeg_bench.cpp.
// Each benchmark decodes with ours and with the reference in turn and reports both times and
// their ratio (ours / reference; below 1 is faster).
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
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

// A 1024 x 1024 picture with smooth gradients, edges and some noise: realistic for textures.
std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
    // Widening w before the multiplication keeps the byte count in size_t; 1024 x 1024 x 4 is
    // 4,194,304 bytes.
    std::vector<uint8_t> px(size_t(w) * h * 4);
    uint32_t seed = 1;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // Stepped once for each pixel, in row order, from a fixed seed. Unsigned arithmetic
            // wraps, so each run gets the same noise and so the same picture.
            seed = seed * 1103515245 + 12345;
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Red climbs from left to right: at w = 1024 the last column gives 1023 * 255 / 1024 =
            // 254.
            p[0] = uint8_t(x * 255 / w);
            // The product of sine and cosine stays within -1..1, so the value stays within 28..228
            // and the cast can't wrap.
            p[1] = uint8_t(128 + 100 * std::sin(x * 0.02) * std::cos(y * 0.03));
            // Squares of 64 pixels alternate between 200 and 40. Both have their low three bits
            // clear, so the XOR with 0..7 only adds noise: 200..207 or 40..47.
            p[2] = uint8_t(((x / 64 + y / 64) & 1) ? 200 : 40) ^ uint8_t((seed >> 16) & 7);
            p[3] = uint8_t(255 - y * 255 / h);
        }
    return px;
}

std::vector<uint8_t> make_png(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t n = 0;
    // With a null buffer libpng only works out the encoded size and stores it in n; the second
    // call then writes into a buffer of that size. The row stride of 0 means tightly packed rows.
    png_image_write_to_memory(&img, nullptr, &n, 0, px.data(), 0, nullptr);
    std::vector<uint8_t> out(n);
    png_image_write_to_memory(&img, out.data(), &n, 0, px.data(), 0, nullptr);
    out.resize(n);
    return out;
}

struct Inputs {
    std::vector<uint8_t> raw, zlib_data, png;
    Inputs() {
        // Comes first because each benchmark here reaches its decoder only after calling inputs().
        native_heap::install();
        std::vector<uint8_t> px = picture(1024, 1024);
        raw = px;
        // compressBound gives the worst-case length, so compress2 has room even if the data
        // doesn't shrink. n goes in as the capacity and comes back as the length written, which
        // the second resize trims to.
        uLongf n = compressBound(uLong(px.size()));
        zlib_data.resize(n);
        compress2(zlib_data.data(), &n, px.data(), uLong(px.size()), 6);
        zlib_data.resize(n);
        png = make_png(px, 1024, 1024);
    }
};

const Inputs& inputs() {
    // Built once, on the first call. Benchmarks call inputs() before pair, so generating and
    // encoding the picture happens ahead of the comparison.
    static Inputs in;
    return in;
}

// Runs ours and the reference alternately and adds each pair to the goals table's row `key`.
void pair(benchmark::State& state, const char* key, const std::function<void()>& ours,
          const std::function<void()>& ref) {
    bench::ratio_row(state, key, ours, ref);
}

void inflate_ours() {
    const Inputs& in = inputs();
    // A new vector for each call, so growing the output is part of our work.
    base::Vec<base::u8> out;
    base::zlib_decompress(base::Bytes(in.zlib_data.data(), in.zlib_data.size()), out, in.zlib_data.size() * 2, 1 << 30);
    benchmark::DoNotOptimize(out.data());
}

void BM_InflateVsZlib(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<uint8_t> out(in.raw.size());
    pair(state, "inflate_zlib", inflate_ours, [&] {
        // uncompress reads n as the capacity and overwrites it with the length produced, so it's
        // set again for each run.
        uLongf n = uLongf(out.size());
        uncompress(out.data(), &n, in.zlib_data.data(), uLong(in.zlib_data.size()));
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_InflateVsZlib)->Unit(benchmark::kMillisecond);

#ifdef QUARN_HAVE_LIBDEFLATE
void BM_InflateVsLibdeflate(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<uint8_t> out(in.raw.size());
    // One decompressor serves all the runs; the lambda uses it by reference, so it's freed only
    // after pair returns.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    pair(state, "inflate_libdeflate", inflate_ours, [&] {
        size_t n = 0;
        libdeflate_zlib_decompress(d, in.zlib_data.data(), in.zlib_data.size(), out.data(), out.size(), &n);
        benchmark::DoNotOptimize(out.data());
    });
    libdeflate_free_decompressor(d);
}
BENCHMARK(BM_InflateVsLibdeflate)->Unit(benchmark::kMillisecond);
#endif

void png_ours() {
    const Inputs& in = inputs();
    auto img = brennik::decode_png(base::Bytes(in.png.data(), in.png.size()));
    benchmark::DoNotOptimize(img.has_value());
}

void BM_PngVsLibpng(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<uint8_t> out(in.raw.size());
    pair(state, "png_rgba", png_ours, [&] {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&img, in.png.data(), in.png.size());
        // Must follow the begin call, which fills in the format found in the file; setting it here
        // asks libpng to convert to RGBA.
        img.format = PNG_FORMAT_RGBA;
        png_image_finish_read(&img, nullptr, out.data(), 0, nullptr);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_PngVsLibpng)->Unit(benchmark::kMillisecond);

#ifdef QUARN_HAVE_LIBSPNG
void BM_PngVsLibspng(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<uint8_t> out(in.raw.size());
    pair(state, "png_libspng", png_ours, [&] {
        // A context holds the state of one image's decode, so each run makes and frees its own.
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, in.png.data(), in.png.size());
        spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0);
        spng_ctx_free(ctx);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_PngVsLibspng)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
