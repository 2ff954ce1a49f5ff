// Mesh packing, checked by reading the bytes back with a decoder of the test's own, written from
// the layout tables (header words, channel encodings, ClusterStream words), not from the packer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <array>
#include <initializer_list>
#include <set>
#include <vector>

#include "brennik/game_fixture.h"
#include "brennik/mappings.h"
#include "brennik/mesh_pack.h"
#include "support/test_host.h"

using namespace brennik;

namespace {

// ---- the test's decoder ----

uint32_t rd32(const std::vector<uint8_t>& d, size_t at) {
    uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}
float rdf(const std::vector<uint8_t>& d, size_t at) {
    float v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}
int16_t rd16(const std::vector<uint8_t>& d, size_t at) {
    int16_t v;
    std::memcpy(&v, d.data() + at, 2);
    return v;
}

struct Decoded {
    std::vector<std::array<float, 3>> positions;   // in packed order (axis 0 = the model's z)
    float step[3];
    std::vector<std::array<uint32_t, 3>> triangles;  // packed vertex indices, clusters in order
    std::vector<std::pair<uint32_t, uint32_t>> cluster_sizes;  // (vertices, triangles)
    std::vector<uint16_t> radius_f16;
    uint32_t total_tris = 0, total_refs = 0, count_word = 0;
};

Decoded decode(const PackedGeometry& g) {
    Decoded out;
    std::vector<uint8_t> d(g.vertex_data.begin(), g.vertex_data.end());
    const double D[3] = {16777215.0, 16777215.0, 65535.0};
    float mn[3], mx[3];
    for (int k = 0; k < 3; k++) {
        mn[k] = rdf(d, 0x60 + 4 * k);
        mx[k] = rdf(d, 0x70 + 4 * k);
        out.step[k] = std::max(float((mx[k] - mn[k]) / D[k]), 1e-12f);
    }
    uint32_t off = g.channel_offsets[0];
    for (uint32_t i = 0; i < g.vertex_count; i++) {
        uint32_t a = rd32(d, off + 8 * i), b = rd32(d, off + 8 * i + 4);
        uint32_t q0 = a >> 8, q1 = (a & 0xFF) | ((b & 0xFFFF) << 8), q2 = b >> 16;
        out.positions.push_back({mn[0] + q0 * out.step[0], mn[1] + q1 * out.step[1], mn[2] + q2 * out.step[2]});
    }
    const auto& s = g.cluster_stream;
    out.count_word = s[0];
    uint32_t clusters = s[0] & 0x7FFF;
    out.total_tris = s[1];
    out.total_refs = s[2];
    size_t tri_word = 3 + 4 * size_t(clusters);
    size_t ref_base = tri_word + out.total_tris;
    auto ref = [&](uint32_t i) { return (s[ref_base + i / 2] >> (16 * (i % 2))) & 0xFFFF; };
    for (uint32_t c = 0; c < clusters; c++) {
        uint32_t wa = s[3 + 4 * c], wb = s[3 + 4 * c + 1];
        uint32_t nv = (wa & 0x7F) + 1, nt = ((wa >> 7) & 0x7F) + 1;
        uint32_t first_v = wb & 0xFFFF, first_t = wb >> 16;
        out.cluster_sizes.push_back({nv, nt});
        out.radius_f16.push_back(uint16_t(wa >> 16));
        EXPECT_EQ(s[3 + 4 * c + 2], 0x007FF7FFu);
        EXPECT_EQ(s[3 + 4 * c + 3], 0x7DF00809u);
        for (uint32_t t = 0; t < nt; t++) {
            uint32_t w = s[tri_word + first_t + t];
            uint32_t l[3] = {w & 0x7F, (w >> 7) & 0x7F, (w >> 14) & 0x7F};
            std::array<uint32_t, 3> tri;
            for (int k = 0; k < 3; k++) {
                EXPECT_LT(l[k], nv);
                tri[k] = ref(first_v + l[k]);
            }
            out.triangles.push_back(tri);
        }
    }
    EXPECT_EQ(s.len(), ref_base + (out.total_refs + 1) / 2);
    return out;
}

float f16_to_float(uint16_t h) {
    int e = (h >> 10) & 0x1F, m = h & 0x3FF;
    float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 0x400), e - 25);
    return (h & 0x8000) ? -v : v;
}

