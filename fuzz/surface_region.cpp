// Fuzz target: the phone surface's shared region, which any local program can write. The input
// overwrites a freshly initialised region: its first 4096 bytes the header (ring descriptors, slot
// sizes, the exchange word), the rest the start of the message ring. The game side then does one
// tick's reading and one render-thread frame take; under the sanitizers no access may leave the
// view, and every message taken stays within the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarn-rt/surface/region.h"
#include "tools/native_heap.h"

namespace sf = quarn_rt::surface;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    // The view is allocated at its exact size, so the sanitizers see a read one byte past it.
    static uint8_t* region = static_cast<uint8_t*>(std::malloc(sf::SURFACE_REGION_SIZE));
    static uint8_t* target = static_cast<uint8_t*>(std::malloc(512 * 1024 * 4));
    sf::RegionView v{region, sf::SURFACE_REGION_SIZE};
    sf::region_init(v);
    size_t head = size < sf::HEADER_SIZE ? size : sf::HEADER_SIZE;
    std::memcpy(region, data, head);
    size_t rest = size - head;
    if (rest > sf::MESSAGE_RING.capacity) rest = sf::MESSAGE_RING.capacity;
    std::memcpy(region + sf::MESSAGE_RING.data, data + head, rest);

    (void)sf::region_fault_text(sf::region_check(v));
    if (!sf::region_valid(v)) return 0;
    base::Vec<uint8_t> bytes;
    for (int n = 0; n < 16; n++) {
        sf::MessageRead r = sf::message_ring_pop(v, bytes);
        if (r == sf::MessageRead::Empty) break;
        if (bytes.len() > sf::MESSAGE_MAX_BYTES) __builtin_trap();
    }
    for (int n = 0; n < 4; n++)
        sf::input_ring_push(v, sf::PhoneInputEvent{sf::INPUT_EVENT_PRESS, 0, uint32_t(n), 0, 0, 1});
    sf::TakenFrame f;
    if (sf::take_frame(v, f)) {
        if (f.slot > 2 || f.width > sf::MAX_FRAME_WIDTH || f.height > sf::MAX_FRAME_HEIGHT) __builtin_trap();
        uint32_t th = (f.height & 1) ? 1024 : 512;
        sf::convert_frame_pixels(f.pixels, sf::FRAME_STRIDE * f.height, f.width, f.height, sf::FRAME_STRIDE,
                                 target, 512, th, 512 * 4);
    }
    return 0;
}
