// The files glTF-Transform wrote (tests/fixtures/glb, see tools/gltf-fixtures) read by our reader
// and by tinygltf, an independent glTF loader: the same positions (after the change to the game's
// axes), triangles, attributes, materials, images and skin.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include "quarn/glb/glb.h"

using namespace quarn;

namespace {

// Ends in a slash because load() appends the bare file name to it.
const std::string kDir = std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/glb/";

// A file that can't be opened gives an empty vector and no error, so both tests assert that the
// bytes aren't empty before they parse them.
std::vector<uint8_t> load(const std::string& name) {
    std::ifstream f(kDir + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Keeps the encoded bytes: tinygltf is asked not to decode images.
bool keep_image(tinygltf::Image* img, const int, std::string*, std::string*, int, int, const unsigned char* bytes,
                int size, void*) {
    // The encoded bytes go into the field that otherwise holds decoded pixels; the material check
    // at the end of SameGeometryAsTinygltf compares them with the reader's bytes. Returning false
    // would make the load fail.
    img->image.assign(bytes, bytes + size);
    return true;
}

using M4 = std::array<double, 16>;
// Matrices are column-major, as in glTF: row r of column c is at [c * 4 + r], so the translation
// sits in elements 12 to 14.
M4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
// Gives a * b, which applies b first and then a. The order matters: walk() passes the parent as a
// and the node's own matrix as b.
M4 mul(const M4& a, const M4& b) {
    // Zeroed, since the loop below adds into it.
    M4 r{};
    for (int c = 0; c < 4; c++)
        for (int row = 0; row < 4; row++)
            for (int k = 0; k < 4; k++) r[c * 4 + row] += a[k * 4 + row] * b[c * 4 + k];
    return r;
}
// A glTF node has either a full matrix or separate translation, rotation and scale. The second
// form is put together as T * R * S: scale first, then rotation, then translation.
M4 local(const tinygltf::Node& n) {
    if (n.matrix.size() == 16) {
        M4 m;
        for (int i = 0; i < 16; i++) m[i] = n.matrix[i];
        return m;
    }
    // tinygltf leaves an absent property as an empty vector, so the size tells whether it was
    // given; the fallbacks are glTF's defaults, which change nothing.
    std::vector<double> t = n.translation.size() == 3 ? n.translation : std::vector<double>{0, 0, 0};
    std::vector<double> q = n.rotation.size() == 4 ? n.rotation : std::vector<double>{0, 0, 0, 1};
    std::vector<double> s = n.scale.size() == 3 ? n.scale : std::vector<double>{1, 1, 1};
    double x = q[0], y = q[1], z = q[2], w = q[3];
    // Each written row is one column of the matrix. A quarter turn about z has z = w = 0.7071: the
    // first column becomes 1 - 2 * 0.5 = 0, 2 * 0.5 = 1, 0, so the x axis turns into y. The
    // quaternion is taken to have length one.
    M4 r = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y), 0,
            2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x), 0,
            2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y), 0,
            t[0], t[1], t[2], 1};
    // Scaling whole columns puts the scale before the rotation. The fourth column, the
    // translation, must stay unscaled.
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++) r[c * 4 + k] *= s[c];
    return r;
}

// Component `c` of element `e` of an accessor, normalised as glTF says.
double component(const tinygltf::Model& m, int accessor, size_t e, int c) {
    // The value is found through accessor, buffer view and buffer. The stride is the view's own or
    // the packed element size, so interleaved and tightly packed data both work. Neither e nor c
    // is checked against the accessor.
    const tinygltf::Accessor& a = m.accessors[accessor];
    const tinygltf::BufferView& v = m.bufferViews[a.bufferView];
    int stride = a.ByteStride(v);
    const uint8_t* p = m.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset + e * stride +
                       c * tinygltf::GetComponentSizeInBytes(a.componentType);
    // The argument only picks the type to read. The bytes are copied out because p need not be
    // aligned for that type.
    auto get = [&](auto t) { decltype(t) x; std::memcpy(&x, p, sizeof x); return x; };
    switch (a.componentType) {
        // The signed range has one more negative value: -128 / 127 is about -1.008, so it is
        // clamped and -128 and -127 both give -1. The same goes for shorts below.
        case TINYGLTF_COMPONENT_TYPE_BYTE: return a.normalized ? std::max(get(int8_t()) / 127.0, -1.0) : get(int8_t());
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return a.normalized ? get(uint8_t()) / 255.0 : get(uint8_t());
        case TINYGLTF_COMPONENT_TYPE_SHORT: return a.normalized ? std::max(get(int16_t()) / 32767.0, -1.0) : get(int16_t());
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return a.normalized ? get(uint16_t()) / 65535.0 : get(uint16_t());
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: return get(uint32_t());
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return get(float());
    }
    // An unknown type marks the test as failed, but the comparison goes on with 0.
    ADD_FAILURE() << "component type " << a.componentType;
    return 0;
}

