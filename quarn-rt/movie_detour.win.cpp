// The detour's entry: what the trampoline page jumps to in place of the game's movie Advance
// routine (movie in rcx, the time step in xmm1).
#include "quarn-rt/movie_detour.h"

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
        "subq $0x88, %rsp\n"
        "movq %rcx, 0x20(%rsp)\n"
        "movq %rdx, 0x28(%rsp)\n"
        "movq %r8, 0x30(%rsp)\n"
        "movq %r9, 0x38(%rsp)\n"
        "movaps %xmm0, 0x40(%rsp)\n"
        "movaps %xmm1, 0x50(%rsp)\n"
        "movaps %xmm2, 0x60(%rsp)\n"
        "movaps %xmm3, 0x70(%rsp)\n"
        "callq quarn_rt_movie_advance_work\n"
        "movq 0x20(%rsp), %rcx\n"
        "movq 0x28(%rsp), %rdx\n"
        "movq 0x30(%rsp), %r8\n"
        "movq 0x38(%rsp), %r9\n"
        "movaps 0x40(%rsp), %xmm0\n"
        "movaps 0x50(%rsp), %xmm1\n"
        "movaps 0x60(%rsp), %xmm2\n"
        "movaps 0x70(%rsp), %xmm3\n"
        "addq $0x88, %rsp\n"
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