// The input vertex of each packed vertex: numbered in order of first use by the triangles.
std::vector<uint32_t> first_use_order(const base::Vec<Triangle>& tris) {
    std::vector<uint32_t> order, seen;
    for (auto& t : tris)
        for (uint32_t v : t.v) {
            if (v >= seen.size()) seen.resize(v + 1, 0);
            if (!seen[v]) { seen[v] = 1; order.push_back(v); }
        }
    return order;
}

// One quantisation step, widened by the f32 rounding of the packer's arithmetic (the 24-bit
// steps are finer than a float's spacing at the coordinates' magnitude).
double tolerance(float step, float value) {
    float a = std::fabs(value) + 4.0f;
    return step + 4.0 * (std::nextafter(a, INFINITY) - a);
}

// ---- fixtures ----

constexpr uint8_t F_NORMAL = 0x18, F_UNORM8 = 0x1C, F_UV16 = 0x26, F_UVF32 = 0x10, F_NT = 0x29;

VertexLayout layout_with(std::initializer_list<std::array<uint32_t, 4>> channels) {  // {c, size, format, host offset}
    VertexLayout l{};
    for (auto& c : channels) {
        l.channel_mask |= uint64_t(1) << c[0];
        l.channel_sizes[c[0]] = uint8_t(c[1]);
        l.channel_formats[c[0]] = uint8_t(c[2]);
        l.channel_offsets[c[0]] = c[3];
    }
    return l;
}

PackInput grid_input(int w, int h) {
    PackInput in;
    for (int y = 0; y <= h; y++)
        for (int x = 0; x <= w; x++) {
            in.positions.push(quarn::Float3{{float(x) * 0.37f - 3, float(y) * 0.11f + 1, float(x * y) * 0.013f}});
            in.normals.push(quarn::Float3{{0, 0.6f, 0.8f}});
            in.uvs.push(quarn::Float2{{float(x) / w, 1.5f - float(y) / h}});
            in.colors.push(0x11223344u + uint32_t(x));
        }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t a = uint32_t(y * (w + 1) + x), b = a + 1, c = a + uint32_t(w + 1), d = c + 1;
            in.triangles.push(Triangle{{a, b, d}});
            in.triangles.push(Triangle{{a, d, c}});
        }
    return in;
}

Option<PackedGeometry> pack(const PackInput& in, const VertexLayout& l, std::vector<uint32_t> bones = {},
                            uint32_t word0 = 0, std::vector<ChannelDefault> defs = {}) {
    return pack_native_mesh(in, in.triangles.span(), l, base::CSpan<uint32_t>(bones.data(), bones.size()), word0,
                            base::CSpan<ChannelDefault>(defs.data(), defs.size()));
}

class MeshPack : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
};

}  // namespace

TEST_F(MeshPack, HalfFloats) {
    struct { float v; uint16_t want; } cases[] = {
        {2.0f, 0x4000}, {1.0f, 0x3C00}, {0.5f, 0x3800}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF}, {65519.0f, 0x7BFF},
        {65520.0f, 0x7BFF}, {1e9f, 0x7BFF}, {INFINITY, 0x7C00}, {NAN, 0x7E00}, {2.0f + 1.0f / 1024, 0x4001},
        {2.0f + 1.0f / 2048, 0x4000}, {3.0f, 0x4200}, {0.0f, 0x0000}, {std::ldexp(1.0f, -24), 0x0001},
    };
    for (auto& c : cases) EXPECT_EQ(f32_to_f16(c.v), c.want) << c.v;
}

