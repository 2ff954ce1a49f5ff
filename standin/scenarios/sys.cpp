// System services through the real DLL and Wine's own modules: the vectored handler found through
// a real export forwarder (and faults of the stand-in's own code left alone), the game's import
// cells at the measured build's offsets or behind a GameTable, whole-file reads at their limit,
// atomic writes with MoveFileExW from the cell, from the kernel or failing, folders made one level at a time,
// and an executable path too long for the game folder.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "host/imports.h"
#include "lib/pages.h"
#include "lib/record.h"
#include "lib/scenario.h"
#include "game/world.h"

using namespace standin;

namespace {

Recorder<std::wstring> created_dirs, moves, deletes;

BOOL WINAPI counting_create_directory(LPCWSTR p, LPSECURITY_ATTRIBUTES sa) {
    created_dirs.add(p);
    return CreateDirectoryW(p, sa);
}
BOOL WINAPI counting_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    moves.add(std::wstring(from) + L" -> " + to);
    return MoveFileExW(from, to, flags);
}
BOOL WINAPI counting_delete(LPCWSTR p) {
    deletes.add(p);
    return DeleteFileW(p);
}

std::atomic<int> failed_moves{0};
BOOL WINAPI failing_move(LPCWSTR, LPCWSTR, DWORD) {
    failed_moves++;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// Fills the twelve cells with Wine's functions (the folder, move and delete functions through
// recording wrappers); a cell named in `empty` stays 0.
void plant_imports(std::initializer_list<int> empty = {}) {
    fill_all_imports();
    set_import(IMPORT_CREATE_DIRECTORY, (const void*)&counting_create_directory);
    set_import(IMPORT_DELETE_FILE, (const void*)&counting_delete);
    set_import(IMPORT_MOVE_FILE, (const void*)&counting_move);
    for (int slot : empty) set_import(slot, nullptr);
}

bool has_message(const std::string& log, const std::string& m) {
    std::vector<std::string> all = log_messages(log);
    return std::find(all.begin(), all.end(), m) != all.end();
}

bool is_dir(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring mods() { return game_folder() + L"mods"; }
std::wstring weapon_models_toml() { return game_folder() + L"mods\\weapon_models.toml"; }

// Boots, lets the player exist so that the mod's start hook runs (it writes the mapping
// template when mods\weapon_models.toml cannot be read), and runs a few more frames.
void start_with_player(const LinkSetup& setup = LinkSetup()) {
    boot(setup);
    check(run_frames(3), "three frames before the player exists");
    *game_at<uint64_t>(PLAYER_GLOBAL) = 0x7FF000100000ull;
    check(run_frames(10), "ten frames with the player");
}

// ---- a fault in the stand-in's own code ----

// Loads 8 bytes from rcx; the load is 3 bytes long (48 8B 01) and starts at the label.
extern "C" uint64_t standin_probe_load(const void* p);
extern "C" const uint8_t standin_probe_load_at[];
__asm__(R"(
    .text
    .globl standin_probe_load
    .globl standin_probe_load_at
standin_probe_load:
standin_probe_load_at:
    movq (%rcx), %rax
    retq
)");

std::atomic<int> own_faults{0};

// Registered last: sees an access violation only when every handler before it passed it on.
LONG CALLBACK own_handler(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    if (e->ContextRecord->Rip != reinterpret_cast<DWORD64>(standin_probe_load_at)) return EXCEPTION_CONTINUE_SEARCH;
    own_faults++;
    e->ContextRecord->Rax = 0x5AFE;
    e->ContextRecord->Rip += 3;  // past the load
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The text of a module's export for `name` when it is a forwarder, else "".
std::string forwarder_of(HMODULE m, const char* name) {
    auto* base = reinterpret_cast<const uint8_t*>(m);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& d = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + d.VirtualAddress);
    auto* names = reinterpret_cast<const uint32_t*>(base + exp->AddressOfNames);
    auto* ords = reinterpret_cast<const uint16_t*>(base + exp->AddressOfNameOrdinals);
    auto* fns = reinterpret_cast<const uint32_t*>(base + exp->AddressOfFunctions);
    for (DWORD i = 0; i < exp->NumberOfNames; i++) {
        if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), name) != 0) continue;
        uint32_t rva = fns[ords[i]];
        if (rva >= d.VirtualAddress && rva < d.VirtualAddress + d.Size) return reinterpret_cast<const char*>(base + rva);
        return "";
    }
    return "";
}

}  // namespace

