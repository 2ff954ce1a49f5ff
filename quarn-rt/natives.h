// Script natives by hash. The game's scripting layer exposes its commands as handler functions
// identified by 64-bit hashes, but keeps no table we could read. So we build one: scan the game's
// function table for the small dispatch stubs that lead to each handler, read the hash each one
// loads, and keep a table sorted by hash. The table is built by the first lookup of the process
// and never changes afterwards.
//
// A stub, as the scan recognises it:
//   cmp dword ptr [rcx+0x10], 0     83 79 10 00   (the NativeCallCtx's argument count)
//   js  handler                     0F 88 rel32, or 78 rel8, right after it or 3 bytes later
// and within the first 40 bytes at the jump's target:
//   mov r64, imm64                  REX.W (B either way) B8+r, 8 bytes of hash
#pragma once
#include "base/option.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/game/image.h"
#include "quarn-rt/host.h"
#include "quarn-rt/host_link.h"

namespace quarn_rt {

using namespace base;

struct NativeEntry {
    u64 hash;
    u32 offset;  // of the handler's stub, from game_base
};

// The built table: sorted by hash, each hash at most once.
struct NativeTable {
    const NativeEntry* data;
    u64 len;
};

// Where the scan looks, all offsets from `image`: the function table (12-byte entries: begin,
// end, unwind data) and the code range [code_start, code_end).
struct ScanRange {
    u64 image;
    u32 table_offset;
    u32 table_count;
    u32 code_start;
    u32 code_end;
};

// The measured build's values, for a game that offers neither a usable GameTable nor headers.
inline constexpr u32 MEASURED_CODE_START = game::CODE_START;
inline constexpr u32 MEASURED_CODE_END = game::CODE_END;
inline constexpr u32 MEASURED_FUNCTION_TABLE = game::FUNCTION_TABLE;
inline constexpr u32 MEASURED_FUNCTION_COUNT = game::FUNCTION_COUNT;

// The range the host's table gives: code_start < code_end, and a function table offset and count
// that are both non-zero.
Option<ScanRange> scan_range_from_table(const GameTable& t, u64 image);
// The range the image's own headers give: the exception directory as the function table, and the
// hull of every executable section except those whose names begin with ".quarn".
Option<ScanRange> scan_range_from_headers(u64 image);
// The GameTable's range, else the headers', else the measured build's values (on that build
// only); an empty range when none applies.
ScanRange choose_scan_range();

// Every stub in the range, sorted by (hash, offset), with hashes that two different stubs load
// dropped. Reads only inside the code range or the function table.
Vec<NativeEntry> scan_natives(const ScanRange& range);

// game_base + the offset of the handler for `hash`; builds the table on the first call.
Option<u64> resolve_native(u64 hash);

#if defined(QUARN_NATIVE)
// Tests only: forget the table so that the next lookup builds it again.
void natives_forget();
#endif

// ---- calling a native ----

inline constexpr usize NATIVE_MAX_ARGS = 32;
inline constexpr usize NATIVE_RESULT_WORDS = 8;

// The argument block: floats travel as their 32-bit pattern in the low half of a word, pointers
// and handles as full words.
struct NativeArgs {
    u64 words[NATIVE_MAX_ARGS];
    u64 count;
};
static_assert(sizeof(NativeArgs) == 264);

// The block a handler (found by hash, or a script function at a fixed offset) receives a pointer
// to: the argument words, eight result words (zeroed before the call) and the two counts.
struct NativeCallCtx {
    u64* args;
    u64* results;
    u32 arg_count;
    u32 result_count;  // 1 when the caller reads a result
};
static_assert(__builtin_offsetof(NativeCallCtx, arg_count) == 16);

using NativeFn = void(QUARN_WINAPI*)(NativeCallCtx*);

// Appends n words; more than NATIVE_MAX_ARGS in all is a broken invariant (fatal).
void command_push_args(NativeArgs& args, const u64* words, usize n);

// Calls the handler at `address` over `args` and eight zeroed result words; answers result word 0
// (a boolean in its low byte, a float in its low 32 bits, or a handle or address).
u64 call_native(u64 address, NativeArgs& args, bool wants_result);

// A script function at `address` called with n argument words, reading its result: call_native
// over a fresh NativeArgs.
u64 call_native_words(u64 address, const u64* words, usize n);

// A game routine at an offset of the measured build, with the Windows x64 convention; every
// argument and the result travel as full registers.
template <class... A>
u64 call_game_routine(u64 offset, A... args) {
    using Fn = u64(QUARN_WINAPI*)(decltype(u64(args))...);
    return reinterpret_cast<Fn>(uptr(game_base() + offset))(u64(args)...);
}

}  // namespace quarn_rt
