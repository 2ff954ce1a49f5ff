#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "brennik/tex_atlas.h"
#include "support/test_host.h"

using namespace brennik;

namespace {

// A solid-colour RGBA PNG made by libpng.
std::vector<uint8_t> solid_png(uint32_t w, uint32_t h, const uint8_t px[4]) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(w * 4);
    for (uint32_t x = 0; x < w; x++) std::memcpy(&row[x * 4], px, 4);
    for (uint32_t y = 0; y < h; y++) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

quarn::GlbImage image_of(const std::vector<uint8_t>& bytes) {
    quarn::GlbImage img;
    img.mime = base::String("image/png");
    base::Vec<uint8_t> v;
    for (uint8_t b : bytes) v.push(b);
    img.bytes = quarn::SharedBytes(base::move(v));
    return img;
}

quarn::GlbMaterial material(float r, float g, float b, float a) {
    quarn::GlbMaterial m;
    m.base_color_factor = quarn::Float4{{r, g, b, a}};
    return m;
}

// A model of separate quads (two triangles each, four vertices with uvs 0..1), one per entry of
// `mats`, unless vertices are shared on purpose by the caller.
struct ModelBuilder {
    quarn::GlbModel m;
    uint32_t vertex(float x, float u, float v) {
        m.positions.push(quarn::Float3{{x, 0, 0}});
        m.normals.push(quarn::Float3{{0, 0, 1}});
        m.tangents.push(quarn::Float4{{1, 0, 0, 1}});
        m.uvs.push(quarn::Float2{{u, v}});
        m.colors.push(0xFFFFFFFFu);
        m.joints.push(quarn::Joints4{{0, 0, 0, 0}});
        m.weights.push(quarn::Float4{{0, 0, 0, 0}});
        return uint32_t(m.positions.len() - 1);
    }
    void tri(uint32_t a, uint32_t b, uint32_t c, uint16_t mat) {
        m.indices.push(a);
        m.indices.push(b);
        m.indices.push(c);
        m.triangle_materials.push(mat);
    }
    // n triangles of material `mat`, each over three new vertices.
    void tris(int n, uint16_t mat) {
        for (int i = 0; i < n; i++) {
            uint32_t a = vertex(float(i), 0, 0), b = vertex(float(i), 1, 0), c = vertex(float(i), 1, 1);
            tri(a, b, c, mat);
        }
    }
};

const uint8_t* pixel(const RgbaImage& img, uint32_t x, uint32_t y) { return img.pixels.data() + (y * img.width + x) * 4; }

std::vector<uint8_t> px(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

class TexAtlas : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
};

}  // namespace

TEST_F(TexAtlas, FactorPixelAndUvWrap) {
    struct { float f[4]; uint8_t want[4]; } colours[] = {
        {{1, 0.5f, 0, NAN}, {255, 128, 0, 255}},
        {{INFINITY, -INFINITY, -0.5f, 2}, {255, 255, 0, 255}},
        {{0.2f, 0.0039f, 1, 0}, {51, 1, 255, 0}},
    };
    for (auto& c : colours) {
        uint8_t out[4];
        factor_pixel(c.f, out);
        EXPECT_EQ(px(out), px(c.want));
    }
    struct { float u, want; } wraps[] = {
        {1.25f, 0.25f}, {-0.25f, 0.75f}, {2.0f, 1.0f}, {1.0f, 1.0f}, {-1.0f, 0.0f}, {0.0f, 0.0f},
        {0.5f, 0.5f},   {NAN, 0.5f},     {INFINITY, 0.5f}, {-3.5f, 0.5f}, {1e30f, 1.0f},
    };
    for (auto& w : wraps) EXPECT_FLOAT_EQ(wrap_uv(w.u), w.want) << w.u;
}

