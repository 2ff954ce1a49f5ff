// The native stand-in for the guarded copy routine: there is no fault handler in the native
// build, so it is a plain copy over test memory. A test may name a range that counts as faulting.
#include "base/atomic.h"
#include "base/mem.h"
#include "quarn-rt/guard.h"

namespace {

struct FaultRange {
    base::u64 begin;
    base::u64 size;
};
constinit FaultRange g_fault = {};

base::u64 native_fault_return() { return 0; }

}  // namespace

extern "C" base::u64 quarn_guarded_copy(void* dst, const void* src, base::u64 n) {
    base::u64 s = base::u64(base::uptr(src));
    base::u64 fb = base::atomic_load(&g_fault.begin), fs = base::atomic_load(&g_fault.size);
    if (fs != 0 && n != 0 && s < fb + fs && fb < s + n) return 0;
    base::mem_copy(dst, src, n);
    return 1;
}

namespace quarn_rt {

CopyRoutine guarded_copy_routine() {
    u64 begin = u64(uptr(&quarn_guarded_copy));
    return {begin, begin + 1, u64(uptr(&native_fault_return))};
}

void set_native_fault_range(u64 begin, u64 size) {
    atomic_store(&g_fault.size, u64(0));
    atomic_store(&g_fault.begin, begin);
    atomic_store(&g_fault.size, size);
}

}  // namespace quarn_rt
