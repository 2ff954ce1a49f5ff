// PNG decoding: every colour type, depth and interlace written by real encoders decodes to the
// same RGBA8 as libpng; the chunk walk's rules and the conversions' corner cases on small
// hand-built files; broken files fail without reading past their bytes.
#include "brennik/tex_decode/png.h"

#include <gtest/gtest.h>

#include "brennik/tex_decode/image_oracles.h"
#include "support/test_host.h"

using namespace image_oracles;
using base::Bytes;

namespace {

class Png : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    void TearDown() override { test_host::set_alloc_fails(false); }
};

base::Option<brennik::RgbaImage> decode(const std::vector<uint8_t>& d) {
    return brennik::decode_png(Bytes(d.data(), d.size()));
}

std::vector<uint8_t> pixels(const brennik::RgbaImage& img) { return {img.pixels.begin(), img.pixels.end()}; }

TEST_F(Png, EveryFixtureMatchesLibpng) {
    std::vector<std::string> names = fixtures("png_", ".png");
    ASSERT_GE(names.size(), 40u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> data = read_file(fixture_dir() + "/" + name);
        Image want = libpng_decode(data);
        ASSERT_TRUE(want.ok);
        auto got = decode(data);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->width, want.width);
        EXPECT_EQ(got->height, want.height);
        EXPECT_TRUE(pixels(*got) == want.rgba);
    }
}

TEST_F(Png, UnfilterAllFiveFilters) {
    // Row of 6 bytes, distance 3 (RGB8), against a previous row.
    const uint8_t prev[6] = {10, 20, 30, 200, 100, 50};
    struct Case { uint8_t filter; uint8_t in[6]; uint8_t want[6]; bool with_prev; };
    const Case cases[] = {
        {0, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, true},
        {1, {1, 2, 3, 4, 5, 255}, {1, 2, 3, 5, 7, 2}, true},         // wraps: 3 + 255
        {2, {1, 2, 3, 100, 200, 250}, {11, 22, 33, 44, 44, 44}, true},
        {2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, false},           // Up adds nothing on row 0
        {3, {1, 2, 3, 4, 5, 6}, {6, 12, 18, 107, 61, 40}, true},
        {3, {2, 4, 6, 1, 1, 1}, {2, 4, 6, 2, 3, 4}, false},           // Average with 0 above
        // Paeth: a = left, b = above, c = above-left; ties go a, then b.
        {4, {1, 2, 3, 4, 5, 6}, {11, 22, 33, 204, 105, 56}, true},
        {4, {5, 5, 5, 1, 1, 1}, {5, 5, 5, 6, 6, 6}, false},           // no row above: left wins
    };
    for (const Case& c : cases) {
        uint8_t row[6];
        memcpy(row, c.in, 6);
        Bytes p = c.with_prev ? Bytes(prev, 6) : Bytes();
        ASSERT_TRUE(brennik::png_unfilter(c.filter, base::MutBytes(row, 6), p, 3));
        EXPECT_EQ(std::vector<uint8_t>(row, row + 6), std::vector<uint8_t>(c.want, c.want + 6)) << int(c.filter);
    }
    uint8_t row[2] = {0, 0};
    EXPECT_FALSE(brennik::png_unfilter(5, base::MutBytes(row, 2), Bytes(), 1));
}

