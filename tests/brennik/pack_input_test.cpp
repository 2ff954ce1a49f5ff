#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "brennik/pack_input.h"
#include "quarn/glb/clusters.h"
#include "brennik/game_fixture.h"
#include "support/test_host.h"

using namespace brennik;

namespace {

class PackInputTest : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
};

// Two triangles over four vertices in the plane z = 0, with one material's worth of attributes.
quarn::GlbModel quad() {
    quarn::GlbModel m;
    const float p[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (auto& v : p) {
        m.positions.push(quarn::Float3{{v[0], v[1], v[2]}});
        m.normals.push(quarn::Float3{{0, 0, 1}});
        m.tangents.push(quarn::Float4{{1, 0, 0, 1}});
        m.uvs.push(quarn::Float2{{v[0], v[1]}});
        m.colors.push(0xFF00FF00u);
    }
    for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) m.indices.push(i);
    return m;
}

}  // namespace

TEST_F(PackInputTest, NumericRoutines) {
    for (float x = -20.0f; x <= 20.0f; x += 0.173f) {
        EXPECT_NEAR(sin_approx(x), std::sin(x), 2e-5) << x;
        EXPECT_NEAR(sin_approx(x + 1.5707964f), std::cos(x), 2e-5) << x;
    }
    EXPECT_EQ(sin_approx(NAN), 0.0f);
    EXPECT_EQ(sin_approx(INFINITY), 0.0f);

    for (float s : {1e-30f, 0.01f, 2.0f, 12345.678f, 3e38f}) {
        auto r = newton_sqrt(s);
        ASSERT_TRUE(r);
        EXPECT_NEAR(*r, std::sqrt(s), std::sqrt(s) * 1e-6) << s;
    }
    for (float s : {0.0f, -1.0f, INFINITY, NAN}) EXPECT_FALSE(newton_sqrt(s)) << s;

    std::vector<quarn::Float3> pts = {{{NAN, 5, 1}}, {{2, INFINITY, -1}}, {{-3, 4, NAN}}};
    auto b = finite_bounds(base::CSpan<quarn::Float3>(pts.data(), pts.size()));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->min[0], -3);
    EXPECT_EQ(b->max[0], 2);
    EXPECT_EQ(b->min[1], 4);
    EXPECT_EQ(b->max[1], 5);
    EXPECT_EQ(b->min[2], -1);
    std::vector<quarn::Float3> no_x = {{{NAN, 1, 1}}};
    EXPECT_FALSE(finite_bounds(base::CSpan<quarn::Float3>(no_x.data(), 1)));

    uint32_t flat[] = {1, 2, 3, 9, 4, 5, 6, 9, 7, 8};
    auto t = chunk_triples(base::CSpan<uint32_t>(flat, 10), 4);
    ASSERT_EQ(t.len(), 2u);
    EXPECT_EQ(t[1].v[0], 4u);
    EXPECT_EQ(t[1].v[2], 6u);
    EXPECT_EQ(chunk_triples(base::CSpan<uint32_t>(flat, 10), 2).len(), 0u);
}

TEST_F(PackInputTest, RotationScaleAndExchangedAxes) {
    quarn::GlbModel m = quad();
    Transform t;
    t.rotation[2] = 90;  // the x axis onto y
    t.offset[0] = 10;
    auto in = prepare_pack_input(m, t, base::None);
    ASSERT_TRUE(in);
    // Vertex 1 (1, 0, 0) -> (0, 1, 0) + (10, 0, 0), stored as (z, y, x).
    EXPECT_NEAR(in->positions[1].v[0], 0, 1e-5);
    EXPECT_NEAR(in->positions[1].v[1], 1, 1e-5);
    EXPECT_NEAR(in->positions[1].v[2], 10, 1e-5);
    // The tangent (1, 0, 0) turns with it; the normal stays (0, 0, 1).
    EXPECT_NEAR(in->tangents[0].v[1], 1, 1e-5);
    EXPECT_NEAR(in->normals[0].v[2], 1, 1e-5);
    EXPECT_EQ(in->uvs.len(), 4u);
    EXPECT_EQ(in->colors[3], 0xFF00FF00u);
    EXPECT_EQ(in->triangles.len(), 2u);
}

