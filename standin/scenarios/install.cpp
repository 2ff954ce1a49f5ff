// A weapon model replaced in the running game, through the real DLL: the mod's mappings install a
// converted .glb on a drawable of the asset stores, on the held weapon and on a world object;
// each whole drawable (every record and buffer it reaches) is compared with a copy taken before
// them, and after
// restore_all_weapons, after the watchdog drops a replacement the game has re-streamed, and after
// quarn_unload the game's memory equals that copy again. The texture binding really changes the
// shaders' parameter blocks and keeps the game's reference counts; the hash report lists the
// equipped parts.
//
// The stand-in game here adds to the planted weapon world (game/weapons.h): the player's ped
// in the ped pool, the weapon manager with a held weapon object, world objects in the object
// pool, the inventory and filter routines, texture dictionaries made by the game's asset loader,
// and the texture routines over the shaders' parameter blocks.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "lib/record.h"
#include "lib/scenario.h"
#include "lib/render.h"
#include "scenarios/install.h"
#include "game/weapons.h"
#include "game/script.h"
#include "lib/weapon_rig.h"
#include "game/world.h"
#include "game/code_values.h"

using namespace standin;

using namespace standin::code_values;

namespace {

// Game objects of this file: zeroed pages of their own.
uint64_t alloc(size_t n) {
    return reinterpret_cast<uint64_t>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// ---- the measured build's places ----

constexpr uint64_t WEAPON_MANAGER_GETTER = 0x50E1520;
constexpr uint64_t INVENTORY_OF_PED = 0x4F3A1D0, INVENTORY_LIST = 0x50975B0, OBJECT_FILTER = 0xADFB80;
constexpr uint64_t WEAPON_INFO = 0x81790;
constexpr uint64_t PARAM_TEXTURE = 0x4EE12A0, SET_GROUP_TEXTURE = 0x293E90, ADD_REF = 0xE9BE0, RELEASE_REF = 0x108700,
                   RESTORE_PARAM = 0x4F66840;
constexpr uint64_t TXD_ARRAY = 0xAB42EC0, TXD_STRIDE = 0xAB42EC8, TXD_COUNT = 0xAB42ECC, ASSET_TABLE = 0x78D5450;
constexpr uint64_t NAME_OBJECT_INIT = 0x1BD1F0, NAME_OBJECT_RELEASE = 0x3C9020, ASSET_LOADER = 0x274DD60;
constexpr uint64_t TEXT_HASH = 0x4F66800;
constexpr uint32_t DIFFUSE_SAMPLER = 0xC8E8C282;
constexpr uint64_t OBJECT_BIT = 0x8000000000000000ull;


// ---- the player and the weapons ----

constexpr uint32_t ITEM_SIZE = 0x200;
// As in the game, a model's hash is the hash of its name: the held weapon's model is the
// magazine's, the world object's the scope's, the component's the rifle's. The object beside the
// weapon shows a drawable without a name; its model is a flashlight attachment's.
const uint32_t WEAPON_MODEL = joaat_lower("w_pi_pistol_mag1"), WORLD_MODEL = joaat_lower("w_at_scope_small");
const uint32_t NEARBY_MODEL = joaat_lower("w_at_ar_flsh"), COMPONENT_MODEL = joaat_lower("w_ar_carbinerifle");

struct Weapons {
    PlantedPool peds, objects;
    uint64_t ped, manager, weapon, world_object, nearby_object, component;
    uint64_t held_drawable, world_drawable, nearby_drawable, component_drawable;
    uint64_t inventory, inventory_list;
    bool with_component = true;
};
Weapons g_weapons;

uint64_t weapon_manager(uint32_t) { return g_weapons.manager; }
// The ped's inventory, and its list of 69 slots: the first holds the component object.
uint64_t inventory_of_ped(uint32_t id) { return id == 0x1234 && g_weapons.with_component ? g_weapons.inventory : 0; }
uint64_t inventory_list(uint64_t at, uint64_t) {
    return at == g_weapons.inventory + 0x1410 ? g_weapons.inventory_list : 0;
}
uint64_t keep_every_object(uint32_t) { return 0; }
uint64_t no_weapon_info(uint32_t) { return 0; }

void place(uint64_t entity, float x, float y, float z) {
    put<float>(entity + 0x70, x);
    put<float>(entity + 0x74, y);
    put<float>(entity + 0x78, z);
}

// An object of the object pool with a model hash and a drawable behind +56 -> +424.
void make_object(uint64_t item, uint32_t model, uint32_t id, uint64_t drawable) {
    uint64_t archetype = alloc(256), holder = alloc(512);
    put<uint64_t>(archetype + 0x60, model);
    put<uint64_t>(item + 0x20, archetype);
    put<uint32_t>(item + 0x9C, id);
    put<uint64_t>(item + 56, holder);
    put<uint64_t>(holder + 424, drawable);
}

// The player's ped at (100, 200, 30) holding a weapon object whose drawable is the planted
// magazine; a world object 1 m from the weapon (the rifle's second drawable) and another 20 m off
// (the scope) with a model a mapping names.
void plant_weapons(const PlantedWorld& w) {
    Weapons& g = g_weapons;
    g.peds = plant_pool(PoolKind::Peds, ITEM_SIZE, 4, {1});
    g.ped = g.peds.item(1);
    put<uint32_t>(g.ped + 0x9C, 0x1234);
    place(g.ped, 100, 200, 30);
    g.objects = plant_pool(PoolKind::Objects, ITEM_SIZE, 8, {0, 3, 5, 6});
    g.weapon = g.objects.item(0);
    g.nearby_object = g.objects.item(3);
    g.world_object = g.objects.item(5);
    g.held_drawable = w.drawables[1].drawable;   // w_pi_pistol_mag1
    g.nearby_drawable = w.drawables[3].drawable; // w_ar_carbinerifle, second record
    g.world_drawable = w.drawables[5].drawable;  // w_at_scope_small
    make_object(g.weapon, WEAPON_MODEL, 0x2001, g.held_drawable);
    place(g.weapon, 100.5f, 200, 31);
    make_object(g.nearby_object, NEARBY_MODEL, 0x2002, g.nearby_drawable);
    place(g.nearby_object, 101.5f, 200, 31);
    make_object(g.world_object, WORLD_MODEL, 0x2003, g.world_drawable);
    place(g.world_object, 120.5f, 200, 31);
    // A component of the weapon (the rifle's first drawable stands in for an attachment).
    g.component = g.objects.item(6);
    g.component_drawable = w.drawables[2].drawable;
    make_object(g.component, COMPONENT_MODEL, 0x2004, g.component_drawable);
    place(g.component, 100.6f, 200, 31.1f);
    g.inventory = alloc(0x2000);
    g.inventory_list = alloc(1024);
    put<uint64_t>(g.inventory_list + 8, g.component);

    // The weapon manager: the main weapon's record holds the object's pool handle at +0x18.
    g.manager = alloc(256);
    uint64_t main = alloc(64);
    put<uint64_t>(g.manager + 0x88, main);
    put<uint32_t>(main + 0x18, g.objects.handle(0));
    make_executable(WEAPON_MANAGER_GETTER, 64);
    plant_bytes(WEAPON_MANAGER_GETTER, GETTER_CODE, sizeof GETTER_CODE);
    place_stub(WEAPON_MANAGER_GETTER + sizeof GETTER_CODE, reinterpret_cast<const void*>(&weapon_manager));
    place_stub(INVENTORY_OF_PED, reinterpret_cast<const void*>(&inventory_of_ped));
    place_stub(INVENTORY_LIST, reinterpret_cast<const void*>(&inventory_list));
    place_stub(OBJECT_FILTER, reinterpret_cast<const void*>(&keep_every_object));
    place_stub(WEAPON_INFO, reinterpret_cast<const void*>(&no_weapon_info));
    plant_script_weapon(g.ped, joaat_lower("weapon_pistol"));  // the weapon in the ped's hand
}

// ---- textures: dictionaries made by the asset loader, and the shaders' parameters ----

constexpr uint32_t DICT_SLOTS = 64;
struct Textures {
    uint64_t pool, assets, records;
    uint32_t used = 0;
    std::map<uint64_t, int> refs;  // game references per object
    std::vector<uint64_t> created;  // the texture object of each dictionary, by slot
    std::map<uint64_t, TexturePixels> pixels;  // each created texture's pixels, from its DDS file
};
Textures g_tex;

uint64_t name_object_init(uint64_t field, const char*, uint64_t) { return field; }
uint64_t name_object_release(uint64_t field) { return field; }
uint32_t text_hash(uint32_t, const char* text) { return joaat_lower(text ? text : ""); }

// The pixels of an uncompressed 32-bit DDS file (R, G, B, A bytes), or none when it is another kind.
TexturePixels dds_pixels(uint64_t file, uint32_t len) {
    TexturePixels t;
    if (!file || len < 128) return t;
    uint32_t h = get<uint32_t>(file + 12), w = get<uint32_t>(file + 16);
    if (get<uint32_t>(file + 88) != 32 || get<uint32_t>(file + 92) != 0xFF || w == 0 || h == 0 ||
        len != 128 + 4ull * w * h)
        return t;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(file + 128);
    t.width = w, t.height = h;
    t.rgba.assign(p, p + 4ull * w * h);
    return t;
}

// The loader takes any DDS request: a dictionary of one texture object in the next slot, and the
// asset table's record of that slot names it a texture dictionary (kind 9).
uint64_t asset_loader(uint64_t, int32_t* slot, uint8_t* request) {
    if (g_tex.used >= DICT_SLOTS || get<uint32_t>(uint64_t(request) + 32) < 128) return 0;
    uint32_t s = g_tex.used++;
    uint64_t dict = alloc(4096), texture = alloc(4096);
    put<uint64_t>(dict + 32, dict + 256);
    put<uint16_t>(dict + 40, 1);
    put<uint64_t>(dict + 48, dict + 512);
    put<uint16_t>(dict + 56, 1);
    put<uint64_t>(dict + 256, get<uint64_t>(uint64_t(request)));
    put<uint64_t>(dict + 512, texture);
    put<uint64_t>(g_tex.pool + 8ull * s, dict);
    put<uint32_t>(g_tex.records + 264ull * s, s);
    put<uint32_t>(g_tex.records + 264ull * s + 0x90, 9);
    put<uint32_t>(g_tex.assets + 0x3B9C, g_tex.used);
    g_tex.created.push_back(texture);
    g_tex.pixels[texture] = dds_pixels(get<uint64_t>(uint64_t(request) + 24), get<uint32_t>(uint64_t(request) + 32));
    *slot = int32_t(s);
    return 4;
}

// A raw parameter value with the top bit set refers to a counted object.
void set_raw(uint64_t block, uint64_t index, uint64_t raw) {
    uint64_t old = get<uint64_t>(block + 8 * index);
    if (old & OBJECT_BIT) g_tex.refs[old & ~OBJECT_BIT]--;
    put<uint64_t>(block + 8 * index, raw);
    if (raw & OBJECT_BIT) g_tex.refs[raw & ~OBJECT_BIT]++;
}
uint64_t param_texture(uint64_t block, uint64_t index) { return get<uint64_t>(block + 8 * index) & ~OBJECT_BIT; }
void set_group_texture(uint64_t group, uint32_t hash, uint64_t texture) {
    uint64_t array = get<uint64_t>(group + 16);
    for (uint16_t i = 0; i < get<uint16_t>(group + 24); i++) {
        uint64_t shader = get<uint64_t>(array + 8 * i);
        int index = planted_param_index(shader, hash);
        if (index >= 0) set_raw(get<uint64_t>(shader + 16), uint64_t(index), texture | OBJECT_BIT);
    }
}
void add_ref(uint64_t object, uint64_t, uint64_t, uint64_t) { g_tex.refs[object]++; }
void release_ref(uint64_t object, uint64_t) { g_tex.refs[object]--; }
void restore_param(uint64_t shader, uint64_t index, uint64_t, uint64_t texture, uint64_t held) {
    set_raw(get<uint64_t>(shader + 16), uint16_t(index), held ? (held | OBJECT_BIT) : texture);
}

void plant_textures() {
    g_tex.pool = alloc(8 * DICT_SLOTS);
    g_tex.assets = alloc(0x4000);
    g_tex.records = alloc(264 * DICT_SLOTS);
    put<uint64_t>(game_addr(TXD_ARRAY), g_tex.pool);
    put<uint32_t>(game_addr(TXD_STRIDE), 8);
    put<uint32_t>(game_addr(TXD_COUNT), DICT_SLOTS);
    put<uint64_t>(game_addr(ASSET_TABLE), g_tex.assets);
    put<uint64_t>(g_tex.assets + 0x3BA0, g_tex.records);
    place_stub(NAME_OBJECT_INIT, reinterpret_cast<const void*>(&name_object_init));
    place_stub(NAME_OBJECT_RELEASE, reinterpret_cast<const void*>(&name_object_release));
    place_stub(ASSET_LOADER, reinterpret_cast<const void*>(&asset_loader));
    place_stub(TEXT_HASH, reinterpret_cast<const void*>(&text_hash));
    place_stub(PARAM_TEXTURE, reinterpret_cast<const void*>(&param_texture));
    place_stub(SET_GROUP_TEXTURE, reinterpret_cast<const void*>(&set_group_texture));
    place_stub(ADD_REF, reinterpret_cast<const void*>(&add_ref));
    place_stub(RELEASE_REF, reinterpret_cast<const void*>(&release_ref));
    place_stub(RESTORE_PARAM, reinterpret_cast<const void*>(&restore_param));
}

// ---- copies of game memory ----

// The whole of a drawable as the game keeps it: its record, its model lists, models, geometry
// arrays and shader indices, its shader group, shaders, effects, parameter records and parameter
// blocks, and each geometry's record with everything it points at (vertex buffer, declaration,
// vertex format, vertex data, index buffer, index store and cluster data, its object and bone ids).
// Sizes are the stand-in's own records (game/weapons.cpp). Records are followed from the copy's
// moment, so a pointer the install changes shows as a difference instead of moving the copy.
class Copy {
public:
    void add(uint64_t a, size_t n) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
        ranges_.push_back({a, std::vector<uint8_t>(p, p + n)});
    }
    void add_geometry(const PlantedGeometry& g) {
        add(g.geometry, 80);
        add(get<uint64_t>(g.geometry + 16), 16);  // the geometry's object
        add(get<uint64_t>(g.geometry + 40), 16);  // its bone ids
        add(g.vertex_buffer, 80);
        add(g.declaration, 316);
        add(g.vertex_format, 80);
        add(g.vertex_data, g.vertex_data_size);
        add(g.index_buffer, 16);
        add(g.index_store, 32);
        add(g.index_data, g.index_capacity);
    }
    void add_model_list(uint64_t list, size_t geometries) {
        add(list, 16);
        uint64_t models = get<uint64_t>(list);
        uint16_t count = get<uint16_t>(list + 8);
        add(models, 8 * size_t(count));
        for (uint16_t i = 0; i < count; i++) {
            uint64_t model = get<uint64_t>(models + 8 * i);
            add(model, 48);
            add(get<uint64_t>(model + 8), 8 * size_t(get<uint16_t>(model + 16)));
            add(get<uint64_t>(model + 32), 2 * geometries + 2);
        }
    }
    void add_drawable(const PlantedDrawable& d) {
        add(d.drawable, 272);
        std::vector<uint64_t> lists;
        for (uint64_t slot : {80, 88, 96, 104}) {
            uint64_t list = get<uint64_t>(d.drawable + slot);
            if (list && std::find(lists.begin(), lists.end(), list) == lists.end()) lists.push_back(list);
        }
        for (uint64_t list : lists) add_model_list(list, d.geometries.size());
        uint64_t group = get<uint64_t>(d.drawable + 16), shaders = get<uint64_t>(group + 16);
        uint16_t shader_count = get<uint16_t>(group + 24);
        add(group, 32);
        add(shaders, 8 * size_t(shader_count));
        for (uint16_t i = 0; i < shader_count; i++) {
            uint64_t shader = get<uint64_t>(shaders + 8 * i), step = get<uint64_t>(shader), effect = get<uint64_t>(step);
            size_t params = get<uint8_t>(effect + 4);
            add(shader, 64);
            add(step, 16);
            add(effect, 96);
            add(get<uint64_t>(effect + 80), 16 * params + 16);
            add(get<uint64_t>(shader + 16), 8 * (4 * params + 1));
        }
        for (const PlantedGeometry& g : d.geometries) add_geometry(g);
    }
    // The number of bytes that differ now.
    size_t differences() const {
        size_t n = 0;
        for (const auto& r : ranges_)
            for (size_t i = 0; i < r.second.size(); i++) n += reinterpret_cast<const uint8_t*>(r.first)[i] != r.second[i];
        return n;
    }
    // Writes the copy back (the game re-streaming its model).
    void write_back() const {
        for (const auto& r : ranges_) std::memcpy(reinterpret_cast<void*>(r.first), r.second.data(), r.second.size());
    }

private:
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ranges_;
};

// The first shader of a planted drawable and the place of its diffuse sampler's value.
uint64_t diffuse_value_at(const PlantedDrawable& d) {
    uint64_t group = get<uint64_t>(d.drawable + 16);
    uint64_t shader = get<uint64_t>(get<uint64_t>(group + 16));
    return get<uint64_t>(shader + 16) + 8ull * planted_param_index(shader, DIFFUSE_SAMPLER);
}

// The pixels of the texture a planted shader's diffuse sampler holds, when it is one the loader made.
const TexturePixels* bound_diffuse(uint64_t shader) {
    int index = planted_param_index(shader, DIFFUSE_SAMPLER);
    if (index < 0) return nullptr;
    uint64_t raw = get<uint64_t>(get<uint64_t>(shader + 16) + 8ull * index);
    auto it = g_tex.pixels.find(raw & ~OBJECT_BIT);
    return (raw & OBJECT_BIT) && it != g_tex.pixels.end() ? &it->second : nullptr;
}

bool is_created_texture(uint64_t raw) {
    for (uint64_t t : g_tex.created)
        if (raw == (t | OBJECT_BIT)) return true;
    return false;
}

}  // namespace

