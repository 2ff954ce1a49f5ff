// The fault guard's stand-in for the native build, where there is no vectored exception handling:
// bodies run directly, and test routines mark a fault themselves.
#include "brennik/guarded_call.h"

namespace brennik {

namespace {
constinit bool g_faulted = false;
constinit bool g_inside = false;
constinit u32 g_calls = 0;
using QueryFn = bool (*)(u64, MemoryInfo*);
constinit QueryFn g_query = nullptr;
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

bool guard_virtual_query(u64 address, MemoryInfo* out) { return g_query && g_query(address, out); }

void native_guard_fault() {
    if (g_inside) g_faulted = true;
}
void native_guard_set_query(bool (*query)(u64, MemoryInfo*)) { g_query = query; }
u32 native_guard_calls() { return g_calls; }

}  // namespace brennik
