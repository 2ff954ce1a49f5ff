// Pictures of the stand-in game's models (see render.h).
//
// Layouts read, all little-endian, offsets into game memory:
//   geometry        +8 vertex buffer, +32 vertex format, +64 index buffer (0: none)
//   vertex format   +8 u64 channel mask (bit 0: packed positions)
//   vertex buffer   +24 vertex data (128-byte header, then the channel blocks), +64 declaration;
//                   header word 31 (f32) is the texture-coordinate scale
//   model           +8 geometry array, +16 u16 geometry count, +32 u16 shader index per geometry
//   shader group    +16 shader array, +24 u16 shader count
//   declaration     +0 52 u32 channel offsets, +208 52 channel sizes, +312 count word (>> 10: vertices)
//   index buffer    +0 index store, +8 u64 cluster descriptor (bits 0-14 clusters, 16-38
//                   triangles, 40-62 vertex references)
//   index store     +8 u32 capacity in words, +24 cluster data
// A packed position is two u32 words lo, hi: packed axis 0 (game z) is lo >> 8 (24 bits), axis 1
// (game y) is (hi & 0xFFFF) << 8 | lo & 0xFF (24 bits), axis 2 (game x) is hi >> 16 (16 bits).
// The cluster data: word 0 the cluster count (bits 0-16; bit 31 set), word 1 the triangle total,
// word 2 the vertex reference total; four words per cluster (a: triangles - 1 in bits 7-13,
// vertices - 1 in bits 0-6; b: earlier vertex references in the low 16 bits, earlier triangles in
// the high 16; then two constant words); one word per triangle of three 7-bit local indices;
// then the clusters' vertex indices, two u16 a word, low half first.
// Texture coordinates (channel 28): two i16 of 4 bytes (format 0x26), each over 32767 times the
// header's scale, or two f32 of 8 bytes.
#include "lib/render.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/scenario.h"

namespace standin {

namespace {

// Drawing happens at 1280 x 960; each 2 x 2 block is then averaged into one picture pixel, which
// smooths the edges.
constexpr int WIDTH = 640, HEIGHT = 480, SUPERSAMPLE = 2;
constexpr uint8_t BACKGROUND[3] = {232, 236, 241};
// Colours of a drawable's geometries in scan order (a lone geometry takes the second).
constexpr uint8_t PALETTE[][3] = {{214, 148, 60}, {112, 122, 140}, {70, 128, 180}, {118, 160, 88}, {176, 84, 84}};

// An exclusive limit: decode_geometry refuses a count equal to it.
constexpr uint64_t MAX_VERTICES = 0x100000;
// Also serves as the mask for the descriptor's low 15 bits, so it must stay a run of one bits.
constexpr uint32_t MAX_CLUSTERS = 0x7FFF;

// ---- guarded reads of game memory ----

bool readable(uint64_t addr, uint64_t n) {
    // Turns away the lowest 64 KiB (a null pointer plus a small offset), empty ranges and ranges
    // that wrap around. Because an empty range counts as unreadable, callers with a possible count
    // of zero test for it first.
    if (addr < 0x10000 || n == 0 || addr + n < addr) return false;
    uint64_t end = addr + n;
    // VirtualQuery describes a run of pages with the same attributes, so the walk steps from
    // region to region. A range that starts in committed memory and ends in a reserved or guarded
    // page fails as a whole.
    for (uint64_t p = addr; p < end;) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery(reinterpret_cast<const void*>(p), &mbi, sizeof mbi)) return false;
        if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) || mbi.Protect == 0) return false;
        p = reinterpret_cast<uint64_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}
// Copies through memcpy, so the address needs no alignment. On failure `out` keeps its earlier
// value.
template <class T>
bool read(uint64_t addr, T& out) {
    if (!readable(addr, sizeof(T))) return false;
    std::memcpy(&out, reinterpret_cast<const void*>(addr), sizeof(T));
    return true;
}
float as_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// ---- decoding ----

