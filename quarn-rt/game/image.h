// The measured game build's image: where its code and its function table lie, and the
// import-address cells of the Windows functions the framework may take from the game.
#pragma once
#include "base/str.h"
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// The code range and the function table, for a game that offers neither a usable GameTable nor
// readable headers.
inline constexpr u32 CODE_START = 0x1000;
inline constexpr u32 CODE_END = 0x5F40966;
inline constexpr u32 FUNCTION_TABLE = 0xABCF000;
inline constexpr u32 FUNCTION_COUNT = 299257;

// One import-address cell: the module and function it holds (only the function name is
// compared; the module is there for the reader) and its offset from game_base.
struct ImportCell {
    Str module;
    Str function;
    u32 cell_offset;
};
// In the order of GameTable::import_slots.
inline constexpr ImportCell IMPORT_CELLS[12] = {
    {"api-ms-win-core-file-l1-1-0.dll", "GetFileAttributesW", 0x6793950},
    {"api-ms-win-core-file-l1-1-0.dll", "CreateDirectoryW", 0x67938F8},
    {"api-ms-win-core-file-l1-1-0.dll", "DeleteFileW", 0x6793908},
    {"api-ms-win-core-file-l2-1-0.dll", "MoveFileExW", 0x6793D88},
    {"api-ms-win-core-file-l1-1-0.dll", "FindFirstFileW", 0x6793920},
    {"api-ms-win-core-file-l1-1-0.dll", "FindNextFileW", 0x6793928},
    {"api-ms-win-core-file-l1-1-0.dll", "FindClose", 0x6793918},
    {"api-ms-win-core-memory-l1-1-0.dll", "VirtualAlloc", 0x6793A68},
    {"api-ms-win-core-memory-l1-1-0.dll", "VirtualQueryEx", 0x6793A78},
    {"api-ms-win-core-processthreads-l1-1-0.dll", "GetCurrentProcess", 0x67934A8},
    {"api-ms-win-core-libraryloader-l1-2-0.dll", "LoadLibraryExW", 0x6793540},
    {"api-ms-win-core-libraryloader-l1-2-0.dll", "LoadLibraryExA", 0x6793538},
};

}  // namespace quarn_rt::game
