/*
 * Exercises the memory region through which a producer hands frames and messages to the game side
 * and receives input from it, and the conversion of frame pixels to a wanted size. The tests keep
 * a region in a plain vector, play the producer by writing header words and ring bytes directly,
 * and let the game-side functions react. Many of the values written are faulty on purpose, to pin
 * down what is refused, clamped or skipped. Ring indices run on freely and wrap at 2^32; only the
 * position inside a ring is reduced by its capacity. Conversion is compared with a floating-point
 * reference and tried on sources cut short.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quarn-rt/surface/region.h"
#include "support/test_host.h"

namespace sf = quarn_rt::surface;

namespace {

// A region the size the protocol fixes, initialised by the game side.
struct Region {
    // Must stay declared before view, which takes its address and size, as members are initialised
    // in declaration order. A copied Region would keep a view into the first one's buffer, so
    // tests build a fresh one each time.
    std::vector<uint8_t> mem = std::vector<uint8_t>(sf::SURFACE_REGION_SIZE);
    sf::RegionView view{mem.data(), mem.size()};
    Region() {
        test_host::install();
        EXPECT_TRUE(sf::region_init(view));
    }
    // memcpy reads the word at any offset without needing an aligned pointer of the right type.
    uint32_t u32at(uint64_t off) const {
        uint32_t x;
        std::memcpy(&x, mem.data() + off, 4);
        return x;
    }
    void put32(uint64_t off, uint32_t x) { std::memcpy(mem.data() + off, &x, 4); }
    void put64(uint64_t off, uint64_t x) { std::memcpy(mem.data() + off, &x, 8); }
    // Writes one message the way a producer does: length, bytes, padding, then the write index.
    void produce(const std::string& m) {
        // There is no check for free space here: a test must not produce more than the reader has
        // left room for.
        uint32_t w = u32at(sf::H_MESSAGE_RING + sf::RING_WRITE);
        // Reducing each byte's index separately lets a message run over the ring's end. It also
        // stays continuous when the index wraps at 2^32, because the capacity of 0x40000 divides
        // 2^32.
        auto at = [&](uint32_t i) -> uint8_t& { return mem[sf::MESSAGE_RING.data + i % sf::MESSAGE_RING.capacity]; };
        uint32_t len = uint32_t(m.size());
        // The length goes out lowest byte first and counts bytes, without the padding.
        for (int k = 0; k < 4; k++) at(w + k) = uint8_t(len >> (8 * k));
        for (uint32_t k = 0; k < len; k++) at(w + 4 + k) = uint8_t(m[k]);
        // The index moves past the length word and the text rounded up to four bytes: "hello"
        // takes 4 + 8 = 12, an empty message 4. It is written last because it is what makes the
        // message visible to the reader.
        put32(sf::H_MESSAGE_RING + sf::RING_WRITE, w + 4 + (len + 3) / 4 * 4);
    }
    std::vector<std::string> pop_all() {
        std::vector<std::string> out;
        base::Vec<uint8_t> bytes;
        // Stops at the first result that isn't a message, so an empty ring and a resync look alike
        // here; the test of bad lengths calls message_ring_pop itself for that reason.
        while (sf::message_ring_pop(view, bytes) == sf::MessageRead::Message)
            out.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.len());
        return out;
    }
};

TEST(SurfaceRegion, InitWritesTheFixedHeaderAndCheckNamesEachFault) {
    Region r;
    EXPECT_EQ(std::memcmp(r.mem.data(), "QSRF", 4), 0);
    EXPECT_EQ(r.u32at(sf::H_VERSION), 1u);
    EXPECT_EQ(r.u32at(sf::H_PRODUCER_SLOT), 2u);
    EXPECT_EQ(r.u32at(sf::H_INPUT_RING + sf::RING_CAPACITY), 1024u);
    EXPECT_EQ(r.u32at(sf::H_MESSAGE_RING + sf::RING_CAPACITY), 0x40000u);
    EXPECT_TRUE(sf::region_valid(r.view));

    // Each row overwrites one word of a freshly initialised region. 0x46525351 is "QSRF" as a
    // little-endian word, so the rows that write it at offset 0 leave the header as it was and
    // vary only the view's size.
    struct Case {
        const char* what;
        uint64_t off;
        uint32_t value;
        uint64_t view_size;
        const char* text;
    } cases[] = {
        {"view below a header", 0, 0x46525351, 4095, "too small"},
        {"magic", 0, 0x46525358, sf::SURFACE_REGION_SIZE, "bad magic"},
        {"version", sf::H_VERSION, 7, sf::SURFACE_REGION_SIZE, "unsupported version 7"},
        {"size word", sf::H_SIZE, 0x1000, sf::SURFACE_REGION_SIZE, "bad size"},
        {"view shorter than the region", 0, 0x46525351, sf::SURFACE_REGION_SIZE - 4096, "bad size"},
        {"maximum width", sf::H_MAX_WIDTH, 4096, sf::SURFACE_REGION_SIZE, "bad size"},
        {"frame area", sf::H_FRAME_AREA, 0x1000, sf::SURFACE_REGION_SIZE, "bad size"},
    };
    for (const Case& c : cases) {
        Region f;
        f.put32(c.off, c.value);
        // The claimed size is at most that of the buffer, so a check that reads within the view
        // stays inside the vector.
        sf::RegionView v{f.mem.data(), c.view_size};
        base::String text = sf::region_fault_text(sf::region_check(v));
        EXPECT_EQ(std::string(text.data(), text.len()), c.text) << c.what;
    }
    std::vector<uint8_t> small(1000);
    EXPECT_FALSE(sf::region_init({small.data(), small.size()}));
}

TEST(SurfaceRegion, InputRingUsesTheFixedLayoutWhateverTheHeaderSays) {
    Region r;
    // A hostile producer rewrites the descriptor: capacity 0 and an offset far outside the view.
    r.put64(sf::H_INPUT_RING + sf::RING_OFFSET, 0xFFFFFFFFFFFF0000ull);
    r.put32(sf::H_INPUT_RING + sf::RING_CAPACITY, 0);
    ASSERT_TRUE(sf::input_ring_push(r.view, {sf::INPUT_EVENT_PRESS, 0, 4, 0, 0, 1234}));
    sf::PhoneInputEvent e;
    std::memcpy(&e, r.mem.data() + sf::INPUT_RING.data, sizeof e);
    // The literal ties INPUT_EVENT_PRESS to its number in the region; renumbering the constant
    // fails here.
    EXPECT_EQ(e.kind, 11u);
    EXPECT_EQ(e.code, 4u);
    EXPECT_EQ(e.time, 1234u);
    EXPECT_EQ(r.u32at(sf::H_INPUT_RING + sf::RING_WRITE), 1u);

    // Full (the indices wrapped around 2^32): dropped, nothing written.
    r.put32(sf::H_INPUT_RING + sf::RING_WRITE, 1023);
    // This is 0xFFFFFFFF, and 1023 minus it is 1024 in 32-bit arithmetic, exactly the capacity.
    // The ring is full although the write index is the smaller number.
    r.put32(sf::H_INPUT_RING + sf::RING_READ, uint32_t(1023 - 1024));
    EXPECT_FALSE(sf::input_ring_push(r.view, {sf::INPUT_EVENT_PRESS, 0, 1, 0, 0, 5}));
    EXPECT_EQ(r.u32at(sf::H_INPUT_RING + sf::RING_WRITE), 1023u);
    // One free record at the very end of the ring.
    r.put32(sf::H_INPUT_RING + sf::RING_READ, 0);
    // 1023 of 1024 records are in use, so this one takes index 1023, at byte 1023 * 32 of the
    // ring's data.
    EXPECT_TRUE(sf::input_ring_push(r.view, {sf::INPUT_EVENT_PRESS, 0, 8, 0, 0, 6}));
    std::memcpy(&e, r.mem.data() + sf::INPUT_RING.data + 1023 * 32, sizeof e);
    EXPECT_EQ(e.code, 8u);
}

TEST(SurfaceRegion, MessagesAreReadInOrderAcrossTheWrapAndBadLengthsResync) {
    Region r;
    r.produce("hello");
    r.produce("");
    r.produce("\xE2\x9C\x93");
    EXPECT_EQ(r.pop_all(), (std::vector<std::string>{"hello", "", "\xE2\x9C\x93"}));

    // Indices just below the ring's end and near 2^32: the message straddles both wraps.
    uint32_t start = uint32_t(0) - 6;
    r.put32(sf::H_MESSAGE_RING + sf::RING_WRITE, start);
    r.put32(sf::H_MESSAGE_RING + sf::RING_READ, start);
    r.produce("across the end");
    EXPECT_EQ(r.pop_all(), (std::vector<std::string>{"across the end"}));

    // The longest length still accepted; one byte more is the first bad case below.
    std::string biggest(sf::MESSAGE_MAX_BYTES, 'x');
    r.produce(biggest);
    EXPECT_EQ(r.pop_all(), (std::vector<std::string>{biggest}));

    // The read index is still 0 in a fresh region, so pending doubles as the write index. A length
    // of 100 would need 104 bytes where 12 are pending, and 0x40004 is four more than the ring can
    // hold.
    struct Bad {
        const char* what;
        uint32_t length;
        uint32_t pending;
    } bad[] = {
        {"length above 64 KiB", sf::MESSAGE_MAX_BYTES + 1, 0x30000},
        {"length past the writer", 100, 12},
        {"fewer than four bytes pending", 0, 2},
        {"more pending than the ring holds", 4, 0x40004},
    };
    for (const Bad& b : bad) {
        Region f;
        f.put32(sf::MESSAGE_RING.data, b.length);
        f.put32(sf::H_MESSAGE_RING + sf::RING_WRITE, b.pending);
        base::Vec<uint8_t> bytes;
        EXPECT_EQ(sf::message_ring_pop(f.view, bytes), sf::MessageRead::Resynced) << b.what;
        // A bad length gives no way to find the next message, so the reader jumps to the write
        // index and drops all that was pending.
        EXPECT_EQ(f.u32at(sf::H_MESSAGE_RING + sf::RING_READ), b.pending) << b.what;
        // The next message the producer writes is read whole.
        f.produce("next");
        EXPECT_EQ(f.pop_all(), (std::vector<std::string>{"next"})) << b.what;
    }
}

TEST(SurfaceRegion, FramesAreTakenByExchangeWithSizesClampedAndSlotThreeRefused) {
    // The low two bits of the exchange word name a slot and bit 2 marks a new frame: 4 | 1 is slot
    // 1 with a frame waiting, a plain 1 is slot 1 without one. In the oversized row both
    // dimensions are clamped to 1024.
    struct Case {
        const char* what;
        uint32_t exchange, w, h;
        bool taken;
        uint32_t tw, th;
    } cases[] = {
        {"no new frame", 1, 512, 1024, false, 0, 0},
        {"slot 1", 4 | 1, 512, 1024, true, 512, 1024},
        {"oversized", 4 | 2, 0xFFFFFFFF, 5000, true, 1024, 1024},
        {"zero width", 4 | 0, 0, 1024, false, 0, 0},
        {"slot 3", 4 | 3, 512, 1024, false, 0, 0},
    };
    for (const Case& c : cases) {
        Region r;
        uint32_t slot = c.exchange & 3;
        // There are descriptors for slots 0 to 2 only; writing one for slot 3 would overwrite
        // whatever follows them.
        if (slot < 3) {
            r.put32(sf::H_SLOTS + slot * 32 + sf::SLOT_WIDTH, c.w);
            r.put32(sf::H_SLOTS + slot * 32 + sf::SLOT_HEIGHT, c.h);
            r.put64(sf::H_SLOTS + slot * 32 + sf::SLOT_SEQUENCE, 77);
        }
        r.put32(sf::H_EXCHANGE, c.exchange);
        sf::TakenFrame f{};
        EXPECT_EQ(sf::take_frame(r.view, f), c.taken) << c.what;
        if (!c.taken) continue;
        EXPECT_EQ(f.slot, slot) << c.what;
        EXPECT_EQ(f.width, c.tw) << c.what;
        EXPECT_EQ(f.height, c.th) << c.what;
        EXPECT_EQ(f.sequence, 77u) << c.what;
        EXPECT_EQ(f.pixels, r.mem.data() + sf::FRAME_AREA + slot * sf::FRAME_SIZE) << c.what;
        // The game side handed its own slot (0) back and now owns the producer's.
        EXPECT_EQ(r.u32at(sf::H_EXCHANGE), 0u) << c.what;
        EXPECT_EQ(r.u32at(sf::H_GAME_SLOT), slot) << c.what;
        // The last row of the largest frame ends inside the view.
        EXPECT_LE(uint64_t(f.pixels - r.mem.data()) + sf::FRAME_STRIDE * f.height, r.mem.size()) << c.what;
    }
}

// Bilinear sampling in real numbers with the same sample points and edge clamping.
void reference_bilinear(const std::vector<uint8_t>& src, uint32_t sw, uint32_t sh, uint32_t stride,
                        std::vector<double>& out, uint32_t dw, uint32_t dh) {
    out.assign(size_t(dw) * dh * 4, 0);
    for (uint32_t j = 0; j < dh; j++)
        for (uint32_t i = 0; i < dw; i++) {
            // Sample points are (i + 0.5) * sw / dw, with no half pixel taken off afterwards: from
            // 1024 to 512, i = 0 lands on 1.0, which is source pixel 1 with fraction 0. The
            // comparison holds only while the converter uses the same convention.
            double sx = (i + 0.5) * sw / dw, sy = (j + 0.5) * sh / dh;
            double fx0 = std::floor(sx), fy0 = std::floor(sy);
            uint32_t x0 = std::min<uint32_t>(uint32_t(fx0), sw - 1), y0 = std::min<uint32_t>(uint32_t(fy0), sh - 1);
            // In the last column or row both neighbours are the same pixel, so the edge repeats
            // and the fraction has no effect there.
            uint32_t x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
            double fx = sx - fx0, fy = sy - fy0;
            for (int c = 0; c < 3; c++) {
                // The index 2 - c reverses the three colour channels. The source's fourth byte is
                // never read, and the output's fourth is always 255.
                auto px = [&](uint32_t x, uint32_t y) { return double(src[size_t(y) * stride + x * 4 + (2 - c)]); };
                out[(size_t(j) * dw + i) * 4 + c] = px(x0, y0) * (1 - fx) * (1 - fy) + px(x1, y0) * fx * (1 - fy) +
                                                    px(x0, y1) * (1 - fx) * fy + px(x1, y1) * fx * fy;
            }
            out[(size_t(j) * dw + i) * 4 + 3] = 255;
        }
}

TEST(SurfaceConvert, ScaledFramesMatchRealBilinearWithinOne) {
    test_host::install();
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    struct Size {
        uint32_t sw, sh, dw, dh;
    } sizes[] = {{1024, 1024, 512, 1024}, {1024, 1024, 512, 512}, {300, 700, 512, 1024}, {64, 64, 512, 512},
                 {777, 333, 512, 1024}};
    for (const Size& z : sizes) {
        // Rows lie a full maximum width apart even for narrow frames, so a converter that took sw
        // * 4 for the stride would read the wrong rows.
        uint32_t stride = sf::MAX_FRAME_WIDTH * 4;
        std::vector<uint8_t> src(size_t(stride) * z.sh);
        // Smooth gradients with noise on top: both edges and ramps.
        for (uint32_t y = 0; y < z.sh; y++)
            for (uint32_t x = 0; x < z.sw; x++)
                for (int c = 0; c < 4; c++)
                    src[size_t(y) * stride + x * 4 + c] = uint8_t((x * (c + 1) + y * (3 - c)) / 4 + rng() % 64);
        std::vector<uint8_t> dst(size_t(z.dw) * z.dh * 4);
        sf::convert_frame_pixels(src.data(), src.size(), z.sw, z.sh, stride, dst.data(), z.dw, z.dh, z.dw * 4);
        std::vector<double> ref;
        reference_bilinear(src, z.sw, z.sh, stride, ref, z.dw, z.dh);
        double worst = 0;
        // Both sides as 8-bit values: the reference rounded, ours as the game side computes it.
        for (size_t k = 0; k < dst.size(); k++) worst = std::max(worst, std::fabs(dst[k] - std::round(ref[k])));
        EXPECT_LE(worst, 1.0) << z.sw << "x" << z.sh << " to " << z.dw << "x" << z.dh;
    }
}

TEST(SurfaceConvert, EqualSizesSwapChannelsAndPixelsOutsideTheSourceStayUnchanged) {
    test_host::install();
    // A row has 16 bytes of pixels in a stride of 32, so the padding has to be skipped.
    const uint32_t w = 4, h = 3, stride = 32;
    std::vector<uint8_t> src(stride * h);
    for (size_t k = 0; k < src.size(); k++) src[k] = uint8_t(k);
    // The source bytes run from 0 to 95 and converted alpha is 255, so 0xEE can only mean a byte
    // that wasn't written.
    std::vector<uint8_t> dst(w * h * 4, 0xEE);
    // The source length stops inside the last row: that row is not converted.
    sf::convert_frame_pixels(src.data(), stride * 2 + 8, w, h, stride, dst.data(), w, h, w * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t* d = &dst[(y * w + x) * 4];
            const uint8_t* s = &src[y * stride + x * 4];
            if (y < 2) {
                EXPECT_EQ(d[0], s[2]);
                EXPECT_EQ(d[1], s[1]);
                EXPECT_EQ(d[2], s[0]);
                EXPECT_EQ(d[3], 255);
            } else {
                EXPECT_EQ(d[0], 0xEE);
                EXPECT_EQ(d[3], 0xEE);
            }
        }

    // Scaled: a source cut short leaves the pixels whose samples fall past it as they were.
    std::vector<uint8_t> big(stride * 8, 100);
    std::vector<uint8_t> out(2 * 4 * 4, 0xEE);
    // Only source rows 0 to 3 count as present. The four output rows sample at heights 1, 3, 5 and
    // 7, so the first becomes 100 and the last, which needs row 7, keeps 0xEE.
    sf::convert_frame_pixels(big.data(), stride * 4, 8, 8, stride, out.data(), 2, 4, 8);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[3 * 8], 0xEE);
    // Nothing for an empty destination.
    sf::convert_frame_pixels(big.data(), big.size(), 8, 8, stride, nullptr, 0, 4, 0);
}

}  // namespace
