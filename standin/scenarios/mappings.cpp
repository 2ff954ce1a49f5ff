// The mod's mapping file and the key sets of name targets, through the real DLL: the game's string
// hash routine (game +0x20A1950) and name-key routine (game +0x4F66800) of the stand-in game, the
// template written for a missing mods\weapon_models.toml, an existing file read, a locked one left
// alone, and routines whose first bytes are not the expected ones never called.
//
// Each routine starts with its expected bytes: an indirect jump through an address slot that
// follows the compared bytes (the name-key routine first stores two registers in its home space,
// as the game's prologues do). The slot leads to a counting stub at routine + 0x40.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "host/imports.h"
#include "lib/record.h"
#include "lib/scenario.h"
#include "game/code_values.h"

using namespace standin;

using namespace standin::code_values;

namespace {

constexpr uint64_t STRING_HASH = 0x20A1950;
constexpr uint64_t NAME_KEY = 0x4F66800;
constexpr uint64_t PLAYER_GLOBAL = 0xAB56E38;
constexpr uint64_t STUB_DISTANCE = 0x40;


// ---- the routines ----

uint64_t fnv1a64(const std::string& s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// The stand-in's hashes, which scenarios predict: the string hash is FNV-1a over the name; the
// name-key routine answers keys for indexes 0 to 3 and 0 (no key) for the others.
uint64_t predicted_string_hash(const std::string& name) { return fnv1a64(name); }
uint64_t predicted_name_key(uint32_t index, const std::string& name) {
    return index < 4 ? fnv1a64(name) ^ (uint64_t(index + 1) * 0x9E3779B97F4A7C15ull) : 0;
}

struct HashCall {
    std::string name;
    bool tail_zero;  // every byte after the name, to the end of the buffer, was 0
};
struct KeyCall {
    uint32_t index;
    std::string name;
    bool tail_zero;
};
Recorder<HashCall> hash_calls;
Recorder<KeyCall> key_calls;

HashCall read_buffer(const char* buf, size_t size) {
    HashCall c;
    size_t n = strnlen(buf, size);
    c.name.assign(buf, n);
    c.tail_zero = true;
    for (size_t i = n; i < size; i++) c.tail_zero = c.tail_zero && buf[i] == 0;
    return c;
}

uint64_t stand_in_string_hash(const char* buf) {
    HashCall c = read_buffer(buf, 64);
    hash_calls.add(c);
    return predicted_string_hash(c.name);
}

uint64_t stand_in_name_key(uint32_t index, const char* buf) {
    HashCall c = read_buffer(buf, 128);
    key_calls.add(KeyCall{index, c.name, c.tail_zero});
    return predicted_name_key(index, c.name);
}

// Plants a routine: its first bytes, the jump's address slot right after them, and the counting
// stub the slot leads to. `intact` false changes the routine's last compared byte.
void plant_routine(uint64_t off, const uint8_t* code, size_t len, const void* fn, bool intact) {
    make_executable(off, 0x80);
    plant_bytes(off, code, len);
    if (!intact) game_ptr(off)[len - 1] ^= 0xFF;
    uint64_t target = game_base() + off + STUB_DISTANCE;
    std::memcpy(game_ptr(off + len), &target, 8);
    place_stub(off + STUB_DISTANCE, fn);
}

void plant_routines(bool string_hash_intact, bool name_key_intact) {
    plant_routine(STRING_HASH, STRING_HASH_CODE, sizeof STRING_HASH_CODE, (const void*)&stand_in_string_hash,
                  string_hash_intact);
    plant_routine(NAME_KEY, NAME_KEY_CODE, sizeof NAME_KEY_CODE, (const void*)&stand_in_name_key, name_key_intact);
}

// The game's import cells of the file functions the DLL takes from the game (folders, attributes,
// the atomic write's move and delete), filled as the loader fills them.
void plant_file_imports() {
    fill_imports({IMPORT_GET_FILE_ATTRIBUTES, IMPORT_CREATE_DIRECTORY, IMPORT_DELETE_FILE, IMPORT_MOVE_FILE});
}

// ---- the game folder ----

std::wstring mods_folder() { return game_folder() + L"mods\\"; }
std::wstring config_file() { return mods_folder() + L"weapon_models.toml"; }

void write_config(const std::string& text) {
    CreateDirectoryW(mods_folder().c_str(), nullptr);
    check(write_whole_file(config_file(), text), "mods\\weapon_models.toml written before start");
}

// Starts the DLL, lets the player exist so that the mod's start hook runs (and loads the file),
// and runs a few more frames.
void start_with_player() {
    plant_file_imports();
    boot();
    check(run_frames(3), "three frames before the player exists");
    *game_at<uint64_t>(PLAYER_GLOBAL) = 0x7FF000100000ull;
    check(run_frames(10), "ten frames with the player");
}

// The line of the one load, with its counts.
void check_loaded(const std::string& log, bool enabled, size_t mappings) {
    std::string want = strf("brennik: loaded config (enabled=%s, mappings=%zu, stores_readable=", enabled ? "true" : "false",
                            mappings);
    check(count_lines_with(log, want) >= 1, "the log has \"%s...)\"", want.c_str());
}

const char* const TEMPLATE =
    "# Brennik \xE2\x80\x94 weapon_models.toml\n"
    "# Place your custom .glb files in: <game>\\mods\\weapon_models\\\n"
    "#\n"
    "# In-game menu hotkey: F7 (rebindable via [keys] menu = \"...\" in quarn.toml or Key Bindings)\n"
    "# Tip: Press F7 -> \"Dump Equipped Weapon Hashes\" to write equipped_weapon_hashes.txt\n"
    "#      with every active gun & attachment hex hash + exact Blender bounds in meters!\n"
    "\n"
    "enabled = true\n"
    "\n"
    "# Example 1: Replace a gun part by exact hex hash (receiver, barrel, clip, scope, suppressor, grip, flashlight)\n"
    "# [[replace]]\n"
    "# hash = \"0x12345678\"\n"
    "# glb = \"my_suppressor.glb\"\n"
    "# scale = [1.0, 1.0, 1.0]        # or a single float like scale = 1.0\n"
    "# offset = [0.0, 0.0, 0.0]       # meters [X, Y, Z]\n"
    "# rotation = [0.0, 0.0, 0.0]     # degrees [X, Y, Z]\n"
    "# flip_winding = false\n"
    "# auto_align = false\n"
    "# enabled = true\n"
    "#\n"
    "# Example 2: Replace by model name (automatically hashed via GTA JOAAT32 lowercase)\n"
    "# [[replace]]\n"
    "# model = \"w_at_pi_supp\"\n"
    "# glb = \"custom_silencer.glb\"\n"
    "# scale = 1.0\n"
    "# offset = [0.0, 0.0, 0.0]\n"
    "# rotation = [0.0, 0.0, 0.0]\n"
    "# flip_winding = false\n"
    "# enabled = true\n";

// A file with one name target (three variants: w_at_pi_supp, w_at_pi_supp_hi, w_at_pi_supp+hi),
// a hash target and a disabled hash target.
const char* const CONFIG =
    "enabled = true\r\n"
    "[[replace]]\r\n"
    "model = \"W_AT_PI_SUPP.ydr\"\r\n"
    "glb = \"custom_silencer.glb\"\r\n"
    "[[replace]]\r\n"
    "hash = \"0x12345678\"\r\n"
    "glb = \"my_suppressor.glb\"\r\n"
    "scale = 1.5\r\n"
    "[replace.0xABCDEF]\r\n"
    "glb = \"off.glb\"\r\n"
    "enabled = false\r\n";

const char* const VARIANTS[3] = {"w_at_pi_supp", "w_at_pi_supp_hi", "w_at_pi_supp+hi"};

// The name target's key set went through both routines, in the order the mod uses them.
void check_routines_called() {
    std::vector<HashCall> hashes = hash_calls.all();
    check(hashes.size() == 4, "the string hash routine ran 4 times (the name, then each of 3 variants): %zu",
          hashes.size());
    if (hashes.size() == 4) {
        check(hashes[0].name == VARIANTS[0], "first for the name itself: \"%s\"", hashes[0].name.c_str());
        for (int i = 0; i < 3; i++)
            check(hashes[i + 1].name == VARIANTS[i], "then for variant %d: \"%s\"", i, hashes[i + 1].name.c_str());
    }
    bool zero = true;
    for (const HashCall& c : hashes) zero = zero && c.tail_zero;
    check(zero, "each name arrived in a zeroed 64-byte buffer");
    check(stub_calls(STRING_HASH + STUB_DISTANCE) == hashes.size(), "the jump at game +0x20A1950 led every call to it");

    std::vector<KeyCall> keys = key_calls.all();
    check(keys.size() == 48, "the name-key routine ran 16 times for each of 3 variants: %zu", keys.size());
    bool order = keys.size() == 48, tails = true;
    for (size_t i = 0; i < keys.size() && order; i++) {
        order = keys[i].index == i % 16 && keys[i].name == VARIANTS[i / 16];
        tails = tails && keys[i].tail_zero;
    }
    check(order, "indexes 0 to 15 for each variant in turn");
    check(tails, "each variant arrived in a zeroed 128-byte buffer");
    check(stub_calls(NAME_KEY + STUB_DISTANCE) == keys.size(), "the jump at game +0x4F66800 led every call to it");
}

}  // namespace

SCENARIO(mappings_template_created) {
    plant_routines(true, true);
    check(!file_exists(config_file()), "no mods\\weapon_models.toml before start");
    start_with_player();
    std::string log = log_text();
    check(count_lines_with(log, "brennik: created default mods\\weapon_models.toml") == 1,
          "the log says the template was created, once");
    check_loaded(log, true, 0);
    check_text(read_whole_file(config_file()), TEMPLATE, "mods\\weapon_models.toml is the template, byte for byte");
    check(file_exists(mods_folder() + L"weapon_models"), "the folder mods\\weapon_models exists");
    check(hash_calls.size() == 0 && key_calls.size() == 0, "no mapping, so no routine was called");
    print_block("log", log);
    finish();
}

SCENARIO(mappings_file_read) {
    plant_routines(true, true);
    write_config(CONFIG);
    start_with_player();
    std::string log = log_text();
    check(count_lines_with(log, "created default") == 0, "no template written over the existing file");
    check_loaded(log, true, 3);
    check_text(read_whole_file(config_file()), CONFIG, "the file is unchanged");
    check_routines_called();
    print_block("log", log);
    finish();
}

SCENARIO(mappings_locked_file_kept) {
    plant_routines(true, true);
    write_config(CONFIG);
    // An editor holding the file open without sharing it: it cannot be read, nor replaced.
    HANDLE lock = CreateFileW(config_file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(lock != INVALID_HANDLE_VALUE, "the file is held open without sharing");
    start_with_player();
    std::string log = log_text();
    check(count_lines_with(log, "created default") == 0, "no template written");
    check(count_lines_with(log, "brennik: mods\\weapon_models.toml exists but cannot be read; left unchanged") == 1,
          "the log says the file was left as it is");
    check_loaded(log, true, 0);
    CloseHandle(lock);
    check_text(read_whole_file(config_file()), CONFIG, "after the editor let go, the player's file is intact");
    check(!file_exists(config_file() + L".tmp"), "no temporary file left behind");
    print_block("log", log);
    finish();
}

SCENARIO(mappings_keys_bytes_differ) {
    plant_routines(false, false);
    write_config(CONFIG);
    start_with_player();
    std::string log = log_text();
    check_loaded(log, true, 3);
    check(hash_calls.size() == 0 && stub_calls(STRING_HASH + STUB_DISTANCE) == 0,
          "the string hash routine, whose last compared byte differs, was never called");
    check(key_calls.size() == 0 && stub_calls(NAME_KEY + STUB_DISTANCE) == 0,
          "the name-key routine, whose last compared byte differs, was never called");
    print_block("log", log);
    finish();
}

SCENARIO(mappings_keys_name_key_differs) {
    plant_routines(true, false);
    write_config(CONFIG);
    start_with_player();
    check_loaded(log_text(), true, 3);
    check(hash_calls.size() == 4, "the string hash routine still ran for the name and its 3 variants: %zu",
          hash_calls.size());
    check(key_calls.size() == 0, "the name-key routine was never called");
    finish();
}
