// For native tools, fuzz targets and benchmarks that use product code without the test host: the
// heap cells of QUARN_LINK backed by malloc, abort as the fatal exit, and a lock that does nothing.
#pragma once
#include <cstdlib>

#include "quarn-rt/host.h"

namespace native_heap {

inline QUARN_WINAPI void* alloc(base::u64 n) { return std::malloc(n ? n : 1); }
inline QUARN_WINAPI void release(void* p) { std::free(p); }
inline QUARN_WINAPI void* resize(void* p, base::u64 n) { return std::realloc(p, n ? n : 1); }
inline QUARN_WINAPI void fatal() { std::abort(); }
// One thread: the host lock has nothing to exclude.
inline QUARN_WINAPI void lock_word(base::u64*) {}

inline void install() {
    static base::u64 cells[5] = {reinterpret_cast<base::u64>(&alloc), reinterpret_cast<base::u64>(&release),
                                 reinterpret_cast<base::u64>(&resize), reinterpret_cast<base::u64>(&fatal),
                                 reinterpret_cast<base::u64>(&lock_word)};
    QUARN_LINK.alloc = &cells[0];
    QUARN_LINK.free = &cells[1];
    QUARN_LINK.realloc = &cells[2];
    QUARN_LINK.fatal_exit = &cells[3];
    QUARN_LINK.lock = &cells[4];
    QUARN_LINK.unlock = &cells[4];
}

}  // namespace native_heap