TEST_F(TexAtlas, ResizeBilinear) {
    // Own size with a factor of ones: the same pixels.
    RgbaImage src;
    src.width = 3;
    src.height = 2;
    for (int i = 0; i < 24; i++) src.pixels.push(uint8_t(i * 10));
    const float ones[4] = {1, 1, 1, 1};
    auto same = resize_bilinear(src, 3, 2, ones);
    ASSERT_TRUE(same);
    EXPECT_EQ(std::vector<uint8_t>(same->begin(), same->end()), std::vector<uint8_t>(src.pixels.begin(), src.pixels.end()));

    // 2 x 1 (0 and 255) to 4 x 1: sample points -0.25 (clamped), 0.25, 0.75, 1.25 (clamped).
    RgbaImage ramp;
    ramp.width = 2;
    ramp.height = 1;
    for (uint8_t b : {0, 0, 0, 0, 255, 255, 255, 255}) ramp.pixels.push(b);
    auto up = resize_bilinear(ramp, 4, 1, nullptr);
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)[0], 0);
    EXPECT_EQ((*up)[4], 64);
    EXPECT_EQ((*up)[8], 191);
    EXPECT_EQ((*up)[12], 255);

    // A factor scales each channel; a NaN component counts as 1 and never reaches the conversion.
    const float half[4] = {0.5f, NAN, 2.0f, 0.0f};
    auto tinted = resize_bilinear(ramp, 2, 1, half);
    ASSERT_TRUE(tinted);
    EXPECT_EQ(px(tinted->data() + 4), (std::vector<uint8_t>{128, 255, 255, 0}));

    // Target sizes of 0 count as 1.
    auto one = resize_bilinear(ramp, 0, 0, nullptr);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->len(), 4u);

    // A source holding fewer bytes than its stated size is refused instead of read past its end.
    RgbaImage short_src;
    short_src.width = 4;
    short_src.height = 4;
    short_src.pixels.resize(4 * 4 * 4 - 1);
    EXPECT_FALSE(resize_bilinear(short_src, 8, 8, nullptr));
    RgbaImage empty;  // 0 x 0 counts as 1 x 1, which needs 4 bytes
    EXPECT_FALSE(resize_bilinear(empty, 2, 2, nullptr));
}

TEST_F(TexAtlas, BlitWithGutterRepeatsEdges) {
    // A 3 x 2 tile into the second 10-pixel cell of a 20 x 10 atlas.
    std::vector<uint8_t> tile;
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++) tile.insert(tile.end(), {uint8_t(x), uint8_t(y), 7, 255});
    std::vector<uint8_t> atlas(20 * 10 * 4, 0xEE);
    blit_with_gutter(base::MutBytes(atlas.data(), atlas.size()), 20, 10, 0, 10,
                     base::Bytes(tile.data(), tile.size()), 3, 2);
    auto at = [&](int x, int y) { return std::vector<uint8_t>(atlas.begin() + (y * 20 + x) * 4, atlas.begin() + (y * 20 + x) * 4 + 4); };
    EXPECT_EQ(at(9, 0), (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 0xEE}));  // first cell untouched
    EXPECT_EQ(at(10, 0), (std::vector<uint8_t>{0, 0, 7, 255}));           // gutter corner: tile (0, 0)
    EXPECT_EQ(at(14, 4), (std::vector<uint8_t>{0, 0, 7, 255}));           // tile origin at (4, 4)
    EXPECT_EQ(at(16, 5), (std::vector<uint8_t>{2, 1, 7, 255}));           // last tile pixel
    EXPECT_EQ(at(19, 9), (std::vector<uint8_t>{2, 1, 7, 255}));           // repeated outward
    EXPECT_EQ(at(12, 9), (std::vector<uint8_t>{0, 1, 7, 255}));

    // A cell reaching past the atlas writes only what lies inside it.
    std::vector<uint8_t> small(12 * 12 * 4, 0);
    blit_with_gutter(base::MutBytes(small.data(), small.size()), 12, 8, 8, 10, base::Bytes(tile.data(), tile.size()), 3, 2);
    EXPECT_EQ(small[(11 * 12 + 11) * 4 + 2], 7);
    // A tile shorter than its stated size is not read.
    blit_with_gutter(base::MutBytes(small.data(), small.size()), 12, 0, 0, 10, base::Bytes(tile.data(), 8), 3, 2);
    EXPECT_EQ(small[2], 0);
}

