/*
 * Reaches the lock, clock, sleep, exit and heap services through function cells in the exported
 * QUARN_LINK record, and holds the statics the exports share. The clock, thread, sleep and heap
 * wrappers accept an empty cell, while host_lock and host_unlock call theirs directly and need
 * them filled beforehand. The allocation functions of base use the same record. When mem_alloc or
 * mem_realloc fails, control passes through panic_at to log_fatal and then to fatal_exit_now,
 * which does not return.
 */
#include "quarn-rt/host.h"

#include "base/atomic.h"
#include "base/fmt.h"
#include "base/int128.h"
#include "base/mem.h"
#include "quarn-rt/log.h"

#if defined(QUARN_DLL)
#define QUARN_LINK_ALIGN __declspec(align(4096))
#else
#define QUARN_LINK_ALIGN alignas(4096)
#endif

QUARN_EXPORT QUARN_LINK_ALIGN quarn_rt::HostLink QUARN_LINK = {
    .magic = {'Q', 'U', 'A', 'R', 'L', 'N', 'K', '1'},
    .version = 2,
};
QUARN_EXPORT const quarn_rt::GameTable* QUARN_GAME_TABLE = nullptr;

namespace quarn_rt {

QUARN_NO_DESTROY static constinit Statics g_statics = {};

Statics& statics() { return g_statics; }

bool link_valid() {
    HostLink* l = atomic_load(&g_statics.link_ptr);
    if (!l) return false;
    // Volatile reads make each call look at the record's present bytes instead of a remembered
    // value.
    const volatile char* m = l->magic;
    static const char want[8] = {'Q', 'U', 'A', 'R', 'L', 'N', 'K', '1'};
    for (int i = 0; i < 8; i++)
        if (m[i] != want[i]) return false;
    return *static_cast<volatile u32*>(&l->host_ready) != 0;
}

bool action_queue_push(Str name) {
    ActionQueue& q = g_statics.action_queue;
    // Building the copy here keeps that work outside the locked section.
    String copy(name);
    host_lock(&q.lock_word);
    bool room = q.names.len() < ACTION_QUEUE_LIMIT;
    if (room) q.names.push(move(copy));
    host_unlock(&q.lock_word);
    if (room) atomic_store(&q.pending, u8(1));
    return room;
}

void host_lock(u64* word) { cell_fn<LockFn>(QUARN_LINK.lock)(word); }
void host_unlock(u64* word) { cell_fn<LockFn>(QUARN_LINK.unlock)(word); }

u64 clock_us() {
    i64 freq = 0, count = 0;
    auto qpf = cell_fn<QueryCounterFn>(QUARN_LINK.query_performance_frequency);
    auto qpc = cell_fn<QueryCounterFn>(QUARN_LINK.query_performance_counter);
    if (!qpf || !qpc) return 0;
    qpf(&freq);
    if (freq <= 0) return 0;
    qpc(&count);
    // The product can outgrow 64 bits: at 10,000,000 counts a second that takes about 21 days. At
    // that rate a count of 25,000,000 gives 2,500,000 microseconds.
    return mul_div_u64(u64(count), 1000000, u64(freq));
}

u32 host_thread_id() {
    auto f = cell_fn<ThreadIdFn>(QUARN_LINK.thread_id);
    return f ? f() : 0;
}

void host_sleep(u32 ms) {
    auto f = cell_fn<SleepFn>(QUARN_LINK.sleep);
    if (f) f(ms);
}

u16 mod_count() { return QUARN_LINK.mod_count == 0 ? 1 : QUARN_LINK.mod_count; }

[[noreturn]] void fatal_exit_now() {
    auto f = cell_fn<FatalExitFn>(QUARN_LINK.fatal_exit);
    if (f) f();
    for (;;) cpu_pause();
}

// Only a caller that got true may call busy_release, since the release clears the flag whoever
// holds it.
bool busy_try_take() { return atomic_exchange(&g_statics.busy, u8(1)) == 0; }
void busy_release() { atomic_store(&g_statics.busy, u8(0)); }

const GameTable* game_table() { return atomic_load(&g_statics.game_table); }

}  // namespace quarn_rt

// ---- the fatal path and the heap, for base/ ----

namespace base {

[[noreturn]] void panic_at(const char* file, u32 line, u32 col, const char* msg, usize msg_len) {
    quarn_rt::log_fatal(Str(file), line, col, Str(msg, msg_len));
    quarn_rt::fatal_exit_now();
}

[[noreturn]] void capacity_overflow() { panic("capacity overflow"); }

[[noreturn]] static void alloc_failed(usize bytes) {
    // The fatal writer needs no heap, so the text is formatted into a fixed buffer.
    char text[64];
    // The longest text fits: 21 characters, up to 20 digits and 13 more make 54 of the 64.
    FixedBufOut out(text, sizeof text);
    fmt_to(out, "memory allocation of {} bytes failed", u64(bytes));
    panic_at(__builtin_FILE(), __builtin_LINE(), 1, text, out.len());
}

void* mem_try_alloc(usize bytes) {
    auto f = quarn_rt::cell_fn<quarn_rt::AllocFn>(QUARN_LINK.alloc);
    // A request for 0 bytes asks for 1, because an allocator may answer null for 0 and mem_alloc
    // would take that as a failure.
    return f ? f(bytes ? bytes : 1) : nullptr;
}
void* mem_try_realloc(void* p, usize bytes) {
    if (!p) return mem_try_alloc(bytes);
    auto f = quarn_rt::cell_fn<quarn_rt::ReallocFn>(QUARN_LINK.realloc);
    return f ? f(p, bytes ? bytes : 1) : nullptr;
}
void* mem_alloc(usize bytes) {
    void* p = mem_try_alloc(bytes);
    if (!p) alloc_failed(bytes);
    return p;
}
void* mem_alloc_zeroed(usize bytes) {
    void* p = mem_alloc(bytes);
    mem_set(p, 0, bytes);
    return p;
}
void* mem_realloc(void* p, usize bytes) {
    void* q = mem_try_realloc(p, bytes);
    if (!q) alloc_failed(bytes);
    return q;
}
void mem_free(void* p) {
    if (!p) return;
    auto f = quarn_rt::cell_fn<quarn_rt::FreeFn>(QUARN_LINK.free);
    if (f) f(p);
}

}  // namespace base
