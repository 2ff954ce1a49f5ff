// The fault guard's machinery: the stub that saves the caller's state and calls the body, and
// the landing a fault resumes at when the runtime's vectored handler sends it there.
#include "quarn-rt/guarded_call.h"

#include "base/atomic.h"
#include "quarn-rt/guard.h"

// The guard's statics, named for the assembly below. A fault resumes at the landing with the
// stack pointer the stub saved; the stub's own frame then restores everything else.
extern "C" {
constinit base::u8 quarn_guard_armed = 0;
constinit base::u32 quarn_guard_owner = 0;
constinit base::u64 quarn_guard_landing = 0;
constinit base::u64 quarn_guard_saved_sp = 0;
base::i32 quarn_guard_stub(quarn_rt::GuardedFn fn, void* context, base::i32* out);
void quarn_guard_landing_entry();
}

// i32 quarn_guard_stub(fn: rcx, context: rdx, out: r8)
//
// Saves every register the Windows x64 convention makes callee-saved (rbx, rbp, rdi, rsi,
// r12-r15, xmm6-xmm15) and the MXCSR and x87 control words in its own frame, records the stack
// pointer and the landing, arms the guard and calls fn(context). Returning normally it stores the
// result through out and answers 1; a fault enters the landing instead, which takes the saved
// stack pointer back and answers 0 through the same restoring epilogue.
//
// Frame: on entry rsp = 8 mod 16; eight pushes keep it so; 0xD8 more make it 0 mod 16 for the
// call. [rsp+0x00] home area, [rsp+0x20..0xBF] xmm6-xmm15, [rsp+0xC0] out, [rsp+0xC8] MXCSR,
// [rsp+0xCC] x87 control word.
asm(".text\n"
    ".globl quarn_guard_stub\n"
    ".p2align 4\n"
    "quarn_guard_stub:\n"
    "pushq %rbx\n"
    "pushq %rbp\n"
    "pushq %rdi\n"
    "pushq %rsi\n"
    "pushq %r12\n"
    "pushq %r13\n"
    "pushq %r14\n"
    "pushq %r15\n"
    "subq $0xD8, %rsp\n"
    "movaps %xmm6, 0x20(%rsp)\n"
    "movaps %xmm7, 0x30(%rsp)\n"
    "movaps %xmm8, 0x40(%rsp)\n"
    "movaps %xmm9, 0x50(%rsp)\n"
    "movaps %xmm10, 0x60(%rsp)\n"
    "movaps %xmm11, 0x70(%rsp)\n"
    "movaps %xmm12, 0x80(%rsp)\n"
    "movaps %xmm13, 0x90(%rsp)\n"
    "movaps %xmm14, 0xA0(%rsp)\n"
    "movaps %xmm15, 0xB0(%rsp)\n"
    "movq %r8, 0xC0(%rsp)\n"
    "stmxcsr 0xC8(%rsp)\n"
    "fnstcw 0xCC(%rsp)\n"
    "movq %rsp, quarn_guard_saved_sp(%rip)\n"
    "leaq quarn_guard_landing_entry(%rip), %rax\n"
    "movq %rax, quarn_guard_landing(%rip)\n"
    "movb $1, quarn_guard_armed(%rip)\n"
    "movq %rcx, %rax\n"
    "movq %rdx, %rcx\n"
    "callq *%rax\n"
    "movb $0, quarn_guard_armed(%rip)\n"
    "movq 0xC0(%rsp), %r8\n"
    "movl %eax, (%r8)\n"
    "movl $1, %eax\n"
    "jmp 1f\n"
    ".globl quarn_guard_landing_entry\n"
    ".p2align 4\n"
    "quarn_guard_landing_entry:\n"
    "movq quarn_guard_saved_sp(%rip), %rsp\n"
    "movb $0, quarn_guard_armed(%rip)\n"
    "ldmxcsr 0xC8(%rsp)\n"
    "fldcw 0xCC(%rsp)\n"
    "cld\n"
    "xorl %eax, %eax\n"
    "1:\n"
    "movaps 0x20(%rsp), %xmm6\n"
    "movaps 0x30(%rsp), %xmm7\n"
    "movaps 0x40(%rsp), %xmm8\n"
    "movaps 0x50(%rsp), %xmm9\n"
    "movaps 0x60(%rsp), %xmm10\n"
    "movaps 0x70(%rsp), %xmm11\n"
    "movaps 0x80(%rsp), %xmm12\n"
    "movaps 0x90(%rsp), %xmm13\n"
    "movaps 0xA0(%rsp), %xmm14\n"
    "movaps 0xB0(%rsp), %xmm15\n"
    "addq $0xD8, %rsp\n"
    "popq %r15\n"
    "popq %r14\n"
    "popq %r13\n"
    "popq %r12\n"
    "popq %rsi\n"
    "popq %rdi\n"
    "popq %rbp\n"
    "popq %rbx\n"
    "retq\n");

namespace quarn_rt {

namespace {

// Exception codes the guard turns into a failed call.
constexpr u32 GUARDED_CODES[] = {
    0xC0000005,  // access violation
    0xC0000006,  // in-page error
    0xC000001D,  // illegal instruction
    0xC0000094,  // integer division by zero
    0xC0000096,  // privileged instruction
    0x80000002,  // datatype misalignment
};

// CONTEXT (x64) fields the landing needs.
constexpr u64 CONTEXT_RAX = 0x78;
constexpr u64 CONTEXT_RSP = 0x98;
constexpr u64 CONTEXT_RIP = 0xF8;

u32 current_thread_id() {
    u32 id;
    asm volatile("movl %%gs:0x48, %0" : "=r"(id));  // TEB ClientId.UniqueThread
    return id;
}

}  // namespace

bool guarded_call_take_fault(u32 code, u8* context) {
    if (!atomic_load(&quarn_guard_armed) || !context) return false;
    if (current_thread_id() != atomic_load(&quarn_guard_owner)) return false;
    bool guarded = false;
    for (u32 c : GUARDED_CODES) guarded |= code == c;
    if (!guarded) return false;
    atomic_store(&quarn_guard_armed, u8(0));
    *reinterpret_cast<u64*>(context + CONTEXT_RAX) = 0;
    *reinterpret_cast<u64*>(context + CONTEXT_RSP) = atomic_load(&quarn_guard_saved_sp);
    *reinterpret_cast<u64*>(context + CONTEXT_RIP) = atomic_load(&quarn_guard_landing);
    return true;
}

GuardedResult guarded_call(GuardedFn fn, void* context) {
    if (!veh_installed()) return GuardedResult{false, 0};
    atomic_store(&quarn_guard_owner, current_thread_id());
    i32 value = 0;
    i32 completed = quarn_guard_stub(fn, context, &value);
    atomic_store(&quarn_guard_armed, u8(0));
    return completed ? GuardedResult{true, value} : GuardedResult{false, 0};
}

}  // namespace quarn_rt
