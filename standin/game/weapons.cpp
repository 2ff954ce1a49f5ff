// The stand-in game's weapons and GPU routines (see game/weapons.h), and their scenarios.
#include "game/weapons.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "game/game.h"
#include "host/host.h"
#include "lib/scenario.h"
#include "game/code_values.h"

namespace standin {

Recorder<ArchetypeCall> archetype_calls;
Recorder<ParamLookupCall> param_lookup_calls;
Recorder<RefreshCall> refresh_calls;

using namespace standin::code_values;

namespace {

// ---- the measured build's places ----
constexpr uint64_t DRAWABLE_STORE = 0xA92E7D0, FRAGMENT_STORE = 0xA92E8A0, DWD_STORE = 0xA92E700;
constexpr uint64_t ARCHETYPE_LOOKUP = 0xBF810;
constexpr uint64_t PARAM_LOOKUP = 0x4F29860;
constexpr uint32_t DIFFUSE_SAMPLER = 0xC8E8C282;
constexpr uint64_t COPY_ENTRY = 0x9B1CC0;
constexpr uint64_t GLOBALS = 0x9E1DAC0;  // three cells: a memory range's start and size, and a third
constexpr uint64_t RECREATE = 0x6DC20, MAKE_VIEW = 0x4ECC800, MAP = 0x5121690, UNMAP = 0x4E8ABE0;
// Where this stand-in keeps its copy path inside the image (code) and the path's table (data).
constexpr uint64_t COPY_TARGET = 0x9B2000, COPY_CALLBACK = 0x9B3000, COPY_ROUTINE = 0x9B4000;
constexpr uint64_t COPY_TABLE = 0x9E1D000;


// Objects the game keeps on its heap: a bump arena in this program's own memory.
alignas(4096) uint8_t g_heap[32 << 20];
size_t g_used = 0;
uint64_t heap(size_t n, size_t align = 16) {
    g_used = (g_used + align - 1) & ~(align - 1);
    uint64_t a = reinterpret_cast<uint64_t>(g_heap) + g_used;
    g_used += n;
    if (g_used > sizeof g_heap) abort();
    return a;
}

size_t plant_text(uint64_t at, const char* text, int fill) {
    size_t n = 0;
    for (const char* p = text; *p; p += 2) {
        while (*p == ' ') p++;
        if (!*p) break;
        uint8_t b = p[0] == '?' ? uint8_t(fill) : uint8_t(std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
        reinterpret_cast<uint8_t*>(at)[n++] = b;
    }
    return n;
}

// ---- geometries and drawables ----

std::map<uint64_t, std::vector<uint32_t>> g_effect_params;  // effect -> parameter hashes in record order

// A shader: pointer -> pointer -> effect with parameter records {value, index, type}, and at +16
// its parameter data block, one 8-byte value per parameter index.
uint64_t make_shader(std::vector<uint32_t> hashes) {
    uint64_t shader = heap(64), step = heap(16), effect = heap(96), records = heap(16 * hashes.size() + 16);
    put<uint64_t>(shader + 16, heap(8 * (4 * hashes.size() + 1)));
    put<uint64_t>(shader, step);
    put<uint64_t>(step, effect);
    put<uint8_t>(effect + 4, uint8_t(hashes.size()));
    put<uint64_t>(effect + 80, records);
    for (size_t i = 0; i < hashes.size(); i++) {
        put<uint32_t>(records + 16 * i, 0x1000 + uint32_t(i));
        put<uint16_t>(records + 16 * i + 8, uint16_t(4 * i));
        put<uint8_t>(records + 16 * i + 12, 0);
    }
    g_effect_params[effect] = hashes;
    return shader;
}

// A shape made of boxes, in metres on the game's axes (x forward, y left, z up); each box takes eight
// vertices (corner c has the high x when bit 0 is set, high y for bit 1, high z for bit 2).
struct ShapeBox {
    float lo[3], hi[3];
};
// The pistol's main geometry (within 0.2 m of its origin): slide, frame, a grip stepped back in
// three boxes, its base plate, trigger guard and trigger, sights and hammer.
const std::vector<ShapeBox> PISTOL_BODY = {
    {{-0.160f, -0.025f, 0.060f}, {0.200f, 0.025f, 0.120f}},     // slide
    {{-0.120f, -0.022f, 0.020f}, {0.160f, 0.022f, 0.060f}},     // frame
    {{-0.150f, -0.030f, -0.050f}, {-0.050f, 0.030f, 0.020f}},   // grip, upper
    {{-0.170f, -0.030f, -0.120f}, {-0.070f, 0.030f, -0.050f}},  // grip, middle
    {{-0.190f, -0.030f, -0.190f}, {-0.090f, 0.030f, -0.120f}},  // grip, lower
    {{-0.200f, -0.032f, -0.200f}, {-0.085f, 0.032f, -0.190f}},  // magazine base plate
    {{0.000f, -0.010f, -0.060f}, {0.015f, 0.010f, 0.020f}},     // trigger guard, front
    {{-0.060f, -0.010f, -0.060f}, {0.015f, 0.010f, -0.045f}},   // trigger guard, bottom
    {{-0.035f, -0.006f, -0.030f}, {-0.022f, 0.006f, 0.020f}},   // trigger
    {{0.170f, -0.005f, 0.120f}, {0.185f, 0.005f, 0.140f}},      // front sight
    {{-0.150f, -0.018f, 0.120f}, {-0.125f, 0.018f, 0.140f}},    // rear sight
    {{-0.190f, -0.008f, 0.070f}, {-0.160f, 0.008f, 0.110f}},    // hammer
};
// The pistol's second geometry (within 0.12 m): a light under the frame, its lens, three slide
// serrations and the extractor.
const std::vector<ShapeBox> PISTOL_PARTS = {
    {{0.030f, -0.020f, -0.015f}, {0.115f, 0.020f, 0.020f}},    // light
    {{0.115f, -0.016f, -0.011f}, {0.120f, 0.016f, 0.016f}},    // lens
    {{-0.120f, -0.027f, 0.065f}, {-0.110f, 0.027f, 0.115f}},   // serrations
    {{-0.100f, -0.027f, 0.065f}, {-0.090f, 0.027f, 0.115f}},
    {{-0.080f, -0.027f, 0.065f}, {-0.070f, 0.027f, 0.115f}},
    {{0.000f, 0.025f, 0.090f}, {0.060f, 0.028f, 0.110f}},      // extractor
};
// Twelve triangles of a box over its corners, wound counter-clockwise seen from outside.
constexpr uint8_t BOX_TRIANGLES[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                          {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
// Boxes per cluster: 80 vertices and 120 triangles, within the 128 of each a cluster holds.
constexpr uint32_t BOXES_PER_CLUSTER = 10;

// A geometry of n vertices: packed positions (channel 0), normals (4) and uvs (28); cluster data
// with room for `cluster_words`. The first n / 8 boxes of `shape` (a box filling the geometry's
// whole range when empty) give the positions and the triangles; vertices past the last box repeat
// its corners and no triangle uses them.
PlantedGeometry make_geometry(uint32_t n, float size, uint32_t cluster_words, std::vector<ShapeBox> shape = {}) {
    PlantedGeometry g{};
    g.geometry = heap(80);
    g.vertex_buffer = heap(80);
    g.declaration = heap(320);
    g.vertex_format = heap(80);
    g.index_buffer = heap(16);
    g.index_store = heap(32);
    g.vertex_count = n;
    uint32_t pos = 128, nrm = (pos + 8 * n + 15) & ~15u, uv = (nrm + 4 * n + 15) & ~15u;
    g.vertex_data_size = uv + 4 * n;
    g.vertex_data = heap(g.vertex_data_size);
    g.index_capacity = uint64_t(cluster_words) * 4;
    g.index_data = heap(g.index_capacity);
    uint64_t object = heap(16), bones = heap(16);
    put<uint64_t>(g.geometry + 8, g.vertex_buffer);
    put<uint64_t>(g.geometry + 16, object);
    put<uint32_t>(object + 8, 0x00010001);
    put<uint64_t>(g.geometry + 32, g.vertex_format);
    put<uint64_t>(g.geometry + 40, bones);
    put<uint32_t>(bones, joaat_lower("gun_root"));
    put<uint64_t>(g.geometry + 64, g.index_buffer);
    put<uint64_t>(g.vertex_buffer + 24, g.vertex_data);
    put<uint64_t>(g.vertex_buffer + 64, g.declaration);
    put<uint64_t>(g.vertex_format + 8, (1ull << 0) | (1ull << 4) | (1ull << 28));
    const struct { int c; uint32_t off; uint8_t size, format; } ch[] = {{0, pos, 8, 0x01}, {4, nrm, 4, 0x18}, {28, uv, 4, 0x26}};
    for (auto c : ch) {
        put<uint32_t>(g.declaration + 4 * c.c, c.off);
        put<uint8_t>(g.declaration + 208 + c.c, c.size);
        put<uint8_t>(g.vertex_format + 24 + c.c, c.format);
    }
    put<uint32_t>(g.declaration + 312, (n << 10) | 0x3);
    // Header: stream words for the channels, the position offset and per-step scale, the uv scale.
    put<uint32_t>(g.vertex_data + 0, (pos << 7) | 0x01);
    put<uint32_t>(g.vertex_data + 4, (nrm << 7) | 0x18);
    put<uint32_t>(g.vertex_data + 8, (uv << 7) | 0x26);
    const float origin[3] = {-size, -size, -size};  // packed axes 0, 1, 2 are z, y, x
    const float scale[3] = {2 * size / 16777215.0f, 2 * size / 16777215.0f, 2 * size / 65535.0f};
    for (int a = 0; a < 3; a++) {
        put<float>(g.vertex_data + 4 * (24 + a), origin[a]);
        put<float>(g.vertex_data + 4 * (28 + a), scale[a]);
    }
    put<float>(g.vertex_data + 0x7C, 1.0f);
    if (shape.empty()) shape = {{{-size, -size, -size}, {size, size, size}}};
    uint32_t boxes = std::min<uint32_t>(n / 8, uint32_t(shape.size()));
    if (boxes == 0) abort();
    for (uint32_t i = 0; i < n; i++) {
        const ShapeBox& b = shape[std::min(i / 8, boxes - 1)];
        float p[3];  // x, y, z
        for (int a = 0; a < 3; a++) p[a] = (i >> a) & 1 ? b.hi[a] : b.lo[a];
        auto quant = [&](float v, float steps) {
            return uint32_t(std::lround(std::clamp((v + size) / (2 * size), 0.0f, 1.0f) * steps));
        };
        uint32_t q0 = quant(p[2], 16777215.0f), q1 = quant(p[1], 16777215.0f), q2 = quant(p[0], 65535.0f);
        put<uint32_t>(g.vertex_data + pos + 8 * i, (q1 & 0xFF) | (q0 << 8));
        put<uint32_t>(g.vertex_data + pos + 8 * i + 4, (q2 << 16) | (q1 >> 8));
        put<uint32_t>(g.vertex_data + nrm + 4 * i, 0x3FF00000);
    }
    // The cluster stream: BOXES_PER_CLUSTER boxes a cluster, each cluster's vertices its boxes'
    // corners in order.
    uint32_t clusters = (boxes + BOXES_PER_CLUSTER - 1) / BOXES_PER_CLUSTER, tris = 12 * boxes, refs = 8 * boxes;
    if (3 + 4 * clusters + tris + refs / 2 > cluster_words) abort();
    std::vector<uint32_t> words = {0x80000000 | clusters, tris, refs};
    for (uint32_t k = 0; k < clusters; k++) {
        uint32_t first = k * BOXES_PER_CLUSTER, count = std::min(BOXES_PER_CLUSTER, boxes - first);
        uint32_t radius = 0x4000;  // half precision 2.0: the floor, every weapon cluster is smaller
        words.push_back(radius << 16 | ((12 * count - 1) & 0x7F) << 7 | ((8 * count - 1) & 0x7F));
        words.push_back(((8 * first) & 0xFFFF) | (12 * first) << 16);
        words.push_back(0x007FF7FF);
        words.push_back(0x7DF00809);
    }
    for (uint32_t b = 0; b < boxes; b++) {
        uint32_t local = 8 * (b % BOXES_PER_CLUSTER);
        for (auto& t : BOX_TRIANGLES) words.push_back((local + t[0]) | (local + t[1]) << 7 | (local + t[2]) << 14);
    }
    for (uint32_t v = 0; v < refs; v += 2) words.push_back(v | (v + 1) << 16);
    std::memcpy(reinterpret_cast<void*>(g.index_data), words.data(), 4 * words.size());
    put<uint64_t>(g.index_buffer, g.index_store);
    put<uint64_t>(g.index_buffer + 8, (uint64_t(refs) << 40) | (uint64_t(tris) << 16) | clusters);
    put<uint32_t>(g.index_store + 8, cluster_words);
    put<uint64_t>(g.index_store + 24, g.index_data);
    return g;
}

// A drawable at `at` (or fresh) with one model of the given geometries and two shaders, the first
// with the diffuse sampler.
PlantedDrawable make_drawable(const std::string& name, std::vector<PlantedGeometry> geoms, uint64_t at = 0) {
    PlantedDrawable d;
    d.name = name;
    d.hash = joaat_lower(name);
    d.drawable = at ? at : heap(272);
    d.object = d.drawable;
    d.geometries = geoms;
    uint64_t group = heap(32), shaders = heap(16), list = heap(16), models = heap(8), model = heap(48);
    uint64_t garray = heap(8 * geoms.size()), shader_index = heap(2 * geoms.size() + 2);
    put<uint64_t>(d.drawable + 16, group);
    put<uint64_t>(group + 16, shaders);
    put<uint16_t>(group + 24, 2);
    put<uint64_t>(shaders, make_shader({0x11111111, DIFFUSE_SAMPLER, 0x22222222}));
    put<uint64_t>(shaders + 8, make_shader({0x33333333}));
    put<uint64_t>(d.drawable + 80, list);
    for (uint64_t lod : {88, 96, 104}) put<uint64_t>(d.drawable + lod, list);
    put<uint64_t>(list, models);
    put<uint16_t>(list + 8, 1);
    put<uint64_t>(models, model);
    put<uint64_t>(model + 8, garray);
    put<uint16_t>(model + 16, uint16_t(geoms.size()));
    put<uint64_t>(model + 32, shader_index);
    for (size_t i = 0; i < geoms.size(); i++) {
        put<uint64_t>(garray + 8 * i, geoms[i].geometry);
        put<uint16_t>(shader_index + 2 * i, uint16_t(i % 2));
    }
    return d;
}

// Memory for an object with its resource name ("...<name>.#dr\0") 64 bytes into its page.
uint64_t named_object(const std::string& name, const char* tag, size_t size) {
    uint64_t page = heap(4096 + size, 4096);
    std::string text = " " + name + tag;
    std::memcpy(reinterpret_cast<void*>(page + 64), text.c_str(), text.size() + 1);
    return page + 1024;
}

// A store descriptor with `slots` slots of `entry` bytes, a hash entry for each slot and 16
// buckets; a large store (a game's full one) gets 65,536 buckets and its arrays outside the arena.
struct Store {
    uint64_t desc, slots, bitmap, entries, buckets;
    uint32_t entry, count, used, bucket_count;
};
uint64_t store_array(size_t n) {
    if (n < (1u << 20)) return heap(n);
    void* p = VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!p) abort();
    return reinterpret_cast<uint64_t>(p);
}
Store make_store(uint64_t off, uint32_t count, uint32_t entry) {
    uint32_t buckets = count > 4096 ? 65536 : 16;
    Store s{game_addr(off), store_array(size_t(count) * entry), store_array(count / 8 + 8),
            store_array(16 * size_t(count > 64 ? count : 64)), store_array(4 * size_t(buckets)), entry, count, 0, buckets};
    put<uint64_t>(s.desc + 0x38, s.slots);
    put<uint32_t>(s.desc + 0x40, entry);
    put<uint32_t>(s.desc + 0x44, count);
    put<uint64_t>(s.desc + 0x60, s.bitmap);
    put<uint64_t>(s.desc + 0x80, s.entries);
    put<uint64_t>(s.desc + 0x90, s.buckets);
    put<uint32_t>(s.desc + 0x98, buckets);
    for (uint32_t b = 0; b < buckets; b++) put<uint32_t>(s.buckets + 4 * b, 0xFFFFFFFF);
    return s;
}
// Puts an object in a slot and its key at the head of its bucket's chain.
void store_put(Store& s, uint32_t slot, uint64_t key, uint64_t object) {
    put<uint64_t>(s.slots + uint64_t(slot) * s.entry, object);
    put<uint8_t>(s.bitmap + slot / 8, uint8_t(get<uint8_t>(s.bitmap + slot / 8) | (1u << (slot % 8))));
    uint32_t e = s.used++;
    uint64_t bucket = s.buckets + 4 * (key % s.bucket_count);
    put<uint64_t>(s.entries + 16 * e, key);
    put<uint32_t>(s.entries + 16 * e + 8, slot | 0xFFC00000);  // only the low 22 bits are the slot
    put<uint32_t>(s.entries + 16 * e + 12, get<uint32_t>(bucket));
    put<uint32_t>(bucket, e);
}

PlantedWorld g_world;
bool g_planted = false;

uint64_t __attribute__((ms_abi)) archetype_lookup(uint64_t key, uint32_t* slot, uint64_t) {
    archetype_calls.add({key, *slot});
    return uint32_t(key) == joaat_lower("w_pi_pistol") ? g_world.archetype : 0;
}
uint64_t __attribute__((ms_abi)) param_lookup(uint64_t effect, uint32_t hash, uint64_t) {
    param_lookup_calls.add({effect, hash});
    auto it = g_effect_params.find(effect);
    if (it == g_effect_params.end()) return 0;
    for (size_t i = 0; i < it->second.size(); i++)
        if (it->second[i] == hash) return i + 1;
    return 0;
}

}  // namespace

uint32_t joaat_lower(const std::string& text) {
    uint32_t h = 0;
    for (char c : text) {
        h += uint8_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

int planted_param_index(uint64_t shader, uint32_t hash) {
    uint64_t effect = get<uint64_t>(get<uint64_t>(shader));
    auto it = g_effect_params.find(effect);
    if (it == g_effect_params.end()) return -1;
    for (size_t i = 0; i < it->second.size(); i++)
        if (it->second[i] == hash) return int(get<uint16_t>(get<uint64_t>(effect + 80) + 16 * i + 8));
    return -1;
}

// Every slot of a store not taken yet gets one of 64 named objects of the store's kind, under a
// key no weapon has (above 32 bits), as a game with everything streamed in holds them.
void fill_store(Store& s, const char* tag) {
    std::vector<uint64_t> fillers;
    for (int i = 0; i < 64; i++) fillers.push_back(named_object(strf("w_filler_%02d", i), tag, 272));
    for (uint32_t slot = 0; slot < s.count; slot++) {
        if (get<uint8_t>(s.bitmap + slot / 8) & (1u << (slot % 8))) continue;
        store_put(s, slot, 0x100000000ull + slot, fillers[slot % 64]);
    }
}

const PlantedWorld& plant_weapon_world(uint32_t full_stores) {
    if (g_planted) return g_world;
    g_planted = true;
    Store drawables = make_store(DRAWABLE_STORE, full_stores ? full_stores : 64, 16);
    Store fragments = make_store(FRAGMENT_STORE, full_stores ? full_stores : 32, 24);
    Store dictionaries = make_store(DWD_STORE, full_stores ? full_stores : 16, 8);

    // Drawable store: the pistol (two geometries, the second larger) and its magazine.
    PlantedDrawable pistol = make_drawable("w_pi_pistol", {make_geometry(48, 0.12f, 1024, PISTOL_PARTS),
                                                           make_geometry(96, 0.2f, 2048, PISTOL_BODY)},
                                           named_object("w_pi_pistol", ".#dr", 272));
    store_put(drawables, 5, pistol.hash, pistol.drawable);
    PlantedDrawable mag = make_drawable("w_pi_pistol_mag1", {make_geometry(24, 0.05f, 512)},
                                        named_object("w_pi_pistol_mag1", ".#dr", 272));
    store_put(drawables, 9, mag.hash, mag.drawable);
    // Fragment store: a rifle fragment with its main drawable and two more 272-byte records.
    uint64_t frag = named_object("w_ar_carbinerifle", ".#ft", 64);
    uint64_t records = heap(272 * 3);
    std::vector<PlantedDrawable> rifle;
    for (int j = 0; j < 3; j++)
        rifle.push_back(make_drawable("w_ar_carbinerifle", {make_geometry(36 + 12 * j, 0.4f, 1024)}, records + 272 * j));
    put<uint64_t>(frag + 24, records);
    put<uint16_t>(frag + 48, 3);
    store_put(fragments, 2, rifle[0].hash, frag);
    // Drawable dictionary: a scope with two drawables.
    uint64_t dwd = named_object("w_at_scope_small", ".#dd", 64), array = heap(16);
    PlantedDrawable scope_a = make_drawable("w_at_scope_small", {make_geometry(30, 0.06f, 512)});
    PlantedDrawable scope_b = make_drawable("w_at_scope_small", {make_geometry(18, 0.03f, 512)});
    put<uint64_t>(array, scope_a.drawable);
    put<uint64_t>(array + 8, scope_b.drawable);
    put<uint64_t>(dwd + 48, array);
    put<uint16_t>(dwd + 56, 2);
    store_put(dictionaries, 0, scope_a.hash, dwd);

    for (PlantedDrawable* d : {&pistol, &mag}) g_world.drawables.push_back(*d);
    for (PlantedDrawable& d : rifle) d.object = frag, g_world.drawables.push_back(d);
    for (PlantedDrawable* d : {&scope_a, &scope_b}) d->object = dwd, g_world.drawables.push_back(*d);

    if (full_stores) {
        fill_store(drawables, ".#dr");
        fill_store(fragments, ".#ft");
        fill_store(dictionaries, ".#dd");
    }

    g_world.archetype = heap(320);
    put<uint64_t>(g_world.archetype + 32, pistol.drawable);
    place_stub(ARCHETYPE_LOOKUP, reinterpret_cast<const void*>(&archetype_lookup));
    place_stub(PARAM_LOOKUP, reinterpret_cast<const void*>(&param_lookup));
    return g_world;
}

// ---- the flush routes ----

namespace {

RefreshMode g_refresh_mode = RefreshMode::Ready;
RouteFaults g_faults;

// A write into the never-mapped first page. The address comes through a volatile so the compiler
// cannot prove the store null and drop the branch that leads here.
volatile uintptr_t g_no_access_page = 0x10;
void fault_now() { *reinterpret_cast<volatile int*>(g_no_access_page) = 1; }

void __attribute__((ms_abi)) copy_path_callback(uint64_t* values, uint64_t data, uint64_t size) {
    refresh_calls.add({"copy_path", data, size});
    if (values[0] != get<uint64_t>(game_addr(GLOBALS))) refresh_calls.add({"copy_path_bad_values", values[0], 0});
    if (g_faults.copy_path) fault_now();
}
void __attribute__((ms_abi)) split_copy(uint64_t* values) { refresh_calls.add({"split_copy", values[2], 0}); }
void __attribute__((ms_abi)) split_callback(uint64_t data, uint64_t size) {
    refresh_calls.add({"copy_path", data, size});
    if (g_faults.copy_path) fault_now();
}
uint64_t __attribute__((ms_abi)) recreate(uint64_t buffer, uint64_t* out) {
    refresh_calls.add({"recreate", buffer, 0});
    if (g_faults.recreate) fault_now();
    put<uint64_t>(buffer + 56, 0x5EED0000);
    return 1;
}
uint64_t __attribute__((ms_abi)) make_view(void* resource_desc, void* view_desc, uint64_t view, uint64_t resource) {
    refresh_calls.add({"make_view", view, get<uint64_t>(uint64_t(resource_desc) + 16)});
    return 0;
}
uint64_t __attribute__((ms_abi)) map_buffer(uint8_t* request, uint64_t buffer) {
    refresh_calls.add({"map", buffer, request[60]});
    if (g_faults.map) fault_now();
    return 1;
}
uint64_t __attribute__((ms_abi)) unmap_buffer(uint8_t* request) {
    refresh_calls.add({"unmap", get<uint64_t>(uint64_t(request) + 48), request[60]});
    return 0;
}

void rel32(uint64_t at_off, uint64_t to_off) { put<int32_t>(game_addr(at_off), int32_t(int64_t(to_off) - int64_t(at_off + 4))); }

// A routine whose first bytes are `pattern`, continuing into `fn`.
void plant_routine(uint64_t off, const char* pattern, const void* fn) {
    make_executable(off, 512);
    size_t n = plant_text(game_addr(off), pattern, 0);
    place_stub(off + n, fn);
}

}  // namespace

}  // namespace standin

// The host's refresh exports, found by the DLL in this program's export table.
extern "C" __declspec(dllexport) int32_t tiln_refresh_version() {
    return standin::g_refresh_mode == standin::RefreshMode::Refuses ? 2 : 1;
}
extern "C" __declspec(dllexport) int32_t tiln_refresh(uint64_t data, uint64_t size) {
    standin::refresh_calls.add({"tiln_refresh", data, size});
    if (standin::g_refresh_mode == standin::RefreshMode::Faults) standin::fault_now();
    return 1;
}

namespace standin {

void set_refresh_mode(RefreshMode mode) {
    g_refresh_mode = mode;
    if (mode != RefreshMode::Absent) return;
    // Take both names out of this program's export table.
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr));
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!dir.VirtualAddress) return;
    auto* exp = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto* names = reinterpret_cast<uint32_t*>(base + exp->AddressOfNames);
    for (uint32_t i = 0; i < exp->NumberOfNames; i++) {
        char* name = reinterpret_cast<char*>(base + names[i]);
        if (std::strncmp(name, "tiln_refresh", 12) != 0) continue;
        DWORD old;
        VirtualProtect(name, 1, PAGE_READWRITE, &old);
        name[0] = 'x';
        VirtualProtect(name, 1, old, &old);
    }
}

void plant_flush_routes(bool form_b, RouteFaults faults) {
    g_faults = faults;
    // Route 2: entry -> target (the form) -> table and routines.
    make_executable(COPY_ENTRY, 8);
    make_executable(COPY_TARGET, 256);
    plant_text(game_addr(COPY_TARGET), form_b ? FORM_B : FORM_A, 0x90);
    put<uint8_t>(game_addr(COPY_ENTRY), 0xE9);
    rel32(COPY_ENTRY + 1, COPY_TARGET);
    uint64_t z = form_b ? 84 : 86;
    for (int k = 0; k < 3; k++) rel32(COPY_TARGET + z + 10 * k, COPY_TABLE + 8 * k);
    rel32(COPY_TARGET + (form_b ? 150 : 130), COPY_CALLBACK);
    if (form_b) {
        rel32(COPY_TARGET + 138, COPY_ROUTINE);
        plant_routine(COPY_ROUTINE, SPLIT_COPY, reinterpret_cast<const void*>(&split_copy));
        plant_routine(COPY_CALLBACK, SPLIT_CALLBACK, reinterpret_cast<const void*>(&split_callback));
    } else {
        plant_routine(COPY_CALLBACK, VERTEX_CALLBACK_2, reinterpret_cast<const void*>(&copy_path_callback));
    }
    FlushInstructionCache(GetCurrentProcess(), game_ptr(COPY_ENTRY), 0x3000);
    for (int k = 0; k < 3; k++) put<uint64_t>(game_addr(COPY_TABLE + 8 * k), game_addr(GLOBALS + 8 * k));
    // The game's memory range of mapped buffers (route 4) and a third cell; all non-zero.
    put<uint64_t>(game_addr(GLOBALS), reinterpret_cast<uint64_t>(g_heap));
    put<uint64_t>(game_addr(GLOBALS + 8), sizeof g_heap);
    put<uint64_t>(game_addr(GLOBALS + 16), 0x10);
    // Routes 3 and 4.
    place_stub(RECREATE, reinterpret_cast<const void*>(&recreate));
    place_stub(MAKE_VIEW, reinterpret_cast<const void*>(&make_view));
    place_stub(MAP, reinterpret_cast<const void*>(&map_buffer));
    place_stub(UNMAP, reinterpret_cast<const void*>(&unmap_buffer));
}

void plant_empty_recreate() { plant_bytes(RECREATE, EMPTY_RECREATE, sizeof EMPTY_RECREATE); }

}  // namespace standin

using namespace standin;

namespace {

// The stand-in's own reading of its stores, written from the store's layout: the slot a key
// names through the bucket chains, and the object in it.
uint64_t own_store_lookup(uint64_t desc_off, uint32_t key) {
    uint64_t d = game_addr(desc_off);
    uint32_t buckets = get<uint32_t>(d + 0x98);
    uint32_t e = get<uint32_t>(get<uint64_t>(d + 0x90) + 4 * (key % buckets));
    for (int step = 0; e != 0xFFFFFFFF && step < 1024; step++) {
        uint64_t entry = get<uint64_t>(d + 0x80) + 16 * uint64_t(e);
        if (get<uint64_t>(entry) == key) {
            uint32_t slot = get<uint32_t>(entry + 8) & 0x3FFFFF;
            return get<uint64_t>(get<uint64_t>(d + 0x38) + uint64_t(slot) * get<uint32_t>(d + 0x40));
        }
        e = get<uint32_t>(entry + 12);
    }
    return 0;
}

}  // namespace

// The weapon world as planted: every store finds its objects by hash, every object carries its
// resource name, and the DLL keeps running its frames with the world in place. (Lookups through
// the DLL come with the mod's apply pass and hash report.)
SCENARIO(stores_world_planted) {
    boot();
    const PlantedWorld& w = plant_weapon_world();
    check(w.drawables.size() == 7, "planted %zu drawables", w.drawables.size());
    const struct {
        uint64_t store;
        const char* name;
        const char* tag;
    } keys[] = {{DRAWABLE_STORE, "w_pi_pistol", ".#dr"}, {DRAWABLE_STORE, "w_pi_pistol_mag1", ".#dr"},
                {FRAGMENT_STORE, "w_ar_carbinerifle", ".#ft"}, {DWD_STORE, "w_at_scope_small", ".#dd"}};
    for (auto k : keys) {
        uint64_t obj = own_store_lookup(k.store, joaat_lower(k.name));
        std::string text = obj ? std::string(reinterpret_cast<const char*>((obj & ~0xFFFull) + 65)) : "";
        check(obj != 0 && text == std::string(k.name) + k.tag, "%s found by hash 0x%08x, named \"%s\"", k.name,
              joaat_lower(k.name), text.c_str());
    }
    check(own_store_lookup(DRAWABLE_STORE, joaat_lower("w_sg_pumpshotgun")) == 0, "an unplanted key is not found");
    const PlantedGeometry& g = w.drawables[0].geometries[1];
    check(g.vertex_data_size == 128 + 96 * 8 + 96 * 4 + 96 * 4, "the pistol's main geometry: %u vertices, %llu bytes",
          g.vertex_count, (unsigned long long)g.vertex_data_size);
    check(run_frames(30), "30 frames with the world planted");
    InputStats s = input_stats();
    check(s.calls == s.intact, "every cheat-input call reached the game's handler intact");
}

// The flush's routes as planted: the host's exports in this program's export table and each of
// their modes, the copy path's entry jumping to a form whose references lead to the table and the
// routines. (Flushes through the DLL come with install and restore.)
SCENARIO(flush_routes_planted) {
    boot();
    plant_flush_routes(false);
    HMODULE self = GetModuleHandleW(nullptr);
    check(GetProcAddress(self, "tiln_refresh") && GetProcAddress(self, "tiln_refresh_version"),
          "this program exports tiln_refresh and tiln_refresh_version");
    check(tiln_refresh_version() == 1, "version 1 while ready");
    set_refresh_mode(RefreshMode::Refuses);
    check(tiln_refresh_version() == 2, "version 2 while refusing");
    set_refresh_mode(RefreshMode::Absent);
    check(!GetProcAddress(self, "tiln_refresh") && !GetProcAddress(self, "tiln_refresh_version"),
          "absent: neither name is exported any more");
    uint8_t op = *game_at<uint8_t>(COPY_ENTRY);
    int32_t rel = *game_at<int32_t>(COPY_ENTRY + 1);
    check(op == 0xE9 && COPY_ENTRY + 5 + rel == COPY_TARGET, "the copy-path entry jumps to the form");
    bool table_ok = true;
    for (int k = 0; k < 3; k++) {
        uint64_t at = COPY_TARGET + 86 + 10 * k;
        table_ok &= at + 4 + *game_at<int32_t>(at) == COPY_TABLE + 8 * k;
        table_ok &= *game_at<uint64_t>(COPY_TABLE + 8 * k) == game_addr(GLOBALS + 8 * k);
    }
    check(table_ok, "its three references lead to the table of the three globals");

    // The planted routines run: their known first bytes fall through into the recorders.
    uint64_t values[3] = {get<uint64_t>(game_addr(GLOBALS)), get<uint64_t>(game_addr(GLOBALS + 8)), get<uint64_t>(game_addr(GLOBALS + 16))};
    uint64_t data = reinterpret_cast<uint64_t>(g_heap) + 4096;
    refresh_calls.clear();
    reinterpret_cast<void(__attribute__((ms_abi)) *)(uint64_t*, uint64_t, uint64_t)>(game_addr(COPY_CALLBACK))(values, data, 640);
    auto calls = refresh_calls.all();
    check(calls.size() == 1 && calls[0].route == "copy_path" && calls[0].address == data && calls[0].size == 640,
          "form A: the callback behind its prologue records (values, data, size)");
    plant_flush_routes(true);
    refresh_calls.clear();
    reinterpret_cast<void(__attribute__((ms_abi)) *)(uint64_t*)>(game_addr(COPY_ROUTINE))(values);
    reinterpret_cast<void(__attribute__((ms_abi)) *)(uint64_t, uint64_t)>(game_addr(COPY_CALLBACK))(data, 96);
    calls = refresh_calls.all();
    check(calls.size() == 2 && calls[0].route == "split_copy" && calls[0].address == values[2] &&
              calls[1].route == "copy_path" && calls[1].size == 96,
          "form B: the copy routine, then the callback with (data, size)");
    check(run_frames(10), "10 frames with the routes planted");
}
