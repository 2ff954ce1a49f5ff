// JPEG decoding against reference decoders on real encoder output.
//
// 8-bit files from cjpeg are compared with libjpeg-turbo (its default accurate integer IDCT and
// triangle upsampling): ours computes the same integer transform, upsampling and colour
// equations, so every sample must be the same. 12-bit samples go through a floating-point IDCT,
// so lossy 12-bit modes may differ by rounding: at most 3 in any channel of any pixel and under
// 0.5 on average (measured against dcmtk: 1, mean below 0.01).
// 12-bit and lossless files from dcmtk are compared with dcmtk's own decoder (the .ref files):
// lossless exactly, after the top 8 of the precision's bits are kept (fewer than 8 bits are scaled
// to 0..255); 12-bit within the same tolerance as above. dcmtk codes lossless data only at 8, 12
// and 16 bits, so the other precisions (*_script.jpg) are coded by the fixture script itself,
// and their reference is the source samples, which a lossless decode must give back exactly.
#include "brennik/tex_decode/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <jpeglib.h>

#include "brennik/tex_atlas.h"
#include "brennik/tex_decode/image_oracles.h"
#include "quarn/glb/glb.h"
#include "support/test_host.h"

using namespace image_oracles;
using base::Bytes;

namespace {

constexpr int LOSSY_MAX_DIFF = 3;
constexpr double LOSSY_MEAN_DIFF = 0.5;

class Jpeg : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    void TearDown() override { test_host::set_alloc_fails(false); }
};

base::Option<brennik::RgbaImage> decode(const std::vector<uint8_t>& d, base::Str* why = nullptr) {
    return brennik::decode_jpeg(Bytes(d.data(), d.size()), why);
}

std::vector<uint8_t> pixels(const brennik::RgbaImage& img) { return {img.pixels.begin(), img.pixels.end()}; }

// The reference samples of a dcmtk fixture as RGBA8 by our reduction rule.
std::vector<uint8_t> reference_rgba(const Pnm& ref) {
    uint32_t bits = 0;
    while ((1u << bits) <= ref.maxval) bits++;
    auto to8 = [&](uint32_t v) -> uint8_t {
        if (bits >= 8) return uint8_t(v >> (bits - 8));
        return uint8_t((v * 255 + ref.maxval / 2) / ref.maxval);
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < size_t(ref.width) * ref.height; i++) {
        for (uint32_t c = 0; c < 3; c++) out.push_back(to8(ref.samples[i * ref.channels + (ref.channels == 3 ? c : 0)]));
        out.push_back(255);
    }
    return out;
}

TEST_F(Jpeg, CjpegFilesMatchLibjpeg) {
    std::vector<std::string> names = fixtures("jpeg_", ".jpg");
    size_t compared = 0;
    for (const std::string& name : names) {
        if (name.find("arithmetic") != std::string::npos) continue;
        std::string stem = name.substr(0, name.size() - 4);
        if (!read_file(fixture_dir() + "/" + stem + ".ref.pgm").empty() ||
            !read_file(fixture_dir() + "/" + stem + ".ref.ppm").empty())
            continue;  // a dcmtk file: checked against dcmtk below
        SCOPED_TRACE(name);
        std::vector<uint8_t> data = read_file(fixture_dir() + "/" + name);
        Image want = libjpeg_decode(data);
        ASSERT_TRUE(want.ok);
        base::Str why;
        auto got = decode(data, &why);
        ASSERT_TRUE(got.has_value()) << std::string(why.ptr, why.len);
        ASSERT_EQ(got->width, want.width);
        ASSERT_EQ(got->height, want.height);
        Diff d = compare(pixels(*got), want.rgba);
        EXPECT_EQ(d.max, 0);
        compared++;
    }
    EXPECT_GE(compared, 15u);
}

TEST_F(Jpeg, DcmtkFilesMatchDcmtk) {
    std::vector<std::string> names = fixtures("jpeg_", ".jpg");
    size_t lossless = 0, extended = 0;
    for (const std::string& name : names) {
        std::string stem = name.substr(0, name.size() - 4);
        Pnm ref = read_pnm(fixture_dir() + "/" + stem + ".ref.pgm");
        if (!ref.ok) ref = read_pnm(fixture_dir() + "/" + stem + ".ref.ppm");
        if (!ref.ok) continue;
        SCOPED_TRACE(name);
        base::Str why;
        auto got = decode(read_file(fixture_dir() + "/" + name), &why);
        ASSERT_TRUE(got.has_value()) << std::string(why.ptr, why.len);
        ASSERT_EQ(got->width, ref.width);
        ASSERT_EQ(got->height, ref.height);
        std::vector<uint8_t> want = reference_rgba(ref);
        if (name.find("lossless") != std::string::npos) {
            EXPECT_TRUE(pixels(*got) == want);
            lossless++;
        } else {
            Diff d = compare(pixels(*got), want);
            EXPECT_LE(d.max, LOSSY_MAX_DIFF);
            EXPECT_LT(d.mean, LOSSY_MEAN_DIFF);
            extended++;
        }
    }
    EXPECT_GE(lossless, 21u);  // predictors 1 to 7, precisions 2 to 16, a point transform, colour
    EXPECT_GE(extended, 4u);   // 12-bit sequential grey and colour, 12-bit progressive
}

