// The movie registry and the detour on the game's movie Advance routine.
//
// The registry (one per process, under a spin lock byte) holds an entry per movie this library
// made or took over: its queued calls and the results the UI thread read. The detour is a 5-byte
// jump written over the Advance routine's first instruction into a trampoline page near the game
// image. The page jumps on to the detour's entry, which keeps every argument register, runs the
// movie's queued calls, and continues to the routine's displaced instruction (or to another
// party's hook that already sat there: the chained case) with the registers intact.
//
// Page layout (4096 bytes, kept once made):
//   +0x00  FF 25 00000000     jmp [rip]: through the address at +0x06 (the detour entry; at
//                             unload, the continuation: the page becomes a pass-through)
//   +0x10  the displaced 5 bytes of the prologue
//   +0x15  FF 25 00000000     jmp [rip]: through the address at +0x1B (Advance + 5)
//   the rest of +0x0E..+0x3F  CC
#pragma once
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/movie_queue.h"

namespace quarn_rt {

using namespace base;

struct MovieRegistry {
    u8 lock;
    Vec<MovieEntry> entries;
    u32 len_copy;  // entries.len(), for the detour to test without the lock
};

MovieRegistry& movie_registry();
void movie_registry_lock();
void movie_registry_unlock();
// The movie's entry; call with the lock held. Null when it is not registered.
MovieEntry* movie_entry(u64 movie);

// Registers the movie (an existing entry has its lists cleared) and puts the detour in place when
// it is not; a failed attempt is tried again by the next registration.
void movie_register(u64 movie);
// Removes the movie's entry; when the registry is now empty, takes the detour away (unless it is
// chained, or someone has hooked on top of it).
void movie_unregister(u64 movie);

// Hook state: 0 not installed, 1 installed, 2 the last installation attempt failed.
u32 movie_hook_state();
bool movie_hook_chained();
// Calls are queued for the UI thread: the detour is installed and has a continuation.
bool movie_calls_queued();

// Waits (up to 250 ms) until no thread is inside the detour; false when one still is.
bool movie_detour_wait_idle();

// Unload: unregisters every movie; takes the patch away when it can, and otherwise turns the
// trampoline into a pass-through to the continuation, which needs nothing of this library.
// Then waits for detour calls in flight.
void movie_layer_let_go();

// The detour's work for one Advance call (the entry stub calls it with the movie).
extern "C" void quarn_rt_movie_advance_work(u64 movie);
// The entry stub's address (what the trampoline jumps to).
u64 movie_detour_entry_address();
// The trampoline page (0 until one was made).
u64 movie_trampoline_page();

#if defined(QUARN_NATIVE)
// Tests only: forgets the registry, the detour and its page (without touching the game).
void movie_layer_forget();
#endif

}  // namespace quarn_rt
