// Texture creation: the checks in their order, the DDS file and load request the game receives,
// what is kept in the Runtime, the dictionary hash-table walk, and the sRGB pre-encoding.
#include "quarn/textures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quarn/state.h"
#include "support/test_host.h"

using namespace quarn;
using base::Bytes;

namespace {

class Textures : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    // The allocation switch belongs to the test host and outlasts a test. It is cleared here
    // because a test may leave it on or stop early at a failed ASSERT, and every later allocation
    // would then fail.
    void TearDown() override { test_host::set_alloc_fails(false); }
};

// Built byte by byte, so the address need not be aligned. The top byte is widened first because
// 0x80 or more shifted by 24 would not fit in an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// ------------------------------------------------------------------------------- a fake game

struct FakeGame {
    // Each entry of the table appends its name here, so a test can check which questions were
    // asked, in which order, and where creation stopped.
    std::vector<std::string> calls;
    std::map<std::string, bool> loaded;
    bool has_table = true;
    // Together with the slot this is what the loader answers. The defaults, 4 and a slot of 0 or
    // more, are the only combination that counts as loaded.
    uint32_t result = 4;
    int32_t slot = 17;
    // Starts at a value no load would record, so a borrow count of 0 can only have been read
    // during a load call.
    int64_t borrow_seen = -99;
    // Must be set before a load, because the loader reads the borrow count through it.
    // Created::SetUp does this.
    RuntimeCell* cell = nullptr;
    std::vector<uint8_t> request, dds;  // as the loader saw them

    // The hash only has to agree with itself within one run, so tests compare with hash_of and
    // never with a fixed number.
    static base::u64 hash_of(base::Str name) { return std::hash<std::string>()(std::string(name.ptr, name.len)); }
    // The entries capture nothing and get this object back as their first argument, so it has to
    // stay alive and in place while the table is in use.
    TextureGame ops() {
        return TextureGame{
            this,
            [](void* c, base::Str name) -> base::Option<base::u64> {
                static_cast<FakeGame*>(c)->calls.push_back("hash");
                return hash_of(name);
            },
            [](void* c, base::u64 h) {
                auto* g = static_cast<FakeGame*>(c);
                g->calls.push_back("loaded?");
                // Only a hash is passed in, so each known name is hashed again and compared.
                for (auto& [name, on] : g->loaded)
                    if (on && hash_of(base::Str(name.data(), name.size())) == h) return true;
                return false;
            },
            [](void* c) -> base::Option<base::u64> {
                auto* g = static_cast<FakeGame*>(c);
                g->calls.push_back("table");
                if (!g->has_table) return base::None;
                // Any address will do as long as there is one: the load entry below does not look
                // at it.
                return base::u64(0x140000000);
            },
            [](void* c, base::u64 table, uint8_t* req, base::Str name) {
                auto* g = static_cast<FakeGame*>(c);
                g->calls.push_back("load");
                // Taken while the call is running. Checking after creation would miss a borrow
                // that was held across the call and then given back.
                g->borrow_seen = g->cell->borrow;
                // The request and the file are copied now because the request need not exist once
                // the call returns. The file's address is at offset 24 and its length at 32.
                g->request.assign(req, req + 64);
                base::u64 addr;
                std::memcpy(&addr, req + 24, 8);
                g->dds.assign(reinterpret_cast<const uint8_t*>(addr), reinterpret_cast<const uint8_t*>(addr) + le32(req + 32));
                // Only a full success makes the name count as loaded, so a refused name could be
                // tried again.
                if (g->result == 4 && g->slot >= 0) g->loaded[std::string(name.ptr, name.len)] = true;
                return LoadOutcome{g->result, g->slot};
            },
        };
    }
};