TEST_F(MeshPack, SaturatingConversions) {
    EXPECT_EQ(sat_u32(NAN), 0u);
    EXPECT_EQ(sat_u32(-5.0f), 0u);
    EXPECT_EQ(sat_u32(1e20f), 0xFFFFFFFFu);
    EXPECT_EQ(sat_u32(INFINITY), 0xFFFFFFFFu);
    EXPECT_EQ(sat_u32(7.9f), 7u);
    EXPECT_EQ(sat_i32(NAN), 0);
    EXPECT_EQ(sat_i32(-1e20f), INT32_MIN);
    EXPECT_EQ(sat_i32(1e20f), INT32_MAX);
    EXPECT_EQ(sat_i32(-7.9f), -7);
}

TEST_F(MeshPack, WeightBytesSumTo255) {
    struct { float w[4]; uint8_t want[4]; } cases[] = {
        {{0.5f, 0.5f, 0, 0}, {128, 127, 0, 0}},
        {{0.7f, 0.2f, 0.1f, 0}, {179, 51, 25, 0}},
        {{1.0f / 3, 1.0f / 3, 1.0f / 3, 0}, {85, 85, 85, 0}},
        {{0, 0, 0, 0}, {255, 0, 0, 0}},
        {{NAN, 0, 0, 0}, {255, 0, 0, 0}},
        {{0.25f, 0.25f, 0.25f, 0.25f}, {64, 64, 64, 63}},
        {{2, 2, 0, 0}, {128, 127, 0, 0}},  // bytes are taken against the sum
    };
    for (auto& c : cases) {
        uint8_t out[4];
        weight_bytes(c.w, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(c.want, c.want + 4));
        EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 255);
    }
}

