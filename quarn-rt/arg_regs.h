// The two halves of a stub that stands in front of a game routine and must hand it the caller's
// arguments untouched: save rcx, rdx, r8, r9 and xmm0-xmm3 above a free 32-byte home area, with the
// stack 16-byte aligned for a call (rsp is 8 mod 16 on entry; 0x88 bytes more make it 0 mod 16),
// and put them back. Written as assembly text for naked functions.
#pragma once

#define QUARN_SAVE_ARG_REGS      \
    "subq $0x88, %rsp\n"         \
    "movq %rcx, 0x20(%rsp)\n"    \
    "movq %rdx, 0x28(%rsp)\n"    \
    "movq %r8, 0x30(%rsp)\n"     \
    "movq %r9, 0x38(%rsp)\n"     \
    "movaps %xmm0, 0x40(%rsp)\n" \
    "movaps %xmm1, 0x50(%rsp)\n" \
    "movaps %xmm2, 0x60(%rsp)\n" \
    "movaps %xmm3, 0x70(%rsp)\n"

#define QUARN_RESTORE_ARG_REGS   \
    "movq 0x20(%rsp), %rcx\n"    \
    "movq 0x28(%rsp), %rdx\n"    \
    "movq 0x30(%rsp), %r8\n"     \
    "movq 0x38(%rsp), %r9\n"     \
    "movaps 0x40(%rsp), %xmm0\n" \
    "movaps 0x50(%rsp), %xmm1\n" \
    "movaps 0x60(%rsp), %xmm2\n" \
    "movaps 0x70(%rsp), %xmm3\n" \
    "addq $0x88, %rsp\n"
