// glb-info FILE: reads one .glb with the product's reader and prints, as JSON, what it built:
// vertex and triangle counts, the bounds in the game's axes, the mesh ranges, the materials with
// their images (size from the image header, and the encoded byte count) and the skin's joint
// count. When the file does not load, the reader's message goes to stderr and the exit code is 1.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/native_heap.h"
#include "quarn/glb/glb.h"

using namespace base;
using namespace quarn;

namespace {

struct Size {
    uint32_t w = 0, h = 0;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Width and height from a PNG's IHDR or a JPEG's first start-of-frame; 0 x 0 when neither.
Size image_size(const quarn::SharedBytes& b) {
    const uint8_t* p = b.begin();
    const size_t n = b.len();
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 24 && std::equal(kPng, kPng + 8, p)) return Size{be32(p + 16), be32(p + 20)};
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8) {
        size_t i = 2;
        while (i + 4 <= n) {
            if (p[i] != 0xFF) { i++; continue; }
            uint8_t marker = p[i + 1];
            if (marker == 0xFF) { i++; continue; }
            if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { i += 2; continue; }
            size_t len = size_t(p[i + 2]) << 8 | p[i + 3];
            bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (sof && i + 9 <= n) return Size{uint32_t(p[i + 7]) << 8 | p[i + 8], uint32_t(p[i + 5]) << 8 | p[i + 6]};
            i += 2 + len;
        }
    }
    return Size{};
}

std::string quoted(Str s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.len; i++) {
        unsigned char c = static_cast<unsigned char>(s.ptr[i]);
        if (c == '"' || c == '\\') { out += '\\'; out += char(c); }
        else if (c < 0x20) { char buf[8]; std::snprintf(buf, sizeof buf, "\\u%04x", c); out += buf; }
        else out += char(c);
    }
    return out + "\"";
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string image(const char* key, const Option<GlbImage>& img) {
    if (!img) return "";
    Size s = image_size(img->bytes);
    return std::string(", \"") + key + "\": {\"width\": " + std::to_string(s.w) + ", \"height\": " +
           std::to_string(s.h) + ", \"bytes\": " + std::to_string(img->bytes.len()) + "}";
}

std::string report(const GlbModel& m) {
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const Float3& p : m.positions)
        for (int k = 0; k < 3; k++) {
            lo[k] = std::fmin(lo[k], p.v[k]);
            hi[k] = std::fmax(hi[k], p.v[k]);
        }
    std::string o = "{\n";
    o += "  \"vertex_count\": " + std::to_string(m.vertex_count()) + ",\n";
    o += "  \"triangle_count\": " + std::to_string(m.triangle_count()) + ",\n";
    o += "  \"bounds\": {\"min\": [" + number(lo[0]) + ", " + number(lo[1]) + ", " + number(lo[2]) + "], \"max\": [" +
         number(hi[0]) + ", " + number(hi[1]) + ", " + number(hi[2]) + "]},\n";
    o += "  \"mesh_ranges\": [";
    for (size_t i = 0; i < m.mesh_ranges.len(); i++) {
        const MeshRange& r = m.mesh_ranges[i];
        o += std::string(i ? ", " : "") + "{\"name\": " + quoted(r.name) + ", \"start\": " + std::to_string(r.first_index) +
             ", \"count\": " + std::to_string(r.index_count) + "}";
    }
    o += "],\n  \"materials\": [";
    for (size_t i = 0; i < m.materials.len(); i++) {
        const GlbMaterial& mat = m.materials[i];
        o += std::string(i ? ", " : "") + "{\"name\": " + quoted(mat.name) + image("base_color_image", mat.base_color_image) +
             image("normal_image", mat.normal_image) + "}";
    }
    o += "],\n  \"skin_joint_count\": " + std::to_string(m.skin.joint_names.len()) + "\n}\n";
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: glb-info FILE.glb\n");
        return 2;
    }
    native_heap::install();
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto r = read_glb(Bytes(bytes.data(), bytes.size()));
    if (r.is_err()) {
        Str msg = glb_error_text(r.error());
        std::fprintf(stderr, "%.*s\n", int(msg.len), msg.ptr);
        return 1;
    }
    std::fputs(report(*r).c_str(), stdout);
    return 0;
}
