// Fuzz target: the JPEG decoder. Frames that declare more than 4 megapixels are skipped here
// (the decoder accepts up to 16384 x 16384 and would spend its time zero-filling planes).
#include <cstddef>
#include <cstdint>

#include "brennik/tex_decode/decode.h"
#include "brennik/tex_decode/jpeg.h"
#include "tools/native_heap.h"

namespace {

bool declares_huge_frame(const uint8_t* d, size_t n) {
    for (size_t i = 0; i + 8 < n; i++) {
        if (d[i] != 0xFF || d[i + 1] < 0xC0 || d[i + 1] > 0xCF || d[i + 1] == 0xC4 || d[i + 1] == 0xC8 || d[i + 1] == 0xCC)
            continue;
        uint64_t h = (uint64_t(d[i + 5]) << 8) | d[i + 6], w = (uint64_t(d[i + 7]) << 8) | d[i + 8];
        if (w * h > (uint64_t(1) << 22)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    if (declares_huge_frame(data, size)) return 0;
    base::Str why;
    auto img = brennik::decode_jpeg(base::Bytes(data, size), &why);
    if (img && img->pixels.len() != size_t(img->width) * img->height * 4) __builtin_trap();
    return 0;
}
