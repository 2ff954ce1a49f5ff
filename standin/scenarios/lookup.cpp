// A mapping's target found in the stand-in's asset stores through the real DLL: by hash, by a
// model name whose hash the store is keyed by, and by a model name the store keys under a hash
// the name does not give, which only the scan of the stores' slots by resource name finds.
#include <windows.h>

#include <cstring>
#include <string>

#include "game/game.h"
#include "host/host.h"
#include "lib/scenario.h"
#include "game/weapons.h"
#include "lib/weapon_rig.h"

using namespace standin;

namespace {

// The drawable store's descriptor and its hash entries (16 bytes: u64 key, u32 slot, u32 next).
constexpr uint64_t DRAWABLE_STORE = 0xA92E7D0;
constexpr uint64_t STORE_ENTRIES = 0x80;

// Gives the store's entry of `key` another key: the game registered the model under a hash that
// none of its name's hashes give. Returns whether the entry was there.
bool rekey(uint64_t key, uint64_t new_key) {
    uint64_t entries = get<uint64_t>(game_base() + DRAWABLE_STORE + STORE_ENTRIES);
    for (uint32_t e = 0; e < 64; e++) {
        if (get<uint64_t>(entries + 16 * e) != key) continue;
        std::memcpy(reinterpret_cast<void*>(entries + 16 * e), &new_key, 8);
        return true;
    }
    return false;
}

}  // namespace

SCENARIO(lookup_targets_by_hash_and_by_name) {
    uint32_t pistol = joaat_lower("w_pi_pistol"), mag = joaat_lower("w_pi_pistol_mag1"),
             scope = joaat_lower("w_at_scope_small");
    std::string mappings = strf(
        "[[replace]]\nhash = \"0x%08X\"\nglb = \"gun.glb\"\n"
        "[[replace]]\nmodel = \"W_AT_SCOPE_SMALL.ydr\"\nglb = \"gun.glb\"\n"
        "[[replace]]\nmodel = \"w_pi_pistol_mag1\"\nglb = \"gun.glb\"\n",
        pistol);
    check(rig_write_mods(mappings, {{"gun.glb", rig_quad_glb("")}}),
          "mappings: w_pi_pistol by hash, the scope and the magazine by model name");
    rig_plant_files();
    boot();
    const PlantedWorld& w = plant_weapon_world();
    rig_plant_texture_routines();
    check(rekey(mag, 0x9A3E00D1C0DEull), "the magazine is registered under a key its name does not give");
    check(run_frames(3), "three frames before the player exists");
    rig_enter_player();
    check(rig_frames_until("brennik: APPLIED", 4), "four installs");

    const PlantedDrawable& pistol_d = w.drawables[0];
    const PlantedDrawable& mag_d = w.drawables[1];
    const PlantedDrawable& scope_a = w.drawables[5];
    const PlantedDrawable& scope_b = w.drawables[6];
    auto applied = [](const std::string& target, const char* store, uint64_t key, uint64_t drawable) {
        return strf("brennik: APPLIED 'gun.glb' -> '%s' via %s hash=0x%016llx drw=0x%llx (4 verts, 2 tris, mats=1)",
                    target.c_str(), store, (unsigned long long)key, (unsigned long long)drawable);
    };
    check(rig_count_lines(applied(strf("0x%08X", pistol), "DrawableStore", pistol, pistol_d.drawable)) == 1,
          "by hash: the pistol in the drawable store, under its key");
    check(rig_count_lines(applied(strf("w_at_scope_small (0x%08X)", scope), "DwdStore", scope, scope_a.drawable)) == 1 &&
              rig_count_lines(applied(strf("w_at_scope_small (0x%08X)", scope), "DwdStore", scope, scope_b.drawable)) == 1,
          "by name through the name's hash: both drawables of the scope's dictionary, the name normalised");
    check(rig_count_lines(applied(strf("w_pi_pistol_mag1 (0x%08X)", mag), "DrawableStore", 0, mag_d.drawable)) == 1,
          "by name through the slots' resource names: the magazine, found without a key");
    for (const PlantedDrawable* d : {&pistol_d, &mag_d, &scope_a, &scope_b}) {
        // The model's one mesh went into the drawable's largest geometry.
        const PlantedGeometry* g = &d->geometries[0];
        for (const PlantedGeometry& x : d->geometries)
            if (x.vertex_count > g->vertex_count) g = &x;
        check(get<uint32_t>(g->declaration + 312) >> 10 == 4, "%s at 0x%llx: its geometry now counts the quad's 4 vertices",
              d->name.c_str(), (unsigned long long)d->drawable);
    }
    InputStats st = input_stats();
    check(st.calls == st.intact, "every cheat-input call reached the game's handler intact");
    print_block("log", log_text());
    finish();
}