TEST_F(Png, PaethTieBreak) {
    // Distance 1, two bytes; byte 1 sees a = decoded byte 0, b = prev[1], c = prev[0].
    // b over c on a tie: a 15, b 0, c 10 gives p 5, pa 10, pb 5, pc 5.
    const uint8_t prev_b[2] = {10, 0};
    uint8_t row_b[2] = {5, 1};  // byte 0: predicted by b (10) -> 15
    ASSERT_TRUE(brennik::png_unfilter(4, base::MutBytes(row_b, 2), Bytes(prev_b, 2), 1));
    EXPECT_EQ(row_b[0], 15);
    EXPECT_EQ(row_b[1], 1);  // 0 + 1; c would give 11
    // a over c on a tie: a 0, b 15, c 10 gives p 5, pa 5, pb 10, pc 5.
    const uint8_t prev_a[2] = {10, 15};
    uint8_t row_a[2] = {246, 1};  // byte 0: 246 + 10 wraps to 0
    ASSERT_TRUE(brennik::png_unfilter(4, base::MutBytes(row_a, 2), Bytes(prev_a, 2), 1));
    EXPECT_EQ(row_a[0], 0);
    EXPECT_EQ(row_a[1], 1);  // 0 + 1; c would give 11, b 16
}

TEST_F(Png, SampleReadsMostSignificantBitsFirst) {
    const uint8_t row[2] = {0b10110100, 0b01111000};
    struct Case { uint32_t depth; size_t index; uint32_t want; };
    const Case cases[] = {{1, 0, 1}, {1, 1, 0}, {1, 2, 1}, {1, 7, 0}, {1, 9, 1}, {2, 0, 2}, {2, 1, 3},
                          {2, 3, 0}, {2, 4, 1}, {4, 0, 11}, {4, 1, 4}, {4, 2, 7}, {4, 3, 8}, {4, 4, 0}};
    for (const Case& c : cases) EXPECT_EQ(brennik::png_sample(Bytes(row, 2), c.index, c.depth), c.want) << c.depth << " " << c.index;
}

TEST_F(Png, ChunkWalkRules) {
    // A 3 x 1 palette image: indices 0, 1, 5 (5 lies past the palette and gets black).
    std::vector<uint8_t> raw = {0, 0, 1, 5};
    std::vector<uint8_t> plte1 = {1, 1, 1, 2, 2, 2};
    std::vector<uint8_t> plte2 = {255, 0, 0, 0, 255, 0};
    std::vector<uint8_t> trns = {0, 128};

    auto png = make_png(3, 1, 8, 3, 0, raw, {{"PLTE", plte1}, {"PLTE", plte2}, {"tRNS", trns}});
    auto img = decode(png);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(pixels(*img), (std::vector<uint8_t>{255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 0, 255}));
    Image ref = libpng_decode(make_png(3, 1, 8, 3, 0, raw, {{"PLTE", plte2}, {"tRNS", trns}}));
    EXPECT_TRUE(ref.ok && ref.rgba == pixels(*img));

    // Without IEND, the last IDAT ending the data: decodes the same.
    auto no_end = make_png(3, 1, 8, 3, 0, raw, {{"PLTE", plte2}, {"tRNS", trns}}, false);
    auto img2 = decode(no_end);
    ASSERT_TRUE(img2.has_value());
    EXPECT_EQ(pixels(*img2), pixels(*img));

    // Unknown chunks are skipped; an IDAT split in two is joined.
    std::vector<uint8_t> grey_raw = {0, 10, 20, 0, 30, 40};
    auto split = split_idat(make_png(2, 2, 8, 0, 0, grey_raw, {{"teXt", {'a', 0, 'b'}}}), 3);
    auto grey = decode(split);
    ASSERT_TRUE(grey.has_value());
    EXPECT_EQ(grey->pixels[4 * 3], 40);
}

TEST_F(Png, TransparencyKeys) {
    // Grey 16-bit: the pixel equal to the tRNS value gets alpha 0, its neighbour (one low bit off) 255.
    std::vector<uint8_t> raw = {0, 0x12, 0x34, 0x12, 0x35};
    auto png = make_png(2, 1, 16, 0, 0, raw, {{"tRNS", {0x12, 0x34}}});
    auto img = decode(png);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(pixels(*img), (std::vector<uint8_t>{0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}));
    // A tRNS chunk too short for the colour type is no key at all.
    auto short_key = make_png(2, 1, 16, 0, 0, raw, {{"tRNS", {0x12}}});
    EXPECT_EQ(decode(short_key)->pixels[3], 255);
    // RGB 8-bit needs all three samples to match.
    std::vector<uint8_t> rgb = {0, 1, 2, 3, 1, 2, 4};
    auto rgb_png = make_png(2, 1, 8, 2, 0, rgb, {{"tRNS", {0, 1, 0, 2, 0, 3}}});
    auto rgb_img = decode(rgb_png);
    EXPECT_EQ(rgb_img->pixels[3], 0);
    EXPECT_EQ(rgb_img->pixels[7], 255);
}

