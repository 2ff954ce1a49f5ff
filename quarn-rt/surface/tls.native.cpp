#include "base/atomic.h"
#include "quarn-rt/surface/render.h"

namespace quarn_rt::surface {

// Natively there is no thread environment block: tests point this at an array of their own.
namespace {
constinit u64 g_native_tls = 0;
}

u64 read_thread_tls_array() { return atomic_load(&g_native_tls); }
void set_native_tls_array(u64 array) { atomic_store(&g_native_tls, array); }

}  // namespace quarn_rt::surface
