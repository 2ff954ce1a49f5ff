#include "quarn-rt/surface/render.h"

namespace quarn_rt::surface {

// The thread environment block keeps the thread-local storage array at gs:0x58 on x64 Windows.
u64 read_thread_tls_array() {
    u64 array;
    __asm__ volatile("movq %%gs:0x58, %0" : "=r"(array));
    return array;
}

}  // namespace quarn_rt::surface