TEST_F(TexAtlas, OneMaterial) {
    // No image: a 4 x 4 of the factor's colour.
    {
        ModelBuilder b;
        b.m.materials.push(material(1, 0.5f, 0, NAN));
        b.tris(2, 0);
        ModelTextures t = build_model_textures(std::move(b.m));
        ASSERT_TRUE(t.diffuse);
        EXPECT_EQ(t.diffuse->width, 4u);
        EXPECT_EQ(px(pixel(*t.diffuse, 3, 3)), (std::vector<uint8_t>{255, 128, 0, 255}));
        EXPECT_FALSE(t.normal);
        EXPECT_EQ(t.material_count, 1u);
        EXPECT_EQ(t.decoded_texture_count, 0u);
        EXPECT_EQ(t.cells_per_side, 1u);
        EXPECT_EQ(t.model.positions.len(), 6u);  // unchanged
    }
    // An image that does not decode: no diffuse at all.
    {
        ModelBuilder b;
        quarn::GlbMaterial m = material(1, 1, 1, 1);
        m.base_color_image = image_of({1, 2, 3, 4});
        b.m.materials.push(std::move(m));
        b.tris(1, 0);
        ModelTextures t = build_model_textures(std::move(b.m));
        EXPECT_FALSE(t.diffuse);
        EXPECT_EQ(t.decoded_texture_count, 0u);
    }
    // A decoded image keeps its size and is tinted by the factor; the normal map comes as decoded.
    // Triangles without a material (0xFFFF) count for material 0, so one material is in use.
    {
        ModelBuilder b;
        const uint8_t grey[4] = {200, 100, 50, 255}, flat[4] = {128, 128, 255, 255};
        quarn::GlbMaterial m = material(0.5f, 1, 1, 1);
        m.base_color_image = image_of(solid_png(6, 3, grey));
        m.normal_image = image_of(solid_png(2, 2, flat));
        b.m.materials.push(std::move(m));
        b.m.materials.push(material(1, 1, 1, 1));
        b.tris(1, 0);
        b.tris(1, quarn::NO_MATERIAL);
        ModelTextures t = build_model_textures(std::move(b.m));
        ASSERT_TRUE(t.diffuse);
        EXPECT_EQ(t.diffuse->width, 6u);
        EXPECT_EQ(t.diffuse->height, 3u);
        EXPECT_EQ(px(pixel(*t.diffuse, 5, 2)), (std::vector<uint8_t>{100, 100, 50, 255}));
        ASSERT_TRUE(t.normal);
        EXPECT_EQ(t.normal->width, 2u);
        EXPECT_EQ(t.decoded_texture_count, 1u);
        EXPECT_EQ(t.material_count, 1u);
    }
    // No materials, or fewer than 3 indices: nothing.
    {
        ModelBuilder b;
        b.tris(1, 0);
        ModelTextures t = build_model_textures(std::move(b.m));
        EXPECT_FALSE(t.diffuse);
        EXPECT_EQ(t.material_count, 0u);
        EXPECT_EQ(t.cells_per_side, 1u);
    }
}

TEST_F(TexAtlas, TwoMaterialsTakeCellsAndRemapUvs) {
    ModelBuilder b;
    b.m.materials.push(material(1, 0, 0, 1));
    b.m.materials.push(material(0, 1, 0, 1));
    b.tris(10, 0);
    b.tris(10, 1);
    ModelTextures t = build_model_textures(std::move(b.m));
    ASSERT_TRUE(t.diffuse);
    EXPECT_EQ(t.diffuse->width, 1024u);
    EXPECT_EQ(t.cells_per_side, 2u);
    EXPECT_EQ(t.material_count, 2u);
    EXPECT_FALSE(t.normal);
    EXPECT_EQ(px(pixel(*t.diffuse, 0, 0)), (std::vector<uint8_t>{255, 0, 0, 255}));     // cell 0, gutter
    EXPECT_EQ(px(pixel(*t.diffuse, 600, 100)), (std::vector<uint8_t>{0, 255, 0, 255}));  // cell 1
    EXPECT_EQ(px(pixel(*t.diffuse, 100, 600)), (std::vector<uint8_t>{0, 0, 0, 0}));      // unused cell
    // uv (0, 0) of material 0 -> (4, 4) / 1024, (1, 1) -> 508 / 1024; material 1 starts at x = 516.
    const auto& uv = t.model.uvs;
    EXPECT_FLOAT_EQ(uv[0].v[0], 4.0f / 1024);
    EXPECT_FLOAT_EQ(uv[0].v[1], 4.0f / 1024);
    EXPECT_FLOAT_EQ(uv[2].v[0], 508.0f / 1024);
    EXPECT_FLOAT_EQ(uv[2].v[1], 508.0f / 1024);
    EXPECT_FLOAT_EQ(uv[30].v[0], 516.0f / 1024);
    EXPECT_FLOAT_EQ(uv[30].v[1], 4.0f / 1024);
    EXPECT_EQ(t.duplicated_vertices, 0u);
}

