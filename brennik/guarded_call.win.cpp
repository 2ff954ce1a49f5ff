// The fault guard's machinery: the stub that saves the caller's state and calls the body, the
// landing a fault resumes at, and the vectored handler that sends a fault there.
#include "base/atomic.h"
#include "brennik/guarded_call.h"
#include "quarn-rt/win32.h"

// The guard's statics, named for the assembly below. A fault resumes at the landing with the
// stack pointer the stub saved; the stub's own frame then restores everything else.
extern "C" {
constinit base::u8 brennik_guard_armed = 0;
constinit base::u32 brennik_guard_owner = 0;
constinit base::u64 brennik_guard_landing = 0;
constinit base::u64 brennik_guard_saved_sp = 0;
base::i32 brennik_guard_stub(brennik::GuardedFn fn, void* context, base::i32* out);
void brennik_guard_landing_entry();
}

// i32 brennik_guard_stub(fn: rcx, context: rdx, out: r8)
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
    ".globl brennik_guard_stub\n"
    ".p2align 4\n"
    "brennik_guard_stub:\n"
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
    "movq %rsp, brennik_guard_saved_sp(%rip)\n"
    "leaq brennik_guard_landing_entry(%rip), %rax\n"
    "movq %rax, brennik_guard_landing(%rip)\n"
    "movb $1, brennik_guard_armed(%rip)\n"
    "movq %rcx, %rax\n"
    "movq %rdx, %rcx\n"
    "callq *%rax\n"
    "movb $0, brennik_guard_armed(%rip)\n"
    "movq 0xC0(%rsp), %r8\n"
    "movl %eax, (%r8)\n"
    "movl $1, %eax\n"
    "jmp 1f\n"
    ".globl brennik_guard_landing_entry\n"
    ".p2align 4\n"
    "brennik_guard_landing_entry:\n"
    "movq brennik_guard_saved_sp(%rip), %rsp\n"
    "movb $0, brennik_guard_armed(%rip)\n"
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

namespace brennik {

namespace {

using VirtualQueryFn = u64 (*)(const void* address, MemoryInfo* out, u64 size);
using AddHandlerFn = void* (*)(u32 first, i32 (*handler)(void* pointers));
using RemoveHandlerFn = u32 (*)(void* handle);

// Resolved once: kernel32's VirtualQuery and the two vectored-handler functions (0 = missing).
struct GuardFunctions {
    u8 resolved;
    u64 virtual_query;
    u64 add_handler;
    u64 remove_handler;
};
constinit GuardFunctions g_fns = {};

// Exception codes the guard turns into a failed call.
constexpr u32 GUARDED_CODES[] = {
    0xC0000005,  // access violation
    0xC0000006,  // in-page error
    0xC000001D,  // illegal instruction
    0xC0000094,  // integer division by zero
    0xC0000096,  // privileged instruction
    0x80000002,  // datatype misalignment
};

// CONTEXT (x64) fields the handler sets.
constexpr u64 CONTEXT_RAX = 0x78;
constexpr u64 CONTEXT_RSP = 0x98;
constexpr u64 CONTEXT_RIP = 0xF8;

constexpr i32 EXCEPTION_CONTINUE_EXECUTION = -1;
constexpr i32 EXCEPTION_CONTINUE_SEARCH = 0;

u64 resolve_one(const char* name) {
    Option<u64> f = quarn_rt::module_function(Str("kernel32.dll"), Str(name));
    return f ? *f : 0;
}

void resolve() {
    if (atomic_load(&g_fns.resolved)) return;
    atomic_store(&g_fns.virtual_query, resolve_one("VirtualQuery"));
    atomic_store(&g_fns.add_handler, resolve_one("AddVectoredExceptionHandler"));
    atomic_store(&g_fns.remove_handler, resolve_one("RemoveVectoredExceptionHandler"));
    atomic_store(&g_fns.resolved, u8(1));
}

u32 current_thread_id() {
    u32 id;
    asm volatile("movl %%gs:0x48, %0" : "=r"(id));  // TEB ClientId.UniqueThread
    return id;
}

i32 fault_handler(void* pointers) {
    if (!atomic_load(&brennik_guard_armed) || !pointers) return EXCEPTION_CONTINUE_SEARCH;
    if (current_thread_id() != atomic_load(&brennik_guard_owner)) return EXCEPTION_CONTINUE_SEARCH;
    auto* record = reinterpret_cast<const u32*>(static_cast<void**>(pointers)[0]);
    auto* context = static_cast<u8*>(static_cast<void**>(pointers)[1]);
    if (!record || !context) return EXCEPTION_CONTINUE_SEARCH;
    bool guarded = false;
    for (u32 code : GUARDED_CODES) guarded |= record[0] == code;
    if (!guarded) return EXCEPTION_CONTINUE_SEARCH;
    atomic_store(&brennik_guard_armed, u8(0));
    *reinterpret_cast<u64*>(context + CONTEXT_RAX) = 0;
    *reinterpret_cast<u64*>(context + CONTEXT_RSP) = atomic_load(&brennik_guard_saved_sp);
    *reinterpret_cast<u64*>(context + CONTEXT_RIP) = atomic_load(&brennik_guard_landing);
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

GuardedResult guarded_call(GuardedFn fn, void* context) {
    resolve();
    u64 add = atomic_load(&g_fns.add_handler), remove = atomic_load(&g_fns.remove_handler);
    if (!add || !remove) return GuardedResult{false, 0};
    void* handle = reinterpret_cast<AddHandlerFn>(add)(1, fault_handler);
    if (!handle) return GuardedResult{false, 0};
    atomic_store(&brennik_guard_owner, current_thread_id());
    i32 value = 0;
    i32 completed = brennik_guard_stub(fn, context, &value);
    atomic_store(&brennik_guard_armed, u8(0));
    reinterpret_cast<RemoveHandlerFn>(remove)(handle);
    return completed ? GuardedResult{true, value} : GuardedResult{false, 0};
}

bool guard_virtual_query(u64 address, MemoryInfo* out) {
    resolve();
    u64 vq = atomic_load(&g_fns.virtual_query);
    if (!vq) return false;
    return reinterpret_cast<VirtualQueryFn>(vq)(reinterpret_cast<const void*>(uptr(address)), out,
                                                sizeof(MemoryInfo)) == sizeof(MemoryInfo);
}

}  // namespace brennik
