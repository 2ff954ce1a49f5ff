// Derived normals and tangents, the skin, materials and their images.
#include <gtest/gtest.h>

#include <deque>

#include <cmath>
#include <string>
#include <vector>

#include "gltf_builder.h"
#include "quarn/glb/geometry.h"
#include "quarn/glb/glb.h"
#include "quarn/glb/materials.h"

using namespace base;
using namespace quarn;
using gltf_test::Builder;
using gltf_test::bytes_of;

namespace {

Float3 f3(float x, float y, float z) { return Float3{{x, y, z}}; }

TEST(Geometry, SmoothNormals) {
    // Vertex 0 is shared by a triangle in the z = 0 plane (area 2) and one in the x = 0 plane
    // (area 0.5): the larger face pulls the normal toward +z. Vertex 5 is used by nothing;
    // vertices 6..8 make a zero-area triangle.
    std::vector<Float3> p = {f3(0, 0, 0), f3(2, 0, 0), f3(0, 2, 0), f3(0, 1, 0), f3(0, 0, 1), f3(9, 9, 9),
                             f3(0, 0, 0), f3(1, 1, 1), f3(2, 2, 2)};
    std::vector<u32> idx = {0, 1, 2, 0, 3, 4, 6, 7, 8, 0, 1};  // trailing two ignored
    // Taking cross products as weights, the faces at vertex 0 add (0, 0, 4) and (1, 0, 0). The sum
    // (1, 0, 4) normalizes to about (0.24, 0, 0.97).
    Vec<Float3> n = smooth_normals(CSpan<Float3>(p.data(), p.size()), CSpan<u32>(idx.data(), idx.size()));
    ASSERT_EQ(n.len(), p.size());
    EXPECT_GT(n[0].v[2], n[0].v[0]);  // tilted toward the larger face
    EXPECT_GT(n[0].v[0], 0.0f);
    // Both faces have no y part, so x and z alone must make up the unit length.
    EXPECT_NEAR(n[0].v[0] * n[0].v[0] + n[0].v[2] * n[0].v[2], 1.0f, 1e-6f);
    EXPECT_EQ(n[1].v[2], 1.0f);  // only the z-plane face
    EXPECT_EQ(n[3].v[0], 1.0f);  // only the x-plane face
    // These vertices gather no face direction, and normalizing a zero sum would give NaN. They get
    // +z instead.
    for (int i : {5, 6, 7, 8}) {
        EXPECT_EQ(n[i].v[0], 0.0f) << i;
        EXPECT_EQ(n[i].v[2], 1.0f) << i;
    }
    // Out-of-range triangles are skipped.
    std::vector<u32> bad = {0, 1, 99};
    // Only three positions are passed, so index 99 drops the whole triangle. Vertices 0 and 1 get
    // nothing from it either, and vertex 0 falls back to +z.
    Vec<Float3> n2 = smooth_normals(CSpan<Float3>(p.data(), 3), CSpan<u32>(bad.data(), 3));
    EXPECT_EQ(n2[0].v[2], 1.0f);
}

TEST(Geometry, TangentsHandednessAndFallbacks) {
    std::vector<Float3> p = {f3(0, 0, 0), f3(1, 0, 0), f3(0, 1, 0)};
    std::vector<Float3> n = {f3(0, 0, 1), f3(0, 0, 1), f3(0, 0, 1)};
    std::vector<u32> idx = {0, 1, 2};
    // Texture coordinates for the three corners, then the expected tangent and its sign w.
    struct Case { std::vector<Float2> uv; float tx, ty, tz, w; };
    // The sign w tells whether cross(normal, tangent) points along growing v. In the first case
    // cross(+z, +x) is +y, where v grows, so w is 1. In the second, u falls along x, so the
    // tangent is -x; cross(+z, -x) is -y while v still grows along +y, so w is -1. The third
    // matches crossing the axis (1, 0, 0) with the normal.
    const Case cases[] = {
        {{{{0, 0}}, {{1, 0}}, {{0, 1}}}, 1, 0, 0, 1},    // u along +x
        {{{{1, 0}}, {{0, 0}}, {{1, 1}}}, -1, 0, 0, -1},  // mirrored u
        {{{{0.5f, 0.5f}}, {{0.5f, 0.5f}}, {{0.5f, 0.5f}}}, 0, -1, 0, 1},  // no gradient: fallback
    };
    for (const Case& c : cases) {
        Vec<Float4> t = compute_tangents(CSpan<Float3>(p.data(), 3), CSpan<Float3>(n.data(), 3),
                                         CSpan<Float2>(c.uv.data(), 3), CSpan<u32>(idx.data(), 3));
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(t[i].v[0], c.tx, 1e-6f);
            EXPECT_NEAR(t[i].v[1], c.ty, 1e-6f);
            EXPECT_NEAR(t[i].v[2], c.tz, 1e-6f);
            // The direction allows for rounding, but w is a pure sign and must match exactly.
            EXPECT_EQ(t[i].v[3], c.w);
        }
    }
    // The fallback with normal (1, 0, 0): axis (0, 0, 1), tangent (0, 1, 0).
    std::vector<Float3> nx = {f3(1, 0, 0), f3(1, 0, 0), f3(1, 0, 0)};
    // Equal coordinates at all corners leave no gradient, which forces the fallback. The tangent
    // is the axis crossed with the normal: (0, 0, 1) x (1, 0, 0) = (0, 1, 0).
    std::vector<Float2> flat(3, Float2{{0, 0}});
    Vec<Float4> t = compute_tangents(CSpan<Float3>(p.data(), 3), CSpan<Float3>(nx.data(), 3),
                                     CSpan<Float2>(flat.data(), 3), CSpan<u32>(idx.data(), 3));
    EXPECT_NEAR(t[0].v[1], 1.0f, 1e-6f);
    EXPECT_EQ(t[0].v[3], 1.0f);
}

