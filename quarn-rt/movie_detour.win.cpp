// The detour's entry: what the trampoline page jumps to in place of the game's movie Advance
// routine (movie in rcx, the time step in xmm1).
#include "quarn-rt/movie_detour.h"

#include "quarn-rt/arg_regs.h"

extern "C" base::u64 quarn_rt_movie_continuation;
extern "C" base::u32 quarn_rt_movie_in_flight;

// Counts itself in, saves rcx, rdx, r8, r9 and xmm0-xmm3 above a free 32-byte home area with the
// stack 16-byte aligned for the call (rsp is 8 mod 16 on entry), runs the work with the movie,
// restores them, counts itself out and jumps to the continuation, so the routine (or the hook
// chained behind us) sees the caller's arguments and returns straight to the game. Without a
// continuation it answers 0.
extern "C" __attribute__((naked)) void quarn_rt_movie_advance_entry() {
    asm volatile(
        "lock incl quarn_rt_movie_in_flight(%rip)\n"
        QUARN_SAVE_ARG_REGS
        "callq quarn_rt_movie_advance_work\n"
        QUARN_RESTORE_ARG_REGS
        "movq quarn_rt_movie_continuation(%rip), %r11\n"
        "lock decl quarn_rt_movie_in_flight(%rip)\n"
        "testq %r11, %r11\n"
        "jz 1f\n"
        "jmpq *%r11\n"
        "1:\n"
        "xorl %eax, %eax\n"
        "retq\n");
}

namespace quarn_rt {

u64 movie_detour_entry_address() { return u64(uptr(&quarn_rt_movie_advance_entry)); }

}  // namespace quarn_rt
