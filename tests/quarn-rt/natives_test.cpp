#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_windows.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/natives.h"
#include "support/test_host.h"

using namespace quarn_rt;

namespace {

// A game image in test memory: PE32+ headers in page 0, a function table and code. Stubs are
// assembled at chosen offsets; each leads to a handler that loads its hash.
class GameImage {
public:
    static constexpr uint32_t SIZE = 0x40000;
    static constexpr uint32_t TABLE = 0x2000;  // function table
    static constexpr uint32_t CODE = 0x10000;  // code range [CODE, CODE_END)
    static constexpr uint32_t CODE_END = 0x30000;

    // The memory query reports the whole image committed and readable.
    GameImage() : mem_(SIZE) {
        fake_windows::regions.push_back({base(), SIZE, fake_windows::COMMIT, fake_windows::EXECUTE_READ});
    }
    uint8_t* at(uint32_t off) { return mem_.data() + off; }
    uint64_t base() const { return mem_.addr(); }

    // A function-table entry beginning at `begin`.
    void entry(uint32_t begin) {
        put32(TABLE + 12 * count_, begin);
        put32(TABLE + 12 * count_ + 4, begin + 16);
        count_++;
    }
    uint32_t count() const { return count_; }

    // The usual stub at `b`: `pad` bytes of other code, the argument-count test, then a js rel32
    // right after it to a handler at `handler` that loads `hash`.
    void stub(uint32_t b, uint64_t hash, uint32_t handler, uint32_t pad = 0) {
        std::memset(at(b), 0x90, pad);
        test_at(b + pad);
        js32(b + pad + 4, handler);
        handler_loading(handler, hash);
    }
    void test_at(uint32_t p) { std::memcpy(at(p), "\x83\x79\x10\x00", 4); }
    void js32(uint32_t p, uint32_t target) {
        at(p)[0] = 0x0F, at(p)[1] = 0x88;
        put32(p + 2, target - (p + 6));
    }
    void js8(uint32_t p, uint32_t target) {
        at(p)[0] = 0x78;
        at(p)[1] = uint8_t(int8_t(int32_t(target) - int32_t(p + 2)));
    }
    // A handler: `lead` bytes of other code, then mov with the given REX prefix and register.
    void handler_loading(uint32_t h, uint64_t hash, uint32_t lead = 3, uint8_t rex = 0x48, uint8_t reg = 0) {
        std::memset(at(h), 0x90, lead);
        at(h + lead)[0] = rex;
        at(h + lead)[1] = uint8_t(0xB8 + reg);
        std::memcpy(at(h + lead + 2), &hash, 8);
    }
    ScanRange range() const { return ScanRange{base(), TABLE, count_, CODE, CODE_END}; }

    // Headers: an exception directory over the table, and the given sections.
    struct Section {
        const char* name;
        uint32_t va, virtual_size, raw_size, characteristics;
    };
    // `optional_size` 144 leaves four data directories, the least the scan accepts.
    void headers(const std::vector<Section>& sections, uint32_t nt = 0x80, uint16_t optional_size = 240) {
        uint8_t* b = at(0);
        b[0] = 'M', b[1] = 'Z';
        put32(0x3C, nt);
        std::memcpy(b + nt, "PE\0\0", 4);
        put16(nt + 6, uint16_t(sections.size()));
        put16(nt + 20, optional_size);
        uint32_t opt = nt + 24;
        put16(opt, 0x20B);
        put32(opt + 108, (optional_size - 112) / 8);
        put32(opt + 112 + 24, TABLE);
        put32(opt + 112 + 28, 12 * count_);
        uint32_t h = opt + optional_size;
        for (const Section& s : sections) {
            std::memcpy(b + h, s.name, std::min<size_t>(8, std::strlen(s.name)));
            put32(h + 8, s.virtual_size);
            put32(h + 12, s.va);
            put32(h + 16, s.raw_size);
            put32(h + 36, s.characteristics);
            h += 40;
        }
    }
    void put16(uint32_t off, uint16_t v) { std::memcpy(at(off), &v, 2); }
    void put32(uint32_t off, uint32_t v) { std::memcpy(at(off), &v, 4); }

private:
    fake_windows::Block mem_;
    uint32_t count_ = 0;
};

constexpr uint32_t EXEC = 0x60000020;  // code, execute, read
constexpr uint32_t DATA = 0xC0000040;  // initialised data, read, write

std::vector<std::pair<uint64_t, uint32_t>> entries(const base::Vec<NativeEntry>& v) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const NativeEntry& e : v) out.push_back({e.hash, e.offset});
    return out;
}
using Entries = std::vector<std::pair<uint64_t, uint32_t>>;

