// Pictures of the planted weapons, read back from game memory (render.h): the pistol as the game
// keeps it, the same positions in the form the mod packs them, and geometries the pictures refuse.
#include <windows.h>

#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "game/game.h"
#include "lib/render.h"
#include "lib/scenario.h"
#include "game/weapons.h"

using namespace standin;

namespace {

// A mesh of closed boxes wound consistently: every directed edge appears once and its reverse
// once. A wrong index anywhere in the cluster stream breaks this.
bool closed_and_consistent(const Mesh& m) {
    std::map<std::pair<uint32_t, uint32_t>, int> edges;
    for (auto& t : m.triangles)
        for (int c = 0; c < 3; c++) edges[{t[c], t[(c + 1) % 3]}]++;
    for (auto& [e, n] : edges)
        if (n != 1 || edges.count({e.second, e.first}) == 0 || edges[{e.second, e.first}] != 1) return false;
    return !m.triangles.empty();
}

bool close_to(float a, float b, float tolerance) { return std::fabs(a - b) <= tolerance; }

// The PNG file as written: its signature, and the IHDR naming the picture's size.
bool png_on_disk(const Picture& p) {
    std::string bytes = read_whole_file(p.path);
    if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return false;
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
    };
    return int(be32(16)) == p.width && int(be32(20)) == p.height;
}

}  // namespace

// The pistol's main geometry as the game keeps it: 12 boxes in two clusters, decoded from its
// packed positions and cluster stream into a closed mesh with the planted extents, and pictured.
SELF_CHECK(render_original) {
    const PlantedWorld& w = plant_weapon_world();
    const PlantedDrawable& pistol = w.drawables[0];
    const PlantedGeometry& g = pistol.geometries[1];
    Mesh m;
    std::string error;
    check(decode_geometry(g.geometry, PositionHeader::Game, m, error), "the pistol's main geometry decodes %s",
          error.c_str());
    check(m.positions.size() == 96 && m.triangles.size() == 144 && m.clusters == 2,
          "96 vertices, 144 triangles in 2 clusters (got %zu, %zu, %u)", m.positions.size(), m.triangles.size(),
          m.clusters);
    check(closed_and_consistent(m), "every edge is shared by two triangles wound the same way: 12 closed boxes");

    Picture p = render_geometry_png(g, picture_path("original"));
    note("%s", p.summary().c_str());
    check(p.ok && p.triangles == 144, "pictures\\original.png written with its 144 triangles");
    // The slide's front and the base plate's back, the base plate's bottom and the sights' tops,
    // the base plate's sides: the planted boxes' extents, within a quantisation step.
    const float want_min[3] = {-0.2f, -0.032f, -0.2f}, want_max[3] = {0.2f, 0.032f, 0.14f};
    bool bounds = true;
    for (int a = 0; a < 3; a++) bounds &= close_to(p.min[a], want_min[a], 1e-5f) && close_to(p.max[a], want_max[a], 1e-5f);
    check(bounds, "bounds (%.4f %.4f %.4f)..(%.4f %.4f %.4f) are the planted boxes' extents", p.min[0], p.min[1],
          p.min[2], p.max[0], p.max[1], p.max[2]);
    size_t area = size_t(p.width) * p.height;
    check(p.drawn_pixels > area / 10 && p.drawn_pixels < area, "the pistol covers %zu of %zu pixels", p.drawn_pixels,
          area);
    check(png_on_disk(p), "the file is a PNG of %dx%d", p.width, p.height);

    Picture all = render_drawable_png(pistol.drawable, picture_path("original_drawable"));
    note("%s", all.summary().c_str());
    check(all.ok && all.geometries == 2 && all.triangles == 144 + 72 && all.drawn_pixels >= p.drawn_pixels,
          "pictures\\original_drawable.png: both geometries of the pistol, 216 triangles");
}

