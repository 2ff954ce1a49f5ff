// Model import beside reference libraries, on the same inputs in one run:
//   JSON      parse_glb_json        vs RapidJSON (full-precision numbers) and simdjson (DOM)
//   GLB       read_glb              vs tinygltf (LoadBinaryFromMemory, images not decoded)
//   clusters  order_triangles + build_clusters  vs meshopt_buildMeshlets, both at 128 vertices
//             and 128 triangles (cluster counts are reported as counters)
// Each pair adds to a row of the goals table (bench/ratio.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <meshoptimizer.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include "bench/ratio.h"
#include "quarn/glb/clusters.h"
#include "quarn/glb/glb.h"
#include "quarn/glb/json.h"
#include "tests/quarn/glb/gltf_builder.h"
#include "tools/native_heap.h"

namespace {

// A glTF-like document: many nodes with full-precision TRS, accessors with bounds, names.
const std::string& json_text() {
    static std::string text = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> d(-10, 10);
        std::string s = "{\"asset\":{\"version\":\"2.0\",\"generator\":\"bench\"},\"nodes\":[";
        char buf[256];
        for (int i = 0; i < 4000; i++) {
            std::snprintf(buf, sizeof buf,
                          "%s{\"name\":\"node_%d\",\"mesh\":%d,\"translation\":[%.17g,%.17g,%.17g],"
                          "\"rotation\":[%.9g,%.9g,%.9g,%.9g],\"scale\":[1,1,%.6g],\"children\":[%d]}",
                          i ? "," : "", i, i % 50, d(rng), d(rng), d(rng), d(rng) / 10, d(rng) / 10, d(rng) / 10,
                          d(rng) / 10, std::fabs(d(rng)), (i + 1) % 4000);
            s += buf;
        }
        s += "],\"accessors\":[";
        for (int i = 0; i < 2000; i++) {
            std::snprintf(buf, sizeof buf,
                          "%s{\"bufferView\":%d,\"componentType\":5126,\"count\":%d,\"type\":\"VEC3\","
                          "\"min\":[%.8g,%.8g,%.8g],\"max\":[%.8g,%.8g,%.8g]}",
                          i ? "," : "", i, 100 + i, d(rng), d(rng), d(rng), d(rng), d(rng), d(rng));
            s += buf;
        }
        return s + "]}";
    }();
    return text;
}

void json_ours(const std::string& t) {
    auto r = quarn::parse_glb_json(base::Bytes(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    benchmark::DoNotOptimize(r.is_ok());
}

void BM_JsonVsRapidjson(benchmark::State& state) {
    native_heap::install();
    const std::string& t = json_text();
    bench::ratio_row(state, "json_rapidjson", [&] { json_ours(t); }, [&] {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseFullPrecisionFlag>(t.data(), t.size());
        benchmark::DoNotOptimize(d.HasParseError());
    });
    state.SetBytesProcessed(int64_t(state.iterations() * t.size()));
}

void BM_JsonVsSimdjson(benchmark::State& state) {
    native_heap::install();
    const std::string& t = json_text();
    simdjson::padded_string padded(t);
    simdjson::dom::parser parser;
    bench::ratio_row(state, "json_simdjson", [&] { json_ours(t); }, [&] {
        simdjson::dom::element e;
        auto error = parser.parse(padded).get(e);
        benchmark::DoNotOptimize(error);
    });
}

// A grid of quads with positions, normals and uvs, u32 indices, placed by a few nodes.
struct Grid {
    std::vector<float> positions, normals, uvs;
    std::vector<uint32_t> indices;
    std::vector<uint8_t> glb;
};

const Grid& grid() {
    static Grid g = [] {
        Grid g;
        const int n = 300;  // 90,000 vertices, about 178,000 triangles
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                float fx = float(x) / n, fy = float(y) / n;
                g.positions.insert(g.positions.end(), {fx, 0.1f * std::sin(fx * 20) * std::cos(fy * 20), fy});
                g.normals.insert(g.normals.end(), {0, 1, 0});
                g.uvs.insert(g.uvs.end(), {fx, fy});
            }
        for (int y = 0; y + 1 < n; y++)
            for (int x = 0; x + 1 < n; x++) {
                uint32_t i = uint32_t(y * n + x);
                g.indices.insert(g.indices.end(), {i, i + uint32_t(n), i + 1, i + 1, i + uint32_t(n), i + uint32_t(n) + 1});
            }
        gltf_test::Builder b;
        int pos = b.vec3(g.positions), nrm = b.vec3(g.normals), uv = b.vec2(g.uvs), idx = b.u32(g.indices);
        g.glb = b.glb("\"meshes\":[{\"name\":\"grid\",\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
                      ",\"NORMAL\":" + std::to_string(nrm) + ",\"TEXCOORD_0\":" + std::to_string(uv) + "},\"indices\":" +
                      std::to_string(idx) + "}]}],\"nodes\":[{\"mesh\":0,\"rotation\":[0,0.38268343,0,0.92387953]}],"
                      "\"scenes\":[{\"nodes\":[0]}]");
        return g;
    }();
    return g;
}

bool keep_image(tinygltf::Image* img, const int, std::string*, std::string*, int, int, const unsigned char* b, int n, void*) {
    img->image.assign(b, b + n);
    return true;
}

void BM_GlbVsTinygltf(benchmark::State& state) {
    native_heap::install();
    const Grid& g = grid();
    bench::ratio_row(state, "glb_tinygltf", [&] {
        auto r = quarn::read_glb(base::Bytes(g.glb.data(), g.glb.size()));
        benchmark::DoNotOptimize(r.is_ok());
    }, [&] {
        tinygltf::TinyGLTF loader;
        loader.SetImageLoader(keep_image, nullptr);
        tinygltf::Model model;
        std::string err, warn;
        bool ok = loader.LoadBinaryFromMemory(&model, &err, &warn, g.glb.data(), unsigned(g.glb.size()));
        benchmark::DoNotOptimize(ok);
    });
}

void BM_ClustersVsMeshopt(benchmark::State& state) {
    native_heap::install();
    const Grid& g = grid();
    base::CSpan<quarn::Float3> pos(reinterpret_cast<const quarn::Float3*>(g.positions.data()), g.positions.size() / 3);
    std::vector<uint32_t> idx = g.indices;
    const size_t vertex_count = g.positions.size() / 3;
    const size_t max_v = 128, max_t = 128;
    size_t bound = meshopt_buildMeshletsBound(g.indices.size(), max_v, max_t);
    std::vector<meshopt_Meshlet> meshlets(bound);
    std::vector<unsigned int> verts(bound * max_v);
    std::vector<unsigned char> tris(bound * max_t * 3);
    size_t ours = 0, theirs = 0;
    bench::ratio_row(state, "clusters_meshopt", [&] {
        idx = g.indices;
        quarn::order_triangles(pos, base::Span<uint32_t>(idx.data(), idx.size()));
        auto clusters = quarn::build_clusters(pos, pos.len, base::CSpan<uint32_t>(idx.data(), idx.size()));
        ours = clusters.len();
    }, [&] {
        theirs = meshopt_buildMeshlets(meshlets.data(), verts.data(), tris.data(), g.indices.data(), g.indices.size(),
                                       g.positions.data(), vertex_count, 12, max_v, max_t, 0.0f);
    });
    state.counters["clusters"] = double(ours);
    state.counters["meshopt_clusters"] = double(theirs);
}

}  // namespace

BENCHMARK(BM_JsonVsRapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonVsSimdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlbVsTinygltf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClustersVsMeshopt)->Unit(benchmark::kMillisecond);