SCENARIO(install_replaces_and_restores_byte_for_byte) {
    std::wstring mods = game_folder() + L"mods\\";
    CreateDirectoryW(mods.c_str(), nullptr);
    CreateDirectoryW((mods + L"weapon_models").c_str(), nullptr);
    std::wstring gun = mods + L"weapon_models\\gun.glb";
    check(write_whole_file(gun, rig_quad_glb(rig_checker_png(8, 8, 200, 40, 40))),
          "mods\\weapon_models\\gun.glb: one textured quad");
    std::string config = strf(
        "enabled = true\n"
        "[[replace]]\nhash = \"0x%08X\"\nglb = \"gun.glb\"\n"
        "[[replace]]\nhash = \"0x%08X\"\nglb = \"gun.glb\"\n"
        "[[replace]]\nhash = \"0x%08X\"\nglb = \"gun.glb\"\n",
        joaat_lower("w_pi_pistol"), WEAPON_MODEL, WORLD_MODEL);
    check(write_whole_file(mods + L"weapon_models.toml", config), "three mappings: the pistol, the held weapon, a world object");
    // The held weapon's model is the magazine and the world object's the scope, each by the hash of
    // its name: the stores find them first, and the scope's dictionary gives two drawables.

    rig_plant_files();
    boot();
    const PlantedWorld& w = plant_weapon_world();
    plant_weapons(w);
    plant_textures();
    plant_flush_routes(false);
    const PlantedDrawable& pistol = w.drawables[0];
    const PlantedDrawable& mag = w.drawables[1];
    const PlantedDrawable& scope = w.drawables[5];
    // The pistol's lower-detail slots hold model lists of their own, and its diffuse sampler a
    // counted game texture.
    for (int i = 0; i < 3; i++) {
        uint64_t lod = alloc(16);
        std::memcpy(reinterpret_cast<void*>(lod), reinterpret_cast<void*>(get<uint64_t>(pistol.drawable + 80)), 16);
        put<uint64_t>(pistol.drawable + 88 + 8 * i, lod);
    }
    uint64_t game_texture = alloc(64);
    {
        uint64_t shader = get<uint64_t>(get<uint64_t>(get<uint64_t>(pistol.drawable + 16) + 16));
        set_raw(get<uint64_t>(shader + 16), uint64_t(planted_param_index(shader, DIFFUSE_SAMPLER)),
                game_texture | OBJECT_BIT);
    }
    Copy primary_geometry;  // the pistol's model data the game re-streams later
    primary_geometry.add_geometry(pistol.geometries[1]);
    Copy pistol_copy, mag_copy, scope_copy;
    pistol_copy.add_drawable(pistol);
    mag_copy.add_drawable(mag);
    scope_copy.add_drawable(scope);

    check(run_frames(3), "three frames before the player exists");
    set_player(g_weapons.ped);

    // ---- installed ----
    check(rig_frames_until("brennik: APPLIED", 4, 300), "four installs");
    std::string log = log_text();
    check(count_lines_with(log, strf("brennik: APPLIED 'gun.glb' -> '0x%08X' via DrawableStore", joaat_lower("w_pi_pistol"))) == 1,
          "the pistol found in the drawable store");
    check(count_lines_with(log, strf("brennik: APPLIED 'gun.glb' -> '0x%08X' via DrawableStore", WEAPON_MODEL)) == 1,
          "the held weapon's drawable, its model found in the drawable store");
    check(count_lines_with(log, strf("brennik: APPLIED 'gun.glb' -> '0x%08X' via DwdStore", WORLD_MODEL)) == 2,
          "the world object's drawable and the other drawable of its model's dictionary");
    check(count_lines_with(log, "(4 verts, 2 tris, mats=1)") == 4, "each took the quad's 4 vertices and 2 triangles");
    check(count_lines_with(log, "brennik: gpu_flush[weapon_install]") == 4, "each install was flushed");
    check(pistol_copy.differences() > 0 && mag_copy.differences() > 0 && scope_copy.differences() > 0,
          "the three drawables' memory changed (%zu, %zu, %zu bytes)", pistol_copy.differences(), mag_copy.differences(),
          scope_copy.differences());
    const PlantedGeometry& body = pistol.geometries[1];
    check(get<uint32_t>(body.declaration + 312) >> 10 == 4, "the pistol's primary geometry counts 4 vertices");
    check((get<uint64_t>(pistol.geometries[0].index_buffer + 8) & 0x7FFF) == 0, "its other geometry is hidden");
    check(get<uint64_t>(pistol.drawable + 88) == get<uint64_t>(pistol.drawable + 80),
          "its lower-detail slots show the main model list");
    check(is_created_texture(get<uint64_t>(diffuse_value_at(pistol))), "the pistol's diffuse sampler shows the model's texture");
    check(g_tex.refs[game_texture] == 1, "the game's texture is referenced by the snapshot only (%d)", g_tex.refs[game_texture]);

    // ---- the hash report ----
    dll().queue_action("dump_weapon_hashes", 18);
    check(run_frames(3), "frames after dump_weapon_hashes");
    std::string report = read_whole_file(game_folder() + L"equipped_weapon_hashes.txt");
    std::string report_mods = read_whole_file(mods + L"equipped_weapon_hashes.txt");
    check(!report.empty() && report == report_mods, "equipped_weapon_hashes.txt written to the game folder and to mods\\, the same");
    check_contains(report, strf("\nEquipped Weapon Hash : 0x%08X\nDetected Parts       : 3\n", joaat_lower("weapon_pistol")),
                   "the weapon in the ped's hand by its hash; three parts: the held weapon, its component and the "
                   "object beside it");
    check(script_weapon_bad_calls() == 0, "the script handle and weapon questions arrived in the game's form");
    check_contains(report, strf("  |  Role: Weapon Attachment (Component)  |  Verts: %u", w.drawables[2].geometries[0].vertex_count),
                   "the component from the ped's inventory");
    check_contains(report, strf("[01] w_pi_pistol_mag1 (0x%08X)  |  Role: Equipped Weapon (Main)", WEAPON_MODEL),
                   "the held weapon with its model hash");
    check_contains(report, strf("[03] 0x%08X  |  Role: Weapon Part / Attachment", NEARBY_MODEL),
                   "the object beside it by its model hash");
    check_contains(report, strf("[01] w_pi_pistol_mag1 (0x%08X)  |  Role: Equipped Weapon (Main)  |  Verts: 4  |  "
                                "Meshlets: 1  |  Rig: rigid\n     Bounds (meters) : min=[0.0000, -0.0300, 0.0000]  "
                                "max=[0.0400, 0.0000, 0.0000]", WEAPON_MODEL),
                   "the held weapon measured as the mod's quad it shows (4 cm by 3 cm)");
    check_contains(report, "     Bounds (meters) : min=[", "with bounds");
    check_contains(log_text(), "brennik: dumped 3 equipped weapon part(s) to equipped_weapon_hashes.txt (mods=true, root=true)",
                   "the dump's log line");

    // ---- restore_all_weapons: with the clock held, no watchdog pass re-applies in between ----
    set_frame_ms(0);
    dll().queue_action("restore_all_weapons", 19);
    check(run_frames(2), "frames after restore_all_weapons");
    check_contains(log_text(), "brennik: restored 4 weapon/part drawable(s) to original", "four restored");
    check(pistol_copy.differences() == 0, "the pistol equals its copy again (%zu bytes differ)", pistol_copy.differences());
    check(mag_copy.differences() == 0, "the held weapon's drawable equals its copy (%zu)", mag_copy.differences());
    check(scope_copy.differences() == 0, "the world object's drawable equals its copy (%zu)", scope_copy.differences());
    check(g_tex.refs[game_texture] == 1, "the game's texture is back in its parameter, with one reference (%d)",
          g_tex.refs[game_texture]);
    check(count_lines_with(log_text(), "brennik: gpu_flush[weapon_restore]") == 4, "each restore was flushed");

    // ---- the restore holds over the watchdog's passes; then a changed .glb is reloaded ----
    set_frame_ms(16);
    size_t applied = rig_count_lines("brennik: APPLIED");
    check(run_frames(60), "a second of watchdog passes");
    check(rig_count_lines("brennik: APPLIED") == applied && pistol_copy.differences() == 0,
          "the player's restore holds: nothing installed again");
    check(write_whole_file(gun, rig_quad_glb(rig_checker_png(8, 8, 40, 200, 40), 3)), "gun.glb now three quads");
    dll().queue_action("reload_weapon_models", 20);
    check(rig_frames_until("(12 verts, 6 tris, mats=1)", 4, 300), "reload_weapon_models installed the changed model");
    check(count_lines_with(log_text(), "brennik: cached 'gun.glb'") == 2, "converted twice: at first and after the change");
    check(pistol_copy.differences() > 0, "the pistol shows the new model");

    // ---- the game re-streams the pistol: the watchdog drops it and gives back the rest ----
    check(MoveFileW(gun.c_str(), (mods + L"weapon_models\\gone.glb").c_str()), "gun.glb moved away, so nothing installs again");
    // The game writes its own bytes back into the primary geometry; the mod's hidden geometry,
    // lower-detail slots, shader indices and texture parameters are still in place.
    primary_geometry.write_back();
    check(pistol_copy.differences() > 0, "the rest of the pistol still shows the mod's changes");
    check(rig_frames_until("-> ERR: 'gun.glb' not found in mods\\weapon_models\\", 1, 300),
          "the watchdog dropped the pistol and found the model gone");
    check(pistol_copy.differences() == 0, "the pistol equals its copy after the prune (%zu bytes differ)",
          pistol_copy.differences());
    check(mag_copy.differences() > 0 && scope_copy.differences() > 0, "the intact replacements stay");

    // ---- unload ----
    check(dll().unload() == 0, "quarn_unload stopped the mod");
    check_contains(log_text(), "brennik: unloaded cleanly (3 drawable(s) restored)", "the unload line");
    check(mag_copy.differences() == 0, "the held weapon's drawable equals its copy after unload (%zu)", mag_copy.differences());
    check(scope_copy.differences() == 0, "the world object's drawable equals its copy after unload (%zu)",
          scope_copy.differences());
    check(pistol_copy.differences() == 0, "and the pistol still does");
    InputStats s = input_stats();
    check(s.calls == s.intact, "every cheat-input call reached the game's handler intact");
    print_block("log", log_text());
    finish();
}

