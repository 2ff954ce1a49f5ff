// Inflate against zlib (and libdeflate where the build has it): the same bytes back from every
// kind of block real encoders write, and a clean failure for every kind of broken stream.
#include "base/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef QUARN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "support/test_host.h"

using base::Bytes;
using base::InflateStatus;

namespace {

std::vector<uint8_t> sample_data(size_t n, uint32_t seed) {
    // Text-like runs, repeats at every distance class and incompressible stretches.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        uint32_t kind = rng() % 4;
        if (kind == 0) {
            for (int i = 0; i < 64 && v.size() < n; i++) v.push_back(uint8_t('a' + rng() % 6));
        } else if (kind == 1 && v.size() > 40000) {
            size_t dist = 1 + rng() % 32768, len = 3 + rng() % 300;
            for (size_t i = 0; i < len && v.size() < n; i++) v.push_back(v[v.size() - dist]);
        } else if (kind == 2) {
            uint8_t b = uint8_t(rng());
            for (int i = 0; i < 200 && v.size() < n; i++) v.push_back(b);
        } else {
            for (int i = 0; i < 100 && v.size() < n; i++) v.push_back(uint8_t(rng()));
        }
    }
    return v;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& in, int level, int strategy) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, 15, 9, strategy);
    std::vector<uint8_t> out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

InflateStatus ours(const std::vector<uint8_t>& z, std::vector<uint8_t>& out, size_t initial = 1024,
                   size_t limit = size_t(1) << 30) {
    base::Vec<base::u8> v;
    InflateStatus s = base::zlib_decompress(Bytes(z.data(), z.size()), v, initial, limit);
    out.assign(v.begin(), v.end());
    return s;
}

class Inflate : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    void TearDown() override { test_host::set_alloc_fails(false); }
};

TEST_F(Inflate, MatchesZlibOnEveryBlockKind) {
    struct Case { const char* name; int level; int strategy; size_t size; };
    const Case cases[] = {
        {"stored", 0, Z_DEFAULT_STRATEGY, 200000},  // several stored blocks of 64K
        {"fast", 1, Z_DEFAULT_STRATEGY, 300000},
        {"default", 6, Z_DEFAULT_STRATEGY, 300000},
        {"best", 9, Z_DEFAULT_STRATEGY, 300000},
        {"fixed codes", 6, Z_FIXED, 100000},
        {"huffman only", 6, Z_HUFFMAN_ONLY, 100000},
        {"run-length", 6, Z_RLE, 100000},
        {"empty", 6, Z_DEFAULT_STRATEGY, 0},
        {"one byte", 9, Z_DEFAULT_STRATEGY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = sample_data(c.size, 7);
        std::vector<uint8_t> z = zlib_compress(data, c.level, c.strategy), got;
        ASSERT_EQ(ours(z, got), InflateStatus::Ok);
        EXPECT_TRUE(got == data);
        // A tiny first buffer makes the decoder grow it many times on the way.
        ASSERT_EQ(ours(z, got, 1), InflateStatus::Ok);
        EXPECT_TRUE(got == data);
    }
}

#ifdef QUARN_HAVE_LIBDEFLATE
TEST_F(Inflate, MatchesLibdeflateOutput) {
    std::vector<uint8_t> data = sample_data(400000, 11);
    for (int level : {1, 6, 12}) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        std::vector<uint8_t> z(libdeflate_zlib_compress_bound(c, data.size()));
        z.resize(libdeflate_zlib_compress(c, data.data(), data.size(), z.data(), z.size()));
        libdeflate_free_compressor(c);
        std::vector<uint8_t> got;
        ASSERT_EQ(ours(z, got), InflateStatus::Ok) << level;
        EXPECT_TRUE(got == data) << level;
    }
}
#endif

TEST_F(Inflate, OutputLimitIsExact) {
    std::vector<uint8_t> data = sample_data(100000, 3);
    std::vector<uint8_t> z = zlib_compress(data, 6, Z_DEFAULT_STRATEGY), got;
    EXPECT_EQ(ours(z, got, 1000, data.size()), InflateStatus::Ok);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(ours(z, got, 1000, data.size() - 1), InflateStatus::OutputLimit);
    EXPECT_TRUE(got.empty());
    // A bomb: 64 MiB of zeros in a few kilobytes stops at the limit.
    std::vector<uint8_t> zeros(64 << 20);
    std::vector<uint8_t> bomb = zlib_compress(zeros, 9, Z_DEFAULT_STRATEGY);
    EXPECT_LT(bomb.size(), 100000u);
    EXPECT_EQ(ours(bomb, got, 4096, 1 << 20), InflateStatus::OutputLimit);
}

// Into a buffer of the exact size, as an image decoder knows it; one byte short is the limit.
TEST_F(Inflate, IntoABufferOfTheExactSize) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_RLE, Z_FIXED}) {
        std::vector<uint8_t> data = sample_data(200000, 5);
        std::vector<uint8_t> z = zlib_compress(data, 6, strategy);
        std::vector<uint8_t> out(data.size());
        size_t n = 0;
        ASSERT_EQ(base::zlib_decompress_into(Bytes(z.data(), z.size()), base::MutBytes(out.data(), out.size()), &n), InflateStatus::Ok);
        EXPECT_EQ(n, data.size());
        EXPECT_TRUE(out == data);
        EXPECT_EQ(base::zlib_decompress_into(Bytes(z.data(), z.size()), base::MutBytes(out.data(), out.size() - 1), &n),
                  InflateStatus::OutputLimit);
    }
}

