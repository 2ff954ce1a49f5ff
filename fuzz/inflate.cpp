// Fuzz target: zlib streams and raw DEFLATE data, under a 1 MiB output limit, from a tiny first
// buffer so every growth path runs.
#include <cstddef>
#include <cstdint>

#include "base/inflate.h"
#include "tools/native_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    base::Bytes in(data, size);
    base::Vec<base::u8> out;
    base::zlib_decompress(in, out, 16, 1 << 20);
    size_t used = 0;
    if (base::deflate_decompress(in, out, 1, 1 << 20, &used) == base::InflateStatus::Ok && used > size) __builtin_trap();
    return 0;
}