namespace {

// Files a key in the drawable store's hash table under a slot that holds no object: the model is
// registered but not streamed in.
void register_unloaded(uint64_t key, uint32_t slot) {
    uint64_t desc = game_addr(0xA92E7D0), entries = get<uint64_t>(desc + 0x80), buckets = get<uint64_t>(desc + 0x90);
    uint32_t bucket_count = get<uint32_t>(desc + 0x98);
    for (uint32_t e = 0; e < 64; e++) {
        if (get<uint64_t>(entries + 16 * e) != 0) continue;
        uint64_t bucket = buckets + 4 * (key % bucket_count);
        put<uint64_t>(entries + 16 * e, key);
        put<uint32_t>(entries + 16 * e + 8, slot);
        put<uint32_t>(entries + 16 * e + 12, get<uint32_t>(bucket));
        put<uint32_t>(bucket, e);
        return;
    }
    check(false, "a free hash entry in the drawable store");
}

}  // namespace

namespace {

// The snippet the report gives for the part whose role comment is `role`: from its
// "[[replace]]" line to the blank line that ends it ("" when the report has none).
std::string report_snippet(const std::string& report, const std::string& role) {
    size_t snippets = report.find("# --- Copy-pasteable weapon_models.toml snippets ---");
    if (snippets == std::string::npos) return "";
    size_t at = report.find("\n# " + role + "\n[[replace]]\n", snippets);
    if (at == std::string::npos) return "";
    at += 3 + role.size() + 1;
    size_t end = report.find("\n\n", at);
    return report.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

}  // namespace

// What a player does: dump the hashes, paste the report's snippets into the mappings file, put
// a .glb under the name the snippet gives, reload, and see the parts replaced.
SCENARIO(report_snippet_pasted_replaces_the_part) {
    std::wstring mods = game_folder() + L"mods\\";
    CreateDirectoryW(mods.c_str(), nullptr);
    CreateDirectoryW((mods + L"weapon_models").c_str(), nullptr);
    check(write_whole_file(mods + L"weapon_models.toml", "enabled = true\n"), "a mappings file without mappings");
    rig_plant_files();
    boot();
    const PlantedWorld& w = plant_weapon_world();
    plant_weapons(w);
    plant_textures();
    plant_flush_routes(false);
    Copy mag_copy, nearby_copy;
    mag_copy.add_drawable(w.drawables[1]);
    nearby_copy.add_drawable(w.drawables[3]);
    check(run_frames(3), "three frames before the player exists");
    set_player(g_weapons.ped);
    check(run_frames(5), "the player holds the pistol");

    dll().queue_action("dump_weapon_hashes", 18);
    check(run_frames(3), "frames after dump_weapon_hashes");
    std::string report = read_whole_file(game_folder() + L"equipped_weapon_hashes.txt");
    print_block("report", report);
    std::string main = report_snippet(report, "Equipped Weapon (Main)");
    std::string beside = report_snippet(report, "Weapon Part / Attachment");
    check_text(main,
               strf("[[replace]]\nmodel = \"w_pi_pistol_mag1\"\n# hash = \"0x%08X\"\nglb = \"w_pi_pistol_mag1.glb\"\n"
                    "scale = [1.0, 1.0, 1.0]\noffset = [0.0, 0.0, 0.0]\nrotation = [0.0, 0.0, 0.0]\n"
                    "flip_winding = false\nenabled = true\n",
                    joaat_lower("w_pi_pistol_mag1")),
               "the held weapon's snippet: its model name, and as its hash the hash of that name");
    check_text(beside.substr(0, beside.find("scale")),
               strf("[[replace]]\nhash = \"0x%08X\"\nglb = \"part_%08x.glb\"\n", NEARBY_MODEL, NEARBY_MODEL),
               "the unnamed part beside it: its model's hash");
    check(report.find(strf("w_pi_pistol_mag1 (0x%08X)", joaat_lower("w_pi_pistol_mag1"))) != std::string::npos,
          "the part line names the model with the hash of its name");

    std::string quad = rig_quad_glb(rig_checker_png(8, 8, 200, 40, 40));
    std::string part_file = strf("part_%08x.glb", NEARBY_MODEL);
    check(write_whole_file(mods + L"weapon_models\\w_pi_pistol_mag1.glb", quad) &&
              write_whole_file(mods + L"weapon_models\\" + std::wstring(part_file.begin(), part_file.end()), quad),
          "a .glb under each name the snippets give");
    check(write_whole_file(mods + L"weapon_models.toml", "enabled = true\n\n" + main + "\n" + beside),
          "the two snippets pasted into mods\\weapon_models.toml");
    dll().queue_action("reload_weapon_models", 20);
    check(rig_frames_until("brennik: APPLIED", 2, 300), "two installs after the reload");
    std::string log = log_text();
    check(count_lines_with(log, strf("brennik: APPLIED 'w_pi_pistol_mag1.glb' -> 'w_pi_pistol_mag1 (0x%08X)'",
                                     joaat_lower("w_pi_pistol_mag1"))) == 1,
          "the held weapon replaced through its model name");
    check(count_lines_with(log, strf("brennik: APPLIED 'part_%08x.glb' -> '0x%08X' via EquippedWeapon", NEARBY_MODEL,
                                     NEARBY_MODEL)) == 1,
          "the part beside it replaced through its model's hash");
    check(mag_copy.differences() > 0 && nearby_copy.differences() > 0, "both drawables show the mod's model");
    print_block("log", log);
    finish();
}

// Where the game's code is not the stand-in's values (as on the real game), the feature behind
// the check switches off and the log says once which one and why: here the weapon-manager getter
// differs, and the string-hash and name-key routines are not there at all.
SCENARIO(code_that_differs_is_said_once) {
    std::wstring mods = game_folder() + L"mods\\";
    CreateDirectoryW(mods.c_str(), nullptr);
    CreateDirectoryW((mods + L"weapon_models").c_str(), nullptr);
    check(write_whole_file(mods + L"weapon_models\\gun.glb", rig_quad_glb(rig_checker_png(8, 8, 200, 40, 40))),
          "gun.glb written");
    check(write_whole_file(mods + L"weapon_models.toml",
                           "enabled = true\n[[replace]]\nmodel = \"w_pi_pistol\"\nglb = \"gun.glb\"\n"),
          "a mapping by model name");
    rig_plant_files();
    boot();
    const PlantedWorld& w = plant_weapon_world();
    plant_weapons(w);
    plant_textures();
    plant_flush_routes(false);
    plant_bytes(WEAPON_MANAGER_GETTER, {0xCC});  // another build's first byte
    check(run_frames(3), "three frames before the player exists");
    set_player(g_weapons.ped);
    check(run_frames(120), "two seconds of frames: several watchdog passes");
    std::string log = log_text();
    check(count_lines_with(log, "report: the game's weapon-manager code differs; held weapons are found through the "
                                "weapon info instead") == 1,
          "the weapon-manager getter's check, said once");
    check(count_lines_with(log, "keys: the game's string-hash code differs; model names are looked up without the "
                                "game's own hash") == 1,
          "the string-hash routine's check, said once");
    check(count_lines_with(log, "keys: the game's name-key code differs; model names are looked up without the "
                                "game's name keys") == 1,
          "the name-key routine's check, said once");
    check(count_lines_with(log, "brennik: APPLIED 'gun.glb'") == 1, "the mapping still applies by the name's own hash");
    print_block("log", log);
    finish();
}

SCENARIO(install_statuses_logged_once) {
    std::wstring mods = game_folder() + L"mods\\";
    CreateDirectoryW(mods.c_str(), nullptr);
    CreateDirectoryW((mods + L"weapon_models").c_str(), nullptr);
    check(write_whole_file(mods + L"weapon_models\\gun.glb", rig_quad_glb(rig_checker_png(8, 8, 200, 40, 40))),
          "gun.glb written");
    uint32_t pistol_hash = joaat_lower("w_pi_pistol");
    std::string config = strf(
        "enabled = true\n"
        "[[replace]]\nhash = \"0xDEAD0001\"\nglb = \"gun.glb\"\n"
        "[[replace]]\nhash = \"0x100000001\"\nglb = \"gun.glb\"\n"
        "[[replace]]\nhash = \"0x%08X\"\nglb = \"missing.glb\"\n",
        pistol_hash);
    check(write_whole_file(mods + L"weapon_models.toml", config),
          "mappings: a model registered but not loaded, an unknown 64-bit hash, a missing .glb");

    rig_plant_files();
    boot();
    const PlantedWorld& w = plant_weapon_world();
    plant_weapons(w);
    plant_textures();
    plant_flush_routes(false);
    register_unloaded(0xDEAD0001, 40);
    g_weapons.with_component = false;  // no component in the inventory, and it lies far off
    place(g_weapons.component, 160.5f, 200, 31);
    // Unarmed at first: the weapon manager holds no main weapon, and the weapon lies 50 m away.
    uint64_t main = get<uint64_t>(g_weapons.manager + 0x88);
    put<uint64_t>(g_weapons.manager + 0x88, 0);
    place(g_weapons.weapon, 150.5f, 200, 31);
    Copy pistol_copy;
    pistol_copy.add_drawable(w.drawables[0]);

    check(run_frames(3), "three frames before the player exists");
    set_player(g_weapons.ped);
    check(run_frames(120), "two seconds of frames: several watchdog passes");
    const std::string wait_registered =
        "brennik: [WAIT] target='0xDEAD0001' glb='gun.glb' joaat32=0xDEAD0001 keys_probed=1 stores_ok=3 "
        "(registered in DrawableStore[40] key=0x00000000dead0001 (not loaded)) | equipped_parts=[";
    const std::string wait_unknown =
        "brennik: [WAIT] target='0x0000000100000001' glb='gun.glb' joaat32=0x00000001 keys_probed=1 stores_ok=3 "
        "(not in DrawableStore/FragmentStore/DwdStore map) | equipped_parts=[";
    const std::string err = strf("brennik: mapping '0x%08X' (missing.glb) -> ERR: 'missing.glb' not found in mods\\weapon_models\\",
                                 pistol_hash);
    std::string log = log_text();
    check(count_lines_with(log, wait_registered + "]") == 1, "the registered model waits, logged once");
    check(count_lines_with(log, wait_unknown + "]") == 1, "the unknown 64-bit hash waits, logged once");
    check(count_lines_with(log, err) == 1, "the missing .glb is logged once");
    check(count_lines_with(log, "brennik: APPLIED") == 0, "nothing installed");
    check(pistol_copy.differences() == 0, "the pistol is untouched");

    // The player equips a weapon: the list of equipped parts changes, so each wait is logged again.
    put<uint64_t>(g_weapons.manager + 0x88, main);
    place(g_weapons.weapon, 100.5f, 200, 31);
    check(run_frames(120), "two more seconds");
    log = log_text();
    std::string parts = strf("w_pi_pistol_mag1 (0x%08X), 0x%08X]", WEAPON_MODEL, NEARBY_MODEL);
    check(count_lines_with(log, wait_registered + parts) == 1, "the registered model's wait again, with the parts");
    check(count_lines_with(log, wait_unknown + parts) == 1, "the unknown hash's wait again, with the parts");
    check(count_lines_with(log, "[WAIT]") == 4, "four wait lines in all");
    check(count_lines_with(log, err) == 1, "the missing .glb still logged once (the pistol is skipped)");
    print_block("log", log);
    finish();
}

// ---- make demo ----

namespace {

struct Box {
    float lo[3], hi[3];  // game axes: x forward, y left, z up; metres
};

// A model of closed boxes in a .glb: eight corners a box (corner c takes the high x for bit 0,
// high y for bit 1, high z for bit 2), uvs projected from the side, one material with the checker
// as its base colour. The file's axes are glTF's (y up): a game point (x, y, z) is stored as
// (x, z, -y), which the reader turns back.
std::string boxes_glb(const std::vector<Box>& boxes, uint8_t r, uint8_t g, uint8_t b) {
    static const uint8_t TRI[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                       {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    std::string bin;
    auto f32 = [&](float v) { bin.append(reinterpret_cast<const char*>(&v), 4); };
    for (const Box& x : boxes)
        for (int c = 0; c < 8; c++) {
            float p[3];
            for (int a = 0; a < 3; a++) p[a] = (c >> a) & 1 ? x.hi[a] : x.lo[a];
            f32(p[0]), f32(p[2]), f32(-p[1]);
        }
    size_t uv_at = bin.size();
    for (const Box& x : boxes)
        for (int c = 0; c < 8; c++) f32(float(c & 1) + 0.5f * ((c >> 1) & 1)), f32(float((c >> 2) & 1));
    size_t idx_at = bin.size();
    for (size_t k = 0; k < boxes.size(); k++)
        for (auto& t : TRI)
            for (uint8_t i : t) {
                uint16_t v = uint16_t(8 * k + i);
                bin.append(reinterpret_cast<const char*>(&v), 2);
            }
    while (bin.size() % 4) bin += char(0);
    size_t img_at = bin.size();
    bin += rig_checker_png(8, 8, r, g, b);
    size_t img_len = bin.size() - img_at;
    while (bin.size() % 4) bin += char(0);
    int verts = int(8 * boxes.size()), indices = int(36 * boxes.size());
    std::string json = strf(
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":%zu}],"bufferViews":[)"
        R"({"buffer":0,"byteOffset":0,"byteLength":%zu},{"buffer":0,"byteOffset":%zu,"byteLength":%zu},)"
        R"({"buffer":0,"byteOffset":%zu,"byteLength":%d},{"buffer":0,"byteOffset":%zu,"byteLength":%zu}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":%d,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5126,"count":%d,"type":"VEC2"},)"
        R"({"bufferView":2,"componentType":5123,"count":%d,"type":"SCALAR"}],)"
        R"("images":[{"bufferView":3,"mimeType":"image/png"}],"textures":[{"source":0}],)"
        R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],)"
        R"("meshes":[{"name":"blaster","primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"indices":2,"material":0}]}],)"
        R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}]})",
        bin.size(), uv_at, uv_at, idx_at - uv_at, idx_at, 2 * indices, img_at, img_len, verts, verts, indices);
    return rig_glb(json, bin);
}

