#include "base/vec.h"

#include <gtest/gtest.h>

#include <string>

#include "base/str.h"
#include "support/test_host.h"

using namespace base;

namespace {

class VecTest : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    void TearDown() override { test_host::set_alloc_fails(false); }
};

// How many times the list moved to a new block while `append` ran `n` times.
template <class T, class F>
size_t growths(Vec<T>& v, size_t n, F append) {
    size_t moves = 0;
    for (size_t i = 0; i < n; i++) {
        usize cap = v.capacity();
        append(v, i);
        if (v.capacity() != cap) moves++;
    }
    return moves;
}

TEST_F(VecTest, AppendsGrowGeometrically) {
    // Appending in small pieces, as a file reader or a text builder does, moves the list a
    // logarithmic number of times, whichever way the room is asked for.
    const size_t n = 1 << 20;
    Vec<u8> a, b, c;
    const u8 chunk[3] = {1, 2, 3};
    EXPECT_LE(growths(a, n, [&](Vec<u8>& v, size_t) { v.extend(CSpan<u8>(chunk, 3)); }), 24u);
    EXPECT_LE(growths(b, n, [&](Vec<u8>& v, size_t) { v.reserve(v.len() + 1); v.push(7); }), 24u);
    EXPECT_LE(growths(c, n, [&](Vec<u8>& v, size_t i) { v.resize(i + 1); }), 24u);
    EXPECT_EQ(a.len(), 3 * n);
    EXPECT_EQ(a[3 * n - 1], 3);
    EXPECT_EQ(b.len(), n);
    EXPECT_EQ(c.len(), n);
    // A first reservation is exact: a list sized once from a known size wastes nothing.
    Vec<u8> exact;
    exact.reserve(1000);
    EXPECT_EQ(exact.capacity(), 1000u);
}

TEST_F(VecTest, ElementsSurviveGrowthAndResize) {
    Vec<String> names;
    for (int i = 0; i < 1000; i++) names.push(String(std::to_string(i).c_str()));
    Vec<String> more = names;
    names.extend(more.span());
    ASSERT_EQ(names.len(), 2000u);
    EXPECT_TRUE(names[1999] == "999");
    EXPECT_TRUE(names[0] == "0");

    // A plain list grown again after shrinking reads zeros, not what was there before.
    Vec<u32> v = Vec<u32>::filled(100, 0xDEADBEEF);
    v.truncate(10);
    v.resize(100);
    EXPECT_EQ(v[9], 0xDEADBEEFu);
    EXPECT_EQ(v[10], 0u);
    EXPECT_EQ(v[99], 0u);
    v.resize_uninit(5);
    EXPECT_EQ(v.len(), 5u);

    // A plain type with default member values is not zero-filled: new elements take its values,
    // through growth too (the block moves by realloc, the elements with it).
    struct Slot { u32 id = 7; float scale = 1.5f; };
    Vec<Slot> slots;
    slots.resize(3);
    slots[0].id = 1;
    slots.resize(5000);
    EXPECT_EQ(slots[0].id, 1u);
    EXPECT_EQ(slots[1].id, 7u);
    EXPECT_EQ(slots[4999].scale, 1.5f);
    Vec<u8> bytes = Vec<u8>::filled(3000, 0xAB);
    EXPECT_EQ(bytes[2999], 0xAB);
}

TEST_F(VecTest, TryReserveFailsCleanlyAndKeepsTheList) {
    Vec<u8> v = Vec<u8>::filled(64, 9);
    test_host::set_alloc_fails(true);
    EXPECT_FALSE(v.try_reserve(1 << 20));
    EXPECT_FALSE(v.try_resize_uninit(1 << 20));
    EXPECT_FALSE(v.try_reserve(~usize(0) / 2));
    test_host::set_alloc_fails(false);
    EXPECT_EQ(v.len(), 64u);
    EXPECT_EQ(v[63], 9);
    EXPECT_TRUE(v.try_reserve(1 << 20));
    EXPECT_GE(v.capacity(), usize(1) << 20);
}

}  // namespace