// What the merged model must hold, built from tinygltf's tree.
struct Expected {
    std::vector<std::array<double, 3>> positions;
    std::vector<std::array<double, 2>> uvs;
    std::vector<std::array<int, 4>> colors;  // -1: not in the file (opaque white)
    std::vector<std::array<double, 4>> weights;
    std::vector<std::array<int, 4>> joints;
    std::vector<uint32_t> indices;
    std::vector<int> triangle_materials;
};

// Appends the primitives of one mesh, moved by w. A mesh used by two nodes is therefore added
// twice, once with each matrix.
void add_mesh(const tinygltf::Model& m, int mesh, const M4& w, Expected& x) {
    // The determinant of the upper 3x3 part. It is negative for a mirroring matrix, for example -1
    // for a scale of (-1, 1, 1), and mirroring turns the winding of the triangles round.
    double det = w[0] * (w[5] * w[10] - w[9] * w[6]) - w[4] * (w[1] * w[10] - w[9] * w[2]) + w[8] * (w[1] * w[6] - w[5] * w[2]);
    bool flip = det < 0;
    for (const tinygltf::Primitive& p : m.meshes[mesh].primitives) {
        // A missing mode means triangles (4). Strips are 5 and fans 6; points and lines, 0 to 3,
        // add neither vertices nor triangles.
        int mode = p.mode < 0 ? 4 : p.mode;
        if (mode < 4 || mode > 6) continue;
        int pos = p.attributes.at("POSITION");
        // B is the number of vertices merged so far. It has to be taken before this primitive adds
        // its own, because the primitive's indices count from zero and are shifted by B.
        size_t V = m.accessors[pos].count, B = x.positions.size();
        auto attr = [&](const char* key) { auto it = p.attributes.find(key); return it == p.attributes.end() ? -1 : it->second; };
        int uv = attr("TEXCOORD_0"), col = attr("COLOR_0"), wts = attr("WEIGHTS_0"), jnt = attr("JOINTS_0");
        for (size_t e = 0; e < V; e++) {
            double q[3] = {component(m, pos, e, 0), component(m, pos, e, 1), component(m, pos, e, 2)};
            double g[3];
            for (int r = 0; r < 3; r++) g[r] = w[r] * q[0] + w[4 + r] * q[1] + w[8 + r] * q[2] + w[12 + r];
            // From glTF's y-up axes to z-up: (1, 2, 3) becomes (1, -3, 2). This is a pure
            // rotation, so it doesn't affect the winding and flip depends on w alone.
            x.positions.push_back({g[0], -g[2], g[1]});
            x.uvs.push_back(uv < 0 ? std::array<double, 2>{0, 0} : std::array<double, 2>{component(m, uv, e, 0), component(m, uv, e, 1)});
            std::array<int, 4> c = {-1, -1, -1, -1};
            if (col >= 0) {
                int n = m.accessors[col].type == TINYGLTF_TYPE_VEC4 ? 4 : 3;
                const auto& a = m.accessors[col];
                for (int k = 0; k < 4; k++) {
                    if (k >= n) { c[k] = 255; continue; }
                    // For normalised integers, multiplying by the divisor and rounding brings back
                    // the stored value. A u16 of 0x80FF gives 0x80 = 128, and a float of 0.5 gives
                    // 127.5 + 0.5 = 128.
                    double v = component(m, col, e, k);
                    // Bytes as the game keeps them: u8 as stored, u16 its high byte, floats rounded.
                    c[k] = a.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ? int(std::lround(v * 255))
                         : a.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? int(std::lround(v * 65535)) >> 8
                         : int(std::min(std::max(v, 0.0), 1.0) * 255 + 0.5);
                }
            }
            x.colors.push_back(c);
            std::array<double, 4> wt = {0, 0, 0, 0};
            std::array<int, 4> jt = {0, 0, 0, 0};
            if (wts >= 0) {
                double sum = 0;
                // Negative weights count as zero, and the rest are scaled to a sum of one: (2, 1,
                // 1, 0) becomes (0.5, 0.25, 0.25, 0). A sum of nearly zero gives four zeros
                // instead of a division by it.
                for (int k = 0; k < 4; k++) sum += wt[k] = std::max(component(m, wts, e, k), 0.0);
                for (double& v : wt) v = sum > 1e-6 ? v / sum : 0;
            }
            if (jnt >= 0)
                for (int k = 0; k < 4; k++) jt[k] = int(component(m, jnt, e, k));
            // Pushed even when the primitive has no skin attributes, so the arrays stay in step
            // with the positions.
            x.weights.push_back(wt);
            x.joints.push_back(jt);
        }
        std::vector<uint32_t> list;
        if (p.indices >= 0)
            for (size_t e = 0; e < m.accessors[p.indices].count; e++) list.push_back(uint32_t(B + component(m, p.indices, e, 0)));
        else
            for (size_t e = 0; e < V; e++) list.push_back(uint32_t(B + e));
        auto tri = [&](uint32_t a, uint32_t b, uint32_t c) {
            // Swapping the last two corners undoes the reversed winding of a mirrored mesh. The
            // first corner stays first, which matters because the index lists are compared element
            // by element.
            x.indices.insert(x.indices.end(), {a, flip ? c : b, flip ? b : c});
            x.triangle_materials.push_back(p.material < 0 ? 0xFFFF : p.material);
        };
        size_t n = list.size();
        // One or two indices left over at the end form no triangle and are dropped.
        if (mode == 4) for (size_t k = 0; k + 3 <= n; k += 3) tri(list[k], list[k + 1], list[k + 2]);
        // Every second triangle of a strip winds the other way, so its first two corners are
        // swapped: indices 0, 1, 2, 3 give (0, 1, 2) and (2, 1, 3).
        if (mode == 5) for (size_t k = 2; k < n; k++) k % 2 ? tri(list[k - 1], list[k - 2], list[k]) : tri(list[k - 2], list[k - 1], list[k]);
        // All triangles of a fan share the first index: 0, 1, 2, 3 give (0, 1, 2) and (0, 2, 3).
        if (mode == 6) for (size_t k = 2; k < n; k++) tri(list[0], list[k - 1], list[k]);
    }
}