// The tree's strings are slices of the text, so each text is kept for the whole test run.
JsonTree parse(const std::string& text) {
    // A deque keeps its elements in place when it grows at the end. A vector could move the
    // strings, and slices into short ones stored inline would then dangle.
    static std::deque<std::string> kept;
    const std::string& s = kept.emplace_back(text);
    auto r = parse_glb_json(Bytes(reinterpret_cast<const u8*>(s.data()), s.size()));
    EXPECT_TRUE(r.is_ok()) << s;
    return r.release_value();
}

TEST(Geometry, Skin) {
    Builder b;
    // A MAT4 has 16 floats, so this makes two matrices: the first counts 0 to 15, the second is
    // all zero.
    std::vector<float> two(32, 0.0f);
    for (int i = 0; i < 16; i++) two[i] = float(i);
    int mats = b.data(two, 5126, "MAT4", 16);
    // A valid accessor of the wrong type, used below where matrices are expected.
    int vec4 = b.vec4({1, 2, 3, 4});
    // Taken once both accessors have been added, so it holds the data of each. The Bytes view
    // below borrows this vector, which must outlive the reads.
    std::vector<uint8_t> bin = b.bin();
    Bytes bb(bin.data(), bin.size());
    {
        // The joints cover an unnamed node, a named one, an index past the node list and a value
        // that is no number.
        JsonTree root = parse(b.json("\"nodes\":[{},{\"name\":\"hand\"}],\"skins\":[{\"joints\":[0,1,7,\"x\"],"
                                      "\"inverseBindMatrices\":" + std::to_string(mats) + "}]"));
        auto s = read_skin(root, bb);
        ASSERT_TRUE(s.is_ok());
        ASSERT_EQ(s->joint_names.len(), 4u);
        EXPECT_EQ(s->joint_names[0], "joint_0");
        EXPECT_EQ(s->joint_names[1], "hand");
        // The fallback name uses the position in the joint list, not the node index: node 7 sits
        // at position 2 and becomes joint_2. A bad entry keeps its place, so later joints do not
        // shift.
        EXPECT_EQ(s->joint_names[2], "joint_2");
        EXPECT_EQ(s->joint_names[3], "joint_3");
        // The accessor's own count decides, so four joints with two matrices is accepted and
        // nothing is padded.
        ASSERT_EQ(s->inverse_bind_matrices.len(), 2u);
        // Element 13 still holds 13, so the floats keep their stored order and are not transposed.
        EXPECT_EQ(s->inverse_bind_matrices[0].m[13], 13.0f);
    }
    {
        JsonTree root = parse(b.json("\"skins\":[{\"joints\":[0],\"inverseBindMatrices\":" + std::to_string(vec4) + "}]"));
        auto s = read_skin(root, bb);
        ASSERT_TRUE(s.is_err());
        EXPECT_EQ(s.error(), GlbError::BadAccessor);
        // Without a binary chunk the same skin reports the missing chunk, not the wrong accessor
        // type.
        EXPECT_EQ(read_skin(root, None).error(), GlbError::MissingBin);
    }
    {
        JsonTree root = parse("{\"nodes\":[{\"name\":\"a\"}],\"skins\":[{\"joints\":[0]}]}");
        // No inverse bind matrices are named, so nothing needs the binary chunk and its absence is
        // no error.
        auto s = read_skin(root, None);
        ASSERT_TRUE(s.is_ok());
        EXPECT_EQ(s->joint_names[0], "a");
        EXPECT_TRUE(s->inverse_bind_matrices.is_empty());
        // An empty skin list is a success with no joints, not an error.
        EXPECT_TRUE(read_skin(parse("{\"skins\":[]}"), None)->joint_names.is_empty());
    }
}