bool fail(std::string& error, std::string why) {
    // Returns false so that a decoder can record its reason and leave in one statement.
    error = std::move(why);
    return false;
}

// Positions from the header and the packed words, on the game's axes.
void decode_positions(const uint32_t* header, const uint32_t* packed, uint32_t n, PositionHeader mode,
                      std::vector<std::array<float, 3>>& out) {
    // The largest values of the 24-bit and 16-bit packed fields, that is, the number of steps
    // between an axis's minimum and maximum.
    static const double STEPS[3] = {16777215.0, 16777215.0, 65535.0};
    double base[3], step[3];
    for (int a = 0; a < 3; a++) {
        float w24 = as_float(header[24 + a]), w28 = as_float(header[28 + a]);
        if (mode == PositionHeader::Game) {
            base[a] = w24, step[a] = w28;  // offset and per-step scale
        } else {
            // With minimum -1 and maximum 1 on axis 2 the step is 2 / 65535, so packed 0 gives -1
            // and packed 65535 gives 1. The floor of 1e-12 keeps the step above zero on a flat
            // axis.
            base[a] = w24, step[a] = std::max((double(w28) - w24) / STEPS[a], 1e-12);  // minimum and maximum
        }
    }
    out.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t lo = packed[2 * i], hi = packed[2 * i + 1];
        // For lo = 0x12345678 and hi = 0x9ABCDEF0 the three fields are 0x123456, 0xDEF078 and
        // 0x9ABC.
        uint32_t q[3] = {lo >> 8, ((hi & 0xFFFF) << 8) | (lo & 0xFF), hi >> 16};
        double p[3];
        for (int a = 0; a < 3; a++) p[a] = base[a] + q[a] * step[a];
        out[i] = {float(p[2]), float(p[1]), float(p[0])};  // packed axes are z, y, x
    }
}