// The accepted bytes run from '!' to '~', which leaves out the space, tab, 0x7F and everything
// above it, such as the two bytes of an accented letter. The length limit is tried on both sides,
// 63 and 64.
TEST_F(Textures, NameChecks) {
    struct Case { std::string name; bool ok; };
    const Case cases[] = {
        {std::string(63, 'a'), true}, {std::string(64, 'a'), false}, {"", false}, {"has space", false},
        {"!~", true}, {"tab\there", false}, {std::string("del\x7f"), false}, {"caf\xc3\xa9", false},
        {"weapon_tex_12", true},
    };
    for (const Case& c : cases) {
        auto r = check_texture_name(base::Str(c.name.data(), c.name.size()));
        EXPECT_EQ(r.is_ok(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
            EXPECT_TRUE(r.error().text == base::Str("the name is 1 to 63 printable characters"));
        }
    }
}

// The oversized cases pass a byte count that matches their dimensions, 4097 * 1 * 4, so only the
// range check can refuse them. For 2 by 2 the exact count is 16, with one less and one more
// refused.
TEST_F(Textures, SizeChecks) {
    struct Case { uint32_t w, h; size_t bytes; const char* text; };
    const Case cases[] = {
        {0, 4, 0, "width and height are 1 to 4096"},
        {4097, 1, 4097 * 4, "width and height are 1 to 4096"},
        {1, 4097, 4097 * 4, "width and height are 1 to 4096"},
        {4096, 4096, size_t(4096) * 4096 * 4, nullptr},
        {2, 2, 15, "pixels must be width * height * 4 bytes (RGBA)"},
        {2, 2, 17, "pixels must be width * height * 4 bytes (RGBA)"},
        {2, 2, 16, nullptr},
    };
    for (const Case& c : cases) {
        auto r = check_texture_size(c.w, c.h, c.bytes);
        EXPECT_EQ(r.is_ok(), c.text == nullptr) << c.w << "x" << c.h;
        if (c.text) EXPECT_TRUE(r.error().text == base::Str(c.text));
    }
}

TEST_F(Textures, DdsHeaderAndPixels) {
    std::vector<uint8_t> px(4 * 4 * 4);
    // Every byte gets a different value, so a shifted, swapped or repeated pixel would show in the
    // comparison.
    for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i);
    auto dds = build_dds(4, 4, Bytes(px.data(), px.size()));
    ASSERT_TRUE(dds.is_ok());
    // 4 bytes of magic, 124 of header and 4 * 4 * 4 = 64 of pixels.
    ASSERT_EQ(dds->len(), 192u);
    const uint8_t* d = dds->data();
    EXPECT_EQ(std::memcmp(d, "DDS ", 4), 0);
    // (offset, value) for every word of the header; the rest are 0.
    std::map<int, uint32_t> want = {{4, 124}, {8, 0x100F}, {12, 4}, {16, 4}, {20, 16}, {28, 1}, {76, 32},
                                    {80, 0x41}, {88, 32}, {92, 0xFF}, {96, 0xFF00}, {100, 0xFF0000},
                                    {104, 0xFF000000}, {108, 0x1000}};
    for (int off = 4; off < 128; off += 4) EXPECT_EQ(le32(d + off), want.count(off) ? want[off] : 0u) << off;
    // Pixels follow the header unchanged. That works because the masks in the header put red in
    // the lowest byte, the order RGBA bytes already have.
    EXPECT_EQ(std::vector<uint8_t>(d + 128, d + 192), px);
    // Width and height land in their own words: 3 wide, 2 high.
    std::vector<uint8_t> small(3 * 2 * 4);
    auto dds2 = build_dds(3, 2, Bytes(small.data(), small.size()));
    EXPECT_EQ(le32(dds2->data() + 12), 2u);
    EXPECT_EQ(le32(dds2->data() + 16), 3u);
    // Bytes per row: 3 pixels of 4 bytes.
    EXPECT_EQ(le32(dds2->data() + 20), 12u);
    // The file is one new block of memory, and failing to get it has to come back as an error. The
    // switch stays on until TearDown.
    test_host::set_alloc_fails(true);
    auto none = build_dds(4, 4, Bytes(px.data(), px.size()));
    ASSERT_TRUE(none.is_err());
    EXPECT_EQ(none.error().kind, ErrorKind::Failed);
}