// Encodes test data as padded base64, so the expected bytes can be written plainly in the tests.
std::string b64(const std::string& raw) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < raw.size(); i += 3) {
        // The cast to uint8_t matters where char is signed: a byte such as 0x89 would otherwise
        // widen to a negative number and spoil the upper bits.
        uint32_t v = uint8_t(raw[i]) << 16 | uint8_t(raw[i + 1]) << 8 | uint8_t(raw[i + 2]);
        // Three bytes are 24 bits, written as four 6-bit digits from the highest down, so "hel"
        // becomes "aGVs".
        for (int k = 3; k >= 0; k--) out += a[(v >> (6 * k)) & 63];
    }
    // One byte left over fills a digit and two bits of the next, and two pad signs complete the
    // group: "A" becomes "QQ==".
    if (raw.size() - i == 1) {
        uint32_t v = uint8_t(raw[i]) << 16;
        out += a[v >> 18]; out += a[(v >> 12) & 63]; out += "==";
    } else if (raw.size() - i == 2) {
        // Two bytes left over need three digits, the last with only four data bits, and one pad
        // sign: "lo" becomes "bG8=".
        uint32_t v = uint8_t(raw[i]) << 16 | uint8_t(raw[i + 1]) << 8;
        out += a[v >> 18]; out += a[(v >> 12) & 63]; out += a[(v >> 6) & 63]; out += "=";
    }
    return out;
}

TEST(Geometry, Base64AndDataUris) {
    struct Case { const char* text; bool ok; std::string bytes; };
    // Spaces and line breaks are skipped, and missing padding is accepted. Decoding ends at the
    // first pad sign, so the marks after "QQ==" are not looked at. A character outside the
    // alphabet fails the whole text, including the URL forms "-" and "_". Empty text succeeds with
    // no bytes.
    const Case cases[] = {
        {"aGVsbG8=", true, "hello"}, {"aGVs\r\nbG8=", true, "hello"}, {"aGVs bG8", true, "hello"},
        {"QQ==", true, "A"}, {"QQ==!!!", true, "A"}, {"", true, ""}, {"aGV*", false, ""}, {"-_", false, ""},
    };
    for (const Case& c : cases) {
        auto r = base64_decode(c.text);
        EXPECT_EQ(r.is_some(), c.ok) << c.text;
        // The bytes are compared only where a result exists and is expected.
        if (r && c.ok) EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
    }
    // The split is at the first comma, so the payload may hold further commas. The text passed in
    // starts after the "data:" scheme.
    auto parts = split_data_uri("image/png;base64,AAAA,BB");
    ASSERT_TRUE(parts.is_some());
    EXPECT_EQ(std::string(parts->header.ptr, parts->header.len), "image/png;base64");
    EXPECT_EQ(std::string(parts->payload.ptr, parts->payload.len), "AAAA,BB");
    // Without a comma there is no payload to separate, so the result is none rather than an empty
    // payload.
    EXPECT_TRUE(split_data_uri("nocomma").is_none());
}