// Checks the totals first, then walks the clusters with two running positions, tri_at and ref_at,
// turning local indices into vertex numbers. Triangles are appended as they are decoded, so after
// a failure `out` can hold some of them and only the return value tells whether it is complete.
bool decode_clusters(uint64_t index_buffer, uint32_t vertices, Mesh& out, std::string& error) {
    uint64_t store = 0, descriptor = 0;
    if (!read(index_buffer, store) || !read(index_buffer + 8, descriptor))
        return fail(error, strf("index buffer 0x%llx unreadable", (unsigned long long)index_buffer));
    uint32_t clusters = uint32_t(descriptor & MAX_CLUSTERS);
    out.clusters = clusters;
    if (clusters == 0) return true;  // hidden: nothing drawn
    uint64_t data = 0;
    uint32_t capacity = 0;
    if (!read(store + 8, capacity) || !read(store + 24, data))
        return fail(error, strf("index store 0x%llx unreadable", (unsigned long long)store));
    uint32_t head[3];
    if (capacity < 3 || !readable(data, 12)) return fail(error, strf("cluster data 0x%llx unreadable or too small", (unsigned long long)data));
    std::memcpy(head, reinterpret_cast<const void*>(data), 12);
    uint64_t tris = (descriptor >> 16) & 0x7FFFFF, refs = (descriptor >> 40) & 0x7FFFFF;
    // The totals are stored twice, in the descriptor and at the head of the data. They must agree
    // before any of them is used to size the stream.
    if ((head[0] & 0x1FFFF) != clusters || head[1] != tris || head[2] != refs)
        return fail(error, strf("cluster words (0x%08x, %u, %u) disagree with the descriptor 0x%016llx", head[0], head[1],
                                head[2], (unsigned long long)descriptor));
    // The vertex references are packed two to a word, an odd count rounding up: 2 clusters, 5
    // triangles and 7 references take 3 + 8 + 5 + 4 = 20 words. This one check covers every later
    // read through `w`.
    uint64_t words = 3 + 4ull * clusters + tris + (refs + 1) / 2;
    if (words > capacity || !readable(data, 4 * words))
        return fail(error, strf("cluster stream of %llu words past its %u-word store", (unsigned long long)words, capacity));
    const uint32_t* w = reinterpret_cast<const uint32_t*>(data);
    const uint32_t* tri_words = w + 3 + 4ull * clusters;
    const uint32_t* index_words = tri_words + tris;
    // Reference j lies in word j / 2, even ones in the low half: j = 5 is the high half of word 2.
    auto global = [&](uint64_t j) { return (index_words[j / 2] >> (j % 2 ? 16 : 0)) & 0xFFFF; };

    uint64_t tri_at = 0, ref_at = 0;
    for (uint32_t k = 0; k < clusters; k++) {
        uint32_t a = w[3 + 4 * k], b = w[3 + 4 * k + 1];
        // Counts are stored less one, so a cluster has 1 to 128 of each: a = 0x183 means 4
        // triangles and 4 vertices.
        uint32_t ct = ((a >> 7) & 0x7F) + 1, cv = (a & 0x7F) + 1;
        // The start word has only 16 bits for each running total, so the totals are compared
        // modulo 65536; after 70000 references the word must say 4464.
        if ((b & 0xFFFF) != (ref_at & 0xFFFF) || (b >> 16) != (tri_at & 0xFFFF))
            return fail(error, strf("cluster %u: start word 0x%08x, expected %llu vertices and %llu triangles before it", k,
                                    b, (unsigned long long)ref_at, (unsigned long long)tri_at));
        // Must come before the triangle loop, since the stream was only checked as far as the
        // totals reach.
        if (tri_at + ct > tris || ref_at + cv > refs)
            return fail(error, strf("cluster %u runs past the totals", k));
        for (uint32_t t = 0; t < ct; t++) {
            uint32_t tw = tri_words[tri_at + t];
            std::array<uint32_t, 3> tri;
            for (int c = 0; c < 3; c++) {
                uint32_t local = (tw >> (7 * c)) & 0x7F;
                // Seven bits can name up to 128 vertices, but the cluster may have fewer; a larger
                // index would pick up a reference belonging to the next cluster.
                if (local >= cv) return fail(error, strf("cluster %u triangle %u: local index %u of %u", k, t, local, cv));
                // With ref_at = 4 and local index 2 this takes reference 6, the low half of index
                // word 3.
                tri[c] = global(ref_at + local);
                if (tri[c] >= vertices)
                    return fail(error, strf("cluster %u triangle %u: vertex %u of %u", k, t, tri[c], vertices));
            }
            out.triangles.push_back(tri);
        }
        tri_at += ct, ref_at += cv;
    }
    // The loop already refuses clusters that run over the totals; this catches those that fall
    // short of them.
    if (tri_at != tris || ref_at != refs)
        return fail(error, strf("clusters hold %llu triangles and %llu vertices, the totals say %llu and %llu",
                                (unsigned long long)tri_at, (unsigned long long)ref_at, (unsigned long long)tris,
                                (unsigned long long)refs));
    return true;
}

// ---- drawing ----

struct Drawn {
    Mesh mesh;
    // Three bytes, red first, not owned; points into PALETTE.
    const uint8_t* colour;
    // Not owned either: what the lookup returned has to stay alive until draw has finished.
    const TexturePixels* texture = nullptr;  // with mesh.uvs, colours the triangles
};

// Nearest texel, the coordinates wrapping as a repeating sampler does.
const uint8_t* texel(const TexturePixels& t, float u, float v) {
    // u = -0.25 becomes 0.75, which is texel 3 of a row of 4. The min is needed because a tiny
    // negative coordinate can round to exactly 1.0, one past the last texel.
    float fu = u - std::floor(u), fv = v - std::floor(v);
    uint32_t x = std::min(t.width - 1, uint32_t(fu * t.width)), y = std::min(t.height - 1, uint32_t(fv * t.height));
    return &t.rgba[4 * (size_t(y) * t.width + x)];
}
bool texture_usable(const Drawn& d) {
    // Makes sure that texel and the coordinate lookup in draw stay inside their arrays: four bytes
    // per texel and one coordinate pair per vertex. When anything is lacking, the part is drawn in
    // its plain colour.
    return d.texture && d.texture->width > 0 && d.texture->height > 0 &&
           d.texture->rgba.size() == 4ull * d.texture->width * d.texture->height &&
           d.mesh.uvs.size() == d.mesh.positions.size();
}

