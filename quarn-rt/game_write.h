// The one way to change game memory. A write happens only when every byte of its range is
// committed, writable memory (by the memory query: a read-only page, a guard page or a page the
// query cannot answer for is refused, so nothing faults half-way), and the bytes it replaced can
// be kept so the caller can put them back.
#pragma once
#include "base/types.h"
#include "base/vec.h"

namespace quarn_rt {

using namespace base;

// Page protections that allow writing (PAGE_READWRITE, PAGE_WRITECOPY and their executable forms).
inline constexpr u32 PAGE_WRITABLE_MASK = 0xCC;

// What a write replaced: its address and the bytes that were there.
struct Replaced {
    u64 address = 0;
    Vec<u8> bytes;
};

// Whether [a, a + n) is committed memory whose pages allow writing.
bool is_writable(u64 a, u64 n);

// Writes n bytes at `address`; false and nothing written when the range is not writable. With
// `replaced`, the bytes that were there are kept in it first.
bool game_write(u64 address, const void* bytes, usize n, Replaced* replaced = nullptr);

// Writes one value of T at `address`.
template <class T>
bool game_write_value(u64 address, T v, Replaced* replaced = nullptr) {
    return game_write(address, &v, sizeof(T), replaced);
}

// Puts back what a write replaced.
bool game_restore(const Replaced& r);

}  // namespace quarn_rt