SCENARIO(sys_handler_through_forwarder) {
    std::string k32 = forwarder_of(GetModuleHandleW(L"kernel32.dll"), "AddVectoredExceptionHandler");
    std::string kb = forwarder_of(GetModuleHandleW(L"kernelbase.dll"), "AddVectoredExceptionHandler");
    note("kernelbase.dll: AddVectoredExceptionHandler %s", kb.empty() ? "is code" : ("forwards to " + kb).c_str());
    check_text(k32, "NTDLL.RtlAddVectoredExceptionHandler",
               "kernel32.dll's AddVectoredExceptionHandler forwards to NTDLL, a module part without extension");
    check(!kb.empty() || !k32.empty(), "the handler functions are reached through at least one forwarder");

    boot();
    check(run_frames(2), "two frames");
    std::string log = log_text();
    check(has_message(log, "read veh: active"), "the DLL found AddVectoredExceptionHandler by name and installed its handler");

    // The DLL's handler is first in the chain; a fault of the stand-in's own code must pass it.
    void* own = AddVectoredExceptionHandler(0, own_handler);
    uint64_t got = standin_probe_load(reinterpret_cast<const void*>(0x10));
    check(own_faults == 1 && got == 0x5AFE,
          "a fault in the stand-in's own code is not swallowed by the DLL's handler (our later handler saw it)");
    // Unload removes the DLL's handler; faults still reach ours, and the game keeps running.
    check(dll().unload() == 0, "quarn_unload stops this copy");
    got = standin_probe_load(reinterpret_cast<const void*>(0x10));
    check(own_faults == 2 && got == 0x5AFE, "after unload a fault of our own code still reaches our handler");
    check(run_frames(2), "frames run on after unload");
    RemoveVectoredExceptionHandler(own);
    print_block("log", log_text());
}

// quarn.toml is read with a limit of 65536 bytes: a file of exactly that length is read whole,
// one byte more is cut at the limit. The last line shows where the reading ended.
static void quarn_toml_of_length(size_t total, const std::string& last_line) {
    std::string head = "[quarn]\n";
    std::string filler;
    size_t pad = total - head.size() - last_line.size();
    while (filler.size() + 100 < pad) filler += "#" + std::string(98, '.') + "\n";
    filler += "#" + std::string(pad - filler.size() - 2, '.') + "\n";
    std::string text = head + filler + last_line;
    check(text.size() == total && write_whole_file(game_folder() + L"quarn.toml", text), "quarn.toml of %zu bytes written",
          total);
}

SCENARIO(sys_read_file_at_limit) {
    quarn_toml_of_length(65536, "model_wait_ms = 12345678");
    boot();
    check(run_frames(1), "one frame");
    std::string log = log_text();
    check(has_message(log, "config: bad value for `quarn.model_wait_ms`: 12345678"),
          "a file of exactly the limit is read whole (its last byte included)");
}

SCENARIO(sys_read_file_over_limit) {
    quarn_toml_of_length(65537, "model_wait_ms = 123456789");
    boot();
    check(run_frames(1), "one frame");
    std::string log = log_text();
    check(has_message(log, "config: bad value for `quarn.model_wait_ms`: 12345678"),
          "one byte over the limit is cut at the limit");
}

SCENARIO(sys_read_file_empty) {
    check(write_whole_file(game_folder() + L"quarn.toml", ""), "an empty quarn.toml");
    LinkSetup setup;
    boot(setup);
    check(run_frames(1), "one frame");
    std::string log = log_text();
    check(has_message(log, strf("config: embedded %zu bytes, quarn.toml read", setup.settings.size())),
          "an empty file is read (empty, not missing)");
}

SCENARIO(sys_read_file_missing) {
    check(!file_exists(game_folder() + L"quarn.toml"), "no quarn.toml");
    LinkSetup setup;
    boot(setup);
    check(run_frames(1), "one frame");
    check(has_message(log_text(), strf("config: embedded %zu bytes, quarn.toml not found", setup.settings.size())),
          "a file that cannot be opened is missing, not empty");
}

SCENARIO(sys_atomic_write_moves) {
    plant_imports();
    start_with_player();
    check(file_exists(weapon_models_toml()), "the mapping template was written");
    check(!file_exists(weapon_models_toml() + L".tmp"), "no .tmp file is left");
    check(moves.size() >= 1, "through MoveFileExW from the game's import cell (%zu calls)", moves.size());
    check(deletes.size() == 0, "nothing to delete");
    check(is_dir(game_folder() + L"mods\\weapon_models"), "mods\\weapon_models was made below mods");
}

SCENARIO(sys_atomic_write_without_move) {
    // The host's table names every cell but gives MoveFileExW's slot as 0: the game's import is
    // not used, even though the measured build's built-in cell holds it, and the kernel's own
    // export moves the file into place instead.
    plant_imports();
    static GameTable table = {};
    std::memcpy(table.magic, "QUARGTB1", 8);
    table.version = 1;
    for (int i = 0; i < IMPORT_COUNT; i++) table.import_slots[i] = IMPORT_CELLS[i].offset;
    table.import_slots[IMPORT_MOVE_FILE] = 0;
    load_dll();
    *dll().game_table = &table;
    start_with_player();
    check(file_exists(weapon_models_toml()), "the mapping template was written");
    check(!file_exists(weapon_models_toml() + L".tmp"), "and no .tmp file is left");
    check(moves.size() == 0, "the game's MoveFileExW cell was never called (slot 0)");
    check(deletes.size() == 0, "the move succeeded, so nothing was deleted (%zu calls)", deletes.size());
}