// A pure rotation with no perspective division, so size does not depend on depth and values can be
// interpolated linearly across a triangle on the screen.
void view_of(const std::array<float, 3>& p, float v[3]) {
    // Turned 25 degrees about the up axis (the muzzle toward the camera), seen from 18 degrees
    // above, the camera on the -y side: v = (right, up, depth away from the camera).
    static const float ca = std::cos(-0.436f), sa = std::sin(-0.436f), ce = std::cos(0.314f), se = std::sin(0.314f);
    float x = p[0] * ca - p[1] * sa, y = p[0] * sa + p[1] * ca, z = p[2];
    v[0] = x;
    v[1] = y * se + z * ce;
    v[2] = y * ce - z * se;
}

// Works in three passes: find the bounds of all parts in the view, fill triangles into the
// enlarged buffers under a depth test, then average down to the final size. Positions must be
// finite, which finish_picture checks beforehand.
Image draw(const std::vector<Drawn>& parts, size_t* textured_pixels) {
    const int W = WIDTH * SUPERSAMPLE, H = HEIGHT * SUPERSAMPLE;
    std::vector<float> rgb(size_t(W) * H * 3), depth(size_t(W) * H, INFINITY);
    std::vector<uint8_t> textured(size_t(W) * H, 0);
    for (size_t i = 0; i < size_t(W) * H; i++)
        for (int c = 0; c < 3; c++) rgb[3 * i + c] = BACKGROUND[c];

    // Fit the view of every triangle corner into the picture with a margin.
    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const Drawn& d : parts)
        for (auto& t : d.mesh.triangles)
            for (uint32_t i : t) {
                float v[3];
                view_of(d.mesh.positions[i], v);
                for (int a = 0; a < 2; a++) lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
            }
    // View units per enlarged pixel. Taking the larger ratio fits both axes without distortion: a
    // view 2 wide and 1 high gives about 0.00178 from the width against 0.00118 from the height.
    // The factor 0.88 leaves 6 percent free at each side, and 1e-9 prevents a division by zero
    // when the view has no extent.
    float span = std::max({(hi[0] - lo[0]) / (W * 0.88f), (hi[1] - lo[1]) / (H * 0.88f), 1e-9f});
    float cx = (lo[0] + hi[0]) / 2, cy = (lo[1] + hi[1]) / 2;
    const float light[3] = {-0.38f, 0.74f, -0.56f};  // toward the light: left, up, toward the camera

    for (const Drawn& d : parts) {
        bool with_texture = texture_usable(d);
        for (auto& t : d.mesh.triangles) {
            float v[3][3], s[3][2];
            for (int c = 0; c < 3; c++) {
                view_of(d.mesh.positions[t[c]], v[c]);
                s[c][0] = W / 2.0f + (v[c][0] - cx) / span;
                // Subtracted because rows count downward while the view's second axis points up.
                s[c][1] = H / 2.0f - (v[c][1] - cy) / span;
            }
            float e1[3], e2[3], n[3];
            for (int a = 0; a < 3; a++) e1[a] = v[1][a] - v[0][a], e2[a] = v[2][a] - v[0][a];
            n[0] = e1[1] * e2[2] - e1[2] * e2[1];
            n[1] = e1[2] * e2[0] - e1[0] * e2[2];
            n[2] = e1[0] * e2[1] - e1[1] * e2[0];
            float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // Written as a negated test so that a NaN length is skipped along with a triangle of
            // no area.
            if (!(len > 0)) continue;
            // Depth grows away from the camera, so a positive n[2] faces away. Negating the length
            // flips the normal in the division below, and both windings are lit alike.
            if (n[2] > 0) len = -len;  // light the side that faces the camera
            float lit = std::max(0.0f, (n[0] * light[0] + n[1] * light[1] + n[2] * light[2]) / len / 1.0344f);
            // The constant part keeps surfaces turned away from the light visible instead of
            // black.
            float shade = 0.32f + 0.68f * lit;

            // Twice the signed area on the screen. The sign is kept on purpose: dividing by it
            // below makes the weights positive inside the triangle for either winding.
            float area = (s[1][0] - s[0][0]) * (s[2][1] - s[0][1]) - (s[2][0] - s[0][0]) * (s[1][1] - s[0][1]);
            // A triangle seen edge-on covers no pixels and would divide by nearly zero.
            if (std::fabs(area) < 1e-12f) continue;
            int x0 = std::max(0, int(std::floor(std::min({s[0][0], s[1][0], s[2][0]}))));
            int x1 = std::min(W - 1, int(std::ceil(std::max({s[0][0], s[1][0], s[2][0]}))));
            int y0 = std::max(0, int(std::floor(std::min({s[0][1], s[1][1], s[2][1]}))));
            int y1 = std::min(H - 1, int(std::ceil(std::max({s[0][1], s[1][1], s[2][1]}))));
            for (int y = y0; y <= y1; y++) {
                for (int x = x0; x <= x1; x++) {
                    // Samples at the pixel's centre. b[c] is the weight of corner c, measured from
                    // the edge opposite it: 1 at the corner, 0 on that edge, and the three add up
                    // to 1.
                    float px = x + 0.5f, py = y + 0.5f, b[3];
                    for (int c = 0; c < 3; c++) {
                        const float* p = s[(c + 1) % 3];
                        const float* q = s[(c + 2) % 3];
                        b[c] = ((q[0] - p[0]) * (py - p[1]) - (px - p[0]) * (q[1] - p[1])) / area;
                    }
                    if (b[0] < 0 || b[1] < 0 || b[2] < 0) continue;
                    float z = b[0] * v[0][2] + b[1] * v[1][2] + b[2] * v[2][2];
                    size_t at = size_t(y) * W + x;
                    // Nearer means smaller; on equal depth the surface drawn first stays.
                    if (z >= depth[at]) continue;
                    depth[at] = z;
                    const uint8_t* colour = d.colour;
                    if (with_texture) {
                        float u = 0, w = 0;
                        for (int c = 0; c < 3; c++) u += b[c] * d.mesh.uvs[t[c]][0], w += b[c] * d.mesh.uvs[t[c]][1];
                        colour = texel(*d.texture, u, w);
                    }
                    // Overwritten with every nearer surface, so an untextured part in front clears
                    // the mark of a textured one behind.
                    textured[at] = with_texture;
                    for (int c = 0; c < 3; c++) rgb[3 * at + c] = colour[c] * shade;
                }
            }
        }
    }

    Image out;
    out.width = WIDTH, out.height = HEIGHT;
    out.rgb.resize(size_t(WIDTH) * HEIGHT * 3);
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++)
            for (int c = 0; c < 3; c++) {
                float sum = 0;
                for (int sy = 0; sy < SUPERSAMPLE; sy++)
                    for (int sx = 0; sx < SUPERSAMPLE; sx++)
                        sum += rgb[3 * ((size_t(y) * SUPERSAMPLE + sy) * W + size_t(x) * SUPERSAMPLE + sx) + c];
                // Averages the four samples: two of 232 and two of 100 give 166.
                out.rgb[3 * (size_t(y) * WIDTH + x) + c] = uint8_t(std::lround(sum / (SUPERSAMPLE * SUPERSAMPLE)));
            }
    *textured_pixels = 0;
    // Looks at the top left sample of each 2 x 2 block only, so the count is in pixels of the
    // final picture.
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++)
            *textured_pixels += textured[(size_t(y) * SUPERSAMPLE) * W + size_t(x) * SUPERSAMPLE] != 0;
    return out;
}

