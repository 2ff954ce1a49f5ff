#include "game/game.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>

#include "host/host.h"
#include "lib/scenario.h"

namespace standin {

// ---- the image ----

namespace {
// The stubs' trampolines live right after the image, so a stub's 5-byte relative jump always
// reaches its trampoline.
constexpr size_t TRAMPOLINE_SIZE = 32;
constexpr size_t TRAMPOLINE_COUNT = 2048;
// Image and trampolines are one array so that their distance is fixed: 0xB100000 bytes plus 2048 *
// 32 = 0x10000 stays far below the 2 GiB a 32-bit displacement can span.
alignas(4096) uint8_t g_image[GAME_IMAGE_SIZE + TRAMPOLINE_SIZE * TRAMPOLINE_COUNT];
uint8_t* const g_trampolines = g_image + GAME_IMAGE_SIZE;
}

uint64_t game_base() { return reinterpret_cast<uint64_t>(g_image); }
uint8_t* game_ptr(uint64_t off) { return g_image + off; }

// Protection changes by whole pages, so every page that [off, off + len) touches becomes
// executable, neighbouring bytes included.
void make_executable(uint64_t off, size_t len) {
    DWORD old = 0;
    if (!VirtualProtect(game_ptr(off), len, PAGE_EXECUTE_READWRITE, &old))
        check(false, "VirtualProtect made game offset 0x%llx executable", (unsigned long long)off);
}

// Leaves the page protection alone, so planted code also needs make_executable before it can run.
// The flush keeps the processor from running stale instructions where code was replaced.
void plant_bytes(uint64_t off, const void* bytes, size_t len) {
    std::memcpy(game_ptr(off), bytes, len);
    FlushInstructionCache(GetCurrentProcess(), game_ptr(off), len);
}

void plant_bytes(uint64_t off, std::initializer_list<uint8_t> bytes) {
    plant_bytes(off, bytes.begin(), bytes.size());
}

// ---- stubs ----

namespace {

// One counter per trampoline, raised by the trampoline's own machine code without g_stub_lock;
// hence the locked increment there and the atomic load in stub_calls.
uint64_t g_stub_counts[TRAMPOLINE_COUNT];
SRWLOCK g_stub_lock = SRWLOCK_INIT;
std::map<uint64_t, size_t> g_stub_index;  // game offset -> trampoline
size_t g_stubs_used = 0;

void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

// Finds or claims a trampoline index under the lock, writes the trampoline, then plants the jump.
// In that order a new stub never leads into a half-written trampoline.
void place_stub(uint64_t off, const void* fn) {
    AcquireSRWLockExclusive(&g_stub_lock);
    if (g_stubs_used == 0) {
        DWORD old = 0;
        // The first stub opens the whole trampoline area, so later ones change protection only at
        // their own offset.
        VirtualProtect(g_trampolines, TRAMPOLINE_SIZE * TRAMPOLINE_COUNT, PAGE_EXECUTE_READWRITE, &old);
    }
    size_t i;
    auto it = g_stub_index.find(off);
    if (it != g_stub_index.end()) {
        i = it->second;
    } else if (g_stubs_used < TRAMPOLINE_COUNT) {
        i = g_stubs_used++;
        g_stub_index[off] = i;
    } else {
        ReleaseSRWLockExclusive(&g_stub_lock);
        check(false, "room for a stub at game offset 0x%llx", (unsigned long long)off);
        return;
    }
    ReleaseSRWLockExclusive(&g_stub_lock);

    // mov r10, &count; lock inc qword [r10]; mov r11, fn; jmp r11
    uint8_t* t = g_trampolines + i * TRAMPOLINE_SIZE;
    // The code takes 27 of the 32 bytes: 10 for each address load, 4 for the increment, 3 for the
    // jump. Both addresses are embedded whole, so fn may lie anywhere in the process.
    t[0] = 0x49, t[1] = 0xBA;
    put64(t + 2, reinterpret_cast<uint64_t>(&g_stub_counts[i]));
    t[10] = 0xF0, t[11] = 0x49, t[12] = 0xFF, t[13] = 0x02;
    t[14] = 0x49, t[15] = 0xBB;
    put64(t + 16, reinterpret_cast<uint64_t>(fn));
    t[24] = 0x41, t[25] = 0xFF, t[26] = 0xE3;
    FlushInstructionCache(GetCurrentProcess(), t, TRAMPOLINE_SIZE);

    // At the game offset: jmp rel32 to the trampoline.
    make_executable(off, STUB_SIZE);
    // The displacement counts from the end of the jump. For off 0x1000 and i = 2 it is 0xB100040 -
    // 0x1005 = 0xB0FF03B.
    int32_t rel = int32_t(int64_t(GAME_IMAGE_SIZE + i * TRAMPOLINE_SIZE) - int64_t(off + STUB_SIZE));
    uint8_t jump[STUB_SIZE] = {0xE9};
    std::memcpy(jump + 1, &rel, 4);
    plant_bytes(off, jump, sizeof jump);
}

uint64_t stub_calls(uint64_t off) {
    AcquireSRWLockShared(&g_stub_lock);
    auto it = g_stub_index.find(off);
    // find, unlike operator[], inserts nothing for an unknown offset, so the shared lock is
    // enough.
    uint64_t n = it == g_stub_index.end() ? 0 : __atomic_load_n(&g_stub_counts[it->second], __ATOMIC_SEQ_CST);
    ReleaseSRWLockShared(&g_stub_lock);
    return n;
}

// ---- the cheat-input handler ----
//
// standin_enter_handler(handler, regs) loads rcx, rdx, r8, r9 and xmm0-xmm3 from `regs` and calls
// `handler` with the stack aligned and a free home area, the way the game calls its cheat-input
// handler. It keeps in r12 (preserved by every callee) the stack pointer the handler is entered
// with, so the continuation can tell whether the stack came back as it was.
//
// standin_continuation is what the handler jumps to when done: it stores the eight registers,
// its own entry stack pointer and r12, and hands them to standin_continuation_seen.
asm(R"(
    .text
    .globl standin_enter_handler
    .p2align 4
standin_enter_handler:
    pushq %r12
    subq $0x20, %rsp
    movq %rcx, %rax
    movq %rdx, %r10
    movups 0x20(%r10), %xmm0
    movups 0x30(%r10), %xmm1
    movups 0x40(%r10), %xmm2
    movups 0x50(%r10), %xmm3
    movq 0x00(%r10), %rcx
    movq 0x08(%r10), %rdx
    movq 0x10(%r10), %r8
    movq 0x18(%r10), %r9
    leaq -8(%rsp), %r12
    callq *%rax
    addq $0x20, %rsp
    popq %r12
    ret

    .globl standin_continuation
    .p2align 4
standin_continuation:
    subq $0x98, %rsp
    movq %rcx, 0x20(%rsp)
    movq %rdx, 0x28(%rsp)
    movq %r8, 0x30(%rsp)
    movq %r9, 0x38(%rsp)
    movups %xmm0, 0x40(%rsp)
    movups %xmm1, 0x50(%rsp)
    movups %xmm2, 0x60(%rsp)
    movups %xmm3, 0x70(%rsp)
    leaq 0x98(%rsp), %rax
    movq %rax, 0x80(%rsp)
    movq %r12, 0x88(%rsp)
    leaq 0x20(%rsp), %rcx
    callq standin_continuation_seen
    addq $0x98, %rsp
    ret
)");

// On entry rsp is 8 off a 16-byte boundary; the push of r12 corrects that and the 0x20 home area
// keeps it. r12 gets rsp - 8 because the call is about to push its return address.
extern "C" void standin_enter_handler(void* handler, const InputRegs* regs);
// Reached by a jump, so its ret uses the handler's return address and lands behind the call in
// standin_enter_handler. The 0x98-byte frame realigns the stack and holds a 0x20 home area with an
// Arrived above it.
extern "C" void standin_continuation();

namespace {

// Filled by the assembly at fixed offsets: 0x20 bytes of integers, 0x40 of xmm values and two
// stack pointers make 0x70. A change of layout here needs the same change in standin_continuation.
struct Arrived {
    uint64_t ints[4];
    uint64_t xmm[4][2];
    uint64_t entry_rsp;
    uint64_t expected_rsp;
};
static_assert(sizeof(Arrived) == 0x70);
static_assert(offsetof(InputRegs, xmm) == 0x20);

// Set only while enter_cheat_input runs on this thread; with a null pointer an arrival counts as
// not intact.
thread_local const InputRegs* t_expected = nullptr;
thread_local int t_arrivals = 0;
thread_local bool t_intact = false;
thread_local bool t_stack_ok = false;

std::atomic<uint64_t> g_calls{0}, g_reached{0}, g_intact{0}, g_stack_ok{0};

}  // namespace

extern "C" void standin_continuation_seen(const Arrived* a) {
    t_arrivals++;
    const InputRegs* e = t_expected;
    // The xmm values are compared as raw bytes, so bit patterns that are NaN as floats still
    // compare equal to themselves.
    t_intact = e && a->ints[0] == e->rcx && a->ints[1] == e->rdx && a->ints[2] == e->r8 && a->ints[3] == e->r9 &&
               std::memcmp(a->xmm, e->xmm, sizeof a->xmm) == 0;
    t_stack_ok = a->entry_rsp == a->expected_rsp;
}

// Salt fills the top 16 bits, the call number bits 8 to 47, and a tag per register the low byte,
// so swapped registers and values from another call show. For salt 1 and n 5, rcx is
// 0x0001000000000501 and rdx ends in 502. The high xmm halves use the inverted base, so they
// differ from the low ones.
InputRegs input_regs_for(uint32_t salt, uint64_t n) {
    uint64_t base = (uint64_t(salt & 0xFFFF) << 48) | ((n & 0xFFFFFFFFFFull) << 8);
    InputRegs r;
    r.rcx = base | 0x01;
    r.rdx = base | 0x02;
    r.r8 = base | 0x03;
    r.r9 = base | 0x04;
    for (int i = 0; i < 4; i++) {
        r.xmm[i][0] = base | uint64_t(0x10 + i);
        r.xmm[i][1] = ~base ^ uint64_t(0x20 + i);
    }
    return r;
}

HookOutcome enter_cheat_input(void* handler, const InputRegs& regs) {
    InputRegs copy = regs;
    t_expected = &copy;
    t_arrivals = 0;
    t_intact = false;
    t_stack_ok = false;
    standin_enter_handler(handler, &copy);
    // The flags describe the latest arrival only, so they count just when there was exactly one. A
    // handler that returns without reaching the continuation gives three false values.
    HookOutcome o{t_arrivals == 1, t_arrivals == 1 && t_intact, t_arrivals == 1 && t_stack_ok};
    // copy dies with this call, so the pointer must not outlive it.
    t_expected = nullptr;
    g_calls++;
    g_reached += o.reached;
    g_intact += o.intact;
    g_stack_ok += o.stack_ok;
    return o;
}

void* continuation_address() { return reinterpret_cast<void*>(&standin_continuation); }

InputStats input_stats() { return {g_calls.load(), g_reached.load(), g_intact.load(), g_stack_ok.load()}; }

// ---- the game thread ----

namespace {

SRWLOCK g_frame_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_frame_cv = CONDITION_VARIABLE_INIT;
// Both counters only grow, under g_frame_lock; g_asked - g_done frames are still to run.
uint64_t g_asked = 0;
uint64_t g_done = 0;
std::atomic<uint64_t> g_frame_ms{16};
std::function<void(uint64_t)> g_frame_callback;
HANDLE g_game_thread = nullptr;
std::atomic<uint32_t> g_game_thread_id{0};
std::atomic<bool> g_first_held{false};
std::vector<int64_t> g_hook_ticks;  // under g_frame_lock

// Callback and handlers run without g_frame_lock, so they may call the functions here that take
// it. Waiting for frames from inside one cannot succeed, because the current frame is counted only
// after they return.
DWORD WINAPI game_thread_main(void*) {
    for (;;) {
        AcquireSRWLockExclusive(&g_frame_lock);
        while (g_done >= g_asked) SleepConditionVariableSRW(&g_frame_cv, &g_frame_lock, INFINITE, 0);
        uint64_t frame = g_done;
        // A copy, so set_frame_callback can replace the function while this frame still runs the
        // old one.
        auto callback = g_frame_callback;
        ReleaseSRWLockExclusive(&g_frame_lock);

        clock::advance_ms(g_frame_ms.load());
        if (callback) callback(frame);
        if (dll().input_hook && !g_first_held) {
            LARGE_INTEGER t0, t1;
            QueryPerformanceCounter(&t0);
            enter_cheat_input(dll().input_hook, input_regs_for(1, frame));
            QueryPerformanceCounter(&t1);
            AcquireSRWLockExclusive(&g_frame_lock);
            g_hook_ticks.push_back(t1.QuadPart - t0.QuadPart);
            // Bounds the memory of long runs: the 100001st entry empties the whole list, itself
            // included.
            if (g_hook_ticks.size() > 100000) g_hook_ticks.clear();
            ReleaseSRWLockExclusive(&g_frame_lock);
        }
        for (int i = 0; i < dll_copy_count(); i++)
            if (dll_copy(i).input_hook) enter_cheat_input(dll_copy(i).input_hook, input_regs_for(1, frame));

        AcquireSRWLockExclusive(&g_frame_lock);
        // Counted last, so a successful wait_frames means that the callback and handlers of those
        // frames have returned.
        g_done++;
        ReleaseSRWLockExclusive(&g_frame_lock);
        // The game thread and the waiters share one condition variable, so waking a single thread
        // could pick one whose condition still fails.
        WakeAllConditionVariable(&g_frame_cv);
    }
}

}  // namespace

std::vector<double> input_hook_times_us() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    AcquireSRWLockExclusive(&g_frame_lock);
    std::vector<double> out;
    // At a counter frequency of 10 MHz, 250 ticks become 25 microseconds.
    for (int64_t t : g_hook_ticks) out.push_back(double(t) * 1e6 / double(f.QuadPart));
    ReleaseSRWLockExclusive(&g_frame_lock);
    return out;
}

void clear_input_hook_times() {
    AcquireSRWLockExclusive(&g_frame_lock);
    g_hook_ticks.clear();
    ReleaseSRWLockExclusive(&g_frame_lock);
}

void start_game_thread() {
    if (g_game_thread) return;
    DWORD id = 0;
    g_game_thread = CreateThread(nullptr, 0, game_thread_main, nullptr, 0, &id);
    g_game_thread_id = id;
}

void hold_back_first_dll(bool held) { g_first_held = held; }

uint32_t game_thread_id() { return g_game_thread_id.load(); }
void set_frame_ms(uint64_t ms) { g_frame_ms = ms; }

void set_frame_callback(std::function<void(uint64_t)> fn) {
    AcquireSRWLockExclusive(&g_frame_lock);
    g_frame_callback = std::move(fn);
    ReleaseSRWLockExclusive(&g_frame_lock);
}

void run_frames_async(int n) {
    start_game_thread();
    AcquireSRWLockExclusive(&g_frame_lock);
    // Requests add up: asking for 3 frames and then 2 makes wait_frames wait for all 5. n must not
    // be negative, since the cast would turn it into a huge count.
    g_asked += uint64_t(n);
    ReleaseSRWLockExclusive(&g_frame_lock);
    WakeAllConditionVariable(&g_frame_cv);
}

// Each finished frame wakes the loop, which then sleeps only for the time left until the deadline.
// A timeout withdraws nothing: the asked frames still run later.
bool wait_frames(uint32_t ms) {
    ULONGLONG until = GetTickCount64() + ms;
    AcquireSRWLockExclusive(&g_frame_lock);
    bool ok = true;
    while (g_done < g_asked) {
        ULONGLONG now = GetTickCount64();
        if (now >= until) { ok = false; break; }
        SleepConditionVariableSRW(&g_frame_cv, &g_frame_lock, DWORD(until - now), 0);
    }
    ReleaseSRWLockExclusive(&g_frame_lock);
    return ok;
}

bool run_frames(int n, uint32_t ms) {
    run_frames_async(n);
    return wait_frames(ms);
}

uint64_t frames_run() {
    AcquireSRWLockShared(&g_frame_lock);
    uint64_t n = g_done;
    ReleaseSRWLockShared(&g_frame_lock);
    return n;
}

}  // namespace standin
