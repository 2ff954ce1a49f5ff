// The .glb reader on hand-built files: container and chunk checks, accessors, the scene walk and
// its fallbacks, the merge with the axis change, and the limits that keep hostile files cheap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gltf_builder.h"
#include "quarn/glb/glb.h"
#include "support/test_host.h"

using namespace base;
using namespace quarn;
using gltf_test::Builder;
using gltf_test::bytes_of;
using gltf_test::glb_bytes;

namespace {

// Hand-built bytes go through read_glb here, and the error code or the merged GlbModel is compared
// with values worked out by hand. Most tests store data in a Builder, splice the accessor indices
// it answers into JSON text, and pass the finished file to read, which applies GLB_LIMITS unless a
// test gives tighter ones. Builder numbers accessors by order of addition, so JSON that names an
// index as a literal depends on the order of the calls before it. The tables of cases change one
// thing per row, so that a wrong result points at one rule. One test near the end reads its files
// from disk and sets an allocation budget, which it lifts again as its last step.
Result<GlbModel, GlbError> read(const std::vector<uint8_t>& f, const GlbLimits& limits = GLB_LIMITS) {
    return read_glb(bytes_of(f), limits);
}

// The ok case leaves first, because error() has a meaning only on a failed result. The text is
// built from pointer and length, so nothing here relies on a closing NUL.
std::string err_name(const Result<GlbModel, GlbError>& r) {
    if (r.is_ok()) return "ok";
    return std::string(glb_error_text(r.error()).ptr, glb_error_text(r.error()).len);
}

// One triangle in the z = 0 plane of the file, counter-clockwise seen from +z.
const std::vector<float> kTri = {0, 0, 0, 1, 0, 0, 0, 1, 0};

// Both optional strings are pasted in without a separator, so each must start with its own comma.
// prim_extra lands inside the primitive, after its attributes; rest lands at the top level, after
// the meshes array.
std::string one_mesh(int pos, const std::string& prim_extra = "", const std::string& rest = "") {
    return "\"meshes\":[{\"name\":\"m\",\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) + "}" +
           prim_extra + "}]}]" + rest;
}

// Overwrites four bytes in place and never grows the vector, so at + 4 must already lie within it.
// The bytes go in host order, which matches the little-endian format on a little-endian host.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }

