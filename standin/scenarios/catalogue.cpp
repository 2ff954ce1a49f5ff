// The mod's model catalogue through the real DLL: the .glb files of mods\weapon_models\ and
// mods\models\ listed at start, a mapped file converted once when the apply pass first needs it,
// a later load answered from the cache (one FindFirstFileW on the file, no read), and a touched
// file (a new last-write time) converted again.
//
// The game's import cells of the file functions are filled with recorders that forward to
// kernel32, so the scenario sees every FindFirstFileW the DLL makes and on which path.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "host/imports.h"
#include "lib/record.h"
#include "lib/scenario.h"
#include "game/weapons.h"
#include "lib/weapon_rig.h"

using namespace standin;

namespace {

Recorder<std::wstring> find_first_calls;

HANDLE WINAPI recording_find_first(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
    find_first_calls.add(pattern ? std::wstring(pattern) : std::wstring());
    return FindFirstFileW(pattern, data);
}

void plant_file_imports() {
    fill_imports({IMPORT_GET_FILE_ATTRIBUTES, IMPORT_CREATE_DIRECTORY, IMPORT_DELETE_FILE, IMPORT_MOVE_FILE,
                  IMPORT_FIND_NEXT_FILE, IMPORT_FIND_CLOSE});
    set_import(IMPORT_FIND_FIRST_FILE, reinterpret_cast<const void*>(&recording_find_first));
    rig_plant_texture_routines();
}

// A .glb of one triangle with one material (a red base colour factor, no image).
std::string triangle_glb() {
    std::string json =
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":36}],)"
        R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]}],)"
        R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1]}}],)"
        R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}]})";
    const float pos[9] = {0, 0, 0, 0.1f, 0, 0, 0, 0.1f, 0};
    return rig_glb(json, std::string(reinterpret_cast<const char*>(pos), sizeof pos));
}

size_t count_calls_ending(const std::vector<std::wstring>& calls, const std::wstring& tail) {
    size_t n = 0;
    for (const std::wstring& c : calls) n += c.size() >= tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0;
    return n;
}

size_t reads_of(const std::wstring& tail) { return count_calls_ending(created_files(), tail); }

// Runs frames until the log holds `want` lines with `part` (the watchdog applies every 250 ms).
bool frames_until(const std::string& part, size_t want, int max_frames) {
    for (int i = 0; i < max_frames; i += 10) {
        if (count_lines_with(log_text(), part) >= want) return true;
        if (!run_frames(10)) return false;
    }
    return count_lines_with(log_text(), part) >= want;
}

}  // namespace

SCENARIO(catalogue_lists_and_converts_once) {
    std::wstring mods = game_folder() + L"mods\\";
    CreateDirectoryW(mods.c_str(), nullptr);
    CreateDirectoryW((mods + L"weapon_models").c_str(), nullptr);
    CreateDirectoryW((mods + L"models").c_str(), nullptr);
    CreateDirectoryW((mods + L"weapon_models\\folder.glb").c_str(), nullptr);
    std::wstring gun = mods + L"weapon_models\\Gun.glb";
    check(write_whole_file(gun, triangle_glb()), "mods\\weapon_models\\Gun.glb written");
    write_whole_file(mods + L"weapon_models\\notes.glb.txt", "not a model");
    write_whole_file(mods + L"models\\gun.GLB", "the same name in the second folder");
    write_whole_file(mods + L"models\\Extra.glb", triangle_glb());
    std::string config = strf("enabled = true\n[[replace]]\nhash = \"0x%08x\"\nglb = \"Gun.glb\"\n",
                              joaat_lower("w_pi_pistol"));
    check(write_whole_file(mods + L"weapon_models.toml", config), "a mapping of w_pi_pistol to Gun.glb");

    plant_file_imports();
    boot();
    const PlantedWorld& world = plant_weapon_world();
    // The pistol's vertex data as the game streams it in, written back later: the game streaming
    // the model in again, which drops the mod's install on it so that the next pass installs anew.
    std::vector<std::pair<uint64_t, std::string>> streamed;
    for (const PlantedGeometry& g : world.drawables[0].geometries)
        streamed.push_back({g.vertex_data, std::string(reinterpret_cast<const char*>(g.vertex_data), g.vertex_data_size)});
    auto stream_in_again = [&] {
        for (const auto& [at, bytes] : streamed) std::memcpy(reinterpret_cast<void*>(at), bytes.data(), bytes.size());
    };
    check(run_frames(3), "three frames before the player exists");
    rig_enter_player();

    // The listing: files only, ".glb" names, the first folder winning the clash with gun.GLB.
    check(frames_until("brennik: scanned weapon_models/ ->", 1, 60), "the folders were scanned");
    std::string log = log_text();
    check(count_lines_with(log, "brennik: scanned weapon_models/ -> 2 .glb file(s)") >= 1,
          "two .glb files listed (Gun.glb, Extra.glb)");
    std::vector<std::wstring> finds = find_first_calls.all();
    check(count_calls_ending(finds, L"mods\\weapon_models\\*") >= 1 && count_calls_ending(finds, L"mods\\models\\*") >= 1,
          "both folders listed through the game's FindFirstFileW with the pattern \\*");

    // The first pass that needs Gun.glb converts it: one read of the file, one log line.
    check(frames_until("brennik: cached 'Gun.glb'", 1, 120), "Gun.glb was converted");
    check(count_lines_with(log_text(), "brennik: cached 'Gun.glb' (3 verts, 1 tris, 1 mat(s), 0 decoded tex") == 1,
          "its log line counts 3 vertices, 1 triangle, 1 material");
    check(reads_of(L"mods\\weapon_models\\Gun.glb") == 1, "the file was opened once");

    // Asked again (the game streamed the pistol in again, so the next pass installs anew): the
    // cache answers, after one FindFirstFileW on the file for its size and time, without reading it.
    size_t stamps = count_calls_ending(find_first_calls.all(), L"mods\\weapon_models\\Gun.glb");
    size_t applied = count_lines_with(log_text(), "brennik: APPLIED 'Gun.glb'");
    stream_in_again();
    check(frames_until("brennik: APPLIED 'Gun.glb'", applied + 1, 120), "the pistol streamed in again got Gun.glb again");
    check(count_calls_ending(find_first_calls.all(), L"mods\\weapon_models\\Gun.glb") > stamps,
          "the file's size and time were asked for again");
    check(count_lines_with(log_text(), "brennik: cached 'Gun.glb'") == 1, "no second conversion");
    check(reads_of(L"mods\\weapon_models\\Gun.glb") == 1, "and no second read");

    // Touched: the next load converts again.
    check(rig_touch(gun), "Gun.glb's last-write time moved an hour on");
    stream_in_again();
    check(frames_until("brennik: cached 'Gun.glb'", 2, 120), "the touched file was converted again");
    check(reads_of(L"mods\\weapon_models\\Gun.glb") == 2, "after a second read");
    // Texture creation hashes each name through the game: the diffuse and the flat texture of each
    // conversion, numbered on (the stand-in's asset table is empty, so the game takes none).
    std::string names;
    for (const std::string& n : rig_hashed_texts.all()) names += n + " ";
    check_text(names, "brnk_d_1 brnk_f_2 brnk_d_3 brnk_f_4 ", "the textures' names, the reconversion's under the next numbers");
    InputStats s = input_stats();
    check(s.calls == s.intact, "every cheat-input call reached the game's handler intact");
    print_block("log", log_text());
    finish();
}