// Colour bytes are replaced through a 256-entry table, for example 1 becomes 13 and 128 becomes
// 188. Alpha is left alone: an alpha of 7 stays 7, although the table has 46 for it.
TEST_F(Textures, SrgbEncoding) {
    EXPECT_EQ(std::vector<uint8_t>(SRGB_ENCODE_TABLE, SRGB_ENCODE_TABLE + 8), (std::vector<uint8_t>{0, 13, 22, 28, 34, 38, 42, 46}));
    EXPECT_EQ(SRGB_ENCODE_TABLE[255], 255);
    struct Case { std::vector<uint8_t> in, want; };
    const Case cases[] = {
        {{128, 128, 255, 255}, {188, 188, 255, 255}},
        {{0, 0, 0, 7}, {0, 0, 0, 7}},
        {{1, 2, 3, 4, 5, 6}, {13, 22, 28, 4, 5, 6}},  // a trailing 2 bytes stay as they are
        {{}, {}},
    };
    for (const Case& c : cases) {
        base::Vec<base::u8> out = srgb_encode_rgba(Bytes(c.in.data(), c.in.size()));
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.want);
    }
}

// ------------------------------------------------------------------------------- hash table

struct FakeMemory {
    // The readers are plain functions without a context argument, so their data is static and
    // carries over between tests. Whoever uses it must fill it first.
    static std::map<base::u64, base::u64>& words() { static std::map<base::u64, base::u64> w; return w; }
    static std::map<base::u64, base::u64>& dicts() { static std::map<base::u64, base::u64> d; return d; }
    static int& reads() { static int n = 0; return n; }
    static base::Option<base::u64> r64(base::u64 a) {
        // Failed reads are counted too, since the count serves as a measure of how far a walk
        // went.
        reads()++;
        // Words are found by the exact address they were stored under; any other address reads as
        // None, like unmapped memory.
        auto it = words().find(a);
        if (it == words().end()) return base::None;
        return it->second;
    }
    static base::Option<base::u32> r32(base::u64 a) {
        reads()++;
        auto it = words().find(a);
        if (it == words().end()) return base::None;
        return base::u32(it->second);
    }
    // Looks before indexing, because operator[] would insert an entry for an unknown slot. A slot
    // without a dictionary answers 0.
    static base::u64 dict(base::u64 slot) { return dicts().count(slot) ? dicts()[slot] : 0; }
    static GameMemory mem() { return GameMemory{r64, r32, dict}; }
};

// A hash picks its bucket by remainder, 11 % 8 = 3, and the bucket names the first entry of a
// chain. The first entry with the same hash then decides: its slot must be below the slot count
// and have a dictionary.
TEST_F(Textures, HashTableWalk) {
    const base::u64 entries = 0x100000, buckets = 0x200000;
    TxdHashTable t{entries, buckets, 8, 100};
    auto& w = FakeMemory::words();
    // An entry takes 16 bytes: the hash, then the word holding the slot, then the index of the
    // next entry. An index of 0xFFFFFFFF ends the chain.
    auto entry = [&](uint32_t i, base::u64 hash, uint32_t slot_word, uint32_t next) {
        w[entries + i * 16] = hash;
        w[entries + i * 16 + 8] = slot_word;
        w[entries + i * 16 + 12] = next;
    };
    w.clear();
    FakeMemory::dicts() = {{5, 0x30000}, {6, 0x30100}};
    // Bucket 3 (hashes 3, 11, 19 ...): 11 -> 19 -> 27 -> end. Bucket 4: 12 with slot 0x3FFFFF.
    for (uint32_t b = 0; b < 8; b++) w[buckets + b * 4] = 0xFFFFFFFF;
    w[buckets + 3 * 4] = 2;
    // Only the low 22 bits are the slot: 0xFFC00005 & 0x3FFFFF = 5, which has a dictionary.
    entry(2, 11, 0xFFC00005, 7);  // high bits of the slot word are not part of the slot
    entry(7, 19, 200, 9);         // slot past the slot count
    entry(9, 27, 6, 0xFFFFFFFF);
    w[buckets + 4 * 4] = 1;
    entry(1, 12, 0x3FFFFF, 0xFFFFFFFF);
    struct Case { base::u64 hash; bool loaded; };
    // 35 also belongs to bucket 3 but is in no entry, so the walk runs to the end of the chain. 5
    // belongs to a bucket that is empty from the start.
    const Case cases[] = {{11, true}, {19, false}, {27, true}, {35, false}, {12, false}, {5, false}};
    for (const Case& c : cases) EXPECT_EQ(txd_is_loaded(c.hash, t, FakeMemory::mem()), c.loaded) << c.hash;
    // A slot without a dictionary is not loaded.
    FakeMemory::dicts().erase(6);
    EXPECT_FALSE(txd_is_loaded(27, t, FakeMemory::mem()));
    // The first entry of the hash decides, even when a later one would be loaded.
    entry(9, 19, 5, 0xFFFFFFFF);
    EXPECT_FALSE(txd_is_loaded(19, t, FakeMemory::mem()));
    // A chain that loops ends after 4096 visited entries.
    entry(9, 27, 6, 2);
    // The walks above have been counted as well, so the count restarts here. The loop is 2, 7, 9
    // and back to 2, and each visit reads the hash and the next index. With one read for the
    // bucket that makes at most 1 + 4096 * 2.
    FakeMemory::reads() = 0;
    EXPECT_FALSE(txd_is_loaded(35, t, FakeMemory::mem()));
    EXPECT_LE(FakeMemory::reads(), 1 + 4096 * 2);
    EXPECT_GE(FakeMemory::reads(), 4096 * 2);
    // No buckets: nothing is loaded.
    EXPECT_FALSE(txd_is_loaded(11, TxdHashTable{entries, buckets, 0, 100}, FakeMemory::mem()));
}