TEST_F(TexAtlas, SharedVertexIsCopiedPerCell) {
    // Vertex 1 and 2 are shared by a triangle of each material; vertex 5 is used by nothing.
    ModelBuilder b;
    b.m.materials.push(material(1, 1, 1, 1));
    b.m.materials.push(material(1, 1, 1, 1));
    uint32_t v0 = b.vertex(0, 0, 0), v1 = b.vertex(1, 1.25f, -0.25f), v2 = b.vertex(2, 1, 1);
    uint32_t v3 = b.vertex(3, 0, 1);
    b.vertex(5, 0, 0);
    b.tri(v0, v1, v2, 0);
    b.tri(v0, v1, v2, 0);  // more triangles for material 0: it ranks first
    b.tri(v2, v1, v3, 1);
    b.m.colors[v1] = 0x11223344;
    ModelTextures t = build_model_textures(std::move(b.m));
    const quarn::GlbModel& m = t.model;
    EXPECT_EQ(t.duplicated_vertices, 2u);
    ASSERT_EQ(m.positions.len(), 6u);  // v0 v1 v2 | v2' v1' v3; the unused vertex is dropped
    EXPECT_EQ(m.normals.len(), 6u);
    EXPECT_EQ(m.tangents.len(), 6u);
    EXPECT_EQ(m.colors.len(), 6u);
    EXPECT_EQ(m.joints.len(), 6u);
    EXPECT_EQ(m.weights.len(), 6u);
    std::vector<uint32_t> idx(m.indices.begin(), m.indices.end());
    EXPECT_EQ(idx, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(m.positions[4].v[0], 1.0f);
    EXPECT_EQ(m.colors[4], 0x11223344u);
    // v1's uv (1.25, -0.25) wraps to (0.25, 0.75), then lands in each cell.
    float s = 504.0f / 1024;
    EXPECT_FLOAT_EQ(m.uvs[1].v[0], 0.25f * s + 4.0f / 1024);
    EXPECT_FLOAT_EQ(m.uvs[1].v[1], 0.75f * s + 4.0f / 1024);
    EXPECT_FLOAT_EQ(m.uvs[4].v[0], 0.25f * s + 516.0f / 1024);
    EXPECT_FLOAT_EQ(m.uvs[4].v[1], 0.75f * s + 4.0f / 1024);
    EXPECT_EQ(m.triangle_materials.len(), 3u);
}

TEST_F(TexAtlas, LargeAtlasAndMaterialsWithoutCell) {
    // 17 materials: material i has 20 - i triangles, so ranks follow the index. The 17th ranked
    // gets no cell and samples cell 0; the fifth (rank 4) sits at (0, 512) of a 2048 atlas.
    ModelBuilder b;
    for (int i = 0; i < 17; i++) b.m.materials.push(material(float(i) / 16, 0, 0, 1));
    for (int i = 0; i < 17; i++) b.tris(20 - i, uint16_t(i));
    ModelTextures t = build_model_textures(std::move(b.m));
    ASSERT_TRUE(t.diffuse);
    EXPECT_EQ(t.diffuse->width, 2048u);
    EXPECT_EQ(t.cells_per_side, 4u);
    EXPECT_EQ(t.material_count, 16u);
    uint8_t want4[4];
    const float f4[4] = {4.0f / 16, 0, 0, 1};
    factor_pixel(f4, want4);
    EXPECT_EQ(px(pixel(*t.diffuse, 10, 600)), px(want4));
    // The last triangle belongs to material 16: its first vertex's uv (0, 0) lands in cell 0.
    const quarn::GlbModel& m = t.model;
    uint32_t last = m.indices[m.indices.len() - 3];
    EXPECT_FLOAT_EQ(m.uvs[last].v[0], 4.0f / 2048);
    EXPECT_FLOAT_EQ(m.uvs[last].v[1], 4.0f / 2048);
}

TEST_F(TexAtlas, NormalAtlasOnlyWhenSomeMaterialHasOne) {
    const uint8_t bump[4] = {10, 20, 250, 255}, white[4] = {255, 255, 255, 255};
    ModelBuilder b;
    for (int i = 0; i < 3; i++) b.m.materials.push(material(1, 1, 1, 1));
    b.m.materials[1].normal_image = image_of(solid_png(8, 8, bump));
    b.m.materials[2].base_color_image = image_of(solid_png(16, 4, white));
    b.tris(3, 0);
    b.tris(2, 1);
    b.tris(1, 2);
    ModelTextures t = build_model_textures(std::move(b.m));
    ASSERT_TRUE(t.normal);
    EXPECT_EQ(t.normal->width, 1024u);
    EXPECT_EQ(px(pixel(*t.normal, 100, 100)), (std::vector<uint8_t>{128, 128, 255, 255}));  // rank 0: flat
    EXPECT_EQ(px(pixel(*t.normal, 700, 100)), (std::vector<uint8_t>{10, 20, 250, 255}));    // rank 1: its map
    EXPECT_EQ(px(pixel(*t.normal, 100, 700)), (std::vector<uint8_t>{128, 128, 255, 255}));  // rank 2: flat
    EXPECT_EQ(px(pixel(*t.normal, 700, 700)), (std::vector<uint8_t>{128, 128, 255, 255}));  // unused cell
    EXPECT_EQ(t.decoded_texture_count, 1u);
}
