// The whole conversion a first apply of a mapping waits for, from the .glb file's bytes to the
// packed geometries and the textures: read_glb, build_model_textures (both PNGs decoded and
// shrunk), prepare_pack_input and the fit of the triangles into host geometries one after the
// other, as install does with a host's layout (packed positions, normals and tangents, colour,
// uvs). One core, our own figure (goal: 300 ms).
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "brennik/mesh_pack.h"
#include "brennik/pack_input.h"
#include "brennik/tex_atlas.h"
#include "quarn/glb/glb.h"
#include "tests/quarn/glb/gltf_builder.h"
#include "tools/native_heap.h"

namespace {

using namespace brennik;

// A 2048 x 2048 RGB picture with gradients, soft shapes and grain, as libpng writes it with its
// adaptive filters.
std::vector<uint8_t> texture_png(uint32_t seed, bool normal_map) {
    const uint32_t side = 2048;
    std::vector<uint8_t> px(size_t(side) * side * 3);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < side; y++)
        for (uint32_t x = 0; x < side; x++) {
            uint8_t* p = &px[(size_t(y) * side + x) * 3];
            double u = x / double(side), v = y / double(side);
            double wave = std::sin(u * 31 + std::cos(v * 17) * 3) * std::cos(v * 23);
            int grain = int(rng() % 9) - 4;
            if (normal_map) {
                p[0] = uint8_t(128 + 40 * wave + grain);
                p[1] = uint8_t(128 + 40 * std::sin(v * 29 + u * 5) + grain);
                p[2] = uint8_t(235 + grain);
            } else {
                p[0] = uint8_t(90 + 60 * wave + 30 * u + grain);
                p[1] = uint8_t(70 + 50 * std::cos(u * 13) * v + grain);
                p[2] = uint8_t(((x / 256 + y / 256) & 1) ? 150 + grain : 60 + grain);
            }
        }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = side;
    img.height = side;
    img.format = PNG_FORMAT_RGB;
    png_alloc_size_t n = 0;
    png_image_write_to_memory(&img, nullptr, &n, 0, px.data(), 0, nullptr);
    std::vector<uint8_t> out(n);
    png_image_write_to_memory(&img, out.data(), &n, 0, px.data(), 0, nullptr);
    out.resize(n);
    return out;
}

// A lumpy closed surface (a sphere pushed in and out by a few waves and noise), 250 x 200 quads
// split into 100,000 triangles, with normals and uvs; positions in metres, like a rifle's size.
const std::vector<uint8_t>& model_glb() {
    static std::vector<uint8_t> glb = [] {
        const int cols = 250, rows = 200;
        std::vector<float> pos, nrm, uv;
        std::vector<uint32_t> idx;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.004f, 0.004f);
        for (int r = 0; r <= rows; r++)
            for (int c = 0; c <= cols; c++) {
                float th = float(M_PI) * r / rows, ph = 2 * float(M_PI) * c / cols;
                float rad = 0.3f + 0.04f * std::sin(5 * ph) * std::sin(3 * th) + noise(rng);
                float nx = std::sin(th) * std::cos(ph), ny = std::cos(th), nz = std::sin(th) * std::sin(ph);
                pos.insert(pos.end(), {rad * nx * 2.5f, rad * ny, rad * nz * 0.4f});
                nrm.insert(nrm.end(), {nx, ny, nz});
                uv.insert(uv.end(), {float(c) / cols, float(r) / rows});
            }
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                uint32_t a = uint32_t(r * (cols + 1) + c), b = a + 1, d = a + uint32_t(cols + 1), e = d + 1;
                idx.insert(idx.end(), {a, d, b, b, d, e});
            }
        gltf_test::Builder b;
        int p = b.vec3(pos), n = b.vec3(nrm), t = b.vec2(uv), i = b.u32(idx);
        std::vector<uint8_t> base = texture_png(1, false), normal = texture_png(2, true);
        int base_view = b.view(base.data(), base.size()), normal_view = b.view(normal.data(), normal.size());
        return b.glb(
            "\"meshes\":[{\"name\":\"body\",\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(p) +
            ",\"NORMAL\":" + std::to_string(n) + ",\"TEXCOORD_0\":" + std::to_string(t) + "},\"indices\":" +
            std::to_string(i) + ",\"material\":0}]}],"
            "\"images\":[{\"bufferView\":" + std::to_string(base_view) + ",\"mimeType\":\"image/png\"},"
            "{\"bufferView\":" + std::to_string(normal_view) + ",\"mimeType\":\"image/png\"}],"
            "\"textures\":[{\"source\":0},{\"source\":1}],"
            "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}},"
            "\"normalTexture\":{\"index\":1}}],"
            "\"nodes\":[{\"mesh\":0,\"rotation\":[0,0.38268343,0,0.92387953]}],\"scenes\":[{\"nodes\":[0]}]");
    }();
    return glb;
}