TEST_F(PackInputTest, MirroringAndWinding) {
    struct Case { float sx; bool flip; bool swapped; float normal_z; float tangent_w; } cases[] = {
        {1, false, false, 1, 1},
        {-1, false, true, -1, -1},
        {-1, true, false, 1, -1},
        {1, true, true, -1, 1},
    };
    for (auto& c : cases) {
        quarn::GlbModel m = quad();
        m.indices.truncate(3);  // one triangle (0, 1, 2): no reordering to follow
        Transform t;
        t.scale[0] = c.sx;
        t.flip_winding = c.flip;
        auto in = prepare_pack_input(m, t, base::None);
        ASSERT_TRUE(in);
        ASSERT_EQ(in->triangles.len(), 1u);
        EXPECT_EQ(in->triangles[0].v[1], c.swapped ? 2u : 1u) << c.sx << c.flip;
        EXPECT_NEAR(in->normals[0].v[2], c.normal_z, 1e-6);
        EXPECT_EQ(in->tangents[0].v[3], c.tangent_w);
    }
}

TEST_F(PackInputTest, AutoAlignTangentsAndFailures) {
    quarn::GlbModel m = quad();
    Transform t;
    t.auto_align = true;
    PositionBounds host{{9, 19, 29}, {11, 21, 31}};
    auto in = prepare_pack_input(m, t, host);
    ASSERT_TRUE(in);
    // Model centre (0.5, 0.5, 0) moves to the host's (10, 20, 30); vertex 0 lands at (9.5, 19.5, 30).
    EXPECT_NEAR(in->positions[0].v[2], 9.5, 1e-5);
    EXPECT_NEAR(in->positions[0].v[1], 19.5, 1e-5);
    EXPECT_NEAR(in->positions[0].v[0], 30, 1e-5);
    // Without valid host bounds nothing moves.
    EXPECT_NEAR(prepare_pack_input(m, t, base::None)->positions[0].v[2], 0, 1e-6);

    // One tangent fewer than vertices: no tangents at all. A degenerate normal becomes (0, 0, 1).
    quarn::GlbModel fewer = quad();
    fewer.tangents.pop();
    fewer.normals[2] = quarn::Float3{{0, 0, 0}};
    auto f = prepare_pack_input(fewer, Transform{}, base::None);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tangents.len(), 0u);
    EXPECT_EQ(f->normals[2].v[2], 1.0f);

    quarn::GlbModel bad = quad();
    bad.indices[4] = 4;
    EXPECT_FALSE(prepare_pack_input(bad, Transform{}, base::None));
    quarn::GlbModel nan = quad();
    for (auto& p : nan.positions) p.v[0] = NAN;
    EXPECT_FALSE(prepare_pack_input(nan, Transform{}, base::None));
}

TEST_F(PackInputTest, BisectionOverPrefixes) {
    struct Probe {
        std::vector<size_t> tried;
        size_t fits_up_to;
        static base::Option<PackedGeometry> pack(void* ctx, size_t count) {
            auto* p = static_cast<Probe*>(ctx);
            p->tried.push_back(count);
            PackedGeometry g{};
            g.vertex_data.resize(count <= p->fits_up_to ? 100 : 1000);
            return g;
        }
    };
    struct Case { size_t offered, fits; std::vector<size_t> tried; size_t taken; } cases[] = {
        {40, 25, {20, 30}, 20},       // the window is then 10
        {40, 5, {20, 10}, 0},         // nothing fits
        {40, 1000, {20, 30}, 30},
        {17, 1000, {8}, 8},
        {16, 1000, {}, 0},            // a window of 16 is not searched
    };
    for (auto& c : cases) {
        Probe p{{}, c.fits};
        auto best = bisect_prefix(c.offered, 500, 1 << 20, Probe::pack, &p);
        EXPECT_EQ(p.tried, c.tried) << c.offered;
        EXPECT_EQ(best ? best->triangles_taken : 0, c.taken) << c.offered;
    }
    // At most 18 packs.
    Probe never{{}, 0};
    EXPECT_FALSE(bisect_prefix(size_t(1) << 30, 500, 1 << 20, Probe::pack, &never));
    EXPECT_EQ(never.tried.size(), 18u);
}

TEST_F(PackInputTest, FitKeepsAFullPackThatFits) {
    PackInput in;
    for (int i = 0; i < 300; i++) in.positions.push(quarn::Float3{{float(i), float(i % 7), 0}});
    for (uint32_t i = 0; i + 2 < 300; i++) in.triangles.push(Triangle{{i, i + 1, i + 2}});
    VertexLayout l{};
    l.channel_mask = 1;
    l.channel_sizes[0] = 8;
    PackArgs args{&in, &l, {}, 0, {}};
    auto full = pack_native_mesh(in, in.triangles.span(), l, {}, 0, {});
    ASSERT_TRUE(full);
    size_t bytes = full->vertex_data.len();
    auto kept = fit_to_host_budget(full, bytes, 1 << 20, in.triangles.span(), args);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->triangles_taken, 298u);
    // Half the room: the longest prefix that fits, within the window.
    auto cut = fit_to_host_budget(full, 128 + 8 * 150, 1 << 20, in.triangles.span(), args);
    ASSERT_TRUE(cut);
    EXPECT_LE(cut->vertex_data.len(), 128u + 8 * 150);
    EXPECT_GT(cut->triangles_taken, 148u - 16);
    EXPECT_LE(cut->triangles_taken, 148u);
    // No room for the header: nothing.
    EXPECT_FALSE(fit_to_host_budget(full, 100, 1 << 20, in.triangles.span(), args));
}

