// The game's import-address cells: where the measured build's loader stores the addresses of the
// system functions the DLL takes from the game instead of importing them itself. Offsets are from
// the game base; the host's GameTable names the same cells by slot, in this order.
//
// A scenario fills the cells it needs before boot, as the game's loader would have, and may put a
// recording wrapper (or 0) into any of them:
//
//     fill_imports({IMPORT_GET_FILE_ATTRIBUTES, IMPORT_CREATE_DIRECTORY});
//     set_import(IMPORT_FIND_FIRST_FILE, (const void*)&recording_find_first);
#pragma once
#include <cstdint>
#include <initializer_list>

namespace standin {

struct ImportCell {
    const char* name;  // the kernel32 function the loader puts there
    uint32_t offset;
};
constexpr int IMPORT_COUNT = 12;
extern const ImportCell IMPORT_CELLS[IMPORT_COUNT];

// Slots of IMPORT_CELLS.
enum ImportSlot : int {
    IMPORT_GET_FILE_ATTRIBUTES = 0,
    IMPORT_CREATE_DIRECTORY = 1,
    IMPORT_DELETE_FILE = 2,
    IMPORT_MOVE_FILE = 3,
    IMPORT_FIND_FIRST_FILE = 4,
    IMPORT_FIND_NEXT_FILE = 5,
    IMPORT_FIND_CLOSE = 6,
    IMPORT_VIRTUAL_ALLOC = 7,
    IMPORT_VIRTUAL_QUERY_EX = 8,
    IMPORT_GET_CURRENT_PROCESS = 9,
    IMPORT_LOAD_LIBRARY_EX_W = 10,
    IMPORT_LOAD_LIBRARY_EX_A = 11,
};

// Writes `fn` (null for an empty cell) into the slot's cell.
void set_import(int slot, const void* fn);
// Fills each slot's cell with kernel32's function of that name, as the game's loader does.
void fill_imports(std::initializer_list<int> slots);
void fill_all_imports();

}  // namespace standin
