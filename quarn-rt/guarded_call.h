// A fault guard around one call into a game routine whose behaviour is not guaranteed. While the
// call runs on this thread, the runtime's vectored handler (guard.h) sends a fault inside it
// (access violation, in-page error, illegal instruction, integer division by zero, privileged
// instruction, misaligned data) to a landing that returns from the guard with every callee-saved
// register and the stack pointer as the caller had them, and the call reports that it did not
// complete. A fault inside the guarded copy routine stays the copy's own failed read. Without
// the handler installed the call is not made. The guard is not re-entrant: home thread only.
#pragma once
#include "base/types.h"
#include "quarn-rt/host_link.h"

namespace quarn_rt {

using namespace base;

// A guarded body: receives the context as its only argument (Windows x64 convention).
using GuardedFn = i32(QUARN_WINAPI*)(void* context);

struct GuardedResult {
    bool completed;  // false: the body faulted, or the guard could not be armed
    i32 value;       // what the body returned (0 when not completed)
};

GuardedResult guarded_call(GuardedFn fn, void* context);

// For the vectored handler: when a guarded call is running on this thread and `code` is one it
// guards, points the x64 CONTEXT at the landing and answers true.
bool guarded_call_take_fault(u32 code, u8* context);

#if defined(QUARN_NATIVE)
// The native build has no vectored handlers: the body runs directly, and a test's fake routine
// reports a fault by calling native_guard_fault() before returning.
void native_guard_fault();
u32 native_guard_calls();
#endif

}  // namespace quarn_rt
