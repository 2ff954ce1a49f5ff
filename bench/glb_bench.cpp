// Model import beside reference libraries, on the same inputs in one run:
//   JSON      parse_glb_json        vs RapidJSON (full-precision numbers) and simdjson (DOM)
//   GLB       read_glb_document     vs tinygltf (LoadBinaryFromMemory, images not decoded)
//             read_glb              vs assimp (from memory, world space, normals, tangents)
//   clusters  order_triangles + build_clusters  vs meshopt_buildMeshlets, both at 128 vertices
//             and 128 triangles (cluster counts are reported as counters)
// Each pair adds to a row of the goals table (bench/ratio.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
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
#include "tools/native_heap.h"

namespace {

std::vector<uint8_t> load(const char* name) {
    std::string path = std::string(QUARN_SOURCE_DIR) + "/bench/inputs/" + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "bench: cannot read %s (tools/make_bench_inputs.sh writes it)\n", path.c_str());
        std::abort();
    }
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// A real glTF: the FZK house (an IFC building from Debian's assimp-testmodels) as assimp's glTF 2
// exporter writes it (tools/make_bench_inputs.sh): 216 nodes, 400 accessors with full-precision
// bounds, 177 materials.
const std::string& json_text() {
    static std::string text = [] {
        std::vector<uint8_t> b = load("fzk_haus.gltf");
        return std::string(b.begin(), b.end());
    }();
    return text;
}

// The same building as a .glb: 20,080 vertices and 35,906 triangles in 144 placements, with
// positions only, so normals and tangents are generated.
const std::vector<uint8_t>& house_glb() {
    static std::vector<uint8_t> glb = load("fzk_haus.glb");
    return glb;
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

bool keep_image(tinygltf::Image* img, const int, std::string*, std::string*, int, int, const unsigned char* b, int n, void*) {
    img->image.assign(b, b + n);
    return true;
}

// The container and JSON stage alone against tinygltf, which parses the JSON into its model and
// copies the buffers (images kept as bytes, not decoded).
void BM_GlbDocumentVsTinygltf(benchmark::State& state) {
    native_heap::install();
    const std::vector<uint8_t>& glb = house_glb();
    bench::ratio_row(state, "glb_tinygltf", [&] {
        auto r = quarn::read_glb_document(base::Bytes(glb.data(), glb.size()));
        benchmark::DoNotOptimize(r.is_ok());
    }, [&] {
        tinygltf::TinyGLTF loader;
        loader.SetImageLoader(keep_image, nullptr);
        tinygltf::Model model;
        std::string err, warn;
        bool ok = loader.LoadBinaryFromMemory(&model, &err, &warn, glb.data(), unsigned(glb.size()));
        benchmark::DoNotOptimize(ok);
    });
}

// The whole reader (world-space triangles of every placement, normals and tangents generated)
// against assimp reading the same bytes from memory with the post-processing that does the same:
// triangulate, pre-transform every vertex into world space, smooth normals, tangent space.
void BM_GlbVsAssimp(benchmark::State& state) {
    native_heap::install();
    const std::vector<uint8_t>& glb = house_glb();
    size_t ours = 0, theirs = 0;
    bench::ratio_row(state, "glb_assimp", [&] {
        auto r = quarn::read_glb(base::Bytes(glb.data(), glb.size()));
        ours = r.is_ok() ? r->indices.len() / 3 : 0;
    }, [&] {
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFileFromMemory(
            glb.data(), glb.size(),
            aiProcess_Triangulate | aiProcess_PreTransformVertices | aiProcess_GenSmoothNormals |
                aiProcess_CalcTangentSpace,
            "glb");
        theirs = 0;
        for (unsigned i = 0; scene && i < scene->mNumMeshes; i++) theirs += scene->mMeshes[i]->mNumFaces;
    });
    state.counters["triangles"] = double(ours);
    state.counters["assimp_triangles"] = double(theirs);
}

// Triangle order and clusters on the house's world-space triangles (a real mesh, not a grid).
void BM_ClustersVsMeshopt(benchmark::State& state) {
    native_heap::install();
    const std::vector<uint8_t>& glb = house_glb();
    auto model = quarn::read_glb(base::Bytes(glb.data(), glb.size()));
    if (!model.is_ok()) {
        state.SkipWithError("the house does not read");
        return;
    }
    const base::Vec<quarn::Float3>& positions = model->positions;
    const std::vector<uint32_t> indices(model->indices.begin(), model->indices.end());
    base::CSpan<quarn::Float3> pos(positions.data(), positions.len());
    std::vector<uint32_t> idx;
    const size_t max_v = 128, max_t = 128;
    size_t bound = meshopt_buildMeshletsBound(indices.size(), max_v, max_t);
    std::vector<meshopt_Meshlet> meshlets(bound);
    std::vector<unsigned int> verts(bound * max_v);
    std::vector<unsigned char> tris(bound * max_t * 3);
    size_t ours = 0, theirs = 0;
    bench::ratio_row(state, "clusters_meshopt", [&] {
        idx = indices;
        quarn::order_triangles(pos, base::Span<uint32_t>(idx.data(), idx.size()));
        auto clusters = quarn::build_clusters(pos, pos.len, base::CSpan<uint32_t>(idx.data(), idx.size()));
        ours = clusters.len();
    }, [&] {
        theirs = meshopt_buildMeshlets(meshlets.data(), verts.data(), tris.data(), indices.data(), indices.size(),
                                       &positions.data()->v[0], positions.len(), sizeof(quarn::Float3), max_v,
                                       max_t, 0.0f);
    });
    state.counters["clusters"] = double(ours);
    state.counters["meshopt_clusters"] = double(theirs);
}

}  // namespace

BENCHMARK(BM_JsonVsRapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonVsSimdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlbDocumentVsTinygltf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlbVsAssimp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClustersVsMeshopt)->Unit(benchmark::kMillisecond);
