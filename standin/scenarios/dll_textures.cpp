// Texture dictionaries created through the real DLL: converting a mapped .glb whose material has a
// base-colour image makes the mod create its diffuse texture and its flat normal texture in the
// game, each as an in-memory DDS file handed to the stand-in's asset loader (game/textures.h),
// which checks the file before it registers the dictionary. A name whose dictionary the game has
// loaded already is refused before anything reaches the game; names the hash table lists without
// a loaded dictionary are created.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "lib/record.h"
#include "lib/scenario.h"
#include "game/weapons.h"
#include "game/textures.h"
#include "lib/weapon_rig.h"

using namespace standin;

namespace {

// The measured build's texture globals and routines.
constexpr uint64_t TXD_ARRAY = 0xAB42EC0;
constexpr uint64_t TXD_COUNT = 0xAB42ECC;
constexpr uint64_t TXD_HASH_ENTRIES = 0xAB42F08;
constexpr uint64_t TXD_HASH_BUCKETS = 0xAB42F18;
constexpr uint64_t TXD_HASH_BUCKET_COUNT = 0xAB42F20;
constexpr uint64_t ASSET_TABLE = 0x78D5450;
constexpr uint64_t NAME_OBJECT_INIT = 0x1BD1F0;
constexpr uint64_t ASSET_LOADER = 0x274DD60;
constexpr uint32_t SLOT_NONE = 0x3FFFFF;
// The stand-in's hash table holds 64 entries; the loader fills them from 0.
constexpr uint32_t LAST_ENTRY = 63;

// What a load request carried when the game filled its name object: the name and the DDS file.
// The request is built before its name object (the field at +8), so the file is in place then.
struct Handed {
    std::string name;
    std::vector<uint8_t> dds;
};
Recorder<Handed> handed;

uint64_t recording_name_init(uint64_t field, const char* bytes, uint64_t len) {
    uint64_t request = field - 8;
    uint64_t dds = get<uint64_t>(request + 24);
    uint32_t n = get<uint32_t>(request + 32);
    Handed h{std::string(bytes, len), {}};
    if (dds && n <= 128 + 4096ull * 4096 * 4) h.dds.assign(reinterpret_cast<const uint8_t*>(dds), reinterpret_cast<const uint8_t*>(dds) + n);
    handed.add(h);
    std::memcpy(reinterpret_cast<void*>(field), &bytes, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(field) + 8, &len, 8);
    return field;
}

// The game's own dictionary of a name, loaded before the mod runs (a level's textures): through
// the loader, as the game registers its dictionaries.
bool preload(const std::string& name) {
    static std::vector<uint8_t> dds;  // the game keeps using the file
    dds.assign(128 + 4, 0);
    auto w = [&](size_t off, uint32_t v) { std::memcpy(&dds[off], &v, 4); };
    std::memcpy(dds.data(), "DDS ", 4);
    w(4, 124), w(8, 0x100F), w(12, 1), w(16, 1), w(20, 4), w(28, 1), w(76, 32), w(80, 0x41), w(88, 32);
    w(92, 0xFF), w(96, 0xFF00), w(100, 0xFF0000), w(104, 0xFF000000u), w(108, 0x1000);
    uint8_t request[64] = {};
    uint64_t hash = joaat_lower(name), at = reinterpret_cast<uint64_t>(dds.data());
    uint32_t len = uint32_t(dds.size()), one = 1;
    std::memcpy(request, &hash, 8);
    std::memcpy(request + 24, &at, 8);
    std::memcpy(request + 32, &len, 4);
    std::memcpy(request + 36, &one, 4);
    request[40] = 1;
    int32_t slot = -1;
    using Loader = uint64_t (*)(uint64_t, int32_t*, uint8_t*);
    return reinterpret_cast<Loader>(game_ptr(ASSET_LOADER))(get<uint64_t>(game_addr(ASSET_TABLE)), &slot, request) == 4 &&
           slot >= 0;
}

// An entry at the end of the hash table, heading its hash's chain, whose slot word names no
// loaded dictionary.
void stale_entry(uint32_t index, const std::string& name, uint32_t slot_word) {
    uint64_t entries = get<uint64_t>(game_addr(TXD_HASH_ENTRIES)), buckets = get<uint64_t>(game_addr(TXD_HASH_BUCKETS));
    uint64_t hash = joaat_lower(name);
    uint64_t bucket = buckets + 4 * (hash % get<uint32_t>(game_addr(TXD_HASH_BUCKET_COUNT)));
    put<uint64_t>(entries + 16 * index, hash);
    put<uint32_t>(entries + 16 * index + 8, slot_word);
    put<uint32_t>(entries + 16 * index + 12, get<uint32_t>(bucket));
    put<uint32_t>(bucket, index);
}

// The stand-in's own reading of its hash table: the slot of the first entry with the name's hash
// and whether the pool holds a dictionary there; -1 when no entry has it.
int64_t registered_slot(const std::string& name) {
    uint64_t entries = get<uint64_t>(game_addr(TXD_HASH_ENTRIES)), buckets = get<uint64_t>(game_addr(TXD_HASH_BUCKETS));
    uint64_t hash = joaat_lower(name);
    uint32_t e = get<uint32_t>(buckets + 4 * (hash % get<uint32_t>(game_addr(TXD_HASH_BUCKET_COUNT))));
    for (int step = 0; e != 0xFFFFFFFF && step < 64; step++) {
        uint64_t entry = entries + 16 * uint64_t(e);
        if (get<uint64_t>(entry) == hash) {
            uint32_t slot = get<uint32_t>(entry + 8) & SLOT_NONE;
            bool loaded = slot < get<uint32_t>(game_addr(TXD_COUNT)) && get<uint64_t>(get<uint64_t>(game_addr(TXD_ARRAY)) + 8ull * slot);
            return loaded ? int64_t(slot) : -1;
        }
        e = get<uint32_t>(entry + 12);
    }
    return -1;
}

uint32_t le32(const std::vector<uint8_t>& d, size_t off) {
    uint32_t v;
    std::memcpy(&v, d.data() + off, 4);
    return v;
}

// The DDS handed over under `name`: its size from the header, and its pixels equal to `pixels`.
void check_dds(const std::string& name, uint32_t w, uint32_t h, const std::vector<uint8_t>& pixels) {
    for (const Handed& x : handed.all()) {
        if (x.name != name) continue;
        const std::vector<uint8_t>& d = x.dds;
        bool header = d.size() == 128 + pixels.size() && std::memcmp(d.data(), "DDS ", 4) == 0 && le32(d, 4) == 124 &&
                      le32(d, 12) == h && le32(d, 16) == w && le32(d, 20) == 4 * w;
        check(header, "%s: a %u x %u DDS of %zu bytes (%zu handed over)", name.c_str(), w, h, 128 + pixels.size(), d.size());
        check(header && std::memcmp(d.data() + 128, pixels.data(), pixels.size()) == 0,
              "%s: its pixels are the image's, R G B A, rows top to bottom", name.c_str());
        return;
    }
    check(false, "%s was handed to the game", name.c_str());
}

std::string names_of(const std::vector<std::string>& texts) {
    std::string s;
    for (const std::string& t : texts)
        if (t.rfind("brnk_", 0) == 0) s += t + " ";
    return s;
}
std::string handed_names() {
    std::string s;
    for (const Handed& h : handed.all()) s += h.name + " ";
    return s;
}

}  // namespace