class Natives : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        fake_windows::forget_all();
        fake_windows::regions.clear();
        natives_forget();
        // The memory query comes from the game's imports; the game base is each test's image.
        imports = std::make_unique<fake_windows::GameImports>();
        imports->set("VirtualQueryEx", (void*)&fake_windows::fake_virtual_query_ex);
        imports->set("GetCurrentProcess", (void*)&fake_windows::fake_current_process);
        // Resolved now, while the game base is the imports' image; the cache keeps them.
        ASSERT_EQ(query_memory(QUARN_LINK.game_base).committed, 0);
        QUARN_LINK.game_base = 0;
    }
    void TearDown() override {
        natives_forget();
        imports.reset();
        fake_windows::regions.clear();
        fake_windows::forget_all();
        QUARN_LINK.game_base = 0;
        QUARN_LINK.game_timestamp = 0;
    }
    std::unique_ptr<fake_windows::GameImports> imports;
};

}  // namespace

TEST_F(Natives, StubsGiveTheirHashesSortedAndAmbiguousHashesAreDropped) {
    GameImage g;
    g.stub(0x10000, 0x30, 0x20000);
    g.stub(0x10100, 0x10, 0x20100, 5);
    // Two entries beginning at one stub: one table entry.
    g.entry(0x10000);
    g.entry(0x10100);
    g.entry(0x10000);
    // Two stubs loading one hash: neither stays.
    g.stub(0x10200, 0x20, 0x20200);
    g.stub(0x10300, 0x20, 0x20300);
    g.entry(0x10200);
    g.entry(0x10300);
    // Skipped: an entry of 0, an entry at or past the code end, a window that would run past it.
    g.entry(0);
    g.entry(GameImage::CODE_END);
    g.stub(GameImage::CODE_END - 40, 0x40, 0x20400);
    g.entry(GameImage::CODE_END - 40);
    EXPECT_EQ(entries(scan_natives(g.range())), (Entries{{0x10, 0x10100}, {0x30, 0x10000}}));
}