// Nearly all the header and chunk rows are damaged copies of one file that reads, so the single
// edit is what draws the error. In the row names T is the total length stated at byte 8 and L the
// number of bytes really present.
TEST(GlbReader, ContainerTable) {
    Builder b;
    int pos = b.vec3(kTri);
    const std::vector<uint8_t> good = b.glb(one_mesh(pos));
    // If the undamaged file failed, the rows below would prove nothing, so the test stops here.
    ASSERT_TRUE(read(good).is_ok());

    struct Case { const char* name; std::vector<uint8_t> bytes; GlbError want; };
    std::vector<Case> cases;
    // One byte short of the 12-byte header.
    cases.push_back({"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11), GlbError::Truncated});
    auto v = good; v[0] = 'x';
    cases.push_back({"magic", v, GlbError::BadMagic});
    v = good; put32(v, 4, 1);
    cases.push_back({"version", v, GlbError::BadVersion});
    // The header is whole and its length is true, but no chunk follows it. That counts as a
    // missing JSON chunk, not as a truncated file.
    v = std::vector<uint8_t>(good.begin(), good.begin() + 12); put32(v, 8, 12);
    cases.push_back({"T = 12", v, GlbError::MissingJson});
    // T = 19 leaves 7 bytes after the header, one fewer than a chunk header takes, so no chunk is
    // seen although the bytes are there.
    v = good; put32(v, 8, 19);
    cases.push_back({"T = 19", v, GlbError::MissingJson});
    // A stated length smaller than the header itself is a truncation, unlike T = 12 above.
    v = good; put32(v, 8, 11);
    cases.push_back({"T < 12", v, GlbError::Truncated});
    v = good; put32(v, 8, uint32_t(good.size() + 1));
    cases.push_back({"T > L", v, GlbError::Truncated});
    // 20 bytes are the file header and one chunk header. The type at byte 16 still says JSON and
    // the length at byte 12 becomes 0, so the chunk is found and its empty text fails in the
    // parser.
    v = std::vector<uint8_t>(good.begin(), good.begin() + 20); put32(v, 8, 20); put32(v, 12, 0);
    cases.push_back({"empty JSON chunk", v, GlbError::InvalidJson});
    // The first chunk now claims as many bytes as the whole file has; starting at byte 20, it ends
    // 20 bytes past T.
    v = good; put32(v, 12, uint32_t(good.size()));
    cases.push_back({"chunk past T", v, GlbError::Truncated});
    // The bytes of the BIN chunk are all present, yet it ends 4 bytes past the stated length.
    // Chunks are therefore held to T and not to the size of the buffer.
    v = good; put32(v, 8, uint32_t(good.size() - 4));
    cases.push_back({"last chunk past T", v, GlbError::Truncated});
    v = good; v[16] = 0;  // the JSON chunk becomes an unknown type
    cases.push_back({"no JSON chunk", v, GlbError::MissingJson});
    // The document is the good one and its POSITION accessor still refers to the buffer, so the
    // fault is the absent chunk and not the JSON.
    cases.push_back({"no BIN chunk", glb_bytes(b.json(one_mesh(pos)), nullptr), GlbError::MissingBin});
    cases.push_back({"JSON not UTF-8", glb_bytes("{\"a\":\"\xFF\"}", nullptr), GlbError::InvalidJson});
    cases.push_back({"JSON with garbage after", glb_bytes("{} x", nullptr), GlbError::InvalidJson});
    // From here on the container and the JSON are valid, and the error says that nothing in them
    // yields a triangle. Mode 1 is a list of lines, which the reader passes over.
    cases.push_back({"no meshes", glb_bytes("{\"meshes\":[]}", nullptr), GlbError::NoTriangles});
    cases.push_back({"meshes not an array", glb_bytes("{\"meshes\":{}}", nullptr), GlbError::NoTriangles});
    cases.push_back({"only lines", b.glb(one_mesh(pos, ",\"mode\":1")), GlbError::NoTriangles});
    for (const Case& c : cases) {
        auto r = read(c.bytes);
        // Fatal, because the next line takes error(), which an ok result does not have.
        ASSERT_TRUE(r.is_err()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name << ": " << err_name(r);
    }
}

TEST(GlbReader, ChunkOrderAndDuplicates) {
    Builder b;
    int pos = b.vec3(kTri);
    std::string json = b.json(one_mesh(pos));
    // BIN first, then JSON, then a second JSON chunk that must be ignored, then an unknown one.
    std::vector<uint8_t> f(12);
    // Appends a chunk header and a payload rounded up to a multiple of 4, so 3 bytes take 4. The
    // resize fills the new room with the pad byte and the copy then covers the front, leaving
    // padding only at the tail. h is an offset because the resize may move the buffer.
    auto chunk = [&](uint32_t type, const std::string& s, char pad) {
        size_t n = (s.size() + 3) & ~size_t(3), h = f.size();
        f.resize(h + 8 + n, uint8_t(pad));
        put32(f, h, uint32_t(n));
        put32(f, h + 4, type);
        std::memcpy(f.data() + h + 8, s.data(), s.size());
    };
    chunk(0x004E4942, std::string(b.bin().begin(), b.bin().end()), 0);
    // The explicit length of 4 keeps the two NUL bytes, at which a plain literal would end. The
    // document must still parse with spaces and NULs after it.
    chunk(0x4E4F534A, json + std::string("  \0\0", 4), ' ');
    // Text that cannot parse: were this chunk used instead of the first JSON chunk, the read would
    // fail with InvalidJson.
    chunk(0x4E4F534A, "not json", ' ');
    chunk(0x12345678, "xyz", 0);
    // The file header is filled in last, since the total length is known only once all chunks are
    // in place.
    put32(f, 0, 0x46546C67);
    put32(f, 4, 2);
    put32(f, 8, uint32_t(f.size()));
    auto r = read(f);
    ASSERT_TRUE(r.is_ok()) << err_name(r);
    EXPECT_EQ(r->vertex_count(), 3u);
}

TEST(GlbReader, AccessorFaultsTable) {
    // GlbError(255) in want is a marker used by this table for rows that must read.
    struct Case { const char* name; std::string accessor; std::string view; GlbError want; };
    // POSITION is accessor 0 over view 0 (36 bytes of BIN: the triangle).
    const std::string v36 = "{\"buffer\":0,\"byteOffset\":0,\"byteLength\":36}";
    // Each faulty row should break one rule. Four VEC3 floats need 48 bytes of a 36-byte view; a
    // view of 36 bytes from byte 4 ends at 40. Four VEC2 floats take 32 bytes and fit, so there
    // the component number alone is wrong for a position. A count of 1e19 still fits in 64 bits,
    // but 12 times that does not. A stride of 12 equals the element size and is accepted, while 8
    // is refused.
    const Case cases[] = {
        {"count 0", "{\"bufferView\":0,\"componentType\":5126,\"count\":0,\"type\":\"VEC3\"}", v36, GlbError::BadAccessor},
        {"past the view", "{\"bufferView\":0,\"componentType\":5126,\"count\":4,\"type\":\"VEC3\"}", v36, GlbError::BadAccessor},
        {"view past BIN", "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}",
         "{\"buffer\":0,\"byteOffset\":4,\"byteLength\":36}", GlbError::BadAccessor},
        {"offset overflow", "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\",\"byteOffset\":1e30}", v36, GlbError::BadAccessor},
        {"int32 components", "{\"bufferView\":0,\"componentType\":5124,\"count\":3,\"type\":\"VEC3\"}", v36, GlbError::BadAccessor},
        {"unknown type", "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC5\"}", v36, GlbError::BadAccessor},
        {"two components", "{\"bufferView\":0,\"componentType\":5126,\"count\":4,\"type\":\"VEC2\"}", v36, GlbError::BadAccessor},
        {"stride below element", "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}",
         "{\"buffer\":0,\"byteLength\":36,\"byteStride\":8}", GlbError::BadAccessor},
        {"huge count", "{\"bufferView\":0,\"componentType\":5126,\"count\":1e19,\"type\":\"VEC3\"}", v36, GlbError::BadAccessor},
        {"no bufferView", "{\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}", v36, GlbError::BadAccessor},
        {"view missing", "{\"bufferView\":5,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}", v36, GlbError::BadAccessor},
        // Mended: bytes that are not where the reader would look.
        {"second buffer", "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}",
         "{\"buffer\":1,\"byteLength\":36}", GlbError::BadAccessor},
        {"sparse", "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\",\"sparse\":{\"count\":1}}", v36, GlbError::BadAccessor},
        {"stride ok", "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}",
         "{\"buffer\":0,\"byteLength\":36,\"byteStride\":12}", GlbError(255)},
        {"buffer absent", "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}",
         "{\"byteLength\":36}", GlbError(255)},
    };
    for (const Case& c : cases) {
        Builder b;
        // The triangle goes straight into the buffer and not through vec3(), which would add a
        // view and an accessor of its own and push the raw ones from index 0 to index 1.
        b.bin().resize(36);
        std::memcpy(b.bin().data(), kTri.data(), 36);
        b.raw_view(c.view);
        b.raw_accessor(c.accessor);
        auto r = read(b.glb(one_mesh(0)));
        if (c.want == GlbError(255)) {
            EXPECT_TRUE(r.is_ok()) << c.name << ": " << err_name(r);
        } else {
            ASSERT_TRUE(r.is_err()) << c.name;
            EXPECT_EQ(r.error(), c.want) << c.name;
        }
    }
}

// The accessors here are sound by themselves; what fails is the use a primitive makes of them. The
// number after each accessor below is the index the table's strings refer to.
TEST(GlbReader, AttributeShapeFaults) {
    struct Case { const char* name; std::string attrs; std::string prim; };
    const Case cases[] = {
        {"normal shorter than positions", ",\"NORMAL\":1", ""},
        {"index equal to vertex count", "", ",\"indices\":2"},
        {"index accessor of two components", "", ",\"indices\":3"},
        {"uv of three components", ",\"TEXCOORD_0\":4", ""},
        {"weights as u32 read", ",\"JOINTS_0\":5", ""},
    };
    for (const Case& c : cases) {
        Builder b;
        int pos = b.vec3(kTri);                                   // 0
        b.vec3({0, 0, 1, 0, 0, 1});                               // 1: two normals
        // The mesh has 3 vertices, so 2 is the largest valid index and 3 is the first one out of
        // range.
        b.u16({0, 1, 3});                                         // 2
        // Six values in pairs give 3 elements, the right count for one triangle, which leaves the
        // VEC2 type as the fault.
        b.data(std::vector<uint16_t>{0, 1, 2, 0, 1, 2}, 5123, "VEC2", 2);  // 3
        // Three elements match the three positions, so as TEXCOORD_0 this fails for its third
        // component and not for its length.
        b.vec3({0, 0, 0, 0, 0, 0, 0, 0, 0});                     // 4
        // The last row of the table uses this as JOINTS_0: the shape and count are right, but
        // joints are indices and floats are refused.
        b.data(std::vector<float>(12, 0.0f), 5126, "VEC4", 4);   // 5: float joints
        std::string body = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
                           c.attrs + "}" + c.prim + "}]}]";
        auto r = read(b.glb(body));
        ASSERT_TRUE(r.is_err()) << c.name;
        EXPECT_EQ(r.error(), GlbError::BadAccessor) << c.name;
    }
}

TEST(GlbReader, AxisChangeAndDefaults) {
    Builder b;
    // Unit vectors along y, z and x, so that a swapped or negated axis shows up as a wrong whole
    // number in the checks.
    int pos = b.vec3({0, 1, 0, 0, 0, 1, 1, 0, 0});
    auto r = read(b.glb(one_mesh(pos)));
    ASSERT_TRUE(r.is_ok()) << err_name(r);
    const GlbModel& m = *r;
    ASSERT_EQ(m.vertex_count(), 3u);
    // (0, 1, 0) -> (0, 0, 1); (0, 0, 1) -> (0, -1, 0); (x, y, z) -> (x, -z, y)
    EXPECT_EQ(m.positions[0].v[0], 0.0f); EXPECT_EQ(m.positions[0].v[1], 0.0f); EXPECT_EQ(m.positions[0].v[2], 1.0f);
    EXPECT_EQ(m.positions[1].v[0], 0.0f); EXPECT_EQ(m.positions[1].v[1], -1.0f); EXPECT_EQ(m.positions[1].v[2], 0.0f);
    // The file gives no colours, uvs, material or weights. The arrays are filled all the same, one
    // entry per vertex or triangle: opaque white, zero, NO_MATERIAL, and zero weights.
    EXPECT_EQ(m.colors[0], 0xFFFFFFFFu);
    EXPECT_EQ(m.uvs[0].v[0], 0.0f);
    EXPECT_EQ(m.triangle_materials[0], NO_MATERIAL);
    EXPECT_EQ(m.weights[0].v[0], 0.0f);
    // Without nodes the mesh is placed once, and that placement makes one range named after the
    // mesh. Its three indices are generated, since the primitive has no index accessor.
    ASSERT_EQ(m.mesh_ranges.len(), 1u);
    EXPECT_EQ(m.mesh_ranges[0].name, "m");
    EXPECT_EQ(m.mesh_ranges[0].index_count, 3u);
    // Regenerated normals: one face, all three vertices share its unit normal.
    for (int i = 0; i < 3; i++) {
        const f32* n = m.normals[i].v;
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-6f);
        EXPECT_EQ(n[0], m.normals[0].v[0]);
    }
}

TEST(GlbReader, AttributesNormalisedAndConverted) {
    Builder b;
    int pos = b.vec3(kTri);
    // Four normals for three positions: a surplus element is ignored, whereas too few are refused
    // in AttributeShapeFaults. The -128 is there because -128/127 is a little below -1.
    int nrm = b.data(std::vector<int8_t>{0, 0, 127, 0, 0, 127, 0, -128, 0, 0, 0, 0}, 5120, "VEC3", 3, ",\"normalized\":true");
    // i8 VEC3 elements are 3 bytes; the view above holds 4 elements, the accessor count is 4.
    int uv = b.data(std::vector<uint16_t>{0, 65535, 32768, 0, 65535, 65535}, 5123, "VEC2", 2, ",\"normalized\":true");
    // The first vertex mixes in-range values with one below 0 and one above 1, and the second
    // carries a NaN, so that clamping and packing can be checked below.
    int col = b.data(std::vector<float>{1, 0.5f, -1, 2, 0, 0, NAN, 1, 0, 0, 0, 0.25f}, 5126, "VEC4", 4);
    int jnt = b.data(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 5121, "VEC4", 4);
    // Vertex 0 has a negative and a NaN weight, vertex 1 has no weight at all, and vertex 2 sums
    // to 4, one for each rule checked at the end.
    int wts = b.data(std::vector<float>{0.5f, 0.5f, -1, NAN, 0, 0, 0, 0, 2, 2, 0, 0}, 5126, "VEC4", 4);
    // The order 2, 1, 0 differs from the one generated without indices, so the check below shows
    // that the accessor was used.
    int idx = b.data(std::vector<uint8_t>{2, 1, 0, 0}, 5121, "SCALAR", 1);
    std::string attrs = "\"POSITION\":" + std::to_string(pos) + ",\"NORMAL\":" + std::to_string(nrm) +
                        ",\"TEXCOORD_0\":" + std::to_string(uv) + ",\"COLOR_0\":" + std::to_string(col) +
                        ",\"JOINTS_0\":" + std::to_string(jnt) + ",\"WEIGHTS_0\":" + std::to_string(wts);
    std::string body = "\"meshes\":[{\"primitives\":[{\"attributes\":{" + attrs + "},\"indices\":" +
                       std::to_string(idx) + ",\"material\":70000}]}]";
    auto built = b.glb(body);
    auto r = read(built);
    ASSERT_TRUE(r.is_ok()) << err_name(r);
    const GlbModel& m = *r;
    // u8 index accessor of 4 elements: one whole triangle, the fourth index dropped.
    ASSERT_EQ(m.indices.len(), 3u);
    EXPECT_EQ(m.indices[0], 2u); EXPECT_EQ(m.indices[1], 1u); EXPECT_EQ(m.indices[2], 0u);
    EXPECT_EQ(m.triangle_materials[0], NO_MATERIAL);  // 70000 does not fit
    // File normal (0, 0, 1) -> game (0, -1, 0); (0, -1 (clamped from -128/127), 0) -> (0, 0, -1).
    EXPECT_EQ(m.normals[0].v[1], -1.0f);
    EXPECT_EQ(m.normals[2].v[2], -1.0f);
    // 65535 / 65535 is 1, and it stays 1: the second uv component is not flipped.
    EXPECT_FLOAT_EQ(m.uvs[0].v[1], 1.0f);
    EXPECT_NEAR(m.uvs[1].v[0], 32768.0f / 65535.0f, 1e-7f);
    EXPECT_EQ(m.colors[0], 0xFF0080FFu);  // 1 -> 255, 0.5 -> 128, -1 -> 0, 2 -> 255
    EXPECT_EQ(m.colors[1] & 0xFF, 0u);    // NaN -> 0 (component 2 of vertex 1)
    // Colours are packed with component 0 in the low byte, so bits 16 to 23 hold component 2, the
    // one that was NaN.
    EXPECT_EQ((m.colors[1] >> 16) & 0xFF, 0u);
    // Vertex 1 owns the second group of four, 5 to 8.
    EXPECT_EQ(m.joints[1].v[0], 5);
    // The negative and the NaN weight count as 0, so the remaining sum is 0.5 + 0.5 = 1 and the
    // good weights keep their values.
    EXPECT_EQ(m.weights[0].v[0], 0.5f); EXPECT_EQ(m.weights[0].v[1], 0.5f);
    EXPECT_EQ(m.weights[0].v[2], 0.0f); EXPECT_EQ(m.weights[0].v[3], 0.0f);
    EXPECT_EQ(m.weights[1].v[0], 0.0f);  // all zero stay zero
    // Weights are divided by their sum: 2 / (2 + 2) = 0.5.
    EXPECT_EQ(m.weights[2].v[0], 0.5f);
}

TEST(GlbReader, InterleavedStridedView) {
    // position (12 bytes) + uv (8 bytes) per vertex, stride 20, in one view.
    std::vector<float> inter = {0, 0, 0, 0.1f, 0.2f, 1, 0, 0, 0.3f, 0.4f, 0, 1, 0, 0.5f, 0.6f};
    Builder b;
    // 15 floats are 60 bytes, three vertices of 20 bytes each.
    int v = b.view(inter.data(), inter.size() * 4, 20);
    int pos = b.accessor(v, 5126, 3, "VEC3");
    // The uvs start at byte 12, so the last one covers bytes 52 to 60 and ends exactly with the
    // view. A bounds check that charged a full stride for the last element would ask for 72 bytes
    // and refuse a valid file.
    int uv = b.accessor(v, 5126, 3, "VEC2", ",\"byteOffset\":12");
    auto r = read(b.glb("\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
                        ",\"TEXCOORD_0\":" + std::to_string(uv) + "}}]}]"));
    ASSERT_TRUE(r.is_ok()) << err_name(r);
    EXPECT_EQ(r->positions[1].v[0], 1.0f);
    // The third uv begins at float 2 * 5 + 3 = 13 of the array, which is 0.5.
    EXPECT_EQ(r->uvs[2].v[0], 0.5f);
    EXPECT_EQ(r->uvs[2].v[1], 0.6f);
}

TEST(GlbReader, StripsAndFans) {
    // 5 vertices; strip and fan over them without an index accessor.
    std::vector<float> p = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0};
    struct Case { int mode; std::vector<uint32_t> want; };
    // In a strip (mode 5) each triangle takes the next three vertices, with the first two swapped
    // on odd ones so that the winding holds: 1, 2, 3 becomes 2, 1, 3. A fan (mode 6) keeps vertex
    // 0 throughout. As a plain list (mode 4), five vertices make one triangle and the other two
    // are dropped.
    const Case cases[] = {
        {5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        {6, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {4, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        Builder b;
        int pos = b.vec3(p);
        auto r = read(b.glb(one_mesh(pos, ",\"mode\":" + std::to_string(c.mode))));
        ASSERT_TRUE(r.is_ok()) << c.mode;
        EXPECT_EQ(std::vector<uint32_t>(r->indices.begin(), r->indices.end()), c.want) << c.mode;
        // Materials are stored per triangle and must stay in step with the expanded indices: 9
        // indices, 3 entries.
        EXPECT_EQ(r->triangle_materials.len(), c.want.size() / 3);
    }
}

TEST(GlbReader, TwoPrimitivesOneRange) {
    Builder b;
    int p0 = b.vec3(kTri);
    int p1 = b.vec3({0, 0, 5, 1, 0, 5, 0, 1, 5});
    // Local indices count from 0 within their own primitive. After the merge they are shifted by
    // the 3 vertices already stored, so 0, 2, 1 becomes 3, 5, 4.
    int i1 = b.u32({0, 2, 1});
    std::string body = "\"meshes\":[{\"name\":\"both\",\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(p0) +
                       "},\"material\":1},{\"attributes\":{\"POSITION\":" + std::to_string(p1) + "},\"indices\":" +
                       std::to_string(i1) + ",\"material\":0}]}]";
    auto r = read(b.glb(body));
    ASSERT_TRUE(r.is_ok()) << err_name(r);
    EXPECT_EQ(std::vector<uint32_t>(r->indices.begin(), r->indices.end()), (std::vector<uint32_t>{0, 1, 2, 3, 5, 4}));
    // The materials are 1 and then 0, so entries that followed the primitive's position and not
    // its material would be caught.
    EXPECT_EQ(r->triangle_materials[0], 1);
    EXPECT_EQ(r->triangle_materials[1], 0);
    // Ranges belong to mesh placements, not primitives: one range spans all 6 indices.
    ASSERT_EQ(r->mesh_ranges.len(), 1u);
    EXPECT_EQ(r->mesh_ranges[0].first_index, 0u);
    EXPECT_EQ(r->mesh_ranges[0].index_count, 6u);
}

TEST(GlbReader, MirroredNodeKeepsFrontFacesAndOutwardNormals) {
    Builder b;
    int pos = b.vec3(kTri);
    int nrm = b.vec3({0, 0, 1, 0, 0, 1, 0, 0, 1});
    std::string mesh = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
                       ",\"NORMAL\":" + std::to_string(nrm) + "}}]}]";
    // A scale of -1 on one axis turns the winding round. The reader has to swap two corners to
    // make up for it, hence 0, 2, 1 below.
    auto r = read(b.glb(mesh + ",\"nodes\":[{\"mesh\":0,\"scale\":[-1,1,1]}],\"scenes\":[{\"nodes\":[0]}]"));
    ASSERT_TRUE(r.is_ok()) << err_name(r);
    const GlbModel& m = *r;
    EXPECT_EQ(std::vector<uint32_t>(m.indices.begin(), m.indices.end()), (std::vector<uint32_t>{0, 2, 1}));
    EXPECT_EQ(m.positions[1].v[0], -1.0f);
    // The face normal of the stored winding, compared with the stored vertex normal.
    auto sub = [](const Float3& a, const Float3& b) { return std::vector<float>{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2]}; };
    // Edges are taken in stored index order, since that order is what decides the front face.
    auto e1 = sub(m.positions[m.indices[1]], m.positions[m.indices[0]]);
    auto e2 = sub(m.positions[m.indices[2]], m.positions[m.indices[0]]);
    // Cross product of the two edges. Here they are (0, 0, 1) and (-1, 0, 0), which gives (0, -1,
    // 0), the same way as the stored normal, so the dot product is 1.
    float face[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const f32* n = m.normals[0].v;
    EXPECT_GT(face[0] * n[0] + face[1] * n[1] + face[2] * n[2], 0.0f);
    EXPECT_EQ(n[1], -1.0f);  // file +z is game -y; the mirror in x leaves it
}

TEST(GlbReader, SceneWalkAndFallbacks) {
    // One Builder serves all rows: its glb() is const, and the rows differ only in the text after
    // the mesh.
    Builder b;
    int pos = b.vec3(kTri);
    std::string mesh = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) + "}}]}]";
    // ranges is the number of times the mesh ends up placed, and first_x the x of vertex 1 in the
    // first placement. That vertex has x = 1 in the file, so first_x shows which transforms were
    // applied.
    struct Case { const char* name; std::string rest; size_t ranges; float first_x; };
    // Vertex 1 of the first placement is file (1, 0, 0) moved by the node chain.
    const Case cases[] = {
        {"translation chain", ",\"nodes\":[{\"children\":[1],\"translation\":[10,0,0]},{\"mesh\":0,\"translation\":[1,0,0]}],\"scenes\":[{\"nodes\":[0]}]", 1, 12},
        {"matrix", ",\"nodes\":[{\"mesh\":0,\"matrix\":[2,0,0,0, 0,2,0,0, 0,0,2,0, 3,0,0,1]}],\"scenes\":[{\"nodes\":[0]}]", 1, 5},
        {"matrix of 15 entries is identity", ",\"nodes\":[{\"mesh\":0,\"matrix\":[2,0,0,0, 0,2,0,0, 0,0,2,0, 3,0,0]}],\"scenes\":[{\"nodes\":[0]}]", 1, 1},
        {"rotation about z by 90 degrees", ",\"nodes\":[{\"mesh\":0,\"rotation\":[0,0,0.70710678,0.70710678]}],\"scenes\":[{\"nodes\":[0]}]", 1, 0},
        {"shared child placed twice", ",\"nodes\":[{\"children\":[2,2]},{},{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}]", 2, 1},
        {"cycle terminates", ",\"nodes\":[{\"mesh\":0,\"children\":[0]}],\"scenes\":[{\"nodes\":[0]}]", 2, 1},
        {"scene index beyond uses scene 0", ",\"scene\":7,\"nodes\":[{\"mesh\":0,\"translation\":[4,0,0]}],\"scenes\":[{\"nodes\":[0]}]", 1, 5},
        {"empty scenes use parent chains", ",\"nodes\":[{\"children\":[1],\"translation\":[10,0,0]},{\"mesh\":0}],\"scenes\":[]", 1, 11},
        {"scene placing nothing uses parent chains", ",\"nodes\":[{\"children\":[1],\"translation\":[10,0,0]},{\"mesh\":0}],\"scenes\":[{\"nodes\":[]}]", 1, 11},
        {"skinned node at identity", ",\"nodes\":[{\"mesh\":0,\"skin\":null,\"translation\":[10,0,0]}],\"scenes\":[{\"nodes\":[0]}]", 1, 1},
        {"no nodes: every mesh once", "", 1, 1},
        {"out-of-range references skipped", ",\"nodes\":[{\"mesh\":3,\"children\":[9]},{\"mesh\":0}],\"scenes\":[{\"nodes\":[5,1]}]", 1, 1},
    };
    // Worked values: the chain gives 1 + 1 + 10 = 12, and the column-major matrix gives 2 * 1 + 3
    // = 5. A quarter turn about z takes (1, 0, 0) to (0, 1, 0), so x is 0. A node that lists
    // itself as child is placed twice before the walk stops. A node with a skin member, even a
    // null one, drops its own translation, so x stays 1.
    for (const Case& c : cases) {
        auto r = read(b.glb(mesh + c.rest));
        ASSERT_TRUE(r.is_ok()) << c.name << ": " << err_name(r);
        EXPECT_EQ(r->mesh_ranges.len(), c.ranges) << c.name;
        // A tolerance is needed because the rotation row holds a rounded value and its x comes out
        // near 0 but perhaps not equal to it.
        EXPECT_NEAR(r->positions[1].v[0], c.first_x, 1e-6f) << c.name;
    }
}

// Mended: a node listing the same child many times, chained, places the leaf 2^depth times.
TEST(GlbReader, ExponentialSceneFailsWithTooLarge) {
    Builder b;
    int pos = b.vec3(kTri);
    std::string nodes = "\"nodes\":[";
    // 40 doublings would place the leaf 2^40 times, about 1.1e12, from a file of a few kilobytes.
    const int depth = 40;
    // Node i lists node i + 1 twice. The last of these names node 40, the one with the mesh, which
    // is appended after the loop.
    for (int i = 0; i < depth; i++) nodes += "{\"children\":[" + std::to_string(i + 1) + "," + std::to_string(i + 1) + "]},";
    nodes += "{\"mesh\":0}]";
    auto file = b.glb(one_mesh(pos, "", "," + nodes + ",\"scenes\":[{\"nodes\":[0]}]"));
    auto r = read(file);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), GlbError::TooLarge);
    EXPECT_EQ(err_name(r), "GLB scene is too large (too many mesh placements, primitives, vertices or indices)");

    // The same shape with the parent fallback (a cycle of shared parents) is also bounded.
    std::string ring = "\"nodes\":[";
    // The modulo makes the last node the parent of node 0, so each node has a parent and none is a
    // root. With no scenes in the file, placement has to go by parent chains, and on a ring those
    // have no end of their own.
    const int n = 3000;
    for (int i = 0; i < n; i++) ring += std::string(i ? "," : "") + "{\"mesh\":0,\"children\":[" + std::to_string((i + 1) % n) + "]}";
    ring += "]";
    auto r2 = read(b.glb(one_mesh(pos, "", "," + ring)));
    ASSERT_TRUE(r2.is_err());
    EXPECT_EQ(r2.error(), GlbError::TooLarge);
}

TEST(GlbReader, LimitsOnPlacementsVerticesAndIndices) {
    Builder b;
    int pos = b.vec3(kTri);
    // Three placements of a triangle give 3 ranges, 9 vertices and 9 indices, the numbers the
    // limits below are set around.
    std::string nodes = ",\"nodes\":[{\"mesh\":0},{\"mesh\":0},{\"mesh\":0}],\"scenes\":[{\"nodes\":[0,1,2]}]";
    auto file = b.glb(one_mesh(pos, "", nodes));
    ASSERT_TRUE(read(file).is_ok());
    struct Case { GlbLimits limits; bool ok; };
    // The first row shows that a limit may be met exactly: 3, 9 and 9 read. The next three rows
    // take one away from a single limit each. The last lowers the first number to 3, and that is
    // refused too.
    const Case cases[] = {
        {{100, 3, 9, 9}, true},
        {{100, 2, 9, 9}, false},
        {{100, 3, 8, 9}, false},
        {{100, 3, 9, 8}, false},
        {{3, 3, 9, 9}, false},
    };
    for (const Case& c : cases) {
        auto r = read(file, c.limits);
        EXPECT_EQ(r.is_ok(), c.ok) << c.limits.max_instances << " " << c.limits.max_vertices;
        // The added is_err() keeps error() from being taken on an ok result after the check above
        // has already failed.
        if (!c.ok && r.is_err()) EXPECT_EQ(r.error(), GlbError::TooLarge);
    }
}

// Mended: compressed geometry is refused; required extensions that leave buffers alone are not.
TEST(GlbReader, RequiredExtensions) {
    // The mesh data is plain and readable in all rows, so a refusal can come only from the
    // extension's name.
    Builder b;
    int pos = b.vec3(kTri);
    struct Case { const char* ext; bool ok; };
    const Case cases[] = {
        {"KHR_draco_mesh_compression", false}, {"EXT_meshopt_compression", false},
        {"KHR_lights_punctual", true}, {"KHR_materials_unlit", true}, {"KHR_texture_transform", true},
    };
    for (const Case& c : cases) {
        // glTF asks that a required extension is also listed as used, so the name goes into both
        // arrays.
        std::string rest = std::string(",\"extensionsUsed\":[\"") + c.ext + "\"],\"extensionsRequired\":[\"" + c.ext + "\"]";
        auto r = read(b.glb(one_mesh(pos, "", rest)));
        EXPECT_EQ(r.is_ok(), c.ok) << c.ext;
        if (!c.ok && r.is_err()) EXPECT_EQ(r.error(), GlbError::BadAccessor) << c.ext;
    }
}

// Mended: a NaN or infinite position, one the node matrix overflows, or one so large that sums
// over positions (cluster centres, squared radii) would overflow, fails the file.
TEST(GlbReader, NonFinitePositionsAreRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { std::vector<float> p; std::string node; };
    // 2e15 is finite, so a plain finiteness test would let it through; it takes a bound on size to
    // refuse it. 3e38 still fits in a float, whose largest value is about 3.4e38, but ten times
    // that does not.
    const Case cases[] = {
        {{0, 0, 0, NAN, 0, 0, 0, 1, 0}, ""},
        {{0, 0, 0, 1, 0, 0, 0, inf, 0}, ""},
        {{0, 0, 0, 1, 0, 0, 0, 2e15f, 0}, ""},
        {{0, 0, 0, 3e38f, 0, 0, 0, 1, 0}, ",\"nodes\":[{\"mesh\":0,\"scale\":[10,1,1]}],\"scenes\":[{\"nodes\":[0]}]"},
    };
    for (const Case& c : cases) {
        Builder b;
        int pos = b.vec3(c.p);
        auto r = read(b.glb(one_mesh(pos, "", c.node)));
        ASSERT_TRUE(r.is_err());
        // The scale of 10 in the last row is finite, and the error stays BadAccessor. The infinite
        // transform in HostileFilesCostWhatTheyHold gives BadTransform instead.
        EXPECT_EQ(r.error(), GlbError::BadAccessor);
    }
}

// The second primitive has no normals, and that makes the reader discard those of the first as
// well. Had they been kept, vertices 0 to 2 would have a y of 0 and not -1.
TEST(GlbReader, MixedNormalsAreAllRegenerated) {
    Builder b;
    int p0 = b.vec3(kTri);
    int n0 = b.vec3({1, 0, 0, 1, 0, 0, 1, 0, 0});  // deliberately wrong
    int p1 = b.vec3({0, 0, 5, 1, 0, 5, 0, 1, 5});
    std::string body = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(p0) + ",\"NORMAL\":" +
                       std::to_string(n0) + "}},{\"attributes\":{\"POSITION\":" + std::to_string(p1) + "}}]}]";
    auto r = read(b.glb(body));
    ASSERT_TRUE(r.is_ok());
    // The file's +z face normal is the game's -y.
    for (size_t i = 0; i < 6; i++) EXPECT_NEAR(r->normals[i].v[1], -1.0f, 1e-6f) << i;
}

}  // namespace

