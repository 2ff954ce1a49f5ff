// The fault guard's stand-in for the native build, where there is no vectored exception handling:
// bodies run directly, and test routines mark a fault themselves.
#include "quarn-rt/guarded_call.h"

namespace quarn_rt {

namespace {
constinit bool g_faulted = false;
constinit bool g_inside = false;
constinit u32 g_calls = 0;
}  // namespace

GuardedResult guarded_call(GuardedFn fn, void* context) {
    g_calls++;
    g_faulted = false;
    g_inside = true;
    i32 v = fn(context);
    g_inside = false;
    if (g_faulted) return GuardedResult{false, 0};
    return GuardedResult{true, v};
}

bool guarded_call_take_fault(u32, u8*) { return false; }

void native_guard_fault() {
    if (g_inside) g_faulted = true;
}
u32 native_guard_calls() { return g_calls; }

}  // namespace quarn_rt