// Past the geometry's limits the fit cuts at the longest prefix within them and packs it once:
// the same bytes as a pack of that prefix, and never fewer triangles than the bisection over
// every prefix (which the fit did before) finds.
TEST_F(PackInputTest, FitCutsAtTheGeometryLimitsDirectly) {
    auto input = [](uint32_t vertices) {
        PackInput in;
        for (uint32_t i = 0; i < vertices; i++)
            in.positions.push(quarn::Float3{{float(i % 251) * 0.01f, float(i / 251) * 0.01f, float(i % 7) * 0.003f}});
        return in;
    };
    // Over the vertex limit: 25,000 triangles of their own three vertices each.
    PackInput by_vertices = input(75000);
    for (uint32_t i = 0; i < 25000; i++) by_vertices.triangles.push(Triangle{{3 * i, 3 * i + 1, 3 * i + 2}});
    // Over the triangle limit: a grid of 251 x 140 quads (70,280 triangles, 35,532 vertices) in
    // Morton order, as prepare_pack_input leaves a model.
    PackInput by_triangles;
    for (uint32_t i = 0; i < 251 * 141; i++)
        by_triangles.positions.push(quarn::Float3{{float(i % 251) * 0.01f, float(i / 251) * 0.01f, 0}});
    std::vector<uint32_t> grid;
    for (uint32_t y = 0; y < 140; y++)
        for (uint32_t x = 0; x < 250; x++) {
            uint32_t a = y * 251 + x, b = a + 1, c = a + 251, d = c + 1;
            grid.insert(grid.end(), {a, b, d, a, d, c});
        }
    quarn::order_triangles(by_triangles.positions.span(), base::Span<uint32_t>(grid.data(), grid.size()));
    for (size_t i = 0; i < grid.size(); i += 3) by_triangles.triangles.push(Triangle{{grid[i], grid[i + 1], grid[i + 2]}});
    struct Case { const char* name; PackInput* in; size_t cut; } cases[] = {
        {"vertices", &by_vertices, 65535 / 3},
        {"triangles", &by_triangles, 65535},
    };
    VertexLayout l{};
    l.channel_mask = 1;
    l.channel_sizes[0] = 8;
    for (const Case& c : cases) {
        CSpan<Triangle> all = c.in->triangles.span();
        EXPECT_EQ(prefix_within_limits(*c.in, all), c.cut) << c.name;
        PackArgs args{c.in, &l, {}, 0, {}};
        auto full = pack_native_mesh(*c.in, all, l, {}, 0, {});
        EXPECT_FALSE(full) << c.name;
        auto fit = fit_to_host_budget(move(full), 1u << 30, 1u << 30, all, args);
        ASSERT_TRUE(fit) << c.name;
        EXPECT_EQ(fit->triangles_taken, c.cut) << c.name;
        auto direct = pack_native_mesh(*c.in, all.sub(0, c.cut), l, {}, 0, {});
        ASSERT_TRUE(direct) << c.name;
        auto same = [](const auto& a, const auto& b) {
            return a.len() == b.len() && std::memcmp(a.data(), b.data(), a.len() * sizeof(*a.data())) == 0;
        };
        EXPECT_TRUE(same(fit->vertex_data, direct->vertex_data)) << c.name;
        EXPECT_TRUE(same(fit->cluster_stream, direct->cluster_stream)) << c.name;
        EXPECT_EQ(fit->cluster_descriptor, direct->cluster_descriptor) << c.name;
        EXPECT_EQ(fit->vertex_count, direct->vertex_count) << c.name;

        struct Ctx { const PackInput* in; const VertexLayout* l; } ctx{c.in, &l};
        auto bisected = bisect_prefix(all.len, 1u << 30, 1u << 30, [](void* p, size_t n) {
            auto* x = static_cast<Ctx*>(p);
            return pack_native_mesh(*x->in, x->in->triangles.span().sub(0, n), *x->l, {}, 0, {});
        }, &ctx);
        ASSERT_TRUE(bisected) << c.name;
        EXPECT_LE(bisected->triangles_taken, fit->triangles_taken) << c.name;
        EXPECT_GT(bisected->triangles_taken + 16, fit->triangles_taken) << c.name;
    }
    // A prefix also ends before an index outside the input; degenerate triangles count their
    // vertices but not as triangles, and a vertex twice in one triangle counts once.
    PackInput small = input(10);
    for (Triangle t : {Triangle{{0, 1, 2}}, Triangle{{2, 2, 3}}, Triangle{{3, 4, 4}}, Triangle{{4, 5, 10}}})
        small.triangles.push(t);
    EXPECT_EQ(prefix_within_limits(small, small.triangles.span()), 3u);
    PackInput edge = input(65536);
    for (uint32_t i = 0; i + 2 < 65535; i += 3) edge.triangles.push(Triangle{{i, i + 1, i + 2}});  // 65,535 vertices
    edge.triangles.push(Triangle{{0, 0, 0}});        // nothing new
    edge.triangles.push(Triangle{{65535, 65535, 1}});  // one new vertex too many
    EXPECT_EQ(prefix_within_limits(edge, edge.triangles.span()), edge.triangles.len() - 1);
}

