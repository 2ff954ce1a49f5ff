/*
 * Runs patch_bytes, which swaps eight bytes in place, against a plain memory block and a faked
 * Win32 table, checking which calls it makes and what the site holds afterwards. The fakes append
 * to g_calls together with the site's bytes at that moment, which lets a test tell whether a call
 * came before or after the write. SetUp resets that shared state, builds two fake modules and
 * hands them to the loader before it installs the fault handler, whose registration functions are
 * exports of one of them. TearDown removes the fakes again so that later tests don't meet them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_windows.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/patching.h"
#include "support/test_host.h"

using namespace quarn_rt;
using fake_windows::Block;
using fake_windows::Image;
using fake_windows::Loader;

namespace {

// The protection and cache calls patch_bytes makes, and the site's bytes seen at each.
struct Call {
    std::string fn;
    uint64_t address;
    // The protection value asked for; a cache flush has none and records 0.
    uint32_t protect;
    std::vector<uint8_t> bytes;
};
std::vector<Call> g_calls;
// When true, fake_virtual_protect still records the call but returns 0, the Win32 sign of failure,
// and leaves *old unwritten.
bool g_protect_fails = false;
// Handed out as the site's previous protection, so the call that restores it can be recognised by
// this value.
constexpr uint32_t SITE_PROTECT = 0x20;  // PAGE_EXECUTE_READ

// p must have eight readable bytes behind it. Returning a vector makes gtest compare and print
// contents instead of addresses.
std::vector<uint8_t> bytes_at(const void* p) {
    auto b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + 8);
}

// ms_abi gives the fakes the Windows x64 calling convention, which callers of Win32 functions use,
// even where the tests are built for a system with another default.
__attribute__((ms_abi)) int fake_virtual_protect(void* a, base::u64 n, base::u32 protect, base::u32* old) {
    EXPECT_EQ(n, 8u);
    // Recorded before the failure check, so a refused call still counts as one entry.
    g_calls.push_back({"VirtualProtect", uint64_t(a), protect, bytes_at(a)});
    if (g_protect_fails) return 0;
    *old = SITE_PROTECT;
    return 1;
}
__attribute__((ms_abi)) int fake_flush(void* process, const void* a, base::u64 n) {
    // The pseudo handle that fake_current_process returned has to arrive here unchanged.
    EXPECT_EQ(process, reinterpret_cast<void*>(-1));
    EXPECT_EQ(n, 8u);
    g_calls.push_back({"FlushInstructionCache", uint64_t(a), 0, bytes_at(a)});
    return 1;
}
__attribute__((ms_abi)) void* fake_current_process() { return reinterpret_cast<void*>(-1); }
__attribute__((ms_abi)) int other_fn() { return 0; }
// A non-null handle means the handler was registered; null is how AddVectoredExceptionHandler
// reports failure.
__attribute__((ms_abi)) void* fake_add_veh(base::u32, void*) { return reinterpret_cast<void*>(0x1234); }
__attribute__((ms_abi)) base::u32 fake_remove_veh(void*) { return 1; }

// OLD and NEW differ in all eight positions, so a write that covers just part of the site shows up
// in a comparison.
const base::u8 OLD[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
const base::u8 NEW[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// A loader whose kernelbase.dll and user32.dll serve the table of thirteen, with the protection
// and cache functions recording their calls.
class Patching : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        fake_windows::forget_all();
        g_calls.clear();
        g_protect_fails = false;
        // The index decides the module: entries 0 to 6 are exported from kernelbase.dll and the
        // rest from user32.dll, so reordering WIN32_TABLE_NAMES moves the fakes.
        for (size_t i = 0; i < WIN32_TABLE_COUNT; i++) {
            std::string name(WIN32_TABLE_NAMES[i].ptr, WIN32_TABLE_NAMES[i].len);
            const void* fn = name == "VirtualProtect"          ? (const void*)&fake_virtual_protect
                             : name == "FlushInstructionCache" ? (const void*)&fake_flush
                             : name == "GetCurrentProcess"     ? (const void*)&fake_current_process
                                                               : (const void*)&other_fn;
            (i < 7 ? kernelbase_ : user32_).export_fn(name, fn);
        }
        // The site is read through the fault handler's guarded copy, as in the game.
        kernelbase_.export_fn("AddVectoredExceptionHandler", (const void*)&fake_add_veh);
        kernelbase_.export_fn("RemoveVectoredExceptionHandler", (const void*)&fake_remove_veh);
        kernelbase_.build();
        user32_.build();
        loader_.add(u"kernelbase.dll", kernelbase_.base());
        loader_.add(u"user32.dll", user32_.base());
        loader_.install();
        guard_forget();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
        // handler.
        ASSERT_TRUE(veh_install());
    }
    void TearDown() override {
        // The simulated unreadable range is global; left set, it would outlast the test that made
        // it.
        set_native_fault_range(0, 0);
        guard_forget();
        fake_windows::forget_all();
    }
    base::u8* site() { return game_.data() + OFFSET; }
    void put(const base::u8 (&b)[8]) { std::memcpy(site(), b, 8); }
    std::vector<uint8_t> now() { return bytes_at(site()); }

    // The eight bytes at the site end at 0x1240, inside the 0x2000-byte block. The expected error
    // texts spell this offset out as 0x1238.
    static constexpr uint32_t OFFSET = 0x1238;
    Image kernelbase_, user32_;
    Loader loader_;
    Block game_{0x2000};
};

std::string error_of(const base::Result<PatchDone, base::String>& r) {
    if (r.is_ok()) return "ok";
    return std::string(r.error().str().ptr, r.error().str().len);
}

}  // namespace

TEST_F(Patching, ApplyThenUndoThenUndoAgain) {
    put(OLD);
    // The last argument picks the direction: true replaces OLD with NEW, false replaces NEW with
    // OLD.
    auto r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, true);
    ASSERT_TRUE(r.is_ok()) << error_of(r);
    EXPECT_FALSE(r.value().already_in_place);
    EXPECT_EQ(now(), bytes_at(NEW));
    // The page is made writable while the old bytes are still there, its protection goes back
    // after the write, then the instruction cache is flushed.
    uint64_t at = game_.addr() + OFFSET;
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].fn, "VirtualProtect");
    EXPECT_EQ(g_calls[0].address, at);
    EXPECT_EQ(g_calls[0].protect, PAGE_EXECUTE_READWRITE);
    EXPECT_EQ(g_calls[0].bytes, bytes_at(OLD));
    EXPECT_EQ(g_calls[1].fn, "VirtualProtect");
    EXPECT_EQ(g_calls[1].protect, SITE_PROTECT);
    EXPECT_EQ(g_calls[1].bytes, bytes_at(NEW));
    EXPECT_EQ(g_calls[2].fn, "FlushInstructionCache");
    EXPECT_EQ(g_calls[2].address, at);

    g_calls.clear();
    r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, false);
    ASSERT_TRUE(r.is_ok()) << error_of(r);
    EXPECT_FALSE(r.value().already_in_place);
    EXPECT_EQ(now(), bytes_at(OLD));
    EXPECT_EQ(g_calls.size(), 3u);

    g_calls.clear();
    // The site already holds OLD, which is what an undo would write, so the call succeeds without
    // a protection change or a flush.
    r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, false);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r.value().already_in_place);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Patching, AlreadyInPlaceWritesNothing) {
    put(NEW);
    auto r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, true);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r.value().already_in_place);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(now(), bytes_at(NEW));
}

TEST_F(Patching, MismatchShowsTheRequiredAndTheFoundBytes) {
    const base::u8 OTHER[8] = {0xAA, 0x00, 0x0B, 0xC0, 0xFF, 0x01, 0x10, 0x7E};
    put(OTHER);
    auto r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, true);
    EXPECT_EQ(error_of(r),
              "patch_bytes at 0x1238 mismatch: expected [10, 32, 54, 76, 98, ba, dc, fe], "
              "found [aa, 00, 0b, c0, ff, 01, 10, 7e]");
    // Undoing requires the new bytes.
    r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, false);
    EXPECT_EQ(error_of(r),
              "patch_bytes at 0x1238 mismatch: expected [01, 02, 03, 04, 05, 06, 07, 08], "
              "found [aa, 00, 0b, c0, ff, 01, 10, 7e]");
    // The comparison comes before any protection change, so a mismatch leaves no trace in g_calls.
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(now(), bytes_at(OTHER));
}

TEST_F(Patching, FailedProtectionWritesNothing) {
    put(OLD);
    g_protect_fails = true;
    auto r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, true);
    // The longest text is 25 characters, 16 hex digits, 7 more characters and the NUL, 49 bytes in
    // all.
    char want[80];
    std::snprintf(want, sizeof want, "VirtualProtect(RWX) at 0x%llx failed",
                  (unsigned long long)(game_.addr() + OFFSET));
    EXPECT_EQ(error_of(r), want);
    // Just the first request: with nothing changed there is no protection to restore and no cache
    // to flush.
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(now(), bytes_at(OLD));
}

TEST_F(Patching, AnUnreadableSiteIsRefusedWithoutAWrite) {
    put(OLD);
    // Only the fifth byte of the site faults. A read that starts well and breaks off halfway must
    // be refused as a whole, not judged by its first four bytes.
    set_native_fault_range(game_.addr() + OFFSET + 4, 1);
    auto r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, true);
    EXPECT_EQ(error_of(r), "patch_bytes at 0x1238: the site can't be read");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(now(), bytes_at(OLD));
}

TEST_F(Patching, WithoutTheWin32TableNothingIsTouched) {
    fake_windows::forget_all();  // no loader: the table is unavailable
    put(OLD);
    auto r = patch_bytes(game_.addr(), OFFSET, OLD, NEW, true);
    EXPECT_EQ(error_of(r), "host Win32 APIs unavailable");
    EXPECT_EQ(now(), bytes_at(OLD));
}