// A host geometry's layout as the game's weapons have it: packed positions, normal and tangent,
// colour, uvs.
VertexLayout host_layout() {
    VertexLayout l{};
    const uint32_t channels[][3] = {{0, 8, 0}, {4, 8, 0x29}, {24, 4, 0x1C}, {28, 4, 0x26}};
    uint32_t offset = 0x80;
    for (auto& c : channels) {
        l.channel_mask |= uint64_t(1) << c[0];
        l.channel_sizes[c[0]] = uint8_t(c[1]);
        l.channel_formats[c[0]] = uint8_t(c[2]);
        l.channel_offsets[c[0]] = offset;
        offset += 0x100000;
    }
    return l;
}

struct Converted {
    size_t geometries = 0, triangles = 0, texture_bytes = 0;
};

// The model placed and packed into host geometries of 2 MiB of vertex data and 1 MiB of cluster
// words each, filled in turn as install does.
void pack_and_fit(const quarn::GlbModel& model, Converted& out) {
    Option<PackInput> input = prepare_pack_input(model, Transform{}, base::None);
    if (!input) return;
    const VertexLayout layout = host_layout();
    const u64 vertex_capacity = 2u << 20, cluster_capacity = 1u << 20;
    usize placed = 0;
    while (placed < input->triangles.len() && out.geometries < 8) {
        CSpan<Triangle> rest = input->triangles.span().sub(placed);
        PackArgs args{&*input, &layout, {}, 0, {}};
        Option<PackedGeometry> full = pack_native_mesh(*input, rest, layout, {}, 0, {});
        Option<PackedGeometry> fit = fit_to_host_budget(move(full), vertex_capacity, cluster_capacity, rest, args);
        if (!fit || fit->triangles_taken == 0) break;
        placed += fit->triangles_taken;
        out.geometries++;
    }
    out.triangles = placed;
}

Converted convert(const std::vector<uint8_t>& file) {
    Converted out;
    auto model = quarn::read_glb(base::Bytes(file.data(), file.size()));
    if (!model.is_ok()) return out;
    ModelTextures tex = build_model_textures(model.release_value());
    if (tex.diffuse) out.texture_bytes += tex.diffuse->pixels.len();
    if (tex.normal) out.texture_bytes += tex.normal->pixels.len();
    pack_and_fit(tex.model, out);
    return out;
}

void BM_WholeConversion(benchmark::State& state) {
    native_heap::install();
    const std::vector<uint8_t>& file = model_glb();
    Converted c;
    bench::time_row(state, "conversion", [&] { c = convert(file); });
    state.counters["geometries"] = double(c.geometries);
    state.counters["triangles"] = double(c.triangles);
    state.counters["texture_bytes"] = double(c.texture_bytes);
}
BENCHMARK(BM_WholeConversion)->Unit(benchmark::kMillisecond);

// The stages of the conversion apart, to show where its time goes.
void BM_ConversionStages(benchmark::State& state) {
    native_heap::install();
    const std::vector<uint8_t>& file = model_glb();
    double read_ms = 0, tex_ms = 0, pack_ms = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto model = quarn::read_glb(base::Bytes(file.data(), file.size()));
        auto t1 = std::chrono::steady_clock::now();
        ModelTextures tex = build_model_textures(model.release_value());
        auto t2 = std::chrono::steady_clock::now();
        Converted c;
        pack_and_fit(tex.model, c);
        auto t3 = std::chrono::steady_clock::now();
        read_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        tex_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        pack_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    double n = double(state.iterations());
    state.counters["read_glb_ms"] = read_ms / n;
    state.counters["textures_ms"] = tex_ms / n;
    state.counters["pack_fit_ms"] = pack_ms / n;
}
BENCHMARK(BM_ConversionStages)->Unit(benchmark::kMillisecond);

// The pack and fit stage alone, repeated on one read model (for profiles of it).
void BM_ConversionPackAndFit(benchmark::State& state) {
    native_heap::install();
    const std::vector<uint8_t>& file = model_glb();
    auto model = quarn::read_glb(base::Bytes(file.data(), file.size()));
    for (auto _ : state) {
        Converted c;
        pack_and_fit(*model, c);
        benchmark::DoNotOptimize(c.triangles);
    }
}
BENCHMARK(BM_ConversionPackAndFit)->Unit(benchmark::kMillisecond);

}  // namespace