// A chunky blaster within the pistol's 0.2 m: body, barrel with a muzzle ring, sight, grip and
// a power cell under the barrel.
const std::vector<Box> BLASTER = {
    {{-0.10f, -0.020f, 0.000f}, {0.06f, 0.020f, 0.045f}},   // body
    {{0.06f, -0.010f, 0.012f}, {0.17f, 0.010f, 0.032f}},    // barrel
    {{0.17f, -0.016f, 0.006f}, {0.19f, 0.016f, 0.038f}},    // muzzle ring
    {{-0.04f, -0.006f, 0.045f}, {0.02f, 0.006f, 0.065f}},   // sight
    {{-0.09f, -0.016f, -0.110f}, {-0.05f, 0.016f, 0.000f}}, // grip
    {{0.00f, -0.012f, -0.030f}, {0.12f, 0.012f, 0.000f}},   // power cell
};

struct Demo {
    Copy pistol_copy;
    Picture original;
    bool prepared = false;
    std::string pictures;  // the pictures' name prefix
};
Demo g_demo;

void show_picture(const std::string& what, const Picture& p) {
    check(p.ok && p.triangles > 0 && p.drawn_pixels > 0, "%s: %s", what.c_str(), p.summary().c_str());
}

}  // namespace

namespace standin {

void weapon_demo_prepare(const char* pictures) {
    g_demo.pictures = pictures;
    std::wstring mods = game_folder() + L"mods\\";
    CreateDirectoryW(mods.c_str(), nullptr);
    CreateDirectoryW((mods + L"weapon_models").c_str(), nullptr);
    check(write_whole_file(mods + L"weapon_models\\blaster.glb", boxes_glb(BLASTER, 40, 160, 230)),
          "mods\\weapon_models\\blaster.glb: %zu boxes with a checker texture, made here from source", BLASTER.size());
    std::string config = strf("enabled = true\n\n[[replace]]\nmodel = \"w_pi_pistol\"\nglb = \"blaster.glb\"\n");
    check(write_whole_file(mods + L"weapon_models.toml", config), "mods\\weapon_models.toml maps the game's w_pi_pistol to it");
    rig_plant_files();
    const PlantedWorld& w = plant_weapon_world();
    plant_weapons(w);
    plant_textures();
    plant_flush_routes(false);
    const PlantedDrawable& pistol = w.drawables[0];
    // The pistol is the weapon in the player's hand.
    uint64_t holder = get<uint64_t>(g_weapons.weapon + 56);
    put<uint64_t>(holder + 424, pistol.drawable);
    g_demo.pistol_copy.add_drawable(pistol);
    g_demo.prepared = true;
    g_demo.original = render_drawable_png(pistol.drawable, picture_path(g_demo.pictures + "_1_original"), PositionHeader::Game,
                                          bound_diffuse);
    show_picture("the pistol as the game has it (pictures\\" + g_demo.pictures + "_1_original.png)", g_demo.original);
}

void weapon_demo_replace() {
    if (!g_demo.prepared) return;
    const PlantedDrawable& pistol = plant_weapon_world().drawables[0];
    set_player(g_weapons.ped);
    note("the player exists: the mod's start hook loads its mapping and the watchdog applies it");
    check(rig_frames_until("brennik: APPLIED 'blaster.glb'", 1, 300), "the blaster replaced the pistol");
    run_frames(20);
    check(g_demo.pistol_copy.differences() > 0, "%zu bytes of the pistol's buffers now hold the blaster",
          g_demo.pistol_copy.differences());
    check(is_created_texture(get<uint64_t>(diffuse_value_at(pistol))), "its diffuse sampler shows the blaster's texture");
    Picture replaced =
        render_drawable_png(pistol.drawable, picture_path(g_demo.pictures + "_2_replaced"), PositionHeader::Packed, bound_diffuse);
    show_picture("the pistol's drawable showing the blaster (pictures\\" + g_demo.pictures + "_2_replaced.png)", replaced);
    check(replaced.textured_pixels > replaced.drawn_pixels / 2,
          "the blaster is drawn with its bound checker texture (%zu of %zu pixels)", replaced.textured_pixels,
          replaced.drawn_pixels);
    check(replaced.ok && g_demo.original.ok && !(replaced.image == g_demo.original.image),
          "the replaced picture differs from the original");
    dll().queue_action("dump_weapon_hashes", 18);
    run_frames(3);
    print_block("equipped_weapon_hashes.txt", read_whole_file(game_folder() + L"equipped_weapon_hashes.txt"));
}

void weapon_demo_restored() {
    if (!g_demo.prepared) return;
    const PlantedDrawable& pistol = plant_weapon_world().drawables[0];
    check(g_demo.pistol_copy.differences() == 0, "after unload the pistol's memory equals the copy taken before (%zu bytes differ)",
          g_demo.pistol_copy.differences());
    Picture restored =
        render_drawable_png(pistol.drawable, picture_path(g_demo.pictures + "_3_restored"), PositionHeader::Game, bound_diffuse);
    show_picture("the pistol restored (pictures\\" + g_demo.pictures + "_3_restored.png)", restored);
    check(restored.ok && g_demo.original.ok && restored.image == g_demo.original.image,
          "the restored picture equals the original, pixel for pixel");
}

}  // namespace standin
