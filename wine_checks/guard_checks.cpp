// The runtime's Windows mechanics on Wine's own modules, compiled from the product sources into a
// Windows program of its own: the loader walk and export forwarders against the real kernelbase,
// kernel32, ntdll and user32; the table of thirteen with and without user32.dll; the guarded copy
// routine and its vectored handler on real committed, uncommitted, guard and no-access pages and
// at the end of the user range; and the query fallback once the handler is removed.
//
//   guard_checks.exe            user32.dll is not loaded when the table is first asked for
//   guard_checks.exe user32     user32.dll is loaded first
// The product headers come first: windows.h defines macros (PAGE_GUARD, MEM_COMMIT) that would
// otherwise rewrite their constants.
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/win32.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace quarn_rt;

namespace {

int passed = 0, failed = 0;

bool check(bool ok, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::printf("%s  ", ok ? "ok  " : "FAIL");
    std::vprintf(fmt, ap);
    std::printf("\n");
    va_end(ap);
    (ok ? passed : failed)++;
    return ok;
}

// ---- a host: the cells the runtime needs ----

void* WINAPI c_alloc(base::u64 n) { return std::malloc(n); }
void WINAPI c_free(void* p) { std::free(p); }
void* WINAPI c_realloc(void* p, base::u64 n) { return std::realloc(p, n); }
void WINAPI c_fatal() {
    std::printf("FAIL  fatal exit\n");
    std::fflush(stdout);
    ExitProcess(3);
}
void WINAPI c_lock(base::u64* w) {
    while (__atomic_exchange_n(w, 1ull, __ATOMIC_ACQUIRE)) YieldProcessor();
}
void WINAPI c_unlock(base::u64* w) { __atomic_store_n(w, 0ull, __ATOMIC_RELEASE); }
base::u32 WINAPI c_thread_id() { return GetCurrentThreadId(); }
void WINAPI c_debug(const char* s) { std::fputs(s, stderr); }

base::u64 cells[16];

void install_host(uint8_t* game) {
    HostLink& l = QUARN_LINK;
    void* fns[] = {(void*)c_alloc, (void*)c_free, (void*)c_realloc, (void*)c_fatal, (void*)c_lock,
                   (void*)c_unlock, (void*)c_thread_id, (void*)c_debug};
    for (size_t i = 0; i < sizeof fns / sizeof fns[0]; i++) cells[i] = reinterpret_cast<base::u64>(fns[i]);
    l.alloc = &cells[0];
    l.free = &cells[1];
    l.realloc = &cells[2];
    l.fatal_exit = &cells[3];
    l.lock = &cells[4];
    l.unlock = &cells[5];
    l.thread_id = &cells[6];
    l.output_debug_string_a = &cells[7];
    l.game_base = reinterpret_cast<base::u64>(game);
    l.game_timestamp = 0x12345678;  // another build: only the GameTable's cells serve
    l.host_ready = 1;
    statics().link_ptr = &l;
}

// The game's import cells behind a GameTable: VirtualQueryEx and GetCurrentProcess.
GameTable g_table;

void plant_game_table(uint8_t* game) {
    std::memcpy(g_table.magic, "QUARGTB1", 8);
    g_table.version = 1;
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    auto put = [&](int slot, const char* name, uint32_t off) {
        void* fn = (void*)GetProcAddress(k32, name);
        std::memcpy(game + off, &fn, 8);
        g_table.import_slots[slot] = off;
    };
    put(8, "VirtualQueryEx", 0x100);
    put(9, "GetCurrentProcess", 0x108);
    statics().game_table = &g_table;
}

// ---- a fault in this program's own code ----

extern "C" uint64_t own_probe_load(const void* p);
extern "C" const uint8_t own_probe_load_at[];
__asm__(R"(
    .text
    .globl own_probe_load
    .globl own_probe_load_at
own_probe_load:
own_probe_load_at:
    movq (%rcx), %rax
    retq
)");

std::atomic<int> own_faults{0};

LONG CALLBACK own_handler(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    if (e->ContextRecord->Rip != reinterpret_cast<DWORD64>(own_probe_load_at)) return EXCEPTION_CONTINUE_SEARCH;
    own_faults++;
    e->ContextRecord->Rax = 0x5AFE;
    e->ContextRecord->Rip += 3;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Pages: committed, uncommitted, guard, no access, committed.
uint8_t* lay_out_pages() {
    auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, 5 * 4096, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(p, 4096, MEM_COMMIT, PAGE_READWRITE);
    VirtualAlloc(p + 2 * 4096, 4096, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
    VirtualAlloc(p + 3 * 4096, 4096, MEM_COMMIT, PAGE_NOACCESS);
    VirtualAlloc(p + 4 * 4096, 4096, MEM_COMMIT, PAGE_READWRITE);
    return p;
}

void check_modules() {
    struct { const wchar_t* module; const char* ascii; const char* fn; } rows[] = {
        {L"kernelbase.dll", "KernelBase.dll", "CreateFileW"},
        {L"kernel32.dll", "KERNEL32.DLL", "GetCurrentProcessId"},
        {L"ntdll.dll", "NTDLL.dll", "RtlAddVectoredExceptionHandler"},
    };
    for (auto& r : rows) {
        HMODULE m = GetModuleHandleW(r.module);
        check(module_base(r.ascii).value_or(0) == reinterpret_cast<base::u64>(m), "module_base(%s) is the loaded module",
              r.ascii);
        // GetProcAddress resolves forwarders too, so both answers must be the same function.
        check(module_function(r.ascii, r.fn).value_or(0) == reinterpret_cast<base::u64>(GetProcAddress(m, r.fn)),
              "%s in %s by name", r.fn, r.ascii);
    }
    base::u64 real_add = reinterpret_cast<base::u64>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAddVectoredExceptionHandler"));
    check(module_function("kernel32.dll", "AddVectoredExceptionHandler").value_or(0) == real_add,
          "kernel32's AddVectoredExceptionHandler follows its forwarder to NTDLL.RtlAddVectoredExceptionHandler");
    check(!game_import("AddVectoredExceptionHandler"), "the game's imports never serve AddVectoredExceptionHandler");
    check(!module_function("kernel32.dll", "NoSuchFunctionAnywhere"), "a missing name gives none");
    check(!module_base("api-ms-win-core-file-l1-1-0.dll"), "an API-set name is no loaded module");
}

void check_table(bool user32_first) {
    if (user32_first) {
        HMODULE u = LoadLibraryW(L"user32.dll");
        check(u != nullptr, "user32.dll loaded before the table is asked for");
        const Win32Table* t = win32_table();
        check(t != nullptr && win32_table_state() == 2, "the table of thirteen is ready");
        check(t && reinterpret_cast<void*>(t->get_async_key_state) == (void*)GetProcAddress(u, "GetAsyncKeyState"),
              "GetAsyncKeyState is user32's");
        check(t && reinterpret_cast<void*>(t->virtual_protect) ==
                       (void*)GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "VirtualProtect"),
              "VirtualProtect is kernelbase's (kernel32 only when kernelbase lacks it)");
        check(t && t->get_current_process_id() == GetCurrentProcessId(), "and they run (GetCurrentProcessId)");
    } else {
        check(GetModuleHandleW(L"user32.dll") == nullptr, "user32.dll is not loaded");
        check(win32_table() == nullptr && win32_table_state() == 3, "the table is unavailable");
        LoadLibraryW(L"user32.dll");
        check(win32_table() == nullptr, "and stays unavailable for the rest of the process once user32.dll loads");
    }
}

void check_guarded_reads() {
    uint8_t* p = lay_out_pages();
    base::u64 a = reinterpret_cast<base::u64>(p);
    std::memcpy(p, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    base::u64 slots[2] = {0x10002, 0x10004};
    std::memcpy(p + 4 * 4096, slots, sizeof slots);

    check(veh_install(), "veh_install finds AddVectoredExceptionHandler by name and installs the handler");
    base::u64 faults = veh_fault_count();
    check(read_u64(a).value_or(0) == 0x0807060504030201ull, "a committed page reads");
    check(!read_u64(a + 4096), "an uncommitted page gives none");
    check(!read_u64(a + 4096 - 4), "8 bytes across a committed and an uncommitted page give none");
    check(!is_readable(a + 4000, 200), "is_readable across a committed and an uncommitted page is false");
    check(is_readable(a + 8, 4000), "and of a range inside the committed page is true");
    check(!read_u32(a + 2 * 4096), "a guard page gives none");
    check(!read_u8(a + 3 * 4096), "a no-access page gives none");
    check(veh_fault_count() > faults, "the handler turned those faults into failed reads (%llu)",
          (unsigned long long)(veh_fault_count() - faults));
    check(!read_ptr(a + 4 * 4096), "a pointer slot holding 0x10002 is refused");
    check(read_ptr(a + 4 * 4096 + 8).value_or(0) == 0x10004, "one holding 0x10004 is accepted");

    // The end of the user range.
    auto* top = static_cast<uint8_t*>(VirtualAlloc(reinterpret_cast<void*>(0x7FFFFFFEF000ull), 4096,
                                                   MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    Option<base::u64> last = read_u64(0x7FFFFFFEFFF8);
    if (top) {
        std::memcpy(top + 0xFF8, "QUARNEND", 8);
        last = read_u64(0x7FFFFFFEFFF8);
        check(last && std::memcmp(&*last, "QUARNEND", 8) == 0, "8 bytes at 0x7FFFFFFEFFF8 read (the page exists here)");
    } else {
        check(true, "8 bytes at 0x7FFFFFFEFFF8 may be read: here the page cannot be had, and the read answered %s",
              last ? "a value" : "none");
    }
    faults = veh_fault_count();
    check(!read_u64(0x7FFFFFFEFFF9) && !read_u64(0x7FFFFFFF0000) && !read_u8(0xFFFF),
          "0x7FFFFFFEFFF9, the range's end and below 0x10000 are refused");
    check(veh_fault_count() == faults, "without touching memory (no fault)");

    // A fault of this program's own code passes the handler and is not counted.
    void* own = AddVectoredExceptionHandler(0, own_handler);
    faults = veh_fault_count();
    base::u64 got = own_probe_load(reinterpret_cast<const void*>(0x20));
    check(own_faults == 1 && got == 0x5AFE, "an access violation in our own code reaches our later handler");
    check(veh_fault_count() == faults, "and is not counted by the DLL's handler");

    // A guard page is one-shot: the copy that met it took the guard away, as any access does.
    check(read_u32(a + 2 * 4096).value_or(1) == 0, "the guard page met once reads as a plain page afterwards");

    // Removed: the readers answer through the memory queries (fresh pages: guard flags unspent).
    veh_remove();
    check(!veh_installed(), "the handler is removed");
    p = lay_out_pages();
    a = reinterpret_cast<base::u64>(p);
    std::memcpy(p, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    check(read_u64(a).value_or(0) == 0x0807060504030201ull, "a committed page still reads, by query");
    check(!read_u64(a + 4096), "an uncommitted page still gives none");
    check(!read_u32(a + 2 * 4096), "a guard page gives none, by query");
    check(!read_u8(a + 3 * 4096), "a no-access page gives none");
    MEMORY_BASIC_INFORMATION mbi = {};
    VirtualQuery(p + 2 * 4096, &mbi, sizeof mbi);
    check(mbi.Protect & PAGE_GUARD, "and the query way leaves the guard page's guard in place");
    check(!range_readable(a + 4000, 200), "range_readable across into the uncommitted page is false");
    got = own_probe_load(reinterpret_cast<const void*>(0x20));
    check(own_faults == 2, "our own faults still reach our handler");
    RemoveVectoredExceptionHandler(own);
}

}  // namespace

int main(int argc, char** argv) {
    bool user32_first = argc > 1 && std::strcmp(argv[1], "user32") == 0;
    static uint8_t game[0x1000];
    install_host(game);
    plant_game_table(game);
    check_modules();
    check_table(user32_first);
    check_guarded_reads();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