// ---- PNG ----

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    // PNG and zlib store numbers high byte first: 0x01020304 goes out as 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    put_be32(out, uint32_t(data.size()));
    // Taken after the length is written, because the checksum covers the type and the data but not
    // the length.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(out.data() + start, out.size() - start));
}

bool write_file(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    // A short write counts as a failure too.
    bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr) && done == bytes.size();
    CloseHandle(h);
    return ok;
}

// Adds up the totals and bounds, draws, and writes the file; `ok` is set last, so an early return
// leaves the reason in `error`. Parts without triangles are not counted, and if none has any, the
// picture is plain background and still succeeds.
Picture finish_picture(std::vector<Drawn>& parts, const std::wstring& path) {
    Picture pic;
    pic.path = path;
    bool any = false;
    for (const Drawn& d : parts) {
        if (d.mesh.triangles.empty()) continue;
        pic.geometries++;
        pic.vertices += d.mesh.positions.size();
        pic.triangles += d.mesh.triangles.size();
        for (auto& t : d.mesh.triangles)
            for (uint32_t i : t) {
                const auto& p = d.mesh.positions[i];
                // A single NaN or infinite corner would spoil the fit in draw for the whole
                // picture. Only vertices that a triangle uses are examined.
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
                    pic.error = strf("vertex %u is not finite", i);
                    return pic;
                }
                for (int a = 0; a < 3; a++) {
                    pic.min[a] = any ? std::min(pic.min[a], p[a]) : p[a];
                    pic.max[a] = any ? std::max(pic.max[a], p[a]) : p[a];
                }
                any = true;
            }
    }
    Image image = draw(parts, &pic.textured_pixels);
    pic.width = image.width, pic.height = image.height;
    // A pixel counts as drawn when its averaged colour differs from the background.
    for (size_t i = 0; i < image.rgb.size(); i += 3)
        if (std::memcmp(&image.rgb[i], BACKGROUND, 3) != 0) pic.drawn_pixels++;
    if (!write_file(path, encode_png(image))) {
        pic.error = "cannot write " + narrow(path);
        return pic;
    }
    pic.image = std::move(image);
    pic.ok = true;
    return pic;
}

