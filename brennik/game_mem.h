// The mod's view of game memory: thin names over the runtime's guarded readers, so every walker
// of game structures reads the same way. Nothing here touches memory that was not proven readable.
#pragma once
#include "base/mem.h"
#include "base/option.h"
#include "base/types.h"
#include "quarn-rt/guard.h"

namespace brennik {

using namespace base;

// 0x10000 <= p < 0x7FFFFFFF0000 and p a multiple of 4.
inline constexpr bool plausible(u64 p) { return quarn_rt::plausible_ptr(p); }

inline Option<u8> mem_u8(u64 a) { return quarn_rt::read_u8(a); }
inline Option<u16> mem_u16(u64 a) { return quarn_rt::read_u16(a); }
inline Option<u32> mem_u32(u64 a) { return quarn_rt::read_u32(a); }
inline Option<u64> mem_u64(u64 a) { return quarn_rt::read_u64(a); }
inline bool mem_readable(u64 a, u64 n) { return quarn_rt::is_readable(a, n); }

// A plausible pointer read from a, or none.
inline Option<u64> mem_ptr(u64 a) { return quarn_rt::read_ptr(a); }

// n bytes copied out of game memory once the whole range is proven readable.
inline bool mem_read(u64 a, void* out, usize n) {
    if (!quarn_rt::is_readable(a, n)) return false;
    mem_copy(out, reinterpret_cast<const void*>(uptr(a)), n);
    return true;
}

// a + b without wrapping.
inline Option<u64> add_addr(u64 a, u64 b) {
    u64 r;
    if (__builtin_add_overflow(a, b, &r)) return None;
    return r;
}

}  // namespace brennik
