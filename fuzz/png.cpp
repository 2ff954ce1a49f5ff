// Fuzz target: the PNG decoder and the downscale behind decode_image. The corpus holds large
// images too (8192 x 8192): the size-dependent paths are fuzzed, at a few runs a second.
#include <cstddef>
#include <cstdint>

#include "brennik/tex_decode/decode.h"
#include "brennik/tex_decode/png.h"
#include "tools/native_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    base::Str why;
    auto img = brennik::decode_png(base::Bytes(data, size), &why);
    if (!img) {
        if (why.len == 0) __builtin_trap();
        return 0;
    }
    if (img->pixels.len() != size_t(img->width) * img->height * 4) __builtin_trap();
    auto small = brennik::downscale_rgba(img.take(), 7);
    if (!small || small->width > 7 || small->height > 7) __builtin_trap();
    return 0;
}
