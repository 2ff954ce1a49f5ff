#include "base/atomic.h"
#include "quarn-rt/win32.h"

namespace quarn_rt {

// Natively there is no process environment block: tests build loader structures in memory and
// point this at them.
namespace {
constinit u64 g_native_peb = 0;
}

u64 read_peb() { return atomic_load(&g_native_peb); }
void set_native_peb(u64 peb) { atomic_store(&g_native_peb, peb); }

}  // namespace quarn_rt