TEST_F(MeshPack, JointNamesAndBoneAliases) {
    struct { const char* name; const char* want; } reduce[] = {
        {"Armature|rig:Mag.001", "Mag"}, {".001", ".001"}, {"bone.01", "bone.01"}, {"bone.1234", "bone.1234"},
        {"bone.12a", "bone.12a"},       {"a:b|c", "c"},    {"x|y:z.777", "z"},      {"plain", "plain"},
    };
    for (auto& r : reduce) {
        base::Str got = reduce_joint_name(r.name);
        EXPECT_EQ(std::string(got.ptr, got.len), r.want);
    }
    ASSERT_EQ(bone_aliases().len, 18u);
    EXPECT_EQ(std::string(bone_aliases()[6].part_word.ptr, 3), "mag");

    uint32_t mag = joaat_lower(base::Str("Mag"));
    uint32_t wap_clip_2 = joaat_lower(base::Str("wap_clip_2"));
    uint32_t gun_mag = joaat_lower(base::Str("gun_mag"));
    uint32_t wap_supp = joaat_lower(base::Str("wap_supp"));
    struct { const char* joint; std::vector<uint32_t> ids; uint32_t want; } cases[] = {
        // The reduced name's own hash comes first, also as its low 16 bits.
        {"Armature|rig:Mag.001", {1, 2, mag & 0xFFFF, gun_mag}, 2},
        // Then the "mag" row in its order: wap_clip is absent, wap_clip_2 (by its low 16 bits) wins
        // over gun_mag, which comes later in the row.
        {"Armature|rig:Mag.001", {gun_mag, wap_clip_2 & 0xFFFF}, 1},
        // A row applies when the name contains its part word; "Suppressor_01" takes "supp".
        {"Suppressor_01", {7, wap_supp}, 1},
        // Nothing matches: bone 0.
        {"Spine", {5, 6, 7}, 0},
        {"Mag", {}, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(map_joint_to_bone(c.joint, base::CSpan<uint32_t>(c.ids.data(), c.ids.size())), c.want) << c.joint;
    }
}

TEST_F(MeshPack, PacksChannelsAndReadsBack) {
    PackInput in = grid_input(12, 9);
    // Channel 2 is not the packer's: zeros, then the sampled default. Host header word 0 follows
    // channel 4's block, word 1 points at no channel, word 23 and the UV scale are copied.
    VertexLayout l = layout_with({{0, 8, 0, 0x80}, {2, 4, 0x77, 0x400}, {4, 4, F_NORMAL, 0x1000}, {24, 4, F_UNORM8, 0x2000},
                                  {28, 4, F_UV16, 0x3000}, {29, 8, F_UVF32, 0x3800}, {30, 8, 0x55, 0x4000},
                                  {26, 4, F_UNORM8, 0x4800}, {25, 4, F_UNORM8, 0x5000}});
    l.header[0] = (0x1000u << 7) | 0x33;
    l.header[1] = (0x1234u << 7) | 0x5;
    l.header[23] = 0xABCDEF01;
    float uv_scale = 2.0f;
    std::memcpy(&l.header[31], &uv_scale, 4);
    ChannelDefault def{};
    def.channel = 2;
    def.value[0] = 9;
    def.value[3] = 8;
    auto g = pack(in, l, {}, 0, {def});
    ASSERT_TRUE(g);
    uint32_t n = g->vertex_count;
    EXPECT_EQ(n, 130u);
    EXPECT_EQ(g->triangles_taken, 216u);
    std::vector<uint8_t> d(g->vertex_data.begin(), g->vertex_data.end());
    EXPECT_EQ(d.size() % 4, 0u);

    // Channel blocks in channel order, each at the next multiple of 16.
    EXPECT_EQ(g->channel_offsets[0], 128u);
    EXPECT_EQ(g->channel_offsets[2], 128u + 8 * n);
    EXPECT_EQ(g->channel_offsets[4], (128u + 12 * n + 15) / 16 * 16);
    for (int c : {0, 2, 4, 24, 25, 26, 28, 29, 30}) EXPECT_EQ(g->channel_offsets[c] % 16, 0u) << c;
    EXPECT_EQ(g->channel_offsets[1], 0u);
    EXPECT_EQ(rd32(d, 0), ((g->channel_offsets[4] & ~1u) << 7) | 0x33);
    EXPECT_EQ(rd32(d, 4), l.header[1]);
    EXPECT_EQ(rd32(d, 0x5C), 0xABCDEF01u);
    EXPECT_EQ(rd32(d, 0x6C), 0u);
    EXPECT_EQ(rdf(d, 0x7C), 2.0f);

    // Positions within one quantisation step, vertices in order of first use.
    Decoded dec = decode(*g);
    std::vector<uint32_t> old = first_use_order(in.triangles);
    ASSERT_EQ(old.size(), n);
    for (uint32_t i = 0; i < n; i++) {
        for (int k = 0; k < 3; k++) EXPECT_NEAR(dec.positions[i][k], in.positions[old[i]].v[k], tolerance(dec.step[k], in.positions[old[i]].v[k])) << i << " " << k;
    }
    // Normals as 10:10:10:2, UVs as i16 of u / 2, as copied floats, and as u, v, u, v.
    for (uint32_t i = 0; i < n; i++) {
        uint32_t w = rd32(d, g->channel_offsets[4] + 4 * i);
        EXPECT_EQ(w >> 30, 3u);
        EXPECT_NEAR(((w >> 10) & 0x3FF) / 1023.0 * 2 - 1, 0.6, 2.0 / 1023);
        EXPECT_EQ(rd32(d, g->channel_offsets[24] + 4 * i), in.colors[old[i]]);
        EXPECT_EQ(rd32(d, g->channel_offsets[25] + 4 * i), 0x00FFFFFFu);
        EXPECT_EQ(rd32(d, g->channel_offsets[26] + 4 * i), 0u);
        EXPECT_EQ(rd32(d, g->channel_offsets[2] + 4 * i), 0x08000009u);
        size_t uv = g->channel_offsets[28] + 4 * i;
        EXPECT_NEAR(rd16(d, uv) / 32767.0 * 2, in.uvs[old[i]].v[0], 2.0 / 32767);
        EXPECT_NEAR(rd16(d, uv + 2) / 32767.0 * 2, in.uvs[old[i]].v[1], 2.0 / 32767);
        EXPECT_EQ(rdf(d, g->channel_offsets[29] + 8 * i), in.uvs[old[i]].v[0]);
        EXPECT_EQ(rdf(d, g->channel_offsets[29] + 8 * i + 4), in.uvs[old[i]].v[1]);
        size_t twice = g->channel_offsets[30] + 8 * i;
        EXPECT_EQ(rd16(d, twice), rd16(d, uv));
        EXPECT_EQ(rd16(d, twice + 4), rd16(d, uv));
        EXPECT_EQ(rd16(d, twice + 6), rd16(d, uv + 2));
    }

    // The clusters give back every triangle, in order.
    ASSERT_EQ(dec.triangles.size(), in.triangles.len());
    for (size_t t = 0; t < dec.triangles.size(); t++) {
        for (int k = 0; k < 3; k++) EXPECT_EQ(old[dec.triangles[t][k]], in.triangles[t].v[k]);
    }
    EXPECT_EQ(dec.count_word, uint32_t(dec.cluster_sizes.size()) | 0x80000000u);
    EXPECT_EQ(dec.total_tris, 216u);
    uint64_t refs = 0;
    for (auto& cs : dec.cluster_sizes) refs += cs.first;
    EXPECT_EQ(dec.total_refs, refs);
    EXPECT_EQ(g->cluster_descriptor, (refs << 40) | (216u << 16) | dec.cluster_sizes.size());
    for (uint16_t r : dec.radius_f16) EXPECT_GE(f16_to_float(r), 2.0f);
}

TEST_F(MeshPack, OnlyReferencedVerticesInFirstUseOrder) {
    PackInput in = grid_input(4, 4);
    VertexLayout l = layout_with({{0, 8, 0, 0x80}});
    Triangle first[2] = {{{7, 3, 4}}, {{4, 3, 9}}};
    auto g = pack_native_mesh(in, base::CSpan<Triangle>(first, 2), l, {}, 0, {});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->vertex_count, 4u);
    EXPECT_EQ(g->vertex_data.len(), 128u + 4 * 8);
    Decoded dec = decode(*g);
    ASSERT_EQ(dec.triangles.size(), 2u);
    EXPECT_EQ(dec.triangles[0], (std::array<uint32_t, 3>{0, 1, 2}));
    EXPECT_EQ(dec.triangles[1], (std::array<uint32_t, 3>{2, 1, 3}));
    const uint32_t old_of_new[4] = {7, 3, 4, 9};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 3; k++) EXPECT_NEAR(dec.positions[i][k], in.positions[old_of_new[i]].v[k], tolerance(dec.step[k], in.positions[old_of_new[i]].v[k]));
    // A small cluster's radius is stored as 2.0.
    EXPECT_EQ(dec.radius_f16[0], 0x4000);
}

