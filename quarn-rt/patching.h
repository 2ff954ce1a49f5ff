// Game code patching: an 8-byte change inside the game image (a function pointer in one of the
// game's method tables, say), made only when the site holds exactly the bytes expected, written in
// one store with the page made writable for the moment, and undone the same way.
//
// The operation keeps no state: a caller records the two values it patched with and calls again
// with apply clear when it lets go of the game.
#pragma once
#include "base/result.h"
#include "base/str.h"
#include "base/types.h"
#include "quarn-rt/win32.h"

namespace quarn_rt {

using namespace base;

inline constexpr u32 PAGE_EXECUTE_READWRITE = 0x40;

// Runs `write` (which stores into [site, site + n)) with those bytes made writable for the moment,
// then puts the page protection back and flushes the instruction cache. False, and `write` not run,
// when the protection can't be changed; otherwise what `write` answered.
template <class Write>
bool write_code(const Win32Table& w, u64 site, u64 n, Write write) {
    void* at = reinterpret_cast<void*>(uptr(site));
    u32 old = 0;
    if (!w.virtual_protect(at, n, PAGE_EXECUTE_READWRITE, &old)) return false;
    bool wrote = write();
    u32 ignored = 0;
    w.virtual_protect(at, n, old, &ignored);
    w.flush_instruction_cache(w.get_current_process(), at, n);
    return wrote;
}

struct PatchDone {
    bool already_in_place;  // the site held the target bytes: nothing was written
};

// The site is base + offset. With apply set the site must hold `old` and gets `replacement`; with
// apply clear it must hold `replacement` and gets `old` back. A site that already holds the target
// bytes succeeds without a write; any other content fails with a message and writes nothing.
Result<PatchDone, String> patch_bytes(u64 base, u32 offset, const u8 (&old)[8], const u8 (&replacement)[8],
                                      bool apply);

}  // namespace quarn_rt
