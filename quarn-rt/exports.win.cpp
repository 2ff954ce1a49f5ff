// Machine code at the host boundary: the input hook's register-saving stub and the forwarding
// exports. Each forwarder jumps through its QUARN_LINK cell with every argument register untouched.
#include "quarn-rt/arg_regs.h"
#include "quarn-rt/host_link.h"

// Entered in place of the game's cheat-input handler. Saves rcx, rdx, r8, r9 and xmm0-xmm3 above
// a free 32-byte home area, with the stack 16-byte aligned for the call (rsp is 8 mod 16 on
// entry; 0x88 bytes more make it 0 mod 16), runs the dispatch, restores them and jumps through
// `continuation`, so the next handler sees the caller's arguments and returns straight to the game.
QUARN_EXPORT __attribute__((naked)) void quarn_input_hook() {
    asm volatile(
        QUARN_SAVE_ARG_REGS
        "callq quarn_rt_input_hook_dispatch\n"
        QUARN_RESTORE_ARG_REGS
        "jmpq *QUARN_LINK+0x18(%rip)\n");
}

// memcpy, memmove, memset, bcmp and __CxxFrameHandler3 load their QUARN_LINK field (the address
// of a cell) and jump to the function in that cell. memcmp is bcmp: we only test for equality.
#define QUARN_FORWARD(name, offset)                                \
    asm(".globl " #name "\n"                                        \
        ".p2align 4\n"                                              \
        #name ":\n"                                                 \
        "movq QUARN_LINK+" #offset "(%rip), %rax\n"                 \
        "jmpq *(%rax)\n");

QUARN_FORWARD(memcpy, 0x50)
QUARN_FORWARD(memmove, 0x58)
QUARN_FORWARD(memset, 0x60)
QUARN_FORWARD(bcmp, 0x68)
QUARN_FORWARD(__CxxFrameHandler3, 0x70)
asm(".globl memcmp\n"
    ".p2align 4\n"
    "memcmp:\n"
    "jmp bcmp\n");

// Export directives for the assembly-defined functions.
asm(".section .drectve,\"yn\"\n"
    ".ascii \" /EXPORT:memcpy /EXPORT:memmove /EXPORT:memset /EXPORT:memcmp /EXPORT:bcmp\"\n"
    ".ascii \" /EXPORT:__CxxFrameHandler3\"\n"
    ".text\n");
