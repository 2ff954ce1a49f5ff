// Fuzz target: the PNG decoder and the downscale behind decode_image.
#include <cstddef>
#include <cstdint>

#include "brennik/tex_decode/decode.h"
#include "brennik/tex_decode/png.h"
#include "tools/native_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    base::Bytes in(data, size);
    auto img = brennik::decode_png(in);
    if (img && img->pixels.len() != size_t(img->width) * img->height * 4) __builtin_trap();
    auto small = brennik::decode_image(in, 7);
    if (small && (small->width > 7 || small->height > 7)) __builtin_trap();
    return 0;
}