// Channel 28's texture coordinates; none (empty) when the channel is missing, of another format
// or unreadable.
void decode_uvs(uint64_t vdata, uint64_t decl, uint64_t mask, uint32_t n, std::vector<std::array<float, 2>>& out) {
    constexpr int UV = 28;
    uint32_t offset = 0;
    uint8_t size = 0;
    float scale = 0;
    // A shortfall here is no error: `out` stays empty and texture_usable then turns the texture
    // off. The offset is read from +112 and the size from +236, both before the range they
    // describe is tested.
    if (!((mask >> UV) & 1) || n == 0 || !read(decl + 4 * UV, offset) || !read(decl + 208 + UV, size) ||
        !read(vdata + 4 * 31, scale) || (size != 4 && size != 8) || !readable(vdata + offset, uint64_t(size) * n))
        return;
    out.resize(n);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(vdata + offset);
    for (uint32_t i = 0; i < n; i++, p += size) {
        if (size == 4) {
            int16_t q[2];
            std::memcpy(q, p, 4);
            // With a scale of 2, a stored 32767 gives 2.0 and -32767 gives -2.0.
            out[i] = {q[0] / 32767.0f * scale, q[1] / 32767.0f * scale};
        } else {
            std::memcpy(out[i].data(), p, 8);
        }
    }
}

}  // namespace

