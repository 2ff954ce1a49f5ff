// Format sniffing, the downscale's sizes and averages, and decode_image end to end.
#include "brennik/tex_decode/decode.h"

#include <gtest/gtest.h>

#include "brennik/tex_decode/image_oracles.h"
#include "support/test_host.h"

using namespace image_oracles;
using base::Bytes;
using brennik::RgbaImage;

namespace {

// Installs the test host, through which a test can make allocations fail. TearDown clears that
// switch because RefusesBadInputToDownscale ends with it on, and later tests would otherwise run
// out of memory.
class Decode : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    void TearDown() override { test_host::set_alloc_fails(false); }
};

// Sets all four channels to v, alpha included. The size_t cast comes first so that the product is
// not computed in 32 bits.
RgbaImage filled(uint32_t w, uint32_t h, uint8_t v) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t(w) * h * 4, v);
    return img;
}

TEST_F(Decode, SniffsBySignature) {
    const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const uint8_t jpeg[2] = {0xFF, 0xD8};
    const uint8_t gif[6] = {'G', 'I', 'F', '8', '9', 'a'};
    EXPECT_EQ(brennik::sniff_image(Bytes(png, 8)), brennik::ImageFormat::Png);
    // A PNG needs its whole 8-byte signature, so 7 matching bytes are not enough, whereas two
    // bytes settle a JPEG.
    EXPECT_EQ(brennik::sniff_image(Bytes(png, 7)), brennik::ImageFormat::Unknown);
    EXPECT_EQ(brennik::sniff_image(Bytes(jpeg, 2)), brennik::ImageFormat::Jpeg);
    EXPECT_EQ(brennik::sniff_image(Bytes(jpeg, 1)), brennik::ImageFormat::Unknown);
    EXPECT_EQ(brennik::sniff_image(Bytes(gif, 6)), brennik::ImageFormat::Unknown);
    // The maximum side is valid here, so it is the format that gets refused.
    EXPECT_FALSE(brennik::decode_image(Bytes(gif, 6), 1024).has_value());
}

TEST_F(Decode, DownscaledSizes) {
    struct Case { uint32_t w, h, m, want_w, want_h; };
    const Case cases[] = {
        {3000, 1000, 1024, 1024, 341},  // (1000 x 1024 + 1500) / 3000
        {1, 5000, 1024, 1, 1024},
        {5000, 1, 1024, 1024, 1},       // the short side never drops below 1
        {2048, 2048, 1000, 1000, 1000}, // equal sides: the width counts as the longer
        {1024, 512, 1024, 1024, 512},   // fits: unchanged
        {16384, 16384, 1, 1, 1},
        {16384, 3, 16383, 16383, 3},
    };
    // The short side is scaled with half the long side added before dividing. In the last case (3
    // x 16383 + 8192) / 16384 gives 3. For 5000 x 1 the same sum, (1024 + 2500) / 5000, gives 0
    // and is raised to 1.
    for (const Case& c : cases) {
        uint32_t w, h;
        brennik::downscaled_size(c.w, c.h, c.m, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " max " << c.m;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " max " << c.m;
    }
}

TEST_F(Decode, DownscaleAveragesBoxesWithRounding) {
    // 3 x 1 with maximum side 2 becomes 2 x 1 from the boxes [0,1) and [1,3).
    RgbaImage img = filled(3, 1, 0);
    uint8_t vals[3] = {10, 21, 40};
    // Only the first channel is set, at every fourth byte; the other three stay 0.
    for (int i = 0; i < 3; i++) img.pixels[size_t(i) * 4] = vals[i];
    auto out = brennik::downscale_rgba(base::move(img), 2);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->width, 2u);
    ASSERT_EQ(out->height, 1u);
    // The first box holds a single sample, so its value passes through unchanged.
    EXPECT_EQ(out->pixels[0], 10);
    EXPECT_EQ(out->pixels[4], 31);  // (21 + 40 + 1) / 2 rounds half up
    // 4 x 4 to 2 x 2: each output pixel the mean of a 2 x 2 box, per channel.
    RgbaImage sq = filled(4, 4, 0);
    // Channels 0 and 3 get different patterns, so mixing up channels would show in the averages.
    for (size_t i = 0; i < 16; i++) { sq.pixels[i * 4] = uint8_t(i * 10); sq.pixels[i * 4 + 3] = uint8_t(255 - i); }
    auto half = brennik::downscale_rgba(base::move(sq), 2);
    ASSERT_TRUE(half.has_value());
    EXPECT_EQ(half->pixels[0], (0 + 10 + 40 + 50 + 2) / 4);
    // The sum is 1010, and 1012 / 4 = 253, where the exact mean of 252.5 would be cut to 252
    // without the added 2.
    EXPECT_EQ(half->pixels[3], (255 + 254 + 251 + 250 + 2) / 4);
    // Output pixel 3 is the bottom right box, samples 10, 11, 14 and 15: 502 / 4 = 125.
    EXPECT_EQ(half->pixels[3 * 4], (100 + 110 + 140 + 150 + 2) / 4);
}

