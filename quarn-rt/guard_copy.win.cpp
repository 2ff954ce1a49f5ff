// The guarded copy routine and its fault return, in machine code of their own.
//
// quarn_guarded_copy(dst rcx, src rdx, n r8) copies 8 bytes at a time while at least 8 remain,
// then one 4-, one 2- and one 1-byte move as needed, and returns 1. It is a leaf with no frame:
// it pushes nothing and saves nothing, so when one of its loads faults the vectored handler can
// move the instruction pointer to quarn_guarded_copy_failed, whose `ret` returns 0 straight to
// the caller with the caller's stack intact. The copying instructions are those from the first
// one up to (not including) quarn_guarded_copy_done.
#include "quarn-rt/guard.h"

extern "C" {
extern const base::u8 quarn_guarded_copy_done[];
extern const base::u8 quarn_guarded_copy_failed[];
}

__asm__(R"(
    .text
    .p2align 4
    .globl quarn_guarded_copy
quarn_guarded_copy:
    cmpq $8, %r8
    jb 2f
1:
    movq (%rdx), %rax
    movq %rax, (%rcx)
    addq $8, %rdx
    addq $8, %rcx
    subq $8, %r8
    cmpq $8, %r8
    jae 1b
2:
    testq $4, %r8
    jz 3f
    movl (%rdx), %eax
    movl %eax, (%rcx)
    addq $4, %rdx
    addq $4, %rcx
3:
    testq $2, %r8
    jz 4f
    movzwl (%rdx), %eax
    movw %ax, (%rcx)
    addq $2, %rdx
    addq $2, %rcx
4:
    testq $1, %r8
    jz quarn_guarded_copy_done
    movzbl (%rdx), %eax
    movb %al, (%rcx)
    .globl quarn_guarded_copy_done
quarn_guarded_copy_done:
    movl $1, %eax
    retq
    .p2align 4
    .globl quarn_guarded_copy_failed
quarn_guarded_copy_failed:
    xorl %eax, %eax
    retq
)");

namespace quarn_rt {

CopyRoutine guarded_copy_routine() {
    return {u64(uptr(&quarn_guarded_copy)), u64(uptr(quarn_guarded_copy_done)), u64(uptr(quarn_guarded_copy_failed))};
}

}  // namespace quarn_rt
