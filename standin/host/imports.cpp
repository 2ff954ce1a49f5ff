/*
 * Stores function addresses in the game's import cells: a slot number picks a name and an offset
 * from one table, whose order must match ImportSlot, and both fill functions write through
 * set_import.
 */
#include "host/imports.h"

#include <windows.h>

#include <cstring>

#include "game/game.h"

namespace standin {

const ImportCell IMPORT_CELLS[IMPORT_COUNT] = {
    {"GetFileAttributesW", 0x6793950}, {"CreateDirectoryW", 0x67938F8}, {"DeleteFileW", 0x6793908},
    {"MoveFileExW", 0x6793D88},        {"FindFirstFileW", 0x6793920},   {"FindNextFileW", 0x6793928},
    {"FindClose", 0x6793918},          {"VirtualAlloc", 0x6793A68},     {"VirtualQueryEx", 0x6793A78},
    {"GetCurrentProcess", 0x67934A8},  {"LoadLibraryExW", 0x6793540},   {"LoadLibraryExA", 0x6793538},
};

void set_import(int slot, const void* fn) {
    uint64_t v = reinterpret_cast<uint64_t>(fn);
    std::memcpy(game_ptr(IMPORT_CELLS[slot].offset), &v, 8);
}

void fill_imports(std::initializer_list<int> slots) {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    // The addresses come from the kernel32 already loaded in this process; a name it does not
    // export leaves the cell null.
    for (int slot : slots) set_import(slot, reinterpret_cast<const void*>(GetProcAddress(k32, IMPORT_CELLS[slot].name)));
}

void fill_all_imports() {
    for (int slot = 0; slot < IMPORT_COUNT; slot++) fill_imports({slot});
}

}  // namespace standin