// ------------------------------------------------------------------------------- creation

struct Created : Textures {
    RuntimeCell cell;
    FakeGame game;
    std::vector<uint8_t> px = std::vector<uint8_t>(4 * 4 * 4, 0x5A);
    void SetUp() override {
        // gtest calls only the most derived SetUp, so the base has to be called by hand or the
        // host is never installed.
        Textures::SetUp();
        game.cell = &cell;
    }
    // The byte count is separate from the dimensions so that a test can make them disagree. It
    // must not exceed the 64 bytes `px` holds.
    Res<TextureHandle> create(const char* name, uint32_t w = 4, uint32_t h = 4, size_t bytes = 64) {
        return create_texture_dictionary_with(game.ops(), cell, base::Str(name), w, h, Bytes(px.data(), bytes));
    }
};

TEST_F(Created, SuccessHandsTheGameTheFileAndKeepsIt) {
    auto r = create("gun_diffuse_1");
    ASSERT_TRUE(r.is_ok()) << error_debug(r.error()).c_str();
    EXPECT_EQ(r->slot, 17);
    EXPECT_EQ(r->name_hash, FakeGame::hash_of("gun_diffuse_1"));
    EXPECT_EQ(game.calls, (std::vector<std::string>{"hash", "loaded?", "table", "load"}));
    EXPECT_EQ(game.borrow_seen, 0);  // no borrow of the Runtime is held during the game call
    // The request: hash, name object left to the game, DDS address and length, 1, 1.
    base::u64 hash;
    std::memcpy(&hash, game.request.data(), 8);
    EXPECT_EQ(hash, r->name_hash);
    EXPECT_EQ(le32(game.request.data() + 32), 192u);
    EXPECT_EQ(le32(game.request.data() + 36), 1u);
    EXPECT_EQ(game.request[40], 1);
    for (int i : {8, 12, 16, 20, 41, 44, 48, 56, 60}) EXPECT_EQ(game.request[i], 0) << i;
    ASSERT_EQ(game.dds.size(), 192u);
    EXPECT_EQ(std::memcmp(game.dds.data(), "DDS ", 4), 0);
    // The first pixel byte arrives as it was given: creation does not apply the sRGB encoding,
    // which is left to the caller.
    EXPECT_EQ(game.dds[128], 0x5A);
    auto& kept = created_textures(cell);
    ASSERT_EQ(kept.len(), 1u);
    EXPECT_EQ(kept[0].slot, 17u);
    EXPECT_EQ(kept[0].dds.len(), 192u);
    base::u64 addr;
    std::memcpy(&addr, game.request.data() + 24, 8);
    // The game may go on reading from the address it was given, so storing the file in the Runtime
    // must not copy it into another block.
    EXPECT_EQ(addr, base::u64(uintptr_t(kept[0].dds.data())));  // the very bytes the game got
    EXPECT_EQ(cell.borrow, 0);

    // The same name again: loaded now.
    auto again = create("gun_diffuse_1");
    ASSERT_TRUE(again.is_err());
    EXPECT_EQ(again.error().kind, ErrorKind::Refused);
    EXPECT_TRUE(again.error().text == base::Str("a texture dictionary by that name is loaded"));
    EXPECT_EQ(kept.len(), 1u);
}

