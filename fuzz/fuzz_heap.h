// The host heap cells for fuzz targets: malloc and free behind QUARN_LINK, so product code can
// allocate without a host. The fatal cell aborts, which the fuzzer reports as a crash.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "quarn-rt/host.h"

namespace fuzz_heap {

__attribute__((ms_abi)) inline void* heap_alloc(uint64_t n) { return std::malloc(n); }
__attribute__((ms_abi)) inline void heap_free(void* p) { std::free(p); }
__attribute__((ms_abi)) inline void* heap_realloc(void* p, uint64_t n) { return std::realloc(p, n); }
__attribute__((ms_abi)) inline void fatal() { std::abort(); }

inline void install() {
    static base::u64 cells[4];
    if (QUARN_LINK.alloc) return;
    cells[0] = reinterpret_cast<uint64_t>(&heap_alloc);
    cells[1] = reinterpret_cast<uint64_t>(&heap_free);
    cells[2] = reinterpret_cast<uint64_t>(&heap_realloc);
    cells[3] = reinterpret_cast<uint64_t>(&fatal);
    QUARN_LINK.alloc = &cells[0];
    QUARN_LINK.free = &cells[1];
    QUARN_LINK.realloc = &cells[2];
    QUARN_LINK.fatal_exit = &cells[3];
}

}  // namespace fuzz_heap