TEST_F(Natives, TheStubsShapeAtItsEdges) {
    // Each row: a stub built by hand at 0x10000; the hash 0xAB..., or nothing.
    struct Case {
        const char* what;
        void (*build)(GameImage&);
        bool found;
    };
    const uint32_t B = 0x10000, H = 0x20000;
    const uint64_t HASH = 0xAB00AB00AB00AB00;
    const Case cases[] = {
        {"test at 64", [](GameImage& g) { g.stub(B, HASH, H, 64); }, true},
        {"test at 65", [](GameImage& g) { g.stub(B, HASH, H, 65); }, false},
        {"js rel8 right after the test",
         [](GameImage& g) {
             g.test_at(B);
             g.js8(B + 4, B + 100);
             g.handler_loading(B + 100, HASH);
         },
         true},
        {"neither form at o+4, js rel32 at o+7",
         [](GameImage& g) {
             g.test_at(B);
             std::memcpy(g.at(B + 4), "\x0F\x84\x00", 3);  // not a js
             g.js32(B + 7, H);
             g.handler_loading(H, HASH);
         },
         true},
        {"neither form at o+4 nor o+7",
         [](GameImage& g) {
             g.test_at(B);
             std::memset(g.at(B + 4), 0x90, 16);
             g.js32(B + 12, H);
             g.handler_loading(H, HASH);
         },
         false},
        {"the first test decides", [](GameImage& g) {
             g.test_at(B);  // no jump after this one
             std::memset(g.at(B + 4), 0x90, 8);
             g.test_at(B + 12);
             g.js32(B + 16, H);
             g.handler_loading(H, HASH);
         },
         false},
        {"jump target below 0", [](GameImage& g) {
             g.test_at(B);
             g.at(B + 4)[0] = 0x0F, g.at(B + 4)[1] = 0x88;
             g.put32(B + 6, 0x80000000u);
         },
         false},
        {"target outside the code range", [](GameImage& g) {
             g.test_at(B);
             g.js32(B + 4, GameImage::CODE_END + 0x100);
             g.handler_loading(GameImage::CODE_END + 0x100, HASH);
         },
         false},
        {"mov with REX.WB (r9)", [](GameImage& g) {
             g.test_at(B);
             g.js32(B + 4, H);
             g.handler_loading(H, HASH, 3, 0x49, 1);
         },
         true},
        {"mov with REX.R is not it", [](GameImage& g) {
             g.test_at(B);
             g.js32(B + 4, H);
             g.handler_loading(H, HASH, 3, 0x4C, 0);
         },
         false},
        {"mov starting at byte 39", [](GameImage& g) {
             g.test_at(B);
             g.js32(B + 4, H);
             g.handler_loading(H, HASH, 39);
         },
         true},
        {"mov starting at byte 40", [](GameImage& g) {
             g.test_at(B);
             g.js32(B + 4, H);
             g.handler_loading(H, HASH, 40);
         },
         false},
    };
    for (const Case& c : cases) {
        GameImage g;
        c.build(g);
        g.entry(B);
        Entries want;
        if (c.found) want.push_back({HASH, B});
        EXPECT_EQ(entries(scan_natives(g.range())), want) << c.what;
    }
}

TEST_F(Natives, ScanRangeFromTheGameTableOrTheHeaders) {
    GameImage g;
    g.entry(0x10000);
    g.entry(0x10040);
    g.headers({
        {".text", 0x10000, 0x8000, 0x7000, EXEC},
        {".data", 0x31000, 0x1000, 0x1000, DATA},         // not executable
        {".quarn", 0x38000, 0x1000, 0x1000, EXEC},        // ours: left out
        {".quarnhk", 0x39000, 0x1000, 0x1000, EXEC},      // begins with ".quarn": left out
        {"shim", 0x18000, 0x1000, 0x6000, EXEC},          // raw size larger than virtual size
    });
    Option<ScanRange> h = scan_range_from_headers(g.base());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->table_offset, GameImage::TABLE);
    EXPECT_EQ(h->table_count, 2u);
    EXPECT_EQ(h->code_start, 0x10000u);
    EXPECT_EQ(h->code_end, 0x1E000u);

    fake_windows::GameImports imports;  // a valid GameTable
    QUARN_LINK.game_base = g.base();
    GameTable& t = imports.table();
    t.code_start = 0x11000, t.code_end = 0x12000, t.unwind_rva = 0x3000, t.unwind_count = 7;
    ScanRange r = choose_scan_range();
    EXPECT_EQ(r.image, g.base());
    EXPECT_EQ(r.code_start, 0x11000u);
    EXPECT_EQ(r.table_count, 7u);
    // A table without a function count, or with an empty code range, is passed over.
    t.unwind_count = 0;
    EXPECT_EQ(choose_scan_range().code_end, 0x1E000u);
    t.unwind_count = 7, t.code_end = t.code_start;
    EXPECT_EQ(choose_scan_range().code_end, 0x1E000u);
}