TEST_F(Png, BadFilesFail) {
    std::vector<uint8_t> one = {0, 7};
    auto good = make_png(1, 1, 8, 0, 0, one);
    ASSERT_TRUE(decode(good).has_value());
    struct Case { const char* name; std::vector<uint8_t> png; };
    std::vector<uint8_t> wide_raw(1 + 16385, 0);
    std::vector<Case> cases = {
        {"width 16385", make_png(16385, 1, 8, 0, 0, wide_raw)},
        {"width 0", make_png(0, 1, 8, 0, 0, one)},
        {"height 0", make_png(1, 0, 8, 0, 0, one)},
        {"interlace 2", make_png(1, 1, 8, 0, 2, one)},
        {"RGB 4-bit", make_png(1, 1, 4, 2, 0, one)},
        {"palette 16-bit", make_png(1, 1, 16, 3, 0, one)},
        {"colour type 5", make_png(1, 1, 8, 5, 0, one)},
        {"filter type 5", make_png(1, 1, 8, 0, 0, {5, 7})},
        {"rows missing", make_png(1, 2, 8, 0, 0, one)},
        {"Adam7 data runs out", make_png(9, 9, 8, 0, 1, std::vector<uint8_t>(20, 0))},
    };
    auto no_idat = good;
    no_idat.erase(no_idat.begin() + 33, no_idat.end() - 12);  // drop the IDAT chunk
    cases.push_back({"no IDAT", no_idat});
    auto bad_ihdr = good;
    bad_ihdr[8 + 8 + 10] = 1;  // compression method 1
    cases.push_back({"compression method", bad_ihdr});
    auto bad_zlib = good;
    bad_zlib[8 + 25 + 8 + 3] ^= 0xFF;  // a byte inside the deflate data
    cases.push_back({"corrupt zlib", bad_zlib});
    cases.push_back({"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)});
    for (const Case& c : cases) EXPECT_FALSE(decode(c.png).has_value()) << c.name;

    // Data going on past the rows: a little (encoders' slack) is read, 32 MiB more is refused
    // once it passes the slack, without inflating the rest or keeping any of it.
    std::vector<uint8_t> slack_raw(2 + 1000, 0), bomb_raw(size_t(2) + (32u << 20), 0);
    slack_raw[1] = 7;
    auto slack = decode(make_png(1, 1, 8, 0, 0, slack_raw));
    ASSERT_TRUE(slack.has_value());
    EXPECT_EQ(slack->pixels[0], 7);
    std::vector<uint8_t> bomb = make_png(1, 1, 8, 0, 0, bomb_raw);
    bomb_raw = {};
    test_host::set_alloc_budget(test_host::live_bytes() + bomb.size() + (1u << 20));
    base::Str why;
    EXPECT_FALSE(brennik::decode_png(Bytes(bomb.data(), bomb.size()), &why).has_value());
    EXPECT_EQ(std::string(why.ptr, why.len), "more image data than the image holds");
    EXPECT_FALSE(test_host::went_over_budget());
    test_host::set_alloc_budget(~uint64_t(0));

    // Every cut before the end of the image data fails, and none reads past its end (ASan checks);
    // a cut in the chunks after it (text, IEND) still decodes, as a file without IEND does.
    std::vector<uint8_t> real = read_file(fixture_dir() + "/png_rgba16_i.png");
    size_t idat_end = 0;
    for (size_t pos = 8; pos + 12 <= real.size();) {
        size_t n = (size_t(real[pos]) << 24) | (size_t(real[pos + 1]) << 16) | (size_t(real[pos + 2]) << 8) | real[pos + 3];
        if (memcmp(&real[pos + 4], "IDAT", 4) == 0) idat_end = pos + 12 + n;
        pos += 12 + n;
    }
    ASSERT_GT(idat_end, 0u);
    for (size_t n = 0; n < idat_end; n += 7) {
        std::vector<uint8_t> cut(real.begin(), real.begin() + n);
        EXPECT_FALSE(decode(cut).has_value()) << n;
    }
    EXPECT_TRUE(decode(std::vector<uint8_t>(real.begin(), real.end() - 5)).has_value());
}

TEST_F(Png, InflateLimitFollowsTheSideLimit) {
    // 16384 rows of 16384 RGBA16 pixels: E = 16384 x 131073, past 2^32, and still readable.
    const uint64_t biggest = uint64_t(16384) * (16384 * 8 + 1);
    EXPECT_EQ(brennik::png_inflate_limit(biggest), biggest + brennik::PNG_INFLATE_SLACK);
    EXPECT_EQ(brennik::png_inflate_limit(10), 10 + brennik::PNG_INFLATE_SLACK);
    // Data that cannot fill its image even at DEFLATE's densest is refused before inflating.
    EXPECT_EQ(brennik::png_max_inflated(100), 100u * 1032 + 1024);
}

// An 8192 x 8192 RGBA8 image (its rows hold 256 MiB, past the old fixed inflate limit) decodes,
// and costs its pixels plus the rows' filter bytes and a fixed amount, never its rows twice.
TEST_F(Png, LargeImageDecodesInItsOwnSpace) {
    const uint32_t side = 8192;
    std::vector<uint8_t> raw(size_t(side) * (side * 4 + 1), 0);
    for (uint32_t y = 0; y < side; y++) raw[size_t(y) * (side * 4 + 1) + 1 + (y % side) * 4] = uint8_t(y);
    std::vector<uint8_t> png = make_png(side, side, 8, 6, 0, raw);
    raw = {};
    const uint64_t output = uint64_t(side) * side * 4;
    test_host::set_alloc_budget(output + side + 2 * brennik::PNG_INFLATE_SLACK + (1u << 20));
    base::Str why;
    auto img = brennik::decode_png(Bytes(png.data(), png.size()), &why);
    ASSERT_TRUE(img.has_value()) << std::string(why.ptr, why.len);
    EXPECT_FALSE(test_host::went_over_budget());
    EXPECT_EQ(img->width, side);
    EXPECT_EQ(img->pixels[(size_t(1000) * side + 1000) * 4], uint8_t(1000));
    EXPECT_EQ(img->pixels[(size_t(1000) * side + 1001) * 4], 0);
}

// Filtered rows of every pass of a w x h image with `channels` 8-bit samples: every filter type in
// turn (so each runs on first rows too), over noise (which zlib compresses quickly).
std::vector<uint8_t> filtered_rows(uint32_t w, uint32_t h, uint32_t channels, bool interlaced) {
    struct Pass { uint32_t x0, y0, dx, dy; };
    const std::vector<Pass> passes = interlaced
        ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
        : std::vector<Pass>{{0, 0, 1, 1}};
    std::vector<uint8_t> raw;
    uint32_t seed = 7, row = 0;
    for (const Pass& p : passes) {
        uint32_t pw = w > p.x0 ? (w - p.x0 + p.dx - 1) / p.dx : 0, ph = h > p.y0 ? (h - p.y0 + p.dy - 1) / p.dy : 0;
        if (!pw) continue;
        for (uint32_t y = 0; y < ph; y++, row++) {
            raw.push_back(uint8_t(row % 5));
            for (uint32_t x = 0; x < pw * channels; x++) {
                seed = seed * 1103515245 + 12345;
                raw.push_back(uint8_t(seed >> 24));
            }
        }
    }
    return raw;
}

// Large images, plain and interlaced, in every layout with a fast path: the same pixels as libpng,
// for the cost of the pixels and a fixed amount (the rows are never all held, and an interlaced
// image's data is not kept beside its pixels).
TEST_F(Png, LargeImagesOfEveryLayoutCostTheirPixels) {
    struct Case { uint8_t colour; uint32_t channels; uint8_t interlace; };
    const Case cases[] = {{6, 4, 0}, {2, 3, 0}, {0, 1, 0}, {6, 4, 1}, {2, 3, 1}, {4, 2, 1}};
    const uint32_t w = 800, h = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "colour " << int(c.colour) << " interlace " << int(c.interlace));
        std::vector<uint8_t> png = make_png(w, h, 8, c.colour, c.interlace, filtered_rows(w, h, c.channels, c.interlace));
        Image want = libpng_decode(png);
        ASSERT_TRUE(want.ok);
        // Rows and pixels together would be over (grey's pixels are four times its rows: that
        // case is here for the pixels growing as rows arrive).
        if (c.channels > 1) ASSERT_GT(uint64_t(w) * h * c.channels, 512u << 10);
        test_host::set_alloc_budget(test_host::live_bytes() + uint64_t(w) * h * 4 + (512u << 10));
        base::Str why;
        auto got = brennik::decode_png(Bytes(png.data(), png.size()), &why);
        ASSERT_TRUE(got.has_value()) << std::string(why.ptr, why.len);
        EXPECT_FALSE(test_host::went_over_budget());
        EXPECT_TRUE(pixels(*got) == want.rgba);
        test_host::set_alloc_budget(~uint64_t(0));
    }
}

