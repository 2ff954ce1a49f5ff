// The DLL run by a host whose game image has no import cells for the file functions (another game
// build, a host without a GameTable): every cell stays 0, so the folder, attribute, move and
// delete functions come from kernelbase.dll's or kernel32.dll's exports. The mods folder, the
// template and both copies of the report are written whole and no temporary file is left; a
// write that cannot happen is logged as failed.
#include <windows.h>

#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

constexpr uint64_t PLAYER_GLOBAL = 0xAB56E38;

std::wstring mods() { return game_folder() + L"mods\\"; }

bool is_folder(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Every ".tmp" file left anywhere under the game folder.
std::vector<std::wstring> temporary_files(const std::wstring& folder) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((folder + L"*").c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::wstring name = d.cFileName;
        if (name == L"." || name == L"..") continue;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            for (const std::wstring& t : temporary_files(folder + name + L"\\")) out.push_back(t);
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, L".tmp") == 0) {
            out.push_back(folder + name);
        }
    } while (FindNextFileW(h, &d));
    FindClose(h);
    return out;
}

// The host sets no game table and the game's cells hold 0; the player exists after 3 frames, and
// the report is asked for once the mod has started.
std::string run_without_imports() {
    boot();
    check(run_frames(3), "three frames before the player exists");
    *game_at<uint64_t>(PLAYER_GLOBAL) = 0x7FF000100000ull;
    check(run_frames(10), "ten frames with the player");
    check(dll().queue_action("dump_weapon_hashes", 18) == 0, "dump_weapon_hashes queued");
    check(run_frames(3), "three more frames");
    std::string log = log_text();
    print_block("log", log);
    return log;
}

}  // namespace

SCENARIO(outside_host_files_without_game_imports) {
    check(!is_folder(mods()), "no mods folder before start");
    std::string log = run_without_imports();
    std::vector<std::string> m = log_messages(log);
    check(is_folder(mods()) && is_folder(mods() + L"weapon_models"), "mods and mods\\weapon_models were created");
    std::string tmpl = read_whole_file(mods() + L"weapon_models.toml");
    check(tmpl.rfind("# Brennik \xE2\x80\x94 weapon_models.toml\n", 0) == 0 && tmpl.size() > 1000,
          "mods\\weapon_models.toml holds the template (%zu bytes)", tmpl.size());
    check(count_log_message("brennik: created default mods\\weapon_models.toml") == 1, "and the log says so, once");
    std::string in_mods = read_whole_file(mods() + L"equipped_weapon_hashes.txt");
    std::string in_root = read_whole_file(game_folder() + L"equipped_weapon_hashes.txt");
    check(in_mods.rfind("# Brennik \xE2\x80\x94 Equipped Weapon & Attachment Hashes\n", 0) == 0 && in_mods == in_root,
          "both copies of the report were written, the same (%zu bytes)", in_mods.size());
    size_t dumped = 0;
    for (const std::string& s : m) dumped += s.rfind("brennik: dumped ", 0) == 0 && s.find("(mods=true, root=true)") != std::string::npos;
    check(dumped == 1, "the report's line says both writes succeeded");
    std::vector<std::wstring> left = temporary_files(game_folder());
    check(left.empty(), "no temporary file left behind (%zu)", left.size());
    for (const std::wstring& t : left) note("left: %s", narrow(t).c_str());
}

SCENARIO(outside_host_failed_writes_logged) {
    // A file named mods where the folder should be: nothing can be written below it.
    check(write_whole_file(game_folder() + L"mods", "not a folder"), "a file named mods planted");
    std::string log = run_without_imports();
    check(count_log_message("brennik: could not write mods\\weapon_models.toml") == 1,
          "the template's failed write is logged as failed");
    check(count_log_message("brennik: created default mods\\weapon_models.toml") == 0, "and not as created");
    std::vector<std::string> m = log_messages(log);
    size_t dumped = 0;
    for (const std::string& s : m) dumped += s.rfind("brennik: dumped ", 0) == 0 && s.find("(mods=false, root=true)") != std::string::npos;
    check(dumped == 1, "the report's line says the copy in mods failed and the one in the game folder was written");
    check(file_exists(game_folder() + L"equipped_weapon_hashes.txt"), "the game folder's copy exists");
    check_text(read_whole_file(game_folder() + L"mods"), "not a folder", "the file named mods is untouched");
    check(temporary_files(game_folder()).empty(), "no temporary file left behind");
}
