#include "quarn-rt/win32.h"

namespace quarn_rt {

// The process environment block's address sits at gs:0x60 on x64 Windows.
u64 read_peb() {
    u64 peb;
    __asm__ volatile("movq %%gs:0x60, %0" : "=r"(peb));
    return peb;
}

}  // namespace quarn_rt
