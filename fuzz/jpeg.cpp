// Fuzz target: the JPEG decoder, shrinking to an atlas tile's size while it decodes as the mod
// does. Large frames are not skipped: a frame its data cannot fill is refused by the decoder, and
// one it can fill is decoded in bands.
#include <cstddef>
#include <cstdint>

#include "brennik/tex_decode/decode.h"
#include "brennik/tex_decode/jpeg.h"
#include "tools/native_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    base::Str why;
    auto img = brennik::decode_jpeg(base::Bytes(data, size), &why, 504);
    if (img && img->pixels.len() != size_t(img->width) * img->height * 4) __builtin_trap();
    if (img && (img->width > 504 || img->height > 504)) __builtin_trap();
    return 0;
}