TEST_F(Natives, HeadersThatGiveNoRange) {
    struct Case {
        const char* what;
        void (*spoil)(GameImage&);
    };
    const Case cases[] = {
        {"no MZ", [](GameImage& g) { g.at(0)[0] = 'X'; }},
        {"e_lfanew past 3832", [](GameImage& g) { g.headers({{".text", 0x10000, 0x100, 0, EXEC}}, 3836); }},
        {"not PE32+", [](GameImage& g) { g.put16(0x80 + 24, 0x10B); }},
        {"three data directories", [](GameImage& g) { g.put32(0x80 + 24 + 108, 3); }},
        {"exception directory smaller than an entry", [](GameImage& g) { g.put32(0x80 + 24 + 140, 11); }},
        {"no sections", [](GameImage& g) { g.put16(0x80 + 6, 0); }},
        {"only non-executable sections", [](GameImage& g) { g.put32(0x80 + 24 + 240 + 36, DATA); }},
    };
    for (const Case& c : cases) {
        GameImage g;
        g.entry(0x10000);
        g.headers({{".text", 0x10000, 0x100, 0, EXEC}});
        ASSERT_TRUE(scan_range_from_headers(g.base()));
        c.spoil(g);
        EXPECT_FALSE(scan_range_from_headers(g.base())) << c.what;
    }
    // The last e_lfanew allowed, with a short optional header; section headers are read only while
    // they start below offset 4057.
    GameImage g;
    g.entry(0x10000);
    // Headers at 4000 and 4040 are read; the one at 4080 is not.
    g.headers({{".text", 0x10000, 0x100, 0, EXEC}, {"mid", 0x11000, 0x100, 0, EXEC}, {"late", 0x20000, 0x100, 0, EXEC}},
              3832, 144);
    Option<ScanRange> r = scan_range_from_headers(g.base());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code_end, 0x11100u);
}

TEST_F(Natives, MeasuredValuesOnlyOnTheMeasuredBuild) {
    GameImage g;  // no headers
    QUARN_LINK.game_base = g.base();
    QUARN_LINK.game_timestamp = MEASURED_GAME_TIMESTAMP;
    ScanRange r = choose_scan_range();
    EXPECT_EQ(r.code_start, MEASURED_CODE_START);
    EXPECT_EQ(r.code_end, MEASURED_CODE_END);
    EXPECT_EQ(r.table_offset, MEASURED_FUNCTION_TABLE);
    EXPECT_EQ(r.table_count, MEASURED_FUNCTION_COUNT);
    QUARN_LINK.game_timestamp = MEASURED_GAME_TIMESTAMP + 1;
    EXPECT_EQ(choose_scan_range().code_end, 0u);
    // Another build has an empty table: every hash answers none, and nothing is read.
    EXPECT_FALSE(resolve_native(0x1234));
}

TEST_F(Natives, ResolveBuildsTheTableOnceFromTheHeaders) {
    GameImage g;
    g.stub(0x10000, 0x294E68AB82610485, 0x10800);
    g.stub(0x10040, 0x77, 0x10900, 10);
    g.entry(0x10000);
    g.entry(0x10040);
    g.headers({{".text", 0x10000, 0x1000, 0x1000, EXEC}});
    QUARN_LINK.game_base = g.base();
    EXPECT_EQ(resolve_native(0x294E68AB82610485).value_or(0), g.base() + 0x10000);
    EXPECT_EQ(resolve_native(0x77).value_or(0), g.base() + 0x10040);
    EXPECT_FALSE(resolve_native(0x78));
    // Built once: a stub added later is not seen.
    g.stub(0x10080, 0x99, 0x10A00);
    g.entry(0x10080);
    g.headers({{".text", 0x10000, 0x1000, 0x1000, EXEC}});
    EXPECT_FALSE(resolve_native(0x99));
    natives_forget();
    EXPECT_EQ(resolve_native(0x99).value_or(0), g.base() + 0x10080);
}