TEST_F(PackInputTest, ChannelDefaultsFromTheHost) {
    // Host vertex data with channels 2 (4 bytes), 5 (2 bytes) and ones the packer writes.
    game_fixture::GameImage game;
    const uint32_t v = 512;
    uint64_t vertex_data = game.alloc(0x4000 + 4 * v);
    uint8_t* data = reinterpret_cast<uint8_t*>(vertex_data);
    GeometryDesc host{};
    host.vertex_data = vertex_data;
    host.vertex_count = v;
    VertexLayout l{};
    auto channel = [&](uint32_t c, uint8_t size, uint8_t fmt, uint32_t off) {
        l.channel_mask |= uint64_t(1) << c;
        l.channel_sizes[c] = size;
        l.channel_formats[c] = fmt;
        l.channel_offsets[c] = host.channel_offsets[c] = off;
    };
    channel(0, 8, 0, 0x80);
    channel(2, 4, 0x7, 0x1000);
    channel(5, 2, 0x7, 0x2000);
    channel(16, 4, 0x1C, 0x3000);
    channel(7, 20, 0x7, 0x100);  // wider than 16: never
    // Channel 2: even vertices (the sampled ones, k = 2) hold 0xAABBCCDD, odd ones 0x11.
    for (uint32_t i = 0; i < v; i++) {
        uint32_t val = i % 2 ? 0x11 : 0xAABBCCDD;
        std::memcpy(&data[0x1000 + 4 * i], &val, 4);
    }
    // Channel 5: two values equally frequent among the samples: the first one seen wins.
    for (uint32_t i = 0; i < v; i++) data[0x2000 + 2 * i] = (i / 2) % 2 ? 7 : 3;
    // Channel 16: the packer writes weights only for a skinned model.
    data[0x3000] = 0x42;

    auto defs = sample_channel_defaults(host, l, true);
    ASSERT_EQ(defs.len(), 2u);
    EXPECT_EQ(defs[0].channel, 2u);
    EXPECT_EQ(defs[0].value[0], 0xDD);
    EXPECT_EQ(defs[0].value[3], 0xAA);
    EXPECT_EQ(defs[1].channel, 5u);
    EXPECT_EQ(defs[1].value[0], 3);
    auto unskinned = sample_channel_defaults(host, l, false);
    ASSERT_EQ(unskinned.len(), 3u);
    EXPECT_EQ(unskinned[2].channel, 16u);

    // 255 vertices: every one sampled (k = 1), so the odd ones count too.
    host.vertex_count = 255;
    for (uint32_t i = 0; i < 255; i++) {
        uint32_t val = i < 100 ? 5 : 6;
        std::memcpy(&data[0x1000 + 4 * i], &val, 4);
    }
    EXPECT_EQ(sample_channel_defaults(host, l, true)[0].value[0], 6);

    // Vertex data running into memory without access, or no vertices: nothing.
    host.vertex_data = game.arena_end() - 0x1000;
    host.channel_offsets[2] = 0xFF0;  // starts readable, runs into the page without access
    host.channel_offsets[5] = 0x1100;
    host.channel_offsets[16] = 0x1200;
    EXPECT_EQ(sample_channel_defaults(host, l, true).len(), 0u);
    host.vertex_count = 0;
    EXPECT_EQ(sample_channel_defaults(host, l, true).len(), 0u);
}