// The first two cases also have a size that would be refused, so the error they report shows which
// check came first. The recorded calls show how far each one got.
TEST_F(Created, ChecksRunInOrder) {
    game.loaded["taken"] = true;
    struct Case { const char* name; uint32_t w, h; size_t bytes; ErrorKind kind; const char* text; std::vector<std::string> calls; };
    const Case cases[] = {
        // A bad name fails before the game is asked anything.
        {"bad name", 0, 0, 0, ErrorKind::InvalidArgument, "the name is 1 to 63 printable characters", {}},
        // A loaded name fails before the size is looked at.
        {"taken", 0, 0, 0, ErrorKind::Refused, "a texture dictionary by that name is loaded", {"hash", "loaded?"}},
        {"fresh", 4097, 4, 64, ErrorKind::InvalidArgument, "width and height are 1 to 4096", {"hash", "loaded?"}},
        {"fresh", 2, 2, 15, ErrorKind::InvalidArgument, "pixels must be width * height * 4 bytes (RGBA)", {"hash", "loaded?"}},
    };
    for (const Case& c : cases) {
        // The fake is shared by the cases, so without this the calls of earlier ones would be
        // counted again.
        game.calls.clear();
        auto r = create(c.name, c.w, c.h, c.bytes);
        ASSERT_TRUE(r.is_err()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_TRUE(r.error().text == base::Str(c.text)) << c.name;
        EXPECT_EQ(game.calls, c.calls) << c.name;
    }
    EXPECT_EQ(created_textures(cell).len(), 0u);
}

TEST_F(Created, RefusalsKeepNothingUnlessTheGameMayHoldTheBytes) {
    // No asset table: refused before any load.
    game.has_table = false;
    auto r = create("t1");
    ASSERT_TRUE(r.is_err());
    EXPECT_TRUE(r.error().text == base::Str("the game did not take the texture"));
    // Being the last call recorded, it shows that the loader was never reached.
    EXPECT_EQ(game.calls.back(), "table");
    game.has_table = true;
    // The loader said no and wrote no slot: nothing is kept.
    game.result = 3;
    game.slot = -1;
    EXPECT_TRUE(create("t2").is_err());
    EXPECT_EQ(created_textures(cell).len(), 0u);
    // It wrote a slot but did not answer 4, or answered 4 without a slot: a refusal, but the game
    // may be using the bytes, so they are kept instead of freed under it.
    game.result = 0;
    game.slot = 9;
    EXPECT_TRUE(create("t3").is_err());
    game.result = 4;
    game.slot = -1;
    EXPECT_TRUE(create("t4").is_err());
    auto& kept = created_textures(cell);
    // Only t3 and t4 are here. A file is kept when the loader wrote a slot or answered 4, and
    // dropped when it did neither, as with t2.
    ASSERT_EQ(kept.len(), 2u);
    EXPECT_EQ(kept[0].slot, 9u);
    // The missing slot, -1, is stored in an unsigned field and reads back as all bits set.
    EXPECT_EQ(kept[1].slot, 0xFFFFFFFFu);
    EXPECT_EQ(cell.borrow, 0);
}

TEST_F(Created, LargestTextureWithoutMemoryFailsCleanly) {
    std::vector<uint8_t> big(size_t(4096) * 4096 * 4);
    // The pixels are allocated before the switch is turned on. Their size is valid for 4096 by
    // 4096, so the request passes the size check and fails only for lack of memory.
    test_host::set_alloc_fails(true);
    auto r = create_texture_dictionary_with(game.ops(), cell, "huge", 4096, 4096, Bytes(big.data(), big.size()));
    test_host::set_alloc_fails(false);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, ErrorKind::Failed);
    // The name may already have been looked up by then; what matters is that the loader is not
    // called without a file to give it.
    EXPECT_EQ(std::count(game.calls.begin(), game.calls.end(), "load"), 0);
    EXPECT_EQ(created_textures(cell).len(), 0u);
}

}  // namespace