// Pictures large enough for the whole-word bit reader, the one-look-up coefficients and the
// 16-pixel rows to carry most of the work (noise makes long codes and 0xFF bytes; 1000 is not a
// multiple of 16): every subsampling the vector paths take, baseline and progressive, with and
// without restarts, must give libjpeg-turbo's samples exactly.
TEST_F(Jpeg, LargeNoisyPicturesMatchLibjpegExactly) {
    const uint32_t w = 1000, h = 601;
    std::vector<uint8_t> px(size_t(w) * h * 3);
    std::mt19937 rng(11);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (uint32_t c = 0; c < 3; c++) {
                int v = int(128 + 90 * std::sin(x * 0.03 * (c + 1)) * std::cos(y * 0.02)) + int(rng() % 41) - 20;
                px[(size_t(y) * w + x) * 3 + c] = uint8_t(std::min(255, std::max(0, v)));
            }
    struct Case { const char* name; int components; int h, v; bool progressive; int restart_rows; };
    const Case cases[] = {
        {"4:2:0 baseline", 3, 2, 2, false, 0}, {"4:2:2 baseline", 3, 2, 1, false, 0},
        {"4:4:0 baseline", 3, 1, 2, false, 0}, {"4:4:4 baseline", 3, 1, 1, false, 2},
        {"grey baseline", 1, 1, 1, false, 0},  {"4:2:0 progressive", 3, 2, 2, true, 0},
        {"4:4:4 progressive", 3, 1, 1, true, 1}, {"grey progressive", 1, 1, 1, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &buf, &size);
        c.image_width = w;
        c.image_height = h;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        if (k.components == 1) jpeg_set_colorspace(&c, JCS_GRAYSCALE);
        jpeg_set_quality(&c, 95, TRUE);
        c.comp_info[0].h_samp_factor = k.h;
        c.comp_info[0].v_samp_factor = k.v;
        c.restart_in_rows = k.restart_rows;
        if (k.progressive) jpeg_simple_progression(&c);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < h) {
            JSAMPROW row = &px[size_t(c.next_scanline) * w * 3];
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        std::vector<uint8_t> data(buf, buf + size);
        std::free(buf);
        jpeg_destroy_compress(&c);

        Image want = libjpeg_decode(data);
        ASSERT_TRUE(want.ok);
        base::Str why;
        auto got = decode(data, &why);
        ASSERT_TRUE(got.has_value()) << std::string(why.ptr, why.len);
        ASSERT_EQ(got->width, w);
        ASSERT_EQ(got->height, h);
        EXPECT_EQ(compare(pixels(*got), want.rgba).max, 0);
    }
}

TEST_F(Jpeg, InverseDctMatchesTheDefinition) {
    std::mt19937 rng(5);
    for (uint32_t precision : {8u, 12u}) {
        int worst = 0;
        for (int it = 0; it < 500; it++) {
            int32_t c[64];
            int range = precision == 8 ? 300 : 4000;
            for (int k = 0; k < 64; k++) c[k] = k < 10 || rng() % 3 == 0 ? int32_t(rng() % (2 * range)) - range : 0;
            uint16_t out[64];
            brennik::jpeg_idct_8x8(c, out, 8, precision);
            for (int y = 0; y < 8; y++) {
                for (int x = 0; x < 8; x++) {
                    double s = 0;
                    for (int v = 0; v < 8; v++)
                        for (int u = 0; u < 8; u++)
                            s += (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) * c[v * 8 + u] *
                                 std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
                    double want = std::round(s / 4 + (1 << (precision - 1)));
                    want = std::min(std::max(want, 0.0), double((1 << precision) - 1));
                    worst = std::max(worst, int(std::fabs(want - out[y * 8 + x])));
                }
            }
        }
        EXPECT_LE(worst, 1) << precision;
    }
}