SCENARIO(sys_atomic_write_move_fails) {
    // MoveFileExW answers failure and the game's DeleteFileW cell is 0: the kernel's DeleteFileW
    // removes the temporary file before the direct write.
    plant_imports({IMPORT_DELETE_FILE});
    set_import(IMPORT_MOVE_FILE, (const void*)&failing_move);
    start_with_player();
    check(failed_moves > 0, "the game's MoveFileExW was called and failed (%d calls)", failed_moves.load());
    check_text(read_whole_file(weapon_models_toml()).substr(0, 32), "# Brennik \xE2\x80\x94 weapon_models.toml",
               "the mapping template was written directly");
    check(!file_exists(weapon_models_toml() + L".tmp"), "without the game's DeleteFileW the .tmp file is still deleted");
    check(deletes.size() == 0, "the cell's wrapper was never called");
}

SCENARIO(sys_ensure_dir_existing) {
    plant_imports();
    CreateDirectoryW(mods().c_str(), nullptr);
    start_with_player();
    std::vector<std::wstring> made = created_dirs.all();
    check(std::find(made.begin(), made.end(), mods()) == made.end(),
          "an existing folder is not created again (no CreateDirectoryW call for mods)");
    check(std::find(made.begin(), made.end(), mods() + L"\\weapon_models") != made.end() &&
              is_dir(mods() + L"\\weapon_models"),
          "the missing mods\\weapon_models is created");
}

SCENARIO(sys_ensure_dir_on_a_file) {
    plant_imports();
    check(write_whole_file(mods(), "not a folder"), "mods is a file");
    LinkSetup setup;
    setup.mod_slot = 1;
    setup.mod_count = 2;
    start_with_player(setup);
    std::string log = read_whole_file(game_folder() + L"quarn-quarn-brennik.log");
    check(!log.empty(), "mods is not a folder, so the log fell back to quarn-quarn-brennik.log");
    check(!is_dir(mods()), "mods is still the file");
    std::vector<std::wstring> made = created_dirs.all();
    check(std::find(made.begin(), made.end(), mods() + L"\\weapon_models") != made.end() &&
              !is_dir(mods() + L"\\weapon_models"),
          "one level below a parent that is not a folder: asked for, not made");
    check(!file_exists(weapon_models_toml()), "and no mapping file could be written there");
}

static uint32_t WINAPI long_module_path(void*, uint16_t* buf, uint32_t size) {
    for (uint32_t i = 0; i < size; i++) buf[i] = (i % 10 == 9) ? '\\' : 'a';
    return size;  // 520 units: a path that may have been cut
}

SCENARIO(sys_exe_path_too_long) {
    SetCurrentDirectoryW(game_folder().c_str());
    fill_link();
    cell_of(&HostLink::get_module_file_name_w) = (void*)&long_module_path;
    start_game_thread();
    check(run_frames(1), "one frame");
    std::vector<std::wstring> files = created_files();
    std::string names;
    for (const std::wstring& f : files) names += narrow(f) + " ";
    bool toml = std::find(files.begin(), files.end(), L"quarn.toml") != files.end();
    bool log = std::find(files.begin(), files.end(), L"quarn.log") != files.end();
    check(toml && log,
          "an executable path of 520 units gives an empty game folder: quarn.toml and quarn.log without a folder (%s)",
          names.c_str());
    check(!read_whole_file(game_folder() + L"quarn.log").empty(), "relative to the current directory");
}

SELF_CHECK(page_layout) {
    // The layouts guarded-read scenarios stand on: what the system reports for each kind of page.
    uint8_t* p = lay_out_pages({PageKind::Committed, PageKind::Uncommitted, PageKind::Guard, PageKind::NoAccess,
                                PageKind::Committed});
    check(p != nullptr, "five adjacent pages reserved");
    struct { DWORD state, protect; const char* what; } want[] = {
        {MEM_COMMIT, PAGE_READWRITE, "committed read-write"},
        {MEM_RESERVE, 0, "reserved, not committed"},
        {MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD, "a guard page"},
        {MEM_COMMIT, PAGE_NOACCESS, "no access"},
        {MEM_COMMIT, PAGE_READWRITE, "committed again"},
    };
    for (int i = 0; i < 5; i++) {
        MEMORY_BASIC_INFORMATION mbi = {};
        VirtualQuery(p + i * PAGE_SIZE, &mbi, sizeof mbi);
        DWORD protect = mbi.State == MEM_COMMIT ? mbi.Protect : 0;
        check(mbi.State == want[i].state && protect == want[i].protect, "page %d: %s (state %#lx, protect %#lx)", i,
              want[i].what, mbi.State, mbi.Protect);
    }
    p[0] = 1;
    p[4 * PAGE_SIZE] = 2;
    check(p[0] == 1 && p[4 * PAGE_SIZE] == 2, "the committed pages are writable");
}
