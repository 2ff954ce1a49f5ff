// The mod's own fault guard around one call into a game routine whose behaviour is not
// guaranteed. While the call runs, a vectored handler is installed first in the chain; a fault on
// this thread inside the call (access violation, in-page error, illegal instruction, integer
// division by zero, privileged instruction, misaligned data) resumes at a landing that returns from
// the guard with every callee-saved register and the stack pointer as the caller had them, and
// the call reports that it did not complete. The guard is not re-entrant: home thread only.
#pragma once
#include "base/types.h"
#include "quarn-rt/host_link.h"

namespace brennik {

using namespace base;

// A guarded body: receives the context as its only argument (Windows x64 convention).
using GuardedFn = i32(QUARN_WINAPI*)(void* context);

struct GuardedResult {
    bool completed;  // false: the body faulted, or the guard could not be armed
    i32 value;       // what the body returned (0 when not completed)
};

GuardedResult guarded_call(GuardedFn fn, void* context);

// MEMORY_BASIC_INFORMATION as VirtualQuery fills it (48 bytes).
struct MemoryInfo {
    u64 base;
    u64 allocation_base;
    u32 allocation_protect;
    u32 partition;
    u64 region_size;
    u32 state;
    u32 protect;
    u32 type;
    u32 reserved;
};
static_assert(sizeof(MemoryInfo) == 48);

// kernel32's VirtualQuery as the guard resolved it; false when unavailable or when it did not
// fill all 48 bytes.
bool guard_virtual_query(u64 address, MemoryInfo* out);

#if defined(QUARN_NATIVE)
// The native build has no vectored handlers: the stand-in runs the body directly, and a test's
// fake routine reports a fault by calling native_guard_fault() before returning. The memory query
// is whatever the test sets (none by default).
void native_guard_fault();
void native_guard_set_query(bool (*query)(u64 address, MemoryInfo* out));
u32 native_guard_calls();
#endif

}  // namespace brennik
