// The test pictures the stand-in's phone producer draws, shared by the producer program and the
// scenarios that check what reached the phone's screen. Pixels are 4 bytes in the region's order:
// blue, green, red, alpha.
#pragma once
#include <cstdint>

namespace standin::phone_pattern {

// The first frame, at the phone screen's own size (512 x 1024): colour bars across the top third,
// a checkerboard of 64-pixel squares below, a white border of 8 pixels and a diagonal stripe,
// so a swapped channel, a flipped row order or a wrong stride all show.
inline void first_frame(uint32_t x, uint32_t y, uint8_t out[4]) {
    uint8_t r, g, b;
    if (x < 8 || y < 8 || x >= 504 || y >= 1016) {
        r = g = b = 255;
    } else if ((x + y) % 256 < 12) {
        r = 255, g = 200, b = 0;
    } else if (y < 340) {
        static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                           {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {30, 30, 30}};
        const uint8_t* c = bars[x / 64];
        r = c[0], g = c[1], b = c[2];
    } else {
        bool light = ((x / 64) + (y / 64)) % 2 == 0;
        r = light ? 220 : 40, g = light ? 220 : uint8_t(40 + y / 8), b = light ? 230 : 90;
    }
    out[0] = b, out[1] = g, out[2] = r, out[3] = 0x7F;  // alpha is not carried to the screen
}

// The second frame, 1024 x 1024 (larger than the screen, so it is scaled): smooth ramps only, so
// every scaled pixel can be predicted from its sample point.
inline void second_frame(uint32_t x, uint32_t y, uint8_t out[4]) {
    out[0] = uint8_t(x / 4), out[1] = uint8_t(y / 4), out[2] = uint8_t(255 - x / 4), out[3] = 0;
}

}  // namespace standin::phone_pattern