// Follows the geometry to its buffers, decodes positions and texture coordinates, then the
// clusters that refer to them. `out` is reset first, so nothing of an earlier mesh survives a
// failure.
bool decode_geometry(uint64_t geometry, PositionHeader header, Mesh& out, std::string& error) {
    out = Mesh();
    uint64_t vb = 0, format = 0, ib = 0, vdata = 0, decl = 0, mask = 0;
    if (!read(geometry + 8, vb) || !read(geometry + 32, format) || !read(geometry + 64, ib))
        return fail(error, strf("geometry 0x%llx unreadable", (unsigned long long)geometry));
    if (!read(vb + 24, vdata) || !read(vb + 64, decl) || !read(format + 8, mask))
        return fail(error, strf("geometry 0x%llx: vertex buffer or format unreadable", (unsigned long long)geometry));
    uint32_t offset = 0, count_word = 0;
    uint8_t size = 0;
    if (!read(decl, offset) || !read(decl + 208, size) || !read(decl + 312, count_word))
        return fail(error, strf("declaration 0x%llx unreadable", (unsigned long long)decl));
    // The 8-byte size is what lets decode_positions take two words per vertex.
    if (!(mask & 1) || size != 8) return fail(error, "no packed position channel (channel 0 of 8 bytes)");
    // The upper 22 bits: a count word of 0xC00 means 3 vertices.
    uint32_t n = count_word >> 10;
    if (n >= MAX_VERTICES) return fail(error, strf("vertex count %u", n));
    if (!readable(vdata, 128) || (n > 0 && !readable(vdata + offset, 8ull * n)))
        return fail(error, strf("vertex data 0x%llx unreadable for %u vertices", (unsigned long long)vdata, n));
    decode_positions(reinterpret_cast<const uint32_t*>(vdata), reinterpret_cast<const uint32_t*>(vdata + offset), n,
                     header, out.positions);
    decode_uvs(vdata, decl, mask, n, out.uvs);
    if (ib == 0) return true;  // no index buffer: nothing drawn
    return decode_clusters(ib, n, out, error);
}

std::string Picture::summary() const {
    if (!ok) return "no picture: " + error;
    return strf("%s: %dx%d, %zu geometr%s, %zu vertices, %zu triangles, %zu pixels drawn, bounds (%.3f %.3f %.3f)..(%.3f %.3f %.3f)",
                narrow(path).c_str(), width, height, geometries, geometries == 1 ? "y" : "ies", vertices, triangles,
                drawn_pixels, min[0], min[1], min[2], max[0], max[1], max[2]);
}

Picture render_geometry_png(uint64_t geometry, const std::wstring& path, PositionHeader header) {
    std::vector<Drawn> parts(1);
    parts[0].colour = PALETTE[1];
    Picture pic;
    if (!decode_geometry(geometry, header, parts[0].mesh, pic.error)) {
        pic.path = path;
        return pic;
    }
    return finish_picture(parts, path);
}

Picture render_geometry_png(const PlantedGeometry& g, const std::wstring& path, PositionHeader header) {
    return render_geometry_png(g.geometry, path, header);
}

