/*
 * Tests guarded memory reads, which work in two ways: by asking the region query before touching
 * an address, or, once an exception handler is installed, by copying at once and turning a fault
 * into a failed read. The fixture puts a fake region list, fake imports and a fake module list in
 * place of Windows, and the tests count queries and handler calls to see which way was taken.
 * Those fakes are global state, so SetUp resets them before each test and the handler functions
 * become findable only after kernelbase_with_handlers has run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_windows.h"
#include "quarn-rt/guard.h"
#include "support/test_host.h"

using namespace quarn_rt;
using fake_windows::Block;
using fake_windows::GameImports;
using fake_windows::Image;
using fake_windows::Loader;

namespace {

// The code under test calls these fakes as Windows functions, so they need the Microsoft calling
// convention; with the platform's default one the arguments would arrive in the wrong registers.
#define MS __attribute__((ms_abi))

using fake_windows::COMMIT;
using fake_windows::FREE;
using fake_windows::GUARD;
using fake_windows::NOACCESS;
using fake_windows::READWRITE;
using fake_windows::RESERVE;
using fake_windows::fake_current_process;
using fake_windows::fake_virtual_query_ex;
// A reference, not a copy: regions assigned in a test are the ones the fake query answers from,
// and g_queries below is likewise the fake's own counter.
std::vector<fake_windows::Region>& g_regions = fake_windows::regions;
int& g_queries = fake_windows::region_queries;

// What the two handler fakes were called with. SetUp assigns a fresh value, so the counts start at
// 0 in each test.
struct VehCalls {
    int adds = 0, removes = 0;
    uint32_t first = 0;
    void* handler = nullptr;
    void* removed = nullptr;
} g_veh;
MS void* fake_add_veh(uint32_t first, void* handler) {
    g_veh.adds++;
    g_veh.first = first;
    g_veh.handler = handler;
    // An arbitrary non-null handle. The removal test expects exactly this value back, which shows
    // that the handle, not the handler's address, is passed on.
    return reinterpret_cast<void*>(0x1234);
}
MS uint32_t fake_remove_veh(void* h) {
    g_veh.removes++;
    g_veh.removed = h;
    return 1;
}

class Guard : public ::testing::Test {
protected:
    // The order matters: forget_all comes first, and the imports are activated and set after it,
    // so that they are not dropped again.
    void SetUp() override {
        test_host::install();
        fake_windows::forget_all();
        g_regions.clear();
        g_queries = 0;
        g_veh = {};
        set_native_fault_range(0, 0);
        game.activate();
        game.set("VirtualQueryEx", (void*)&fake_virtual_query_ex);
        game.set("GetCurrentProcess", (void*)&fake_current_process);
    }
    void TearDown() override {
        // Cleared here as well as in SetUp, so a test that stops early cannot leave a fault range
        // behind for tests outside this fixture.
        set_native_fault_range(0, 0);
        fake_windows::forget_all();
    }
    // kernelbase.dll exporting the handler functions, on the loader list.
    void kernelbase_with_handlers() {
        kernelbase.export_fn("AddVectoredExceptionHandler", (void*)&fake_add_veh);
        kernelbase.export_fn("RemoveVectoredExceptionHandler", (void*)&fake_remove_veh);
        // The image is built once its exports are added and before its base goes to the loader;
        // install then publishes the finished list.
        kernelbase.build();
        loader.add(u"KERNELBASE.dll", kernelbase.base());
        loader.install();
    }
    GameImports game;
    Image kernelbase;
    Loader loader;
};

}  // namespace

TEST_F(Guard, QueriedRegions) {
    Block mem(0x5000);
    uint64_t a = mem.addr();
    // Four neighbouring regions in one block: two usable pages, then one page each that is
    // reserved, guarded and without access. The last two are committed, so a check of the commit
    // state alone would let them through.
    g_regions = {
        {a, 0x2000, COMMIT, READWRITE},
        {a + 0x2000, 0x1000, RESERVE, NOACCESS},
        {a + 0x3000, 0x1000, COMMIT, READWRITE | GUARD},
        {a + 0x4000, 0x1000, COMMIT, NOACCESS},
    };
    RegionInfo r = query_memory(a + 0x10);
    EXPECT_EQ(r.base, a);
    EXPECT_EQ(r.size, 0x2000u);
    EXPECT_EQ(r.committed, 1);
    EXPECT_EQ(query_memory(a + 0x2000).committed, 0);

    // The last two rows need no region to be refused: 0xFFFF is one below the lowest user address,
    // and ~0 - 4 plus 8 wraps around to 3, which a plain end comparison could take for a small
    // valid end.
    struct Case { uint64_t at, n; bool want; } cases[] = {
        {a, 0x2000, true},
        {a + 0x1FF8, 8, true},
        {a + 0x1FF8, 9, false},   // into the uncommitted page
        {a + 0x3000, 1, false},   // guard page
        {a + 0x4000, 1, false},   // no access
        {a, 0, false},
        {0xFFFF, 1, false},
        {~0ull - 4, 8, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_readable(c.at, c.n), c.want) << std::hex << c.at - a << " " << c.n;
        // The two checks differ for a length of 0: is_readable refuses it, while range_readable
        // accepts it as having nothing to read.
        EXPECT_EQ(range_readable(c.at, c.n), c.n == 0 || c.want) << std::hex << c.at - a << " " << c.n;
    }
    // One query for a range inside one region: both walks jump to the region's end.
    g_queries = 0;
    EXPECT_TRUE(is_readable(a + 8, 0x1800));
    EXPECT_EQ(g_queries, 1);
    g_queries = 0;
    EXPECT_TRUE(range_readable(a + 8, 0x1800));
    EXPECT_EQ(g_queries, 1);
    // A region that ends inside a page does not make that page readable.
    g_regions[0].size = 0x1800;
    // The eight bytes end at a + 0x1008, well before the region's end at a + 0x1800, and are still
    // refused because the page holding them is not covered whole.
    EXPECT_FALSE(range_readable(a + 0x1000, 8));
    g_regions[0].size = 0x2000;

    // Without the query function nothing is readable.
    fake_windows::forget_all();
    GameImports none;
    // The committed field has three values: 1 for committed, 0 for not, and 2 when no answer could
    // be had. Testing it for non-zero would take "unknown" for committed.
    EXPECT_EQ(query_memory(a).committed, 2);
    EXPECT_FALSE(is_readable(a, 8));
    EXPECT_FALSE(read_u64(a));
}

TEST_F(Guard, UserRangeEnd) {
    // The region ends at 0x7FFFFFFF0000, the end of the user range. An 8-byte read at ...EFFF8
    // ends exactly there and passes; one byte higher it would end at ...F0001.
    g_regions = {{0x7FFFFFFE0000, 0x10000, COMMIT, READWRITE}};
    EXPECT_TRUE(is_readable(0x7FFFFFFEFFF8, 8));
    g_queries = 0;
    EXPECT_FALSE(is_readable(0x7FFFFFFEFFF9, 8));
    EXPECT_FALSE(read_u64(0x7FFFFFFEFFF9));
    EXPECT_FALSE(read_u8(0x7FFFFFFF0000));
    EXPECT_EQ(g_queries, 0);  // refused without asking
    kernelbase_with_handlers();
    ASSERT_TRUE(veh_install());
    // The range check also comes before the copy routine, so an installed handler does not widen
    // what may be read.
    EXPECT_FALSE(read_u64(0x7FFFFFFEFFF9));
    EXPECT_FALSE(read_u16(0xFFFF));
}

TEST_F(Guard, HandlerInstallAndRemove) {
    EXPECT_FALSE(veh_install());  // no module exports it yet
    fake_windows::forget_all();
    game.activate();
    kernelbase_with_handlers();
    EXPECT_TRUE(veh_install());
    // Installing again succeeds without registering a second handler, as the count of one add
    // shows.
    EXPECT_TRUE(veh_install());
    EXPECT_EQ(g_veh.adds, 1);
    EXPECT_EQ(g_veh.first, 1u);
    EXPECT_NE(g_veh.handler, nullptr);
    EXPECT_TRUE(veh_installed());
    veh_remove();
    EXPECT_EQ(g_veh.removes, 1);
    EXPECT_EQ(g_veh.removed, reinterpret_cast<void*>(0x1234));
    EXPECT_FALSE(veh_installed());
    // Removing twice is harmless: the second call finds nothing installed and does not hand the
    // old handle to the system again.
    veh_remove();
    EXPECT_EQ(g_veh.removes, 1);
}

TEST_F(Guard, HandlerFromNtdllWhenTheKernelModulesLackIt) {
    Image ntdll;
    ntdll.export_fn("RtlAddVectoredExceptionHandler", (void*)&fake_add_veh);
    ntdll.export_fn("RtlRemoveVectoredExceptionHandler", (void*)&fake_remove_veh);
    ntdll.build();
    Image kernel32;
    // KERNEL32 is on the list but exports just an unrelated name, so the search has to go past a
    // module it found and on to ntdll, where the functions carry an Rtl prefix.
    kernel32.export_fn("Sleep", (void*)&fake_current_process);
    kernel32.build();
    loader.add(u"ntdll.dll", ntdll.base());
    loader.add(u"KERNEL32.DLL", kernel32.base());
    loader.install();
    EXPECT_TRUE(veh_install());
    EXPECT_EQ(g_veh.adds, 1);
    veh_remove();
    EXPECT_EQ(g_veh.removes, 1);
}

TEST_F(Guard, HandlerMovesOnlyFaultsInsideTheCopyRoutine) {
    // The routine's bounds are half-open: begin belongs to it, end does not. fault_return is where
    // execution goes on after a fault, so that the copy reports failure to its caller.
    CopyRoutine r = guarded_copy_routine();
    struct Record { uint32_t code, flags; uint64_t rest[10]; };
    alignas(16) uint8_t context[0x4D0] = {};
    // Builds the pair of pointers a handler receives, record first and context second. The
    // instruction pointer lives at offset 0xF8 of the context, where veh_decide reads it and, for
    // a fault it takes, writes the new one.
    auto decide = [&](uint32_t code, uint64_t rip, bool with_context = true) {
        Record rec{code, 0, {}};
        std::memcpy(context + 0xF8, &rip, 8);
        void* pointers[2] = {&rec, with_context ? context : nullptr};
        return veh_decide(pointers);
    };
    auto rip = [&] { uint64_t v; std::memcpy(&v, context + 0xF8, 8); return v; };
    uint64_t before = veh_fault_count();
    // The answer -1 comes with a moved instruction pointer and a raised fault count; 0 leaves both
    // as they were and passes the exception on.
    EXPECT_EQ(decide(0xC0000005, r.begin), -1);
    EXPECT_EQ(rip(), r.fault_return);
    EXPECT_EQ(veh_fault_count(), before + 1);
    // A guard page met by the copy is a failed read too (left alone it would end the process).
    EXPECT_EQ(decide(0x80000001, r.begin), -1);
    EXPECT_EQ(rip(), r.fault_return);
    EXPECT_EQ(veh_fault_count(), before + 2);
    EXPECT_EQ(decide(0x80000001, r.end), 0);
    // Outside the routine, another exception code, or a missing context: not ours.
    EXPECT_EQ(decide(0xC0000005, r.end), 0);
    EXPECT_EQ(rip(), r.end);
    EXPECT_EQ(decide(0xC0000005, r.begin - 1), 0);
    EXPECT_EQ(decide(0x80000003, r.begin), 0);
    EXPECT_EQ(decide(0xC0000005, r.begin, false), 0);
    EXPECT_EQ(veh_decide(nullptr), 0);
    EXPECT_EQ(veh_fault_count(), before + 2);
}

TEST_F(Guard, ReadersWithAndWithoutTheHandler) {
    Block mem(0x3000);
    uint64_t a = mem.addr();
    g_regions = {{a, 0x3000, COMMIT, READWRITE}};
    // One slot for each pointer rule: not divisible by 4, valid, below the user range, and equal
    // to its end.
    uint64_t slots[4] = {0x10002, 0x10004, 0xFFFC, 0x7FFFFFFF0000};
    std::memcpy(mem.data(), slots, sizeof slots);
    // Each byte equals its offset, so expected values can be read off in little-endian order: the
    // two bytes at 0x101 are 01 02, giving 0x0201.
    for (int i = 0; i < 128; i++) mem.data()[0x100 + i] = uint8_t(i);

    auto check_all = [&] {
        EXPECT_FALSE(read_ptr(a));                       // 0x10002: not divisible by 4
        EXPECT_EQ(read_ptr(a + 8).value_or(0), 0x10004u);
        // The second argument counts 8-byte slots, so index 2 reads the value at a + 16.
        EXPECT_FALSE(read_ptr_at(a, 2));                 // below the user range
        EXPECT_FALSE(read_ptr_at(a, 3));                 // at its end
        EXPECT_EQ(read_ptr_at(a, 1).value_or(0), 0x10004u);
        EXPECT_EQ(read_u8(a + 0x101).value_or(0), 1);
        EXPECT_EQ(read_u16(a + 0x101).value_or(0), 0x0201);
        EXPECT_EQ(read_u32(a + 0x100).value_or(0), 0x03020100u);
        auto x = read_u32x3(a + 0x100);
        ASSERT_TRUE(x);
        EXPECT_EQ(x->first, 0x0706050403020100u);
        // The twelve bytes come back as a 64-bit part followed by the last 32 bits.
        EXPECT_EQ(x->second, 0x0B0A0908u);
        auto b = read_block128(a + 0x100);
        ASSERT_TRUE(b);
        // Word 31 covers bytes 124 to 127, the last four of the 128-byte block.
        EXPECT_EQ(b->words[31], 0x7F7E7D7Cu);
        EXPECT_FALSE(read_u64(a + 0x2FFC));              // runs past the committed region
    };
    check_all();
    kernelbase_with_handlers();
    ASSERT_TRUE(veh_install());
    g_queries = 0;
    // With the handler the copy routine reads; a fault inside it is a failed read.
    EXPECT_EQ(read_u64(a + 8).value_or(0), 0x10004u);
    // No query was made, so the value came through the copy routine.
    EXPECT_EQ(g_queries, 0);
    set_native_fault_range(a + 0x1000, 0x1000);
    EXPECT_FALSE(read_u32(a + 0x1000));
    // 0xFF0 + 0x20 is 0x1010, so the range reaches into the faulting page at 0x1000.
    EXPECT_FALSE(is_readable(a + 0xFF0, 0x20));          // the probe of the next page faults
    EXPECT_TRUE(is_readable(a + 0x10, 0x20));
    set_native_fault_range(a + 0x2FFF, 1);
    // The range ends at 0x3000, which makes 0x2FFF its last byte and the one that faults. Probing
    // just the start of each page would miss it.
    EXPECT_FALSE(is_readable(a + 0x1010, 0x1FF0));       // the last byte is probed too
    set_native_fault_range(0, 0);
    // Removed between two reads: the second read still answers through the queries.
    veh_remove();
    // The block's memory is still there, so the copy routine could read this page. Only the region
    // query can refuse it, which shows that the readers went back to asking.
    g_regions.push_back({a + 0x2000, 0x1000, RESERVE, NOACCESS});
    g_regions[0].size = 0x2000;
    EXPECT_EQ(read_u64(a + 8).value_or(0), 0x10004u);
    EXPECT_GT(g_queries, 0);
    EXPECT_FALSE(read_u8(a + 0x2000));
}