TEST_F(MeshPack, SkinWeightsAndBones) {
    PackInput in = grid_input(1, 1);  // 4 vertices
    in.joint_names.push(base::String("Armature|rig:Mag.001"));
    in.joint_names.push(base::String("Spine"));
    in.joints.push(quarn::Joints4{{0, 1, 0, 0}});
    in.joints.push(quarn::Joints4{{1, 0, 9, 0}});  // 9 is past the joint list
    in.joints.push(quarn::Joints4{{0, 0, 0, 0}});
    in.weights.push(quarn::Float4{{0.5f, 0.5f, 0, 0}});
    in.weights.push(quarn::Float4{{0.2f, NAN, 0.2f, -1}});
    in.weights.push(quarn::Float4{{0, 0, 0, 0}});
    // (the fourth vertex has no joints or weights at all)
    VertexLayout l = layout_with({{0, 8, 0, 0x80}, {16, 4, F_UNORM8, 0x100}, {20, 4, 0, 0x200}, {21, 16, 3, 0x300}});
    std::vector<uint32_t> bones = {0x1111, 0x2222, joaat_lower(base::Str("mag")), 0x3333};
    auto g = pack(in, l, bones);
    ASSERT_TRUE(g);
    std::vector<uint8_t> d(g->vertex_data.begin(), g->vertex_data.end());
    auto bytes4 = [&](int c, int v) {
        size_t at = g->channel_offsets[c] + 4 * v;
        return std::vector<uint8_t>(d.begin() + at, d.begin() + at + 4);
    };
    // Vertex order is first use: triangles (0, 1, 3) and (0, 3, 2).
    EXPECT_EQ(bytes4(16, 0), (std::vector<uint8_t>{128, 127, 0, 0}));
    EXPECT_EQ(bytes4(20, 0), (std::vector<uint8_t>{2, 0, 2, 2}));  // joint 0 -> bone 2, joint 1 -> 0
    EXPECT_EQ(bytes4(16, 1), (std::vector<uint8_t>{128, 0, 127, 0}));
    EXPECT_EQ(bytes4(20, 1), (std::vector<uint8_t>{0, 0, 0, 0}));  // Spine -> 0; joint 9 -> 0
    EXPECT_EQ(bytes4(16, 3), (std::vector<uint8_t>{255, 0, 0, 0}));  // vertex 3 (old 2): zero weights
    EXPECT_EQ(bytes4(16, 2), (std::vector<uint8_t>{255, 0, 0, 0}));  // vertex 2 (old 3): nothing at all
    // Channel 21 (16 bytes, format 3) repeats mapped joint 0 in every slot, as u32.
    EXPECT_EQ(rd32(d, g->channel_offsets[21]), 2u);
    EXPECT_EQ(rd32(d, g->channel_offsets[21] + 12), 2u);
    for (int v = 0; v < 4; v++) {
        auto w = bytes4(16, v);
        EXPECT_EQ(w[0] + w[1] + w[2] + w[3], 255);
    }
}

