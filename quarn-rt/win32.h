// Windows functions without an import table. Apart from the host's cells, every Windows function
// is found at run time in one of three ways:
//   game_import      the function the game itself imported, read from the game's own
//                    import-address cell for one of twelve known names;
//   module_export    a function looked up by name in a loaded module's export table (modules are
//                    found in the process's loader list), following export forwarders;
//   win32_table      thirteen functions resolved together, once, for the life of the process.
// Whatever cannot be found turns the feature that needed it off; nothing here faults on a missing
// module or function.
//
// The walk over the loader list and export directories is plain code over memory; only reading
// the process environment block's address (gs:0x60) is Windows-only (peb.win.cpp).
#pragma once
#include "base/atomic.h"
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "quarn-rt/game/image.h"
#include "quarn-rt/host_link.h"

namespace quarn_rt {

using namespace base;

// ---- the game's imports ----

// The names `game_import` can serve, with the places of their import-address cells in the
// measured game build, in slot order (the order of GameTable::import_slots).
using ImportSlot = game::ImportCell;
inline constexpr usize IMPORT_SLOT_COUNT = 12;
inline constexpr const ImportSlot (&IMPORT_SLOT_NAMES)[IMPORT_SLOT_COUNT] = game::IMPORT_CELLS;

// The address in the game's import-address cell for `name`: the host's GameTable slots when a
// valid table was seen, else the built-in cells of the measured build. None when the link record
// is not valid, the name is not one of the twelve, the slot is 0, the build is another one, or the
// cell holds 0.
Option<u64> game_import(Str name);

// ---- loaded modules and their exports ----

// The base of the loaded module with this file name (ASCII, compared case-insensitively for A-Z
// only), from the process's in-memory-order loader list.
Option<u64> module_base(Str name);
// The same walk over the loader data of an explicit process environment block (0: none).
Option<u64> module_base_in(u64 peb, Str name);

// The address lies inside an executable section of a module in the loader list (its image range
// and section table as loaded). Code another mod's shared memory points at is called only then.
bool address_in_module_code(u64 address);
bool address_in_module_code_in(u64 peb, u64 address);
// The same test on one image at `base` of `size` bytes.
bool in_executable_section(u64 base, u64 size, u64 address);

// The address the module at `base` exports under `name`; a forwarder is followed while fewer
// than five hops were taken. Callers pass depth 0.
Option<u64> module_export(u64 base, Str name, u8 depth);
// Follows the forwarder text "module.function" at `text` (at most 256 bytes, NUL-ended).
Option<u64> resolve_forwarder(u64 text, u8 depth);
// kernelbase.dll's export, else kernel32.dll's.
Option<u64> export_kernel(Str name);
// module_base, then module_export.
Option<u64> module_function(Str module, Str function);

// The process environment block's address: gs:0x60 in the DLL. The native build has no such
// block; its stand-in answers what a test set (0 until then).
u64 read_peb();
#if defined(QUARN_NATIVE)
void set_native_peb(u64 peb);
#endif

// ---- the table of thirteen ----

using VirtualAllocFn = void*(QUARN_WINAPI*)(void* address, u64 size, u32 type, u32 protect);
using VirtualFreeFn = i32(QUARN_WINAPI*)(void* address, u64 size, u32 type);
using VirtualProtectFn = i32(QUARN_WINAPI*)(void* address, u64 size, u32 protect, u32* old_protect);
using FlushInstructionCacheFn = i32(QUARN_WINAPI*)(void* process, const void* address, u64 size);
using GetCurrentProcessFn = void*(QUARN_WINAPI*)();
using GetCurrentProcessIdFn = u32(QUARN_WINAPI*)();
using GetEnvironmentVariableWFn = u32(QUARN_WINAPI*)(const u16* name, u16* buffer, u32 size);
using GetAsyncKeyStateFn = i16(QUARN_WINAPI*)(i32 vk);
using GetForegroundWindowFn = void*(QUARN_WINAPI*)();
using GetWindowThreadProcessIdFn = u32(QUARN_WINAPI*)(void* window, u32* process_id);
using GetWindowLongPtrWFn = i64(QUARN_WINAPI*)(void* window, i32 index);
using SetWindowLongPtrWFn = i64(QUARN_WINAPI*)(void* window, i32 index, i64 value);
using CallWindowProcWFn = i64(QUARN_WINAPI*)(void* proc, void* window, u32 msg, u64 wparam, i64 lparam);
using SleepWinFn = void(QUARN_WINAPI*)(u32 ms);

// Thirteen functions in this order; all found or the table is unavailable for good.
struct Win32Table {
    VirtualAllocFn virtual_alloc;
    VirtualFreeFn virtual_free;
    VirtualProtectFn virtual_protect;
    FlushInstructionCacheFn flush_instruction_cache;
    GetCurrentProcessFn get_current_process;
    GetCurrentProcessIdFn get_current_process_id;
    GetEnvironmentVariableWFn get_environment_variable_w;
    GetAsyncKeyStateFn get_async_key_state;
    GetForegroundWindowFn get_foreground_window;
    GetWindowThreadProcessIdFn get_window_thread_process_id;
    GetWindowLongPtrWFn get_window_long_ptr_w;
    SetWindowLongPtrWFn set_window_long_ptr_w;
    CallWindowProcWFn call_window_proc_w;
};
inline constexpr usize WIN32_TABLE_COUNT = 13;
// The names in table order; the first seven come through export_kernel, the rest from user32.dll.
extern const Str WIN32_TABLE_NAMES[WIN32_TABLE_COUNT];

// The resolved table, or null when it is unavailable (user32.dll not loaded, or a name missing
// when it was first asked for; no later retry in this process).
const Win32Table* win32_table();
// The table's state byte: 0 untried, 1 being resolved, 2 ready, 3 unavailable for good.
u8 win32_table_state();

// kernel32.dll's Sleep, looked up on every call; does nothing when it is missing.
void sleep_ms(u32 ms);

// ---- the cache word every caller keeps ----

// A word per resolved function and caller: 0 not looked up yet, 1 looked up and unavailable, any
// other value the function's address. Two threads racing store the same value.
template <class Resolve>
inline Option<u64> cached_lookup(u64* word, Resolve resolve) {
    u64 w = atomic_load_relaxed(word);
    if (w == 0) {
        Option<u64> found = resolve();
        w = (found && *found > 1) ? *found : 1;
        __atomic_store_n(word, w, __ATOMIC_RELAXED);
    }
    if (w == 1) return None;
    return w;
}

// The usual resolution of one function: the game's import when the game's cell serves it (the
// name is one of the twelve, the build is known or the host's table names the cell, the cell is
// not 0), else the same name among kernelbase.dll's or kernel32.dll's exports. A host whose game
// image has no such cells still gets the function.
Option<u64> import_or_kernel_export(Str name);
inline Option<u64> cached_game_import(u64* word, Str name) {
    return cached_lookup(word, [name] { return import_or_kernel_export(name); });
}

template <class Fn>
inline Fn fn_at(u64 address) { return reinterpret_cast<Fn>(uptr(address)); }

#if defined(QUARN_NATIVE)
// Tests only: forget the table so that the next call resolves again.
void win32_table_forget();
#endif

}  // namespace quarn_rt