// Game memory that the system reports as not readable is never read in place: a stub there is
// not found, and the scan still finds the others.
TEST_F(Natives, WindowsTheMemoryQueryRefusesAreSkipped) {
    GameImage g;
    g.stub(0x10000, 0x11, 0x10800);
    g.stub(0x20000, 0x22, 0x20800);
    g.entry(0x10000);
    g.entry(0x20000);
    using fake_windows::COMMIT, fake_windows::EXECUTE_READ, fake_windows::NOACCESS;
    fake_windows::regions = {{g.base(), 0x20000, COMMIT, EXECUTE_READ},
                             {g.base() + 0x20000, 0x1000, COMMIT, NOACCESS},
                             {g.base() + 0x21000, GameImage::SIZE - 0x21000, COMMIT, EXECUTE_READ}};
    EXPECT_EQ(entries(scan_natives(g.range())), (Entries{{0x11, 0x10000}}));
    // The headers are read only when their page is readable.
    g.headers({{".text", 0x10000, 0x20000, 0x20000, EXEC}});
    EXPECT_TRUE(scan_range_from_headers(g.base()));
    fake_windows::regions[0] = {g.base(), 0x1000, fake_windows::RESERVE, NOACCESS};
    EXPECT_FALSE(scan_range_from_headers(g.base()));
}

// A lookup before the host's link is valid builds nothing: the first lookup once it is valid
// scans the game.
TEST_F(Natives, NoTableIsBuiltBeforeTheLinkIsValid) {
    GameImage g;
    g.stub(0x10000, 0x55, 0x10800);
    g.entry(0x10000);
    g.headers({{".text", 0x10000, 0x1000, 0x1000, EXEC}});
    QUARN_LINK.game_base = g.base();
    QUARN_LINK.host_ready = 0;
    EXPECT_FALSE(resolve_native(0x55));
    QUARN_LINK.host_ready = 1;
    EXPECT_EQ(resolve_native(0x55).value_or(0), g.base() + 0x10000);
}

namespace {

__attribute__((ms_abi)) void sum_handler(NativeCallCtx* c) {
    uint64_t s = 0;
    for (uint32_t i = 0; i < c->arg_count; i++) s += c->args[i];
    bool zeroed = true;
    for (int i = 0; i < 8; i++) zeroed = zeroed && c->results[i] == 0;
    c->results[0] = zeroed ? s + 1000 * c->result_count : 0;
    c->results[1] = 0xFF;
}

}  // namespace

TEST_F(Natives, ArgumentsAndTheCall) {
    NativeArgs args{};
    const base::u64 a[] = {1, 2, 3};
    command_push_args(args, a, 3);
    command_push_args(args, a + 1, 1);
    EXPECT_EQ(args.count, 4u);
    EXPECT_EQ(args.words[3], 2u);
    EXPECT_EQ(call_native(uint64_t(&sum_handler), args, true), 1008u);
    EXPECT_EQ(call_native(uint64_t(&sum_handler), args, false), 8u);
    // 32 in all is allowed.
    std::vector<base::u64> many(28, 1);
    command_push_args(args, many.data(), many.size());
    EXPECT_EQ(args.count, 32u);
    EXPECT_EQ(call_native(uint64_t(&sum_handler), args, false), 36u);
}

namespace {

__attribute__((ms_abi)) void debug_to_stderr(const char* text) { std::fputs(text, stderr); }

}  // namespace

TEST_F(Natives, TooManyArgumentsIsFatal) {
    EXPECT_EXIT(
        {
            // The fatal text goes to the debugger; here that is stderr.
            static base::u64 cell = base::u64(&debug_to_stderr);
            QUARN_LINK.output_debug_string_a = &cell;
            NativeArgs args{};
            std::vector<base::u64> words(33, 0);
            command_push_args(args, words.data(), 30);
            command_push_args(args, words.data(), 3);
        },
        ::testing::ExitedWithCode(3), "too many command arguments");
}