// A 68-byte file that claims 16384 x 16384 pixels fails on its own bytes, without allocating the
// image (1 GiB) first; the same for every colour type and interlacing.
TEST_F(Png, HeaderThatTheDataCannotFillIsRefusedFirst) {
    for (uint8_t colour : {0, 2, 6}) {
        for (uint8_t interlace : {0, 1}) {
            std::vector<uint8_t> png = make_png(16384, 16384, 8, colour, interlace, std::vector<uint8_t>(16, 0));
            test_host::set_alloc_budget(1u << 20);
            base::Str why;
            EXPECT_FALSE(brennik::decode_png(Bytes(png.data(), png.size()), &why).has_value());
            EXPECT_EQ(std::string(why.ptr, why.len), "image data too short for the image's size");
            EXPECT_FALSE(test_host::went_over_budget());
        }
    }
    // Data that could fill the image but stops early costs what it decompressed, not the image.
    std::vector<uint8_t> raw(size_t(1024) * (1024 * 4 + 1));
    uint32_t x = 1;
    for (uint8_t& b : raw) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
    for (size_t y = 0; y < 1024; y++) raw[y * (1024 * 4 + 1)] = 0;
    std::vector<uint8_t> png = split_idat(make_png(1024, 1024, 8, 6, 0, raw), 64);
    png.resize(png.size() / 16);  // a few whole IDAT chunks: a sixteenth of the rows, about
    test_host::set_alloc_budget(2u << 20);  // the image would take 4 MiB
    base::Str why;
    EXPECT_FALSE(brennik::decode_png(Bytes(png.data(), png.size()), &why).has_value());
    EXPECT_EQ(std::string(why.ptr, why.len), "image data ends early");
    EXPECT_FALSE(test_host::went_over_budget());
}

TEST_F(Png, AllocationFailureFailsCleanly) {
    std::vector<uint8_t> data = read_file(fixture_dir() + "/png_rgb8.png");
    test_host::set_alloc_fails(true);
    EXPECT_FALSE(decode(data).has_value());
    test_host::set_alloc_fails(false);
    EXPECT_TRUE(decode(data).has_value());
}

}  // namespace