namespace {

// Files that once cost seconds, gigabytes or a misleading message (tools/make_hostile_inputs.py):
// each fails with the error that names its fault, or reads, within the memory the test states.
TEST(GlbReader, HostileFilesCostWhatTheyHold) {
    const std::string dir = std::string(QUARN_SOURCE_DIR) + "/fuzz/corpus/glb/";
    // A file that cannot be opened comes back as an empty vector, not as an error, so callers
    // check the size before they trust a result. Binary mode keeps the bytes from being translated
    // on platforms that convert line ends.
    auto load = [&](const char* name) {
        std::ifstream f(dir + name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    test_host::install();
    struct Case { const char* file; GlbError want; };
    const Case cases[] = {
        // 65,535 placements of a mesh of 20,001 empty primitives: 1.3e9 primitives merged.
        {"hostile_glb_65535_placements_of_20001_empty_primitives.glb", GlbError::TooLarge},
        // 1e400 reads as infinity: the transform is at fault, not an accessor.
        {"hostile_glb_transform_1e400.glb", GlbError::BadTransform},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = load(c.file);
        // An empty buffer would also make the read fail, so a missing file is reported here under
        // its own name.
        ASSERT_FALSE(file.empty()) << c.file;
        auto r = read(file);
        ASSERT_TRUE(r.is_err()) << c.file;
        EXPECT_EQ(r.error(), c.want) << c.file << ": " << err_name(r);
    }
    EXPECT_EQ(err_name(read(load("hostile_glb_transform_1e400.glb"))),
              "a glTF node's transform is not finite or moves the model out of range");

    // 2000 materials naming one image of about 1 MiB share a single copy of it.
    std::vector<uint8_t> file = load("hostile_glb_2000_materials_one_image.glb");
    // Makes sure that the file really carries the large image; with a small one the budget below
    // would prove nothing.
    ASSERT_GT(file.size(), 1000000u);
    // Taken just before the read, so live_bytes() already counts the loaded file. The read may add
    // twice the file size plus 8 MiB, roughly 10 MiB here, while 2000 separate copies of the image
    // would need about 2000 MiB.
    test_host::set_alloc_budget(test_host::live_bytes() + 2 * file.size() + (8u << 20));
    auto r = read(file);
    ASSERT_TRUE(r.is_ok()) << err_name(r);
    EXPECT_FALSE(test_host::went_over_budget());
    ASSERT_EQ(r->materials.len(), 2000u);
    EXPECT_GT(r->materials[0].base_color_image->bytes.len(), 1000000u);
    // Equal identities for the first and the last material show one shared buffer, which equal
    // contents alone would not.
    EXPECT_EQ(r->materials[0].base_color_image->bytes.identity(), r->materials[1999].base_color_image->bytes.identity());
    // The largest 64-bit number lifts the limit again, so that tests which run later are not held
    // to it.
    test_host::set_alloc_budget(~uint64_t(0));
}

// A primitive counts once per placement of its mesh against max_primitives.
TEST(GlbReader, PlacedPrimitivesAreCounted) {
    Builder b;
    int pos = b.vec3(kTri);
    // One drawable primitive and two empty ones. The empty ones yield no triangles but count as
    // well: 3 per placement, 6 for the two nodes.
    std::string prims = "{\"attributes\":{\"POSITION\":" + std::to_string(pos) + "}},{},{}";
    std::string doc = "\"meshes\":[{\"primitives\":[" + prims +
                      "]}],\"nodes\":[{\"mesh\":0},{\"mesh\":0}],\"scenes\":[{\"nodes\":[0,1]}]";
    auto file = b.glb(doc);
    GlbLimits limits = GLB_LIMITS;
    // Exactly 6 is still allowed, and 5 below is one too few.
    limits.max_primitives = 6;
    EXPECT_TRUE(read(file, limits).is_ok());
    limits.max_primitives = 5;
    auto r = read(file, limits);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), GlbError::TooLarge);
}

}  // namespace
