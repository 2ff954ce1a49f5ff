/*
 * Patches the game's movie advance routine so that queued calls run on the thread that advances
 * the movie, and keeps the registry of movies with their queues. movie_register installs the
 * patch, a jump to a trampoline page near the image that leads on to the entry stub.
 * quarn_rt_movie_advance_work then takes a movie's commands under the registry lock, runs them
 * without it and stores the answers under it again. The detour's state, its continuation and the
 * count of threads inside are read without that lock. Unregistering the last movie removes the
 * patch, unless it is chained or the site no longer holds it.
 */
#include "quarn-rt/movie_detour.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "quarn-rt/game/ui.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/movie_game.h"
#include "quarn-rt/patching.h"
#include "quarn-rt/log.h"
#include "quarn-rt/standin_game_values.h"
#include "quarn-rt/win32.h"

// Read by the entry stub: where it continues, and how many threads are inside it.
extern "C" {
base::u64 quarn_rt_movie_continuation = 0;
// movie_detour_wait_idle waits for this to reach 0 before a view may be destroyed.
base::u32 quarn_rt_movie_in_flight = 0;
}

namespace quarn_rt {

namespace sgv = standin_game_values;

namespace {

constexpr u32 MEM_RESERVE = 0x2000;
constexpr u32 MEM_RELEASE = 0x8000;
constexpr u32 PAGE_READWRITE = 0x04;
constexpr u32 PAGE_EXECUTE_READ = 0x20;
constexpr u64 PAGE_BYTES = 4096;
// Windows places new reservations on 64 KiB boundaries, so closer candidates would gain nothing.
constexpr u64 CANDIDATE_STEP = 0x10000;
// Half of the tries go each way: 0x3800 steps of 64 KiB, or 896 MiB, which keeps candidates within
// the 2 GiB reach of a 5-byte jump.
constexpr u32 CANDIDATE_TRIES = 0x7000;

// The trampoline page's parts.
constexpr u64 TRAMP_ENTRY_TARGET = 0x06;
// The parts must not overlap: 5 displaced bytes from 0x10 end at 0x15, the 6-byte jump there ends
// at 0x1B, and its 8-byte target ends at 0x23, below TRAMP_USED.
constexpr u64 TRAMP_DISPLACED = 0x10;
constexpr u64 TRAMP_RESUME_JUMP = 0x15;
constexpr u64 TRAMP_RESUME_TARGET = 0x1B;
constexpr u64 TRAMP_USED = 0x40;

struct Detour {
    u32 state;        // 0 not installed, 1 installed, 2 the last attempt failed
    u8 chained;
    u64 patch_word;   // the 8 bytes written at the routine's entry
    u64 page;         // the trampoline page, kept once made
};

QUARN_NO_DESTROY constinit MovieRegistry g_registry = {};
constinit Detour g_detour = {};

u64 advance_site() { return game_base() + game::MOVIE_ADVANCE; }

// The prologue's first 8 bytes as one word, the form in which remove_detour puts them back.
u64 expected_word() {
    u64 w;
    mem_copy(&w, sgv::ADVANCE_PROLOGUE, 8);
    return w;
}

void put_u64(u64 at, u64 v) { mem_copy(reinterpret_cast<void*>(uptr(at)), &v, 8); }

bool fits_rel32(i64 d) { return d >= -0x80000000ll && d <= 0x7FFFFFFFll; }

// The 18 bytes read from `site`: the expected prologue, or another party's 5-byte jump where its
// first instruction was with the rest matching (its target is then the chained continuation).
enum class Prologue { Ours, Chained, Unknown };
Prologue read_prologue(u64 site, const u8* code, u64* chained_target) {
    if (mem_eq(code, sgv::ADVANCE_PROLOGUE, sgv::ADVANCE_PROLOGUE_LEN)) return Prologue::Ours;
    if (code[0] != 0xE9 || !mem_eq(code + 5, sgv::ADVANCE_PROLOGUE + 5, sgv::ADVANCE_PROLOGUE_LEN - 5))
        return Prologue::Unknown;
    // The displacement is signed and counts from the end of the 5-byte jump: at site 0x1000 with
    // 0x20 the target is 0x1025. Widening through i64 keeps backward jumps right.
    i32 rel;
    mem_copy(&rel, code + 1, 4);
    *chained_target = site + 5 + u64(i64(rel));
    return Prologue::Chained;
}

// The page is near the image either way: upward from the image's end, downward from its base,
// alternately, 64 KiB apart.
u64 reserve_page(const Win32Table& w) {
    u64 base = game_base();
    // Rounds up to the next 64 KiB boundary: an image end at 0x12345 gives 0x20000.
    u64 up = (base + game::GAME_IMAGE_END + CANDIDATE_STEP - 1) & ~(CANDIDATE_STEP - 1);
    u64 down = base - CANDIDATE_STEP;
    for (u32 i = 0; i < CANDIDATE_TRIES; i++) {
        u64 k = i / 2;
        u64 at = (i % 2 == 0) ? up + k * CANDIDATE_STEP : down - k * CANDIDATE_STEP;
        // Skips downward candidates below the user range; the sum is compared because the
        // subtraction would wrap around in unsigned arithmetic.
        if (i % 2 == 1 && down < k * CANDIDATE_STEP + USER_RANGE_START) continue;
        void* p = w.virtual_alloc(reinterpret_cast<void*>(uptr(at)), PAGE_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        // An address that is already in use gives null, and the loop goes on to the next one.
        if (p) return u64(uptr(p));
    }
    return 0;
}

// jmp [rip+0]: through the 8-byte address that follows the instruction.
void jump_through_next(u8* at) {
    at[0] = 0xFF;
    at[1] = 0x25;
    mem_set(at + 2, 0, 4);
}

// Makes and fills the page once; 0 when that failed.
u64 trampoline_page(const Win32Table& w) {
    // The page outlives a removed detour: a thread may still be running in it, and the next
    // install uses it again.
    if (g_detour.page) return g_detour.page;
    u64 page = reserve_page(w);
    if (!page) return 0;
    u8* p = reinterpret_cast<u8*>(uptr(page));
    // 0xCC is the breakpoint instruction, so a stray jump between the parts traps at once.
    mem_set(p, 0xCC, TRAMP_USED);
    jump_through_next(p);
    put_u64(page + TRAMP_ENTRY_TARGET, movie_detour_entry_address());
    // These 5 bytes are what the patch overwrites at the site. They run here, then the jump after
    // them resumes the routine at its sixth byte.
    mem_copy(p + TRAMP_DISPLACED, sgv::ADVANCE_PROLOGUE, 5);
    jump_through_next(p + TRAMP_RESUME_JUMP);
    put_u64(page + TRAMP_RESUME_TARGET, advance_site() + 5);
    u32 old = 0;
    // Filled while writable, then made executable, so the page is never both at once.
    if (!w.virtual_protect(p, PAGE_BYTES, PAGE_EXECUTE_READ, &old)) {
        // With MEM_RELEASE the size must be 0, and the whole reservation goes.
        w.virtual_free(p, 0, MEM_RELEASE);
        return 0;
    }
    w.flush_instruction_cache(w.get_current_process(), p, PAGE_BYTES);
    g_detour.page = page;
    return page;
}

// One 8-byte store into the page (which stays executable and readable throughout).
bool write_page_word(const Win32Table& w, u64 at, u64 value) {
    return write_code(w, at, 8, [&] {
        __atomic_store_n(reinterpret_cast<u64*>(uptr(at)), value, __ATOMIC_SEQ_CST);
        return true;
    });
}

constinit u8 g_prologue_differs_said = 0;

bool install_detour() {
    const Win32Table* w = win32_table();
    // The patch is a single 8-byte exchange, and the site's alignment depends on that of the base.
    if (!w || game_base() % 8 != 0) return false;
    u64 site = advance_site();
    u8 code[sgv::ADVANCE_PROLOGUE_LEN];
    if (!read_bytes(site, code, sizeof code)) return false;
    u64 chained_target = 0;
    Prologue form = read_prologue(site, code, &chained_target);
    if (form == Prologue::Unknown) {
        // The routine's real bytes are not known here (the table holds the stand-in game's).
        log_once(&g_prologue_differs_said,
                 "movies: the game's movie advance code differs; calls into movies run under the UI root's lock "
                 "without the detour");
        return false;
    }
    u64 page = trampoline_page(*w);
    if (!page) return false;
    i64 rel = i64(page) - i64(site + 5);
    // A farther page would have its distance cut to 32 bits, and the jump would land elsewhere.
    if (!fits_rel32(rel)) return false;
    // After our work an untouched routine goes on through the displaced bytes; an already hooked
    // one goes to the other party's target, so that hook still runs.
    u64 continuation = form == Prologue::Chained ? chained_target : page + TRAMP_DISPLACED;

    u8 patch[8];
    patch[0] = 0xE9;
    i32 rel32 = i32(rel);
    mem_copy(patch + 1, &rel32, 4);
    // Bytes 5 to 7 are written back unchanged, which makes the patch a full 8-byte word that one
    // exchange can put in place.
    mem_copy(patch + 5, sgv::ADVANCE_PROLOGUE + 5, 3);
    u64 word;
    mem_copy(&word, patch, 8);

    bool wrote = write_code(*w, site, 8, [&] {
        // Stored before the jump goes in, so the first thread through it already finds where to
        // continue. The exchange then shows other threads the old word or the new one, not a mix.
        atomic_store(&quarn_rt_movie_continuation, continuation);
        __atomic_exchange_n(reinterpret_cast<u64*>(uptr(site)), word, __ATOMIC_SEQ_CST);
        return true;
    });
    if (!wrote) return false;
    // Kept for remove_detour, which restores the site only while it still holds this word.
    g_detour.patch_word = word;
    g_detour.chained = form == Prologue::Chained ? 1 : 0;
    return true;
}

// Puts the prologue's first 8 bytes back when the site still holds our patch word.
bool remove_detour() {
    const Win32Table* w = win32_table();
    if (!w) return false;
    u64 site = advance_site();
    u64 expected = g_detour.patch_word;
    return write_code(*w, site, 8, [&] {
        // If someone has patched the site since, the comparison fails, their bytes stay and the
        // answer is false.
        return __atomic_compare_exchange_n(reinterpret_cast<u64*>(uptr(site)), &expected, expected_word(), false,
                                           __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    });
}

// A copy of the list's length that the advance work reads without the lock, to leave early when no
// movie is registered. Call it after every change to the list.
void publish_len() { __atomic_store_n(&g_registry.len_copy, u32(g_registry.entries.len()), __ATOMIC_RELEASE); }

// ---- the detour's work on the UI thread ----

using InvokeFn = u64(QUARN_WINAPI*)(u64 iface, const char* method, GfxValue* result, GfxValue* args, u64 count);
using SetVariableFn = u64(QUARN_WINAPI*)(u64 iface, const char* path, GfxValue* value, u64 one);
using GetVariableFn = u64(QUARN_WINAPI*)(u64 iface, GfxValue* result, const char* path);

// Gathers the answers of one batch outside the lock, so they are stored together under it.
struct Ran {
    Vec<MovieResult> results;
    Vec<MovieInvokeOutcome> outcomes;
};

// Runs one command and notes its answer. Only an invoke records a failure; a failed set or read
// leaves nothing behind.
void run_command(u64 iface, MovieCommand& c, Ran& ran) {
    GfxValue result;
    gfx_value_undefined(result);
    switch (c.kind) {
        case MovieCommandKind::Invoke: {
            bool ok = as3_invoke(iface, c.name, c.args.span(), result);
            MovieValue answer = movie_value_from_gfx(result);
            if (!ok) answer = MovieValue::undefined();
            ran.outcomes.push(MovieInvokeOutcome{String(c.name.str()), ok, move(answer)});
            break;
        }
        case MovieCommandKind::SetVariable: {
            GfxValue value;
            // A SetVariable command must carry one argument. The record borrows its text, which
            // lives on in the command until the call is over.
            gfx_value_from_arg(value, c.args[0]);
            as3_set_variable(iface, c.name, value);
            break;
        }
        case MovieCommandKind::GetVariable:
            if (as3_get_variable(iface, c.name, result))
                ran.results.push(MovieResult{String(c.name.str()), movie_value_from_gfx(result)});
            break;
    }
}

}  // namespace

MovieRegistry& movie_registry() { return g_registry; }
u64 movie_trampoline_page() { return g_detour.page; }

#if defined(QUARN_NATIVE)
// Resets the lock instead of taking it and neither unpatches code nor frees the page, so no other
// thread may be using the registry or the detour.
void movie_layer_forget() {
    g_registry.entries = Vec<MovieEntry>();
    g_registry.lock = 0;
    publish_len();
    g_detour = Detour{};
    quarn_rt_movie_continuation = 0;
    quarn_rt_movie_in_flight = 0;
}
#endif

// A spin lock that is not recursive: taking it twice on one thread hangs. While it is held
// elsewhere, waiters only read it and try the exchange again once it looks free.
void movie_registry_lock() {
    for (;;) {
        u8 expected = 0;
        if (__atomic_compare_exchange_n(&g_registry.lock, &expected, u8(1), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        while (__atomic_load_n(&g_registry.lock, __ATOMIC_RELAXED) != 0) cpu_pause();
    }
}

void movie_registry_unlock() { __atomic_store_n(&g_registry.lock, u8(0), __ATOMIC_RELEASE); }

// Call it with the lock held. The pointer is good only until the unlock, since adding or removing
// a movie can move the entries.
MovieEntry* movie_entry(u64 movie) {
    for (MovieEntry& e : g_registry.entries)
        if (e.movie == movie) return &e;
    return nullptr;
}

u32 movie_hook_state() { return atomic_load(&g_detour.state); }
bool movie_hook_chained() { return g_detour.chained != 0; }
bool movie_calls_queued() { return movie_hook_state() == 1 && atomic_load(&quarn_rt_movie_continuation) != 0; }

void movie_register(u64 movie) {
    // State 2 is tried again at each later registration. Until an install succeeds, calls run
    // directly under the UI root's lock.
    if (g_detour.state != 1 && link_valid()) atomic_store(&g_detour.state, install_detour() ? 1u : 2u);
    movie_registry_lock();
    // Registering a known movie again empties its lists and adds no second entry.
    if (MovieEntry* e = movie_entry(movie)) {
        e->commands.clear();
        e->results.clear();
        e->outcomes.clear();
    } else {
        MovieEntry fresh;
        fresh.movie = movie;
        g_registry.entries.push(move(fresh));
    }
    publish_len();
    movie_registry_unlock();
}

void movie_unregister(u64 movie) {
    MovieEntry gone;
    movie_registry_lock();
    Vec<MovieEntry>& list = g_registry.entries;
    for (usize i = 0; i < list.len(); i++)
        if (list[i].movie == movie) {
            // The last entry takes its place; the lists are freed after the lock is let go.
            gone = move(list[i]);
            // Removing A from [A, B, C] leaves [C, B]. The check keeps the last entry from being
            // moved onto itself.
            if (i + 1 != list.len()) list[i] = move(list.last());
            list.pop();
            break;
        }
    bool empty = list.is_empty();
    publish_len();
    movie_registry_unlock();
    // Done after the unlock, from the emptiness noted under it. A chained patch stays in, because
    // another party's jump stood at the site before it.
    if (empty && g_detour.state == 1 && !g_detour.chained && remove_detour()) atomic_store(&g_detour.state, 0u);
}

// Looks 251 times with a sleep between looks, then gives up with false, so a caller must be ready
// to ask again.
bool movie_detour_wait_idle() {
    for (u32 tries = 0; tries <= 250; tries++) {
        if (atomic_load(&quarn_rt_movie_in_flight) == 0) return true;
        if (tries < 250) host_sleep(1);
    }
    return false;
}

void movie_layer_let_go() {
    Vec<MovieEntry> all;
    movie_registry_lock();
    // The entries are moved out and freed when the function ends, after the lock is let go.
    all = move(g_registry.entries);
    g_registry.entries = Vec<MovieEntry>();
    publish_len();
    movie_registry_unlock();
    if (g_detour.state == 1) {
        if (!g_detour.chained && remove_detour()) {
            atomic_store(&g_detour.state, 0u);
        } else if (const Win32Table* w = win32_table()) {
            // The patch stays (chained, or someone hooked on top of it): the page's first jump
            // goes straight to the continuation, so the game never enters this library again.
            write_page_word(*w, g_detour.page + TRAMP_ENTRY_TARGET, atomic_load(&quarn_rt_movie_continuation));
        }
    }
    // Threads that came in before the change may still be inside.
    movie_detour_wait_idle();
}

extern "C" void quarn_rt_movie_advance_work(u64 movie) {
    // Runs whenever the game advances a movie, so the common case with nothing registered ends
    // without touching the lock.
    if (!movie || __atomic_load_n(&g_registry.len_copy, __ATOMIC_ACQUIRE) == 0) return;
    if (movie_state_word(movie) != 1) return;
    Vec<MovieCommand> commands;
    movie_registry_lock();
    // Takes the whole queue at once: the commands run without the lock, and calls made meanwhile
    // wait for the next advance.
    if (MovieEntry* e = movie_entry(movie)) swap(commands, e->commands);
    movie_registry_unlock();
    if (commands.is_empty()) return;
    u64 iface = as3_interface(movie);
    // The commands already taken are dropped here, not put back.
    if (!iface || movie_state_word(movie) != 1) return;
    Ran ran;
    for (MovieCommand& c : commands) run_command(iface, c, ran);
    if (ran.results.is_empty() && ran.outcomes.is_empty()) return;
    movie_registry_lock();
    // Looked up afresh, because the movie may have been unregistered or its entry moved while the
    // commands ran; without an entry the answers are discarded.
    if (MovieEntry* e = movie_entry(movie)) {
        movie_store_results(*e, move(ran.results));
        movie_store_outcomes(*e, move(ran.outcomes));
    }
    movie_registry_unlock();
}

}  // namespace quarn_rt