// Depth first, a node's own mesh before its children. This order fixes the vertex numbering that
// the test expects from the reader.
void walk(const tinygltf::Model& m, int node, const M4& parent, Expected& x) {
    const tinygltf::Node& n = m.nodes[node];
    M4 world = mul(parent, local(n));
    // glTF ignores the node transform of a skinned mesh, as its joints place it. The children
    // still inherit the node's world matrix.
    if (n.mesh >= 0) add_mesh(m, n.mesh, n.skin >= 0 ? identity() : world, x);
    for (int c : n.children) walk(m, c, world, x);
}

class Oracle : public testing::TestWithParam<const char*> {};

TEST_P(Oracle, SameGeometryAsTinygltf) {
    std::vector<uint8_t> bytes = load(std::string(GetParam()) + ".glb");
    ASSERT_FALSE(bytes.empty());
    tinygltf::TinyGLTF loader;
    // Has to be set before loading, because tinygltf's own image decoder is compiled out above.
    loader.SetImageLoader(keep_image, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    ASSERT_TRUE(loader.LoadBinaryFromMemory(&model, &err, &warn, bytes.data(), unsigned(bytes.size()))) << err;
    Expected x;
    int scene = model.defaultScene >= 0 ? model.defaultScene : 0;
    for (int n : model.scenes[scene].nodes) walk(model, n, identity(), x);

    auto r = read_glb(base::Bytes(bytes.data(), bytes.size()));
    ASSERT_TRUE(r.is_ok()) << int(r.error());
    const GlbModel& g = *r;
    // An assertion rather than an expectation, since the loop below indexes the reader's arrays by
    // the expected count.
    ASSERT_EQ(g.vertex_count(), x.positions.size());
    for (size_t i = 0; i < x.positions.size(); i++) {
        for (int k = 0; k < 3; k++) EXPECT_NEAR(g.positions[i].v[k], x.positions[i][k], 1e-5) << i;
        for (int k = 0; k < 2; k++) EXPECT_NEAR(g.uvs[i].v[k], x.uvs[i][k], 1e-6) << i;
        for (int k = 0; k < 4; k++) {
            int want = x.colors[i][k] < 0 ? 255 : x.colors[i][k];
            // A colour is packed into one integer with red in the lowest byte and alpha in the
            // highest. A colour the file lacks must come out as 255 in all four.
            EXPECT_EQ(int((g.colors[i] >> (8 * k)) & 0xFF), want) << i << " colour " << k;
            EXPECT_NEAR(g.weights[i].v[k], x.weights[i][k], 1e-6) << i;
            EXPECT_EQ(g.joints[i].v[k], x.joints[i][k]) << i;
        }
        // Expected holds no normals or tangents, so they are checked by their properties: normals
        // of length one and tangents at right angles to them.
        const f32* n = g.normals[i].v;
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-5) << i;
        const f32* t = g.tangents[i].v;
        EXPECT_NEAR(t[0] * n[0] + t[1] * n[1] + t[2] * n[2], 0.0, 1e-5) << i;
    }
    EXPECT_EQ(std::vector<uint32_t>(g.indices.begin(), g.indices.end()), x.indices);
    EXPECT_EQ(std::vector<int>(g.triangle_materials.begin(), g.triangle_materials.end()), x.triangle_materials);

    // Materials and their encoded images.
    ASSERT_EQ(g.materials.len(), model.materials.size());
    for (size_t i = 0; i < model.materials.size(); i++) {
        const tinygltf::Material& tm = model.materials[i];
        EXPECT_EQ(std::string(g.materials[i].name.data(), g.materials[i].name.len()), tm.name);
        for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(g.materials[i].base_color_factor.v[k], float(tm.pbrMetallicRoughness.baseColorFactor[k]));
        auto image_of = [&](int tex) -> const std::vector<unsigned char>* {
            return tex < 0 ? nullptr : &model.images[model.textures[tex].source].image;
        };
        auto check = [&](const base::Option<GlbImage>& ours, int tex) {
            const std::vector<unsigned char>* want = image_of(tex);
            // Inside a lambda a failed assertion leaves just the lambda, so the test goes on with
            // the next image. It also guards the access to both sides below.
            ASSERT_EQ(ours.is_some(), want != nullptr);
            if (want) EXPECT_EQ(std::vector<unsigned char>(ours->bytes.begin(), ours->bytes.end()), *want);
        };
        check(g.materials[i].base_color_image, tm.pbrMetallicRoughness.baseColorTexture.index);
        check(g.materials[i].normal_image, tm.normalTexture.index);
    }

    // The skin: joint names and inverse bind matrices.
    size_t joints = model.skins.empty() ? 0 : model.skins[0].joints.size();
    ASSERT_EQ(g.skin.joint_names.len(), joints);
    for (size_t j = 0; j < joints; j++) {
        const std::string& name = model.nodes[model.skins[0].joints[j]].name;
        // A joint without a name is called after its place in the skin, not after its node number:
        // the third one is joint_2.
        std::string want = name.empty() ? "joint_" + std::to_string(j) : name;
        EXPECT_EQ(std::string(g.skin.joint_names[j].data(), g.skin.joint_names[j].len()), want);
    }
    // The matrices are compared exactly and as stored in the file, without the change of axes that
    // the positions get.
    if (joints && model.skins[0].inverseBindMatrices >= 0) {
        ASSERT_EQ(g.skin.inverse_bind_matrices.len(), joints);
        for (size_t j = 0; j < joints; j++)
            for (int k = 0; k < 16; k++)
                EXPECT_EQ(g.skin.inverse_bind_matrices[j].m[k], component(model, model.skins[0].inverseBindMatrices, j, k));
    }
}

INSTANTIATE_TEST_SUITE_P(GltfTransformFixtures, Oracle,
                         testing::Values("basic", "quantized", "strip_fan", "nested", "skinned"));

// Each broken file must be refused with its own error code, not just refused.
TEST(Oracle, BadFixturesFailWithTheirError) {
    struct Case { const char* name; GlbError want; };
    const Case cases[] = {
        {"bad_truncated", GlbError::Truncated}, {"bad_magic", GlbError::BadMagic},
        {"bad_draco_required", GlbError::BadAccessor}, {"bad_second_buffer", GlbError::BadAccessor},
        {"bad_exponential", GlbError::TooLarge}, {"bad_missing_bin", GlbError::MissingBin},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = load(std::string(c.name) + ".glb");
        // Keeps a missing fixture from being taken for a file that the reader refused.
        ASSERT_FALSE(bytes.empty()) << c.name;
        auto r = read_glb(base::Bytes(bytes.data(), bytes.size()));
        ASSERT_TRUE(r.is_err()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }
}

}  // namespace
