// A weapon install through the real DLL, for scenarios that look at what happens around one: the
// GPU flush, texture creation, the lookup of a mapping's target. The rig writes the mapping file
// and a model into the scenario's game folder, fills the game's import cells of the file
// functions, plants the weapon world (game/weapons.h) and lets a player exist; the mod's
// watchdog then installs the mapped model on the store drawables.
//
//     rig_write_mods("[[replace]]\nhash = \"0x...\"\nglb = \"gun.glb\"\n", {{"gun.glb", rig_quad_glb(...)}});
//     rig_plant_files();
//     boot();
//     const PlantedWorld& w = plant_weapon_world();
//     rig_plant_texture_routines();
//     rig_enter_player();
//     check(rig_frames_until("brennik: APPLIED", 1), ...);
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/record.h"

namespace standin {

// An RGBA checker of w x h pixels: (r, g, b) where x + y is odd, white elsewhere; rows top to
// bottom, four bytes a pixel.
std::vector<uint8_t> rig_checker_pixels(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b);
// Those pixels as a PNG (colour type 6, 8 bits, one stored DEFLATE block).
std::string rig_checker_png(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b);
// A .glb of `quads` 4 cm x 3 cm quads side by side (5 cm apart along x) with uvs and one material;
// with `png` not empty the material's base colour is that image, else a plain base colour factor.
std::string rig_quad_glb(const std::string& png, int quads = 1);
// The glTF binary container around `json` (padded here with spaces) and `bin` (4-byte aligned
// already, as the JSON's byte lengths count it): the 12-byte header, the JSON and the BIN chunk.
std::string rig_glb(std::string json, const std::string& bin);

// Moves a file's last-write time one hour on without changing its bytes.
bool rig_touch(const std::wstring& path);
// <game folder>\mods\weapon_models.toml ("enabled = true" and then `mappings`) and each model as
// <game folder>\mods\weapon_models\<name>.
bool rig_write_mods(const std::string& mappings, const std::vector<std::pair<std::string, std::string>>& models);
std::wstring rig_model_path(const std::string& name);

// The game's import cells of the file functions, filled with kernel32's (before boot).
void rig_plant_files();
// The game's text hash (joaat of the lower-cased text, each text recorded) and texture binding's
// routines as a game whose shaders hold no texture of their own answers them.
void rig_plant_texture_routines();
extern Recorder<std::string> rig_hashed_texts;
// The player exists (the player global is set).
void rig_enter_player();

// Lines of the DLL's log holding `part`.
size_t rig_count_lines(const std::string& part);
// Runs frames (5 at a time, at most `max_frames`) until the log holds `want` lines with `part`.
bool rig_frames_until(const std::string& part, size_t want, int max_frames = 300);

}  // namespace standin