SCENARIO(textures_created_through_the_dll) {
    std::vector<uint8_t> image = rig_checker_pixels(8, 8, 200, 40, 40);
    std::string glb = rig_quad_glb(rig_checker_png(8, 8, 200, 40, 40));
    check(rig_write_mods(strf("[[replace]]\nhash = \"0x%08X\"\nglb = \"gun.glb\"\n", joaat_lower("w_pi_pistol")),
                         {{"gun.glb", glb}}),
          "gun.glb: a quad whose material's base colour is an 8 x 8 PNG, mapped onto w_pi_pistol");
    rig_plant_files();
    boot();
    plant_weapon_world();
    rig_plant_texture_routines();
    install_texture_game();
    place_stub(NAME_OBJECT_INIT, reinterpret_cast<const void*>(&recording_name_init));

    // The game already has a dictionary named as the mod's first texture will be; and its hash
    // table lists the third and fourth names with slots that hold no loaded dictionary.
    check(preload("brnk_d_1") && registered_slot("brnk_d_1") == 0, "the game's own brnk_d_1 is loaded, in slot 0");
    stale_entry(LAST_ENTRY, "brnk_d_3", 0xFFC00000 | SLOT_NONE);
    stale_entry(LAST_ENTRY - 1, "brnk_f_4", 50);
    handed.clear();
    uint64_t loads = stub_calls(ASSET_LOADER);

    check(run_frames(3), "three frames before the player exists");
    rig_enter_player();
    check(rig_frames_until("brennik: cached 'gun.glb'", 1), "gun.glb was converted");
    check_text(names_of(rig_hashed_texts.all()), "brnk_d_1 brnk_f_2 ", "the mod hashed its two names through the game");
    check(rig_count_lines("brennik: create diffuse texture failed: the game refused: a texture dictionary by that name is loaded") == 1,
          "brnk_d_1 is refused as loaded already");
    check_text(handed_names(), "brnk_f_2 ", "only brnk_f_2 reached the game: the loaded check answered first");
    check(stub_calls(ASSET_LOADER) - loads == 1 && get<uint32_t>(game_addr(TXD_COUNT)) == 2,
          "the loader took the one file it was given (slot count 2)");
    check(registered_slot("brnk_f_2") == 1, "brnk_f_2 is registered in slot 1, with a dictionary in the pool");
    std::vector<uint8_t> flat;
    for (int i = 0; i < 16; i++) flat.insert(flat.end(), {188, 188, 255, 255});
    check_dds("brnk_f_2", 4, 4, flat);
    check(rig_count_lines("brennik: cached 'gun.glb' (4 verts, 2 tris, 1 mat(s), 1 decoded tex, diffuse=false, normal=false)") == 1,
          "the conversion decoded one texture and has no diffuse one");

    // The file changes and is reloaded: the next conversion creates its textures under the next numbers, which the
    // hash table lists without loaded dictionaries.
    check(rig_touch(rig_model_path("gun.glb")), "gun.glb's last-write time moved on");
    handed.clear();
    dll().queue_action("reload_weapon_models", 20);
    check(rig_frames_until("brennik: cached 'gun.glb'", 2), "gun.glb was converted again");
    check_text(names_of(rig_hashed_texts.all()), "brnk_d_1 brnk_f_2 brnk_d_3 brnk_f_4 ", "under brnk_d_3 and brnk_f_4");
    check_text(handed_names(), "brnk_d_3 brnk_f_4 ", "both reached the game");
    check(stub_calls(ASSET_LOADER) - loads == 3 && get<uint32_t>(game_addr(TXD_COUNT)) == 4, "and the loader took both (slot count 4)");
    check(registered_slot("brnk_d_3") == 2 && registered_slot("brnk_f_4") == 3,
          "brnk_d_3 in slot 2 and brnk_f_4 in slot 3, ahead of the entries that named no dictionary");
    check_dds("brnk_d_3", 8, 8, image);
    check_dds("brnk_f_4", 4, 4, flat);
    check(rig_count_lines("brennik: cached 'gun.glb' (4 verts, 2 tris, 1 mat(s), 1 decoded tex, diffuse=true, normal=false)") == 1,
          "the second conversion has its diffuse texture");
    check(rig_count_lines("texture failed") == 1, "no other texture failed");
    check(run_frames(30), "the game runs on");
    print_block("log", log_text());
    finish();
}
