// Writes to game memory: only into committed, writable pages, whole or not at all, and the bytes
// they replaced put back on request.
#include "quarn-rt/game_write.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "brennik/game_fixture.h"

using namespace game_fixture;

// Saves and restores one 8-byte value. The Replaced record filled by the write is what
// game_restore takes, so it has to be kept for as long as the bytes may need to go back.
TEST(GameWrite, WritesWritablePagesAndKeepsWhatItReplaced) {
    GameImage g;
    uint64_t a = g.alloc(64);
    put<uint64_t>(a, 0x1122334455667788ull);
    quarn_rt::Replaced r;
    ASSERT_TRUE(quarn_rt::game_write_value<uint64_t>(a, 42, &r));
    EXPECT_EQ(get<uint64_t>(a), 42u);
    ASSERT_EQ(r.address, a);
    ASSERT_EQ(r.bytes.len(), 8u);
    // The saved bytes sit in the record's own buffer. Its address is passed to the same get helper
    // that reads game addresses, because both are plain addresses in this process.
    EXPECT_EQ(get<uint64_t>(uint64_t(r.bytes.data())), 0x1122334455667788ull);
    ASSERT_TRUE(quarn_rt::game_restore(r));
    EXPECT_EQ(get<uint64_t>(a), 0x1122334455667788ull);
    EXPECT_TRUE(quarn_rt::game_write(a, nullptr, 0)) << "an empty write has nothing to refuse";
}

TEST(GameWrite, RefusesReadOnlyUnmappedAndStraddlingRanges) {
    GameImage g;
    uint8_t* pages = static_cast<uint8_t*>(
        mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // Three adjacent pages now differ only in protection: read-write, read-only, no access.
    mprotect(pages + 4096, 4096, PROT_READ);
    mprotect(pages + 2 * 4096, 4096, PROT_NONE);
    uint64_t base = uint64_t(pages);
    const uint32_t v = 0xAABBCCDD;
    struct Case {
        const char* what;
        uint64_t at;
        size_t n;
        bool ok;
    } cases[] = {
        {"a writable page", base + 16, 4, true},
        {"a read-only page", base + 4096 + 16, 4, false},
        {"a page without access", base + 2 * 4096 + 16, 4, false},
        {"a range running from a writable page into a read-only one", base + 4096 - 2, 4, false},
        {"below the user range", 0x1000, 4, false},
    };
    for (const Case& c : cases) {
        uint8_t before[4] = {};
        // Only ranges within the first two pages are copied, since reading the third or 0x1000
        // would crash the test. For the straddling case at base + 4094, two bytes are writable and
        // two are not; the later compare shows that even the writable two stayed unchanged.
        if (c.at >= base && c.at + c.n <= base + 2 * 4096) std::memcpy(before, reinterpret_cast<void*>(c.at), 4);
        EXPECT_EQ(quarn_rt::game_write(c.at, &v, c.n), c.ok) << c.what;
        if (!c.ok && c.at >= base && c.at + c.n <= base + 2 * 4096)
            EXPECT_EQ(std::memcmp(before, reinterpret_cast<void*>(c.at), 4), 0) << c.what << ": nothing written";
    }
    munmap(pages, 3 * 4096);
}
