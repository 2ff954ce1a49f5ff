// Heap memory. Every block comes from the host's alloc/free/realloc cells; a null answer is
// fatal ("memory allocation of {} bytes failed"), and so is a size that overflows
// ("capacity overflow"). Blocks are at least 16-byte aligned, which is all we ever need.
#pragma once
#include "base/types.h"

namespace base {

void* mem_alloc(usize bytes);
void* mem_alloc_zeroed(usize bytes);
void* mem_realloc(void* p, usize bytes);
void mem_free(void* p);

// Like mem_alloc but returns null instead of taking the fatal path: for the few callers whose
// sizes come from outside input and that can fail cleanly (image decoding, model loading).
void* mem_try_alloc(usize bytes);
void* mem_try_realloc(void* p, usize bytes);

[[noreturn]] void capacity_overflow();

inline usize checked_mul(usize a, usize b) {
    usize r;
    if (__builtin_mul_overflow(a, b, &r)) capacity_overflow();
    return r;
}
inline usize checked_add(usize a, usize b) {
    usize r;
    if (__builtin_add_overflow(a, b, &r)) capacity_overflow();
    return r;
}

inline void mem_copy(void* dst, const void* src, usize n) { if (n) __builtin_memcpy(dst, src, n); }
inline void mem_move(void* dst, const void* src, usize n) { if (n) __builtin_memmove(dst, src, n); }
inline void mem_set(void* dst, int byte, usize n) { if (n) __builtin_memset(dst, byte, n); }
inline bool mem_eq(const void* a, const void* b, usize n) { return n == 0 || __builtin_memcmp(a, b, n) == 0; }

template <class T, class... Args>
T* create(Args&&... args) {
    return new (mem_alloc(sizeof(T))) T(forward<Args>(args)...);
}
template <class T>
void destroy(T* p) {
    if (!p) return;
    p->~T();
    mem_free(p);
}

}  // namespace base
