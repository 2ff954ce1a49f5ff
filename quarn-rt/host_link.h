// The two host-facing records, byte for byte, and the typed calls through their cells.
//
// `QUARN_LINK` is filled by the host: a cell field does not hold a function, it holds the address
// of an 8-byte cell that holds the function, so the host may exchange a function between calls by
// rewriting its cell. Every call here loads the field, then the cell, then calls.
#pragma once
#include "base/types.h"

#if defined(QUARN_DLL)
#define QUARN_WINAPI
#define QUARN_EXPORT extern "C" __declspec(dllexport)
#else
// Natively the cells still use the Windows x64 convention, so the test host's cells are the same.
#define QUARN_WINAPI __attribute__((ms_abi))
#define QUARN_EXPORT extern "C"
#endif

namespace quarn_rt {

using namespace base;

using AllocFn = void*(QUARN_WINAPI*)(u64 size);
using FreeFn = void(QUARN_WINAPI*)(void* p);
using ReallocFn = void*(QUARN_WINAPI*)(void* p, u64 size);
using FatalExitFn = void(QUARN_WINAPI*)();
using ThreadIdFn = u32(QUARN_WINAPI*)();
using SleepFn = void(QUARN_WINAPI*)(u32 ms);
using LockFn = void(QUARN_WINAPI*)(u64* word);
using QueryCounterFn = i32(QUARN_WINAPI*)(i64* out);
using OutputDebugStringAFn = void(QUARN_WINAPI*)(const char* text);
using CreateFileWFn = void*(QUARN_WINAPI*)(const u16* path, u32 access, u32 share, void* security,
                                           u32 disposition, u32 flags, void* template_file);
using ReadFileFn = i32(QUARN_WINAPI*)(void* h, void* buf, u32 n, u32* done, void* overlapped);
using WriteFileFn = i32(QUARN_WINAPI*)(void* h, const void* buf, u32 n, u32* done, void* overlapped);
using HandleFn = i32(QUARN_WINAPI*)(void* h);
using GetModuleFileNameWFn = u32(QUARN_WINAPI*)(void* module, u16* buf, u32 size);

// A cell: the 8 bytes that hold one function's address.
using Cell = const u64*;

struct HostLink {
    char magic[8];          // 0x000 "QUARLNK1" (shipped filled)
    u32 version;            // 0x008 2 (shipped filled, never read back)
    u32 host_ready;         // 0x00C non-zero once the host filled the record
    u64 game_base;          // 0x010
    u64 continuation;       // 0x018
    u64 reserved0;          // 0x020
    u32 game_timestamp;     // 0x028
    u16 mod_slot;           // 0x02C
    u16 mod_count;          // 0x02E 0 is taken as 1
    Cell alloc;             // 0x030
    Cell free;              // 0x038
    Cell realloc;           // 0x040
    Cell fatal_exit;        // 0x048
    Cell memcpy;            // 0x050
    Cell memmove;           // 0x058
    Cell memset;            // 0x060
    Cell memcmp;            // 0x068
    Cell frame_handler;     // 0x070
    Cell reserved1;         // 0x078
    Cell thread_id;         // 0x080
    Cell sleep;             // 0x088
    Cell lock;              // 0x090
    Cell unlock;            // 0x098
    Cell query_performance_counter;    // 0x0A0
    Cell query_performance_frequency;  // 0x0A8
    Cell output_debug_string_a;        // 0x0B0
    Cell create_file_w;     // 0x0B8
    Cell read_file;         // 0x0C0
    Cell write_file;        // 0x0C8
    Cell flush_file_buffers;  // 0x0D0
    Cell close_handle;      // 0x0D8
    Cell get_module_file_name_w;  // 0x0E0
    char settings_text[4096];     // 0x0E8
};

static_assert(sizeof(HostLink) == 0x10E8);
static_assert(__builtin_offsetof(HostLink, alloc) == 0x30);
static_assert(__builtin_offsetof(HostLink, thread_id) == 0x80);
static_assert(__builtin_offsetof(HostLink, get_module_file_name_w) == 0xE0);
static_assert(__builtin_offsetof(HostLink, settings_text) == 0xE8);

struct GameTable {
    char magic[8];          // 0x00 "QUARGTB1"
    u32 version;            // 0x08 1
    u8 unread0[0x0C];
    u32 code_start;         // 0x18
    u32 code_end;           // 0x1C
    u32 unwind_rva;         // 0x20
    u32 unwind_count;       // 0x24
    u8 unread1[0xE4 - 0x28];
    u32 import_slots[12];   // 0xE4
};
static_assert(__builtin_offsetof(GameTable, import_slots) == 0xE4);

inline constexpr u32 MEASURED_GAME_TIMESTAMP = 0x6AF783D4;

}  // namespace quarn_rt

// The exported records. The DLL ships QUARN_LINK with its magic and version filled.
QUARN_EXPORT quarn_rt::HostLink QUARN_LINK;
QUARN_EXPORT const quarn_rt::GameTable* QUARN_GAME_TABLE;

namespace quarn_rt {

// Loads a cell field's function with the given type (null when the field or its cell is empty).
// Both loads are volatile: the host may rewrite a cell between any two calls.
template <class Fn>
inline Fn cell_fn(const Cell& field) {
    const u64* cell = *static_cast<const u64* const volatile*>(&field);
    if (!cell) return nullptr;
    return reinterpret_cast<Fn>(*static_cast<const volatile u64*>(cell));
}

}  // namespace quarn_rt
