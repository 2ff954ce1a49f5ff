/*
 * Reads game memory in one of two ways, chosen by whether g_guard.handle is set. With a handler
 * registered, read_into gives the range to the copy routine, and veh_decide turns a fault there
 * into a failed result by moving the instruction pointer. Without one, is_readable walks the
 * regions that query_memory reports and a plain copy follows. The typed readers go through
 * read_into, and read_ptr adds the plausibility test. System functions are looked up late and
 * cached in g_guard, which needs a valid link, so a first veh_install fails until link_valid
 * holds.
 */
#include "quarn-rt/guard.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "quarn-rt/guarded_call.h"
#include "quarn-rt/host.h"
#include "quarn-rt/win32.h"

namespace quarn_rt {

namespace {

constexpr u32 STATUS_ACCESS_VIOLATION = 0xC0000005;
// A load from a guard page raises this instead of an access violation; left to the search it
// would end the process, so inside the copy routine it is a failed read as well.
constexpr u32 STATUS_GUARD_PAGE_VIOLATION = 0x80000001;
constexpr i32 EXCEPTION_CONTINUE_EXECUTION = -1;
constexpr i32 EXCEPTION_CONTINUE_SEARCH = 0;
// x64 CONTEXT: the instruction pointer's place.
constexpr u64 CONTEXT_RIP = 0xF8;
constexpr u64 PAGE = 4096;
// MEMORY_BASIC_INFORMATION (x64), 48 bytes; an answer below 40 bytes carries no Protect.
constexpr u64 MBI_SIZE = 48;
// protect starts at offset 36 and takes 4 bytes, hence 36 + 4 = 40.
constexpr u64 MBI_MIN_ANSWER = 40;

using VirtualQueryExFn = u64(QUARN_WINAPI*)(void* process, const void* address, void* info, u64 size);
using AddVehFn = void*(QUARN_WINAPI*)(u32 first, void* handler);
using RemoveVehFn = u32(QUARN_WINAPI*)(void* handle);

// The system fills this by layout, so field order and the pads matter: they put region_size at
// offset 24 and bring the total to 48.
struct MemoryBasicInformation {
    u64 base_address;
    u64 allocation_base;
    u32 allocation_protect;
    u16 partition_id;
    u16 pad0;
    u64 region_size;
    u32 state;
    u32 protect;
    u32 type;
    u32 pad1;
};
static_assert(sizeof(MemoryBasicInformation) == MBI_SIZE);

struct GuardState {
    u64 handle;       // the handler's registration, 0 = not installed
    u64 fault_count;  // handled faults; nothing reads it but tests
    // Cache words (0 not looked up, 1 unavailable, else the address).
    u64 virtual_query_ex;
    u64 get_current_process;
    u64 add_veh_import;
    u64 add_veh_export;
    u64 remove_veh_import;
    u64 remove_veh_export;
};
constinit GuardState g_guard = {};

i32 QUARN_WINAPI veh_handler(void* exception_pointers) { return veh_decide(exception_pointers); }

// Import and export have separate cache words, so an import recorded as unavailable does not hide
// an export that can still be found.
Option<u64> add_veh_fn() {
    if (!link_valid()) return None;
    if (Option<u64> f = cached_game_import(&g_guard.add_veh_import, "AddVectoredExceptionHandler")) return f;
    return cached_lookup(&g_guard.add_veh_export, [] {
        if (Option<u64> f = module_function("kernelbase.dll", "AddVectoredExceptionHandler")) return f;
        if (Option<u64> f = module_function("kernel32.dll", "AddVectoredExceptionHandler")) return f;
        return module_function("ntdll.dll", "RtlAddVectoredExceptionHandler");
    });
}

bool readable_protection(u32 protect) { return (protect & PAGE_READABLE_MASK) != 0 && (protect & PAGE_GUARD) == 0; }

bool handler_on() { return atomic_load_relaxed(&g_guard.handle) != 0; }

// One byte at `a`, by the copy routine while the handler is installed, else by query.
bool probe(u64 a) {
    if (handler_on()) {
        u8 b;
        return guarded_copy(&b, reinterpret_cast<const void*>(uptr(a)), 1);
    }
    return range_readable(a, 1);
}

// n bytes at a into out, without faulting.
bool read_into(u64 a, void* out, u64 n) {
    if (handler_on()) {
        if (!in_user_range(a, n)) return false;
        if (handler_on()) return guarded_copy(out, reinterpret_cast<const void*>(uptr(a)), n);
        // The handler went away in between: prove the pages by query.
        if (!range_readable(a, n)) return false;
    } else if (!is_readable(a, n)) {
        return false;
    }
    mem_copy(out, reinterpret_cast<const void*>(uptr(a)), n);
    return true;
}

template <class T>
Option<T> read_plain(u64 a) {
    T v;
    if (!read_into(a, &v, sizeof v)) return None;
    return v;
}

}  // namespace

i32 veh_decide(void* exception_pointers) {
    if (!exception_pointers) return EXCEPTION_CONTINUE_SEARCH;
    // The first pointer leads to the exception record, whose first word is the code, and the
    // second to the saved CPU context.
    auto* pointers = static_cast<void* const*>(exception_pointers);
    const u32* record = static_cast<const u32*>(pointers[0]);
    u8* context = static_cast<u8*>(pointers[1]);
    if (!record || !context) return EXCEPTION_CONTINUE_SEARCH;
    if (record[0] == STATUS_ACCESS_VIOLATION || record[0] == STATUS_GUARD_PAGE_VIOLATION) {
        u64* rip = reinterpret_cast<u64*>(context + CONTEXT_RIP);
        CopyRoutine r = guarded_copy_routine();
        // The end is exclusive, because the success return starts there. The range holds the
        // routine's stores as well as its loads, so a fault on the destination also becomes a
        // failed copy.
        if (*rip >= r.begin && *rip < r.end) {
            atomic_fetch_add(&g_guard.fault_count, u64(1));
            *rip = r.fault_return;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
    }
    // This comes after the copy routine's test, so a failed read made inside a guarded call does
    // not abandon the whole call.
    if (guarded_call_take_fault(record[0], context)) return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

bool veh_install() {
    if (atomic_load(&g_guard.handle) != 0) return true;
    Option<u64> add = add_veh_fn();
    if (!add) return false;
    void* h = fn_at<AddVehFn>(*add)(1, reinterpret_cast<void*>(&veh_handler));
    if (!h) return false;
    // The handle is published only after registration succeeded, so handler_on does not answer
    // true for a handler that was never registered. The compare-and-swap lets one thread's handle
    // in, which leaves veh_remove a single registration to undo.
    u64 expected = 0;
    if (!atomic_cas(&g_guard.handle, expected, u64(uptr(h)))) {
        // Another thread installed one first: take this registration back.
        if (Option<u64> remove = veh_remove_fn()) fn_at<RemoveVehFn>(*remove)(h);
    }
    return true;
}

Option<u64> veh_remove_fn() {
    if (!link_valid()) return None;
    if (Option<u64> f = cached_game_import(&g_guard.remove_veh_import, "RemoveVectoredExceptionHandler")) return f;
    return cached_lookup(&g_guard.remove_veh_export, [] {
        if (Option<u64> f = module_function("kernelbase.dll", "RemoveVectoredExceptionHandler")) return f;
        if (Option<u64> f = module_function("kernel32.dll", "RemoveVectoredExceptionHandler")) return f;
        return module_function("ntdll.dll", "RtlRemoveVectoredExceptionHandler");
    });
}

void veh_remove() {
    // Clearing the handle first sends new reads to the memory query before the handler goes away,
    // and two callers cannot both remove the same registration.
    u64 old = atomic_exchange(&g_guard.handle, u64(0));
    if (old == 0) return;
    if (Option<u64> remove = veh_remove_fn()) fn_at<RemoveVehFn>(*remove)(reinterpret_cast<void*>(uptr(old)));
}

bool veh_installed() { return handler_on(); }
u64 veh_fault_count() { return atomic_load(&g_guard.fault_count); }

RegionInfo query_memory(u64 address) {
    // The 2 keeps a query that could not be made apart from memory known to be uncommitted.
    // Callers here accept only 1, so both are refused.
    RegionInfo unavailable = {0, 0, 0, 2, 0, 0};
    if (!link_valid()) return unavailable;
    Option<u64> query = cached_game_import(&g_guard.virtual_query_ex, "VirtualQueryEx");
    Option<u64> current = cached_game_import(&g_guard.get_current_process, "GetCurrentProcess");
    if (!query || !current) return unavailable;
    MemoryBasicInformation info;
    mem_set(&info, 0, sizeof info);
    void* process = fn_at<GetCurrentProcessFn>(*current)();
    u64 got = fn_at<VirtualQueryExFn>(*query)(process, reinterpret_cast<const void*>(uptr(address)), &info, MBI_SIZE);
    if (got < MBI_MIN_ANSWER) return unavailable;
    return {info.base_address, info.region_size,   info.protect, u8(info.state == MEM_COMMIT ? 1 : 0),
            info.allocation_base, info.type};
}

bool is_readable(u64 a, u64 n) {
    u64 end;
    // An empty range counts as not readable, and a range whose end wraps is refused before any
    // memory is touched.
    if (n == 0 || a < USER_RANGE_START || a >= USER_RANGE_END || __builtin_add_overflow(a, n, &end)) return false;
    if (end < USER_RANGE_START + 1 || end > USER_RANGE_END) return false;

    if (handler_on()) {
        if (!probe(a)) return false;
        // Protection is set per page, so one byte from each page is enough. For a = 0x10FF0 and n
        // = 0x20, end is 0x11010: the probes touch 0x10FF0, then 0x11000, and finally the last
        // byte, 0x1100F.
        for (u64 page = (a & ~(PAGE - 1)) + PAGE; page < end; page += PAGE)
            if (!probe(page)) return false;
        u64 last = end - 1;
        if ((a & ~(PAGE - 1)) != (last & ~(PAGE - 1)) && !probe(last)) return false;
        return true;
    }

    u64 at = a;
    while (at < end) {
        RegionInfo r = query_memory(at);
        if (r.committed != 1 || !readable_protection(r.protect)) return false;
        u64 next;
        if (__builtin_add_overflow(r.base, r.size, &next)) next = ~u64(0);
        if (next <= at) return false;
        at = next;
    }
    return true;
}

// Starts at the page holding a and needs every page up to the end to be committed and readable. It
// makes no user-range check of its own: read_into and is_readable do that before coming here.
bool range_readable(u64 a, u64 n) {
    u64 end;
    if (__builtin_add_overflow(a, n, &end)) return false;
    u64 d = a & ~(PAGE - 1);
    while (d < end) {
        RegionInfo r = query_memory(d);
        if (r.committed != 1 || !readable_protection(r.protect)) return false;
        u64 region_end;
        if (__builtin_add_overflow(r.base, r.size, &region_end)) return false;
        // The limit keeps d + PAGE from wrapping, as 0xFFFFFFFFFFFFEFFF + 4096 is exactly the
        // highest 64-bit value. The region must also start at or before d, or its answer says
        // nothing about this page.
        if (d > 0xFFFFFFFFFFFFEFFFull || d < r.base) return false;
        if (region_end < d + PAGE) return false;
        // Steps over the whole pages the region covers. With d = 0x12000 and region_end = 0x15800,
        // the walk goes on at 0x15000.
        u64 next = region_end & ~(PAGE - 1);
        d = max(d + PAGE, next);
    }
    return true;
}

// Zero bytes succeed at any address. This is settled before read_into, whose query path would
// refuse an empty range.
bool read_bytes(u64 a, void* out, u64 n) { return n == 0 || read_into(a, out, n); }
Option<u8> read_u8(u64 a) { return read_plain<u8>(a); }
Option<u16> read_u16(u64 a) { return read_plain<u16>(a); }
Option<u32> read_u32(u64 a) { return read_plain<u32>(a); }
Option<u64> read_u64(u64 a) { return read_plain<u64>(a); }

Option<U64U32> read_u32x3(u64 a) {
    // U64U32 takes 16 bytes with its tail padding, so filling it directly by its size would also
    // read 4 bytes beyond the 12 wanted.
    u8 raw[12];
    if (!read_into(a, raw, sizeof raw)) return None;
    U64U32 v;
    mem_copy(&v.first, raw, 8);
    mem_copy(&v.second, raw + 8, 4);
    return v;
}

Option<Block128> read_block128(u64 a) {
    Block128 b;
    if (!read_into(a, b.words, sizeof b.words)) return None;
    return b;
}

// None covers both an unreadable address and a value that fails the test, so a stored null looks
// like a failed read. A value of 0x20002 is refused because it leaves 2 when divided by 4.
Option<u64> read_ptr(u64 a) {
    Option<u64> v = read_u64(a);
    if (!v || !plausible_ptr(*v)) return None;
    return v;
}

Option<u64> read_ptr_at(u64 array, u64 index) {
    u64 offset, at;
    // Without the overflow checks an index of 0x2000000000000000 would give an offset of 0 and
    // quietly read the first element.
    if (__builtin_mul_overflow(index, u64(8), &offset) || __builtin_add_overflow(array, offset, &at)) return None;
    return read_ptr(at);
}

#if defined(QUARN_NATIVE)
void guard_forget() { g_guard = {}; }
#endif

}  // namespace quarn_rt