// The pistol's positions rewritten as the mod's packer writes them (minimum and maximum in the
// header, steps of the range over 2^24 - 1 or 2^16 - 1): read as packed they are the same points
// within half a step; read as the game's offset and scale they are not. Then the game's bytes
// come back and decode as before.
SELF_CHECK(render_packed) {
    const PlantedGeometry& g = plant_weapon_world().drawables[0].geometries[1];
    Mesh game;
    std::string error;
    check(decode_geometry(g.geometry, PositionHeader::Game, game, error), "the game's geometry decodes %s", error.c_str());
    std::string saved(reinterpret_cast<const char*>(g.vertex_data), g.vertex_data_size);

    const double D[3] = {16777215.0, 16777215.0, 65535.0};
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY}, step[3];
    auto packed_axes = [](const std::array<float, 3>& p) { return std::array<float, 3>{p[2], p[1], p[0]}; };
    for (auto& p : game.positions)
        for (int a = 0; a < 3; a++) lo[a] = std::min<double>(lo[a], packed_axes(p)[a]), hi[a] = std::max<double>(hi[a], packed_axes(p)[a]);
    for (int a = 0; a < 3; a++) {
        step[a] = std::max((float(hi[a]) - float(lo[a])) / D[a], 1e-12);
        put<float>(g.vertex_data + 0x60 + 4 * a, float(lo[a]));
        put<float>(g.vertex_data + 0x70 + 4 * a, float(hi[a]));
    }
    put<uint32_t>(g.vertex_data + 0x6C, 0);
    uint32_t offset = get<uint32_t>(g.declaration);
    for (size_t i = 0; i < game.positions.size(); i++) {
        uint32_t q[3];
        for (int a = 0; a < 3; a++) {
            double v = (packed_axes(game.positions[i])[a] - float(lo[a])) / step[a] + 0.5;
            q[a] = v < 0 ? 0 : uint32_t(std::min(v, D[a]));
        }
        put<uint32_t>(g.vertex_data + offset + 8 * i, (q[1] & 0xFF) | (q[0] << 8));
        put<uint32_t>(g.vertex_data + offset + 8 * i + 4, (q[2] << 16) | (q[1] >> 8));
    }

    Mesh packed, misread;
    check(decode_geometry(g.geometry, PositionHeader::Packed, packed, error) &&
              decode_geometry(g.geometry, PositionHeader::Game, misread, error),
          "the packed form decodes both ways");
    bool same = packed.positions.size() == game.positions.size(), misread_same = same;
    for (size_t i = 0; same && i < game.positions.size(); i++)
        for (int a = 0; a < 3; a++) {
            float tolerance = float(step[2 - a]) * 0.5f + 1e-6f;
            same &= close_to(packed.positions[i][a], game.positions[i][a], tolerance);
            misread_same &= close_to(misread.positions[i][a], game.positions[i][a], 0.01f);
        }
    check(same, "read as packed: every vertex within half a step of the game's");
    check(!misread_same, "read as the game's offset and scale: the points are elsewhere");
    check(packed.triangles == game.triangles, "the cluster stream is untouched: the same triangles");
    Picture p = render_geometry_png(g, game_folder() + L"packed.png", PositionHeader::Packed);
    note("%s", p.summary().c_str());
    check(p.ok && p.drawn_pixels > 0, "packed.png written");

    std::memcpy(reinterpret_cast<void*>(g.vertex_data), saved.data(), saved.size());
    Mesh back;
    check(decode_geometry(g.geometry, PositionHeader::Game, back, error) && back.positions == game.positions,
          "the game's bytes back: the same positions as before");
}

// Geometries the pictures do not draw: one hidden by a cluster count of 0 draws nothing; cluster
// words that disagree with the descriptor, indices past their cluster or their vertices, and
// unreadable pointers are refused with the reason, and the stand-in keeps running.
SELF_CHECK(render_refusals) {
    const PlantedGeometry& g = plant_weapon_world().drawables[1].geometries[0];  // the magazine: one box
    uint64_t descriptor = get<uint64_t>(g.index_buffer + 8);
    Picture hidden;
    put<uint64_t>(g.index_buffer + 8, descriptor & ~0x7FFFull);
    hidden = render_geometry_png(g, game_folder() + L"hidden.png");
    put<uint64_t>(g.index_buffer + 8, descriptor);
    check(hidden.ok && hidden.triangles == 0 && hidden.drawn_pixels == 0, "a hidden geometry: a picture of nothing (%s)",
          hidden.summary().c_str());

    uint32_t first_triangle = 3 + 4;  // after the head and one cluster's four words
    uint64_t reserved = reinterpret_cast<uint64_t>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    const struct {
        const char* what;
        uint64_t at;
        uint64_t value;
        int width;
        const char* reason;
    } cases[] = {
        {"a triangle total off by one", g.index_data + 4, 11, 4, "disagree with the descriptor"},
        {"word 0 naming two clusters", g.index_data, 0x80000002, 4, "disagree with the descriptor"},
        {"a cluster start word not 0", g.index_data + 16, 0x00010000, 4, "start word"},
        {"a local index of 8 in an 8-vertex cluster", g.index_data + 4 * first_triangle, 8 | 1 << 7 | 2 << 14, 4,
         "local index 8 of 8"},
        {"a global vertex index past the vertices", g.index_data + 4 * (first_triangle + 12), 0x0001FFFF, 4,
         "vertex 65535 of 24"},
        {"cluster data at an unreadable address", g.index_store + 24, reserved, 8, "unreadable"},
        {"a vertex buffer at an unreadable address", g.geometry + 8, reserved, 8, "unreadable"},
        {"a capacity too small for the stream", g.index_store + 8, 20, 4, "past its 20-word store"},
    };
    for (auto& c : cases) {
        uint64_t old = c.width == 8 ? get<uint64_t>(c.at) : get<uint32_t>(c.at);
        c.width == 8 ? put<uint64_t>(c.at, c.value) : put<uint32_t>(c.at, uint32_t(c.value));
        Picture p = render_geometry_png(g, game_folder() + L"refusal.png");
        c.width == 8 ? put<uint64_t>(c.at, old) : put<uint32_t>(c.at, uint32_t(old));
        check(!p.ok && p.error.find(c.reason) != std::string::npos, "%s: refused (%s)", c.what, p.error.c_str());
    }
    Picture fine = render_geometry_png(g, game_folder() + L"refusal.png");
    check(fine.ok && fine.triangles == 12, "the magazine's own bytes back: 12 triangles (%s)", fine.summary().c_str());
}