TEST_F(Jpeg, UnsupportedAndBrokenFilesFail) {
    std::vector<uint8_t> good = read_file(fixture_dir() + "/jpeg_baseline_420.jpg");
    ASSERT_TRUE(decode(good).has_value());
    auto with_marker = [&](uint8_t from, uint8_t to) {
        auto d = good;
        for (size_t i = 0; i + 1 < d.size(); i++)
            if (d[i] == 0xFF && d[i + 1] == from) { d[i + 1] = to; break; }
        return d;
    };
    // The frame header with some of its bytes (offsets into its data) replaced.
    auto frame_bytes = [&](std::vector<std::pair<size_t, uint8_t>> edits) {
        auto d = good;
        for (size_t i = 0; i + 1 < d.size(); i++)
            if (d[i] == 0xFF && d[i + 1] == 0xC0) {
                for (auto& e : edits) d[i + 4 + e.first] = e.second;
                break;
            }
        return d;
    };
    struct Case { const char* name; std::vector<uint8_t> data; const char* why; };
    const Case cases[] = {
        {"arithmetic (cjpeg)", read_file(fixture_dir() + "/jpeg_arithmetic.jpg"), "arithmetic-coded or hierarchical JPEG"},
        {"hierarchical frame", with_marker(0xC0, 0xC5), "arithmetic-coded or hierarchical JPEG"},
        {"precision 12 in a baseline frame", frame_bytes({{0, 12}}), "unsupported sample precision"},
        {"height 0", frame_bytes({{1, 0}, {2, 0}}), "width or height outside 1..16384"},
        {"width 16385", frame_bytes({{3, 0x40}, {4, 0x01}}), "width or height outside 1..16384"},
        {"four components", frame_bytes({{5, 4}}), "only greyscale and three-component images"},
        {"sampling factor 0", frame_bytes({{7, 0x02}}), "bad component"},
        {"fractional subsampling", frame_bytes({{10, 0x31}}), "fractional chroma subsampling"},
        {"no Huffman table", with_marker(0xC4, 0xFE), "missing Huffman table"},
        {"no quantisation table", with_marker(0xDB, 0xFE), "missing quantisation table"},
        {"no frame", with_marker(0xC0, 0xFE), "scan before frame"},
        {"SOI and EOI only", {0xFF, 0xD8, 0xFF, 0xD9}, "no frame header"},
        {"not a JPEG", {0x89, 'P', 'N', 'G'}, "not a JPEG"},
    };
    for (const Case& c : cases) {
        base::Str why;
        EXPECT_FALSE(decode(c.data, &why).has_value()) << c.name;
        if (c.why) EXPECT_EQ(std::string(why.ptr, why.len), c.why) << c.name;
    }
}

TEST_F(Jpeg, OverfullHuffmanTablesAreRefusedBeforeAnyCodeIsWritten) {
    // Tables claiming more codes of a length than it can hold once wrote past the fast lookup
    // table into the decoder (and, with 255 codes, far past it). The files are the fuzz corpus's.
    const std::string corpus = std::string(QUARN_SOURCE_DIR) + "/fuzz/corpus/";
    for (const char* name : {"hostile_huffman_three_one_bit_codes.jpg", "hostile_huffman_255_one_bit_codes.jpg",
                             "hostile_huffman_overfull_mid_scan.jpg"}) {
        std::vector<uint8_t> data = read_file(corpus + "jpeg/" + name);
        ASSERT_FALSE(data.empty()) << name;
        base::Str why;
        EXPECT_FALSE(decode(data, &why).has_value()) << name;
        EXPECT_EQ(std::string(why.ptr, why.len), "bad Huffman table") << name;
    }
    // A full table (two one-bit codes) is still a table.
    std::vector<uint8_t> two = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x15, 0x00, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,    0,    0,    0,    0,    0,    0,    1, 0xFF, 0xD9};
    base::Str why;
    EXPECT_FALSE(decode(two, &why).has_value());
    EXPECT_EQ(std::string(why.ptr, why.len), "no frame header");

    // The same table as a model's texture, through the model reader and the texture builder.
    std::vector<uint8_t> glb = read_file(corpus + "model_pack/hostile_jpeg_overfull_huffman.glb");
    auto model = quarn::read_glb(Bytes(glb.data(), glb.size()));
    ASSERT_TRUE(model.is_ok());
    ASSERT_EQ(model->materials.len(), 1u);
    ASSERT_TRUE(model->materials[0].base_color_image.is_some());
    brennik::ModelTextures t = brennik::build_model_textures(model.release_value());
    EXPECT_FALSE(t.diffuse);
    EXPECT_EQ(t.decoded_texture_count, 0u);
}

