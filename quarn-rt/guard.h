// Guarded game memory: readers that never fault. Either the memory is first proven readable with
// the system's memory query, or the bytes are copied by a tiny copy routine whose access
// violations a process-wide vectored exception handler turns into a "failed" result.
//
// A pointer read from the game is followed only when it is plausible: in the user range
// [0x10000, 0x7FFFFFFF0000) and divisible by 4.
#pragma once
#include "base/option.h"
#include "base/types.h"

namespace quarn_rt {

using namespace base;

inline constexpr u64 USER_RANGE_START = 0x10000;
inline constexpr u64 USER_RANGE_END = 0x7FFFFFFF0000;

inline constexpr bool plausible_ptr(u64 p) { return p >= USER_RANGE_START && p < USER_RANGE_END && p % 4 == 0; }
// [a, a + n) lies inside the user range.
inline constexpr bool in_user_range(u64 a, u64 n) {
    return a >= USER_RANGE_START && a < USER_RANGE_END && n <= USER_RANGE_END - a;
}

// a + b as an address, or none when it wraps.
inline Option<u64> add_addr(u64 a, u64 b) {
    u64 r;
    if (__builtin_add_overflow(a, b, &r)) return None;
    return r;
}

// Page protections that allow reading (PAGE_READONLY, PAGE_READWRITE, PAGE_WRITECOPY and their
// executable forms), and the guard-page bit that forbids it.
inline constexpr u32 PAGE_READABLE_MASK = 0xEE;
inline constexpr u32 PAGE_GUARD = 0x100;
inline constexpr u32 MEM_COMMIT = 0x1000;
inline constexpr u32 MEM_IMAGE = 0x1000000;

struct RegionInfo {
    u64 base;
    u64 size;
    u32 protect;
    u8 committed;  // 1 committed, 0 not committed, 2 the query is unavailable or failed
    u64 allocation_base;
    u32 type;      // MEM_IMAGE, MEM_MAPPED or MEM_PRIVATE
};

// VirtualQueryEx(GetCurrentProcess(), address) through the game's imports.
RegionInfo query_memory(u64 address);

// The copy routine: 1 copied, 0 the source faulted. Only valid while the fault handler is
// installed. It has no stack frame, so a fault at any of its loads resumes at its fault return,
// which returns 0 straight to the caller.
extern "C" u64 quarn_guarded_copy(void* dst, const void* src, u64 n);
inline bool guarded_copy(void* dst, const void* src, u64 n) { return quarn_guarded_copy(dst, src, n) == 1; }

// The copying instructions of the copy routine [begin, end), and its fault return.
struct CopyRoutine {
    u64 begin;
    u64 end;
    u64 fault_return;
};
CopyRoutine guarded_copy_routine();

// Installs the vectored handler first in the chain; true when it is installed (now or before).
bool veh_install();
// Removes it again (exchange of the handle with 0, then the system's remove function).
void veh_remove();
bool veh_installed();
// The function that removes a vectored handler: the game's import, then
// RemoveVectoredExceptionHandler in kernelbase.dll or kernel32.dll, then ntdll's Rtl form.
Option<u64> veh_remove_fn();
// Faults the handler has turned into a failed copy so far.
u64 veh_fault_count();

// The handler itself, for tests: takes EXCEPTION_POINTERS and answers -1 (continue execution,
// after moving the instruction pointer of an access violation or guard-page violation inside the
// copy routine to its fault return) or 0 (continue the search: anything else).
i32 veh_decide(void* exception_pointers);

// Whether [a, a + n) can be read, with the copy routine when the handler is installed, else by
// memory query.
bool is_readable(u64 a, u64 n);
// Page by page by memory query only.
bool range_readable(u64 a, u64 n);

// n bytes into `out`; false (and `out` unspecified) when any of them cannot be read.
bool read_bytes(u64 a, void* out, u64 n);
Option<u8> read_u8(u64 a);
Option<u16> read_u16(u64 a);
Option<u32> read_u32(u64 a);
Option<u64> read_u64(u64 a);
struct U64U32 {
    u64 first;
    u32 second;
};
// 12 bytes: a u64 and a u32.
Option<U64U32> read_u32x3(u64 a);
struct Block128 {
    u32 words[32];
};
Option<Block128> read_block128(u64 a);

// read_u64, accepted only when the value is a plausible pointer.
Option<u64> read_ptr(u64 a);
// read_ptr of array + 8 x index.
Option<u64> read_ptr_at(u64 array, u64 index);

#if defined(QUARN_NATIVE)
// Tests only: the native copy routine is a plain copy; a source overlapping this range counts as
// a fault (size 0: none).
void set_native_fault_range(u64 begin, u64 size);
// Forgets the handler and the late-bound functions (without calling anything).
void guard_forget();
#endif

}  // namespace quarn_rt