// Walks from the drawable's list at +80 through its models to their geometries, making one part of
// each. One unreadable model or geometry gives up the whole picture, while a failed texture lookup
// only leaves that part in its plain colour.
Picture render_drawable_png(uint64_t drawable, const std::wstring& path, PositionHeader header,
                            const DiffuseLookup& diffuse) {
    Picture pic;
    pic.path = path;
    uint64_t list = 0, models = 0;
    uint16_t model_count = 0;
    if (!read(drawable + 80, list) || !read(list, models) || !read(list + 8, model_count) ||
        model_count == 0 || !readable(models, 8ull * model_count)) {
        pic.error = strf("drawable 0x%llx: main model list unreadable", (unsigned long long)drawable);
        return pic;
    }
    std::vector<Drawn> parts;
    // At most 64 models, and below 64 geometries of each, are drawn; the rest are left out without
    // an error.
    for (uint16_t m = 0; m < std::min<uint16_t>(model_count, 64); m++) {
        uint64_t model = 0, geoms = 0, shader_indices = 0, group = 0, shaders = 0;
        uint16_t geom_count = 0, shader_count = 0;
        if (!read(models + 8 * m, model) || !read(model + 8, geoms) || !read(model + 16, geom_count) ||
            (geom_count > 0 && !readable(geoms, 8ull * geom_count))) {
            pic.error = strf("drawable 0x%llx: model %u unreadable", (unsigned long long)drawable, m);
            return pic;
        }
        for (uint16_t i = 0; i < std::min<uint16_t>(geom_count, 64); i++) {
            uint64_t g = reinterpret_cast<const uint64_t*>(geoms)[i];
            Drawn d;
            // Counts parts across all models, so with five colours the sixth part starts over at
            // the first.
            d.colour = PALETTE[parts.size() % (sizeof PALETTE / sizeof PALETTE[0])];
            if (!decode_geometry(g, header, d.mesh, pic.error)) {
                pic.error = strf("model %u geometry %u: ", m, i) + pic.error;
                return pic;
            }
            uint16_t shader_index = 0;
            uint64_t shader = 0;
            // Goes from the model's own index table to the shared shader array: index 3 reads the
            // pointer at shaders + 24. The index is checked against the count before it is used.
            if (diffuse && read(model + 32, shader_indices) && read(shader_indices + 2 * i, shader_index) &&
                read(drawable + 16, group) && read(group + 16, shaders) && read(group + 24, shader_count) &&
                shader_index < shader_count && read(shaders + 8 * shader_index, shader))
                d.texture = diffuse(shader);
            parts.push_back(std::move(d));
        }
    }
    return finish_picture(parts, path);
}

std::wstring picture_path(const std::string& name) {
    std::wstring folder = exe_folder() + L"pictures\\";
    // The result is ignored because the folder may already exist from an earlier picture.
    CreateDirectoryW(folder.c_str(), nullptr);
    // Widens the name byte by byte, which suits plain ASCII names only.
    return folder + std::wstring(name.begin(), name.end()) + L".png";
}

// Passing an earlier result as `crc` continues that checksum over more bytes, since the inversion
// on entry undoes the one on exit.
uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // Eight shifts for one byte, lowest bit first, with the polynomial in its bit-reversed
            // form.
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32(const uint8_t* data, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        // Reducing at every byte keeps both sums below 65521, so each fits its half of the result.
        // The single byte 0x61 gives a = b = 98, or 0x00620062.
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

std::vector<uint8_t> encode_png(const Image& image) {
    std::vector<uint8_t> raw;  // each row: filter type 0 (none), then its pixels
    raw.reserve(size_t(image.height) * (1 + 3 * size_t(image.width)));
    for (int y = 0; y < image.height; y++) {
        raw.push_back(0);
        const uint8_t* row = image.rgb.data() + size_t(y) * image.width * 3;
        raw.insert(raw.end(), row, row + size_t(image.width) * 3);
    }
    // zlib stream: header 78 01 (deflate, 32 KiB window, no dictionary), stored blocks of at most
    // 65535 bytes (the last one marked final), then the Adler-32 of the raw bytes.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t at = 0;
    // Runs at least once, so even empty input gets the final block a deflate stream must end with.
    // A 640 x 480 picture has 480 rows of 1921 bytes, 922080 in all, and takes 15 blocks, the last
    // of 4590 bytes.
    do {
        size_t len = std::min<size_t>(raw.size() - at, 65535);
        bool last = at + len == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(uint8_t(len)), z.push_back(uint8_t(len >> 8));
        // A stored block repeats its length with all bits inverted, low byte first like the length
        // itself.
        z.push_back(uint8_t(~len)), z.push_back(uint8_t(~len >> 8));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + len);
        at += len;
    } while (at < raw.size());
    put_be32(z, adler32(raw.data(), raw.size()));

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, uint32_t(image.width));
    put_be32(ihdr, uint32_t(image.height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filtering, no interlace
    // The order is fixed by the format: IHDR first, IEND last.
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

}  // namespace standin