TEST_F(Jpeg, TruncatedFilesNeverReadPastTheirEnd) {
    // Cut anywhere: either a clean failure or an image whose missing data decodes as zeros, the
    // way libjpeg treats a premature end. ASan catches any read past the cut.
    for (const char* name : {"jpeg_progressive_420.jpg", "jpeg_restart_blocks.jpg", "jpeg_lossless16_sv4.jpg"}) {
        std::vector<uint8_t> data = read_file(fixture_dir() + "/" + name);
        for (size_t n = 0; n < data.size(); n += 13) {
            auto cut = std::vector<uint8_t>(data.begin(), data.begin() + n);
            auto img = decode(cut);
            if (img) EXPECT_EQ(img->pixels.len(), size_t(img->width) * img->height * 4);
        }
    }
}

// Shrinking while decoding gives what shrinking the whole decoded image gives, for every kind of
// file (one scan, a component a scan, progressive, lossless, restarts, every subsampling).
TEST_F(Jpeg, ShrinkingWhileDecodingMatchesShrinkingAfter) {
    for (const std::string& name : fixtures("jpeg_", ".jpg")) {
        if (name.find("arithmetic") != std::string::npos) continue;
        SCOPED_TRACE(name);
        std::vector<uint8_t> data = read_file(fixture_dir() + "/" + name);
        auto full = decode(data);
        ASSERT_TRUE(full.has_value());
        for (uint32_t side : {1u, 7u, 16u, 33u}) {
            auto want = brennik::downscale_rgba(base::move(*decode(data)), side);
            auto got = brennik::decode_jpeg(Bytes(data.data(), data.size()), nullptr, side);
            ASSERT_TRUE(want.has_value() && got.has_value()) << side;
            EXPECT_EQ(got->width, want->width);
            EXPECT_EQ(got->height, want->height);
            EXPECT_TRUE(pixels(*got) == pixels(*want)) << side;
        }
    }
}

// Files that once cost gigabytes or seconds (made by tools/make_hostile_inputs.py): each fails
// with its reason, or decodes, within a few megabytes.
TEST_F(Jpeg, HostileFramesAndScansCostWhatTheirDataPaysFor) {
    const std::string dir = std::string(QUARN_SOURCE_DIR) + "/fuzz/corpus/jpeg/";
    struct Case { const char* file; const char* why; uint64_t budget; };
    const Case cases[] = {
        {"hostile_jpeg_16384_square_444_baseline_header.jpg", "frame larger than its data could fill", 16u << 20},
        {"hostile_jpeg_16384_square_444_progressive_header.jpg", "frame larger than its data could fill", 16u << 20},
        {"hostile_jpeg_2048_6000_scans.jpg", "progressive scans out of order", 16u << 20},
        {"hostile_jpeg_2048_every_legal_scan.jpg", "too many progressive scans", 16u << 20},
        // Valid, 1.5 MB: its coefficients would take 1.5 GiB, more than any image the decoders give.
        {"hostile_jpeg_16384_square_444_progressive_valid.jpg", "progressive frame too large to hold its coefficients",
         1u << 20},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = read_file(dir + c.file);
        ASSERT_FALSE(data.empty()) << c.file;
        test_host::set_alloc_budget(test_host::live_bytes() + c.budget);
        base::Str why;
        EXPECT_FALSE(brennik::decode_jpeg(Bytes(data.data(), data.size()), &why, 504).has_value()) << c.file;
        EXPECT_EQ(std::string(why.ptr, why.len), c.why) << c.file;
        EXPECT_FALSE(test_host::went_over_budget()) << c.file;
    }
    // A flat 16384 x 16384 picture whose data does fill it: shrunk while it decodes, it costs its
    // 504 x 504 result and a band of rows, not the 1 GiB image.
    std::vector<uint8_t> big = read_file(dir + "large_jpeg_16384_square_grey_flat.jpg");
    test_host::set_alloc_budget(test_host::live_bytes() + 504 * 504 * 4 + (2u << 20));
    base::Str why;
    auto img = brennik::decode_jpeg(Bytes(big.data(), big.size()), &why, 504);
    ASSERT_TRUE(img.has_value()) << std::string(why.ptr, why.len);
    EXPECT_FALSE(test_host::went_over_budget());
    EXPECT_EQ(img->width, 504u);
    EXPECT_EQ(img->height, 504u);
    for (size_t i = 0; i < img->pixels.len(); i++) ASSERT_EQ(img->pixels[i], (i % 4 == 3) ? 255 : 128) << i;
}

TEST_F(Jpeg, AllocationFailureFailsCleanly) {
    std::vector<uint8_t> data = read_file(fixture_dir() + "/jpeg_progressive_444.jpg");
    test_host::set_alloc_fails(true);
    base::Str why;
    EXPECT_FALSE(decode(data, &why).has_value());
    EXPECT_EQ(std::string(why.ptr, why.len), "out of memory");
    test_host::set_alloc_fails(false);
    EXPECT_TRUE(decode(data).has_value());
}

}  // namespace