TEST_F(MeshPack, HostClusterWordAndNonFinitePositions) {
    PackInput in = grid_input(3, 3);
    in.positions[5].v[1] = NAN;
    in.positions[6].v[0] = INFINITY;
    VertexLayout l = layout_with({{0, 8, 0, 0x80}});
    auto g = pack(in, l, {}, 0xFFFFFFFFu);
    ASSERT_TRUE(g);
    uint32_t own = uint32_t(g->cluster_descriptor & 0x7FFF) | 0x80000000u;
    EXPECT_EQ(g->cluster_stream[0], (0xFFFFFFFFu & 0x7FFE0000u) | (own & 0x8001FFFFu));
    // The bounds are those of the finite coordinates; the others quantise to an end.
    std::vector<uint8_t> d(g->vertex_data.begin(), g->vertex_data.end());
    EXPECT_FLOAT_EQ(rdf(d, 0x60), -3.0f);
    EXPECT_FLOAT_EQ(rdf(d, 0x70), 3 * 0.37f - 3);
    Decoded dec = decode(*g);
    std::vector<uint32_t> old = first_use_order(in.triangles);
    for (uint32_t i = 0; i < old.size(); i++) {
        if (old[i] == 5) EXPECT_FLOAT_EQ(dec.positions[i][1], rdf(d, 0x64));  // NaN: 0 steps
        if (old[i] == 6) EXPECT_FLOAT_EQ(dec.positions[i][0], rdf(d, 0x70));  // infinity: the top
    }
}

