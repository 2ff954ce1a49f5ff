// The native build has no game thread to enter the detour from machine code: the entry is a plain
// function with the game's calling convention that counts itself in, runs the work and calls the
// continuation with the same arguments, so the registry, the queue and the trampoline can be
// tested on their own.
#include "quarn-rt/movie_detour.h"

#include "base/atomic.h"
#include "quarn-rt/host_link.h"

extern "C" base::u64 quarn_rt_movie_continuation;
extern "C" base::u32 quarn_rt_movie_in_flight;

namespace quarn_rt {

namespace {
u64 QUARN_WINAPI advance_entry(u64 movie, u64 delta) {
    __atomic_add_fetch(&quarn_rt_movie_in_flight, 1, __ATOMIC_SEQ_CST);
    quarn_rt_movie_advance_work(movie);
    u64 next = __atomic_load_n(&quarn_rt_movie_continuation, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&quarn_rt_movie_in_flight, 1, __ATOMIC_SEQ_CST);
    using Fn = u64(QUARN_WINAPI*)(u64, u64);
    return next ? reinterpret_cast<Fn>(uptr(next))(movie, delta) : 0;
}
}  // namespace

u64 movie_detour_entry_address() { return u64(uptr(&advance_entry)); }

}  // namespace quarn_rt
