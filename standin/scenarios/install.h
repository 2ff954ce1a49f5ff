// The weapon-model replacement shown end to end, for `make demo`: the stand-in game with a
// weapon whose model the bundled mapping replaces with a .glb made here from source (a small
// textured blaster of boxes), pictures of the drawable rendered from the game's own buffers
// before, while replaced and after unload, and the hash report.
#pragma once

namespace standin {

// Before boot: writes mods\weapon_models.toml and mods\weapon_models\blaster.glb into the game
// folder, plants the weapon world, the player's pools, textures, the flush routes and the game's
// file functions, and pictures the pistol as the game has it. The pictures are named
// pictures\<pictures>_<n>_<what>.png.
void weapon_demo_prepare(const char* pictures = "weapon");
// While the framework runs: lets the player exist, waits for the replacement, pictures it, shows
// the report and the replacement's memory changes.
void weapon_demo_replace();
// After quarn_unload: pictures the pistol again and compares its memory with the copy taken
// before the install.
void weapon_demo_restored();

}  // namespace standin