TEST_F(MeshPack, FailureLimits) {
    VertexLayout l = layout_with({{0, 8, 0, 0x80}});
    PackInput in = grid_input(2, 2);
    // No triangle, an index outside the input.
    EXPECT_FALSE(pack_native_mesh(in, {}, l, {}, 0, {}));
    Triangle bad[1] = {{{0, 1, 9}}};
    EXPECT_FALSE(pack_native_mesh(in, base::CSpan<Triangle>(bad, 1), l, {}, 0, {}));
    // Only degenerate triangles: no cluster at all.
    Triangle degenerate[1] = {{{1, 1, 2}}};
    EXPECT_FALSE(pack_native_mesh(in, base::CSpan<Triangle>(degenerate, 1), l, {}, 0, {}));

    // 65535 vertices pack; 65536 do not.
    PackInput many;
    for (uint32_t i = 0; i < 65536; i++) many.positions.push(quarn::Float3{{float(i % 256), float(i / 256), 0}});
    for (uint32_t i = 0; i + 2 < 65535; i += 3) many.triangles.push(Triangle{{i, i + 1, i + 2}});
    many.triangles.push(Triangle{{65532, 65533, 65534}});
    EXPECT_TRUE(pack(many, l));
    many.triangles.push(Triangle{{65533, 65534, 65535}});
    EXPECT_FALSE(pack(many, l));

    // Cluster words keep the earlier triangles in 16 bits: 512 full clusters of one repeated
    // triangle fit, one more cluster would start at triangle 65536 and fails the pack.
    PackInput same = grid_input(1, 1);
    same.triangles.clear();
    for (int i = 0; i < 512 * 128; i++) same.triangles.push(Triangle{{0, 1, 2}});
    auto ok = pack(same, l);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cluster_descriptor & 0x7FFF, 512u);
    same.triangles.push(Triangle{{0, 1, 2}});
    EXPECT_FALSE(pack(same, l));

    // The same for vertex references: a strip over 130 vertices repeated, each cluster taking
    // up to 128 references, passes 65535 earlier references before its triangles do.
    PackInput strip;
    for (uint32_t i = 0; i < 130; i++) strip.positions.push(quarn::Float3{{float(i), float(i % 2), 0}});
    auto add_strips = [&](int reps) {
        for (int r = 0; r < reps; r++)
            for (uint32_t k = 0; k < 128; k++) strip.triangles.push(Triangle{{k, k + 1, k + 2}});
    };
    add_strips(400);
    auto fits = pack(strip, l);
    ASSERT_TRUE(fits);
    EXPECT_LT(fits->cluster_descriptor >> 40, 65536u);
    add_strips(120);
    EXPECT_FALSE(pack(strip, l));
}

// What the packer writes, read back as a geometry of the game: the bounds of its packed positions
// (header words 24 to 30 holding the minimum and maximum) are the input's, axes back in x, y, z.
TEST_F(MeshPack, PackedBoundsReadBackAsAGeometry) {
    game_fixture::GameImage game;
    PackInput in = grid_input(5, 4);
    VertexLayout l = layout_with({{0, 8, 0, 0x80}, {4, 4, F_NORMAL, 0x400}});
    auto g = pack(in, l);
    ASSERT_TRUE(g);
    uint64_t at = game.alloc(g->vertex_data.len());
    std::memcpy(reinterpret_cast<void*>(at), g->vertex_data.data(), g->vertex_data.len());
    GeometryDesc desc{};
    std::memcpy(desc.header, g->vertex_data.data(), 128);
    std::memcpy(desc.channel_offsets, g->channel_offsets, sizeof desc.channel_offsets);
    desc.channel_mask = l.channel_mask;
    std::memcpy(desc.channel_sizes, l.channel_sizes, sizeof desc.channel_sizes);
    desc.vertex_data = at;
    desc.vertex_count = g->vertex_count;
    auto box = packed_position_bounds(desc, PositionHeader::PackedMinMax);
    ASSERT_TRUE(box);
    for (int axis = 0; axis < 3; axis++) {
        float lo = INFINITY, hi = -INFINITY;
        for (auto& p : in.positions) {
            lo = std::min(lo, p.v[2 - axis]);
            hi = std::max(hi, p.v[2 - axis]);
        }
        float step = std::max((hi - lo) / (axis == 0 ? 65535.0f : 16777215.0f), 1e-12f);
        EXPECT_NEAR(box->min[axis], lo, tolerance(step, lo)) << axis;
        EXPECT_NEAR(box->max[axis], hi, tolerance(step, hi)) << axis;
    }
}