TEST_F(Decode, DownscaleSumsInSixtyFourBits) {
    // 8192 x 4096 white pixels to one: a box of 2^25 samples of 255 sums past 2^32.
    auto out = brennik::downscale_rgba(filled(8192, 4096, 255), 1);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->width, 1u);
    EXPECT_EQ(out->height, 1u);
    // The sum is 2^25 x 255 = 8,556,380,160. Kept in 32 bits it would wrap to 2^32 - 2^25 and
    // average to 127, not 255.
    for (int c = 0; c < 4; c++) EXPECT_EQ(out->pixels[c], 255);
}

TEST_F(Decode, RefusesBadInputToDownscale) {
    EXPECT_FALSE(brennik::downscale_rgba(filled(4, 4, 1), 0).has_value());  // a maximum side of 0
    RgbaImage wrong = filled(4, 4, 1);
    // The buffer still holds 4 x 4 x 4 = 64 bytes while the header now claims 80. Downscaling has
    // to compare the two before reading, or it would run past the end.
    wrong.height = 5;
    EXPECT_FALSE(brennik::downscale_rgba(base::move(wrong), 2).has_value());
    std::vector<uint8_t> png = read_file(fixture_dir() + "/png_rgb8.png");
    EXPECT_FALSE(brennik::decode_image(Bytes(png.data(), png.size()), 0).has_value());
    // Out of memory for the smaller copy: a clean failure.
    RgbaImage big = filled(64, 64, 9);
    // Switched on only after the image is built, since building it allocates too.
    test_host::set_alloc_fails(true);
    EXPECT_FALSE(brennik::downscale_rgba(base::move(big), 8).has_value());
}

TEST_F(Decode, DecodesAndShrinksBothFormats) {
    for (const char* name : {"png_rgba8_i.png", "jpeg_progressive_420.jpg", "jpeg_lossless16_sv1.jpg"}) {
        std::vector<uint8_t> data = read_file(fixture_dir() + "/" + name);
        // A limit of 16384 is meant to leave the fixtures at full size, which gives the dimensions
        // that the shrunken result is checked against.
        auto full = brennik::decode_image(Bytes(data.data(), data.size()), 16384);
        ASSERT_TRUE(full.has_value()) << name;
        auto small = brennik::decode_image(Bytes(data.data(), data.size()), 16);
        ASSERT_TRUE(small.has_value()) << name;
        // Holds only for fixtures whose longer side is at least 16, because decoding shrinks and
        // does not enlarge.
        EXPECT_EQ(std::max(small->width, small->height), 16u) << name;
        uint32_t w, h;
        brennik::downscaled_size(full->width, full->height, 16, &w, &h);
        EXPECT_EQ(small->width, w);
        EXPECT_EQ(small->height, h);
    }
}

}  // namespace