TEST(Geometry, MaterialsAndImages) {
    Builder b;
    // The first byte is above 127, so the comparison below also shows that image bytes pass
    // through unchanged as raw data.
    std::string png = "\x89PNG fake image bytes";
    // This must stay the first view added, because the JSON below names the next two by the fixed
    // numbers 1 and 2.
    int img_view = b.view(png.data(), png.size());
    b.raw_view("{\"buffer\":0,\"byteOffset\":0,\"byteLength\":100000}");  // view 1: past the BIN chunk
    b.raw_view("{\"buffer\":1,\"byteOffset\":0,\"byteLength\":4}");       // view 2: another buffer
    std::string uri = "data:image/png;base64," + b64("PNGDATA");
    // A material names a texture, and the texture's source names the image. Textures 0 to 7 point
    // to the image with the same number, and texture 8 points to image 99, which does not exist.
    std::string json = b.json(
        "\"images\":["
        "{\"bufferView\":" + std::to_string(img_view) + ",\"mimeType\":\"image/png\"},"  // 0
        "{\"uri\":\"" + uri + "\"},"                                                    // 1
        "{\"uri\":\"data:image/png," + b64("x") + "\"},"                                // 2: no ;base64
        "{\"uri\":\"texture.png\"},"                                                    // 3: a file
        "{\"bufferView\":1,\"uri\":\"" + uri + "\"},"                                   // 4: bad view, uri not tried
        "{\"bufferView\":" + std::to_string(img_view) + "},"                            // 5: no mime
        "{\"bufferView\":2},"                                                           // 6: other buffer
        "{\"uri\":\"data:;base64," + b64("z") + "\"}"                                   // 7: empty media type
        "],\"textures\":[{\"source\":0},{\"source\":1},{\"source\":2},{\"source\":3},{\"source\":4},{\"source\":5},"
        "{\"source\":6},{\"source\":7},{\"source\":99}],"
        "\"materials\":["
        "{\"name\":\"body\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},\"baseColorFactor\":[0.5,0.25,1,1]},"
        "\"normalTexture\":{\"index\":1}},"
        "{\"extensions\":{\"KHR_materials_pbrSpecularGlossiness\":{\"diffuseFactor\":[0.1,0.2,0.3,0.4],\"diffuseTexture\":{\"index\":5}}}},"
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":2}},\"normalTexture\":{\"index\":3}},"
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":4}},\"normalTexture\":{\"index\":8}},"
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":6}},\"normalTexture\":{\"index\":7}},"
        "7]");
    std::vector<uint8_t> bin = b.bin();
    JsonTree root = parse(json);
    Vec<GlbMaterial> mats = read_materials(root, Bytes(bin.data(), bin.size()));
    // The entry 7 is not an object but still yields a material, so the positions in the result
    // match the JSON.
    ASSERT_EQ(mats.len(), 6u);
    EXPECT_EQ(mats[0].name, "body");
    ASSERT_TRUE(mats[0].base_color_image.is_some());
    // Image 0 states its type in the JSON, while the type of image 1 below comes from the header
    // of its data URI.
    EXPECT_EQ(mats[0].base_color_image->mime, "image/png");
    EXPECT_EQ(std::string(mats[0].base_color_image->bytes.begin(), mats[0].base_color_image->bytes.end()), png);
    EXPECT_EQ(mats[0].base_color_factor.v[1], 0.25f);
    ASSERT_TRUE(mats[0].normal_image.is_some());
    EXPECT_EQ(mats[0].normal_image->mime, "image/png");
    EXPECT_EQ(std::string(mats[0].normal_image->bytes.begin(), mats[0].normal_image->bytes.end()), "PNGDATA");
    // Specular-glossiness fallback.
    EXPECT_EQ(mats[1].base_color_factor.v[3], 0.4f);
    ASSERT_TRUE(mats[1].base_color_image.is_some());
    // Image 5 has a buffer view but no stated type, so the generic type stands in. The image
    // itself is kept.
    EXPECT_EQ(mats[1].base_color_image->mime, "application/octet-stream");
    // Image 2 is a data URI without the base64 mark, and image 3 names an outside file. Neither is
    // read, and the material stays with both images absent.
    EXPECT_FALSE(mats[2].base_color_image.is_some());
    EXPECT_FALSE(mats[2].normal_image.is_some());
    // Image 4 has a view that runs past the chunk. Its URI alone would decode, but a buffer view
    // takes precedence even when it fails.
    EXPECT_FALSE(mats[3].base_color_image.is_some());
    // The missing image 99 leaves the slot empty and does not fail the whole read.
    EXPECT_FALSE(mats[3].normal_image.is_some());
    // Image 6 uses a view of buffer 1, which is not the binary chunk, so it is absent too.
    EXPECT_FALSE(mats[4].base_color_image.is_some());
    ASSERT_TRUE(mats[4].normal_image.is_some());
    // For a data URI an empty media type stays empty, unlike the generic type given to image 5.
    EXPECT_EQ(mats[4].normal_image->mime, "");
    EXPECT_EQ(mats[5].name, "");  // not an object: every default
    EXPECT_EQ(mats[5].base_color_factor.v[0], 1.0f);
    // Without a BIN chunk, bufferView images are absent, data URIs still read.
    Vec<GlbMaterial> nobin = read_materials(root, None);
    // The same material loses its buffer image but keeps the one held in the JSON text, so each
    // image succeeds or fails separately.
    EXPECT_FALSE(nobin[0].base_color_image.is_some());
    EXPECT_TRUE(nobin[0].normal_image.is_some());
}

}  // namespace