// A consumer that keeps only the last 32 KiB and a few bytes of room, moving them to the start of
// its buffer each time it fills (as the PNG decoder does with its rows): the same bytes as zlib,
// whatever the room, with matches and stored blocks cut at every place.
TEST_F(Inflate, ResumesWhereTheBufferFilled) {
    std::vector<uint8_t> data = sample_data(300000, 8);
    for (int level : {0, 6}) {
        std::vector<uint8_t> z = zlib_compress(data, level, Z_DEFAULT_STRATEGY);
        for (size_t room : {size_t(1), size_t(7), size_t(258), size_t(4096)}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " room " << room);
            base::Inflater inf;
            ASSERT_EQ(inf.start(Bytes(z.data(), z.size()), true), InflateStatus::Ok);
            std::vector<uint8_t> buf(base::INFLATE_WINDOW + room), got;
            size_t pos = 0;
            InflateStatus st;
            for (;;) {
                size_t from = pos;
                st = inf.run(buf.data(), &pos, buf.size());
                got.insert(got.end(), buf.begin() + from, buf.begin() + pos);
                if (st != InflateStatus::OutputFull) break;
                size_t keep = std::min(pos, base::INFLATE_WINDOW);
                std::memmove(buf.data(), buf.data() + pos - keep, keep);
                pos = keep;
            }
            ASSERT_EQ(st, InflateStatus::Ok);
            EXPECT_TRUE(got == data);
            EXPECT_EQ(inf.consumed(), z.size());
            EXPECT_EQ(inf.run(buf.data(), &pos, buf.size()), InflateStatus::Ok);  // ended stays ended
        }
    }
}

TEST_F(Inflate, BrokenStreamsFail) {
    std::vector<uint8_t> data = sample_data(50000, 5);
    const std::vector<uint8_t> good = zlib_compress(data, 6, Z_DEFAULT_STRATEGY);
    struct Case { const char* name; std::vector<uint8_t> z; InflateStatus want; };
    auto patched = [&](size_t at, uint8_t v) { auto z = good; z[at] = v; return z; };
    auto adler_flipped = good;
    adler_flipped.back() ^= 1;
    // The zlib header of these: 0x78 0x01 passes the check bits, then the 3-bit block header.
    const Case cases[] = {
        {"method 7", patched(0, 0x77), InflateStatus::BadHeader},
        {"window 64K", {0x88, 0x1C, 0x03, 0x00}, InflateStatus::BadHeader},
        {"check bits", patched(1, good[1] ^ 1), InflateStatus::BadHeader},
        {"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1}, InflateStatus::BadHeader},
        {"checksum", adler_flipped, InflateStatus::BadChecksum},
        {"block type 3", {0x78, 0x01, 0x07, 0x00}, InflateStatus::BadData},
        {"stored length check", {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFE, 'a'}, InflateStatus::BadData},
        {"stored data cut", {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}, InflateStatus::Truncated},
        // Fixed block: literal 'a' then length 3 at distance 2 with only one byte written.
        {"distance too far", {0x78, 0x01, 0x4B, 0x04, 0x42, 0x00}, InflateStatus::BadData},
        {"header only", {0x78, 0x01}, InflateStatus::Truncated},
        {"no checksum", std::vector<uint8_t>(good.begin(), good.end() - 4), InflateStatus::Truncated},
        // Dynamic block whose code-length code has 19 codes of 7 bits: not a complete code.
        {"incomplete code-length code", {0x78, 0x01, 0x05, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, InflateStatus::BadData},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> got;
        EXPECT_EQ(ours(c.z, got), c.want) << c.name;
        EXPECT_TRUE(got.empty()) << c.name;
    }
    // Every cut of a real stream fails cleanly (and zlib agrees that it is incomplete).
    for (size_t n = 0; n + 4 < good.size(); n += 97) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + n), got;
        EXPECT_NE(ours(cut, got), InflateStatus::Ok) << n;
    }
}

TEST_F(Inflate, AllocationFailureIsAResult) {
    std::vector<uint8_t> data = sample_data(10000, 9);
    std::vector<uint8_t> z = zlib_compress(data, 6, Z_DEFAULT_STRATEGY), got;
    test_host::set_alloc_fails(true);
    EXPECT_EQ(ours(z, got), InflateStatus::NoMemory);
    test_host::set_alloc_fails(false);
    EXPECT_EQ(ours(z, got), InflateStatus::Ok);
}

TEST_F(Inflate, RawDeflateReportsWhereTheDataEnds) {
    std::vector<uint8_t> data = sample_data(20000, 2);
    std::vector<uint8_t> z = zlib_compress(data, 6, Z_DEFAULT_STRATEGY);
    // The raw stream sits between the 2-byte header and the 4-byte checksum.
    base::Vec<base::u8> out;
    size_t used = 0;
    ASSERT_EQ(base::deflate_decompress(Bytes(z.data() + 2, z.size() - 2), out, 100, 1 << 20, &used), InflateStatus::Ok);
    EXPECT_EQ(used, z.size() - 6);
    EXPECT_EQ(out.len(), data.size());
}

TEST_F(Inflate, Adler32MatchesZlib) {
    std::vector<uint8_t> data = sample_data(100000, 4);
    for (size_t n : {size_t(0), size_t(1), size_t(5551), size_t(5552), size_t(5553), data.size()}) {
        uLong want = adler32(1, data.data(), uInt(n));
        EXPECT_EQ(base::adler32(1, Bytes(data.data(), n)), want) << n;
    }
}

}  // namespace
