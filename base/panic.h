// The fatal path's entry for broken invariants. The runtime implements `panic_at`: it writes
// "quarn: FATAL: panicked at {file}:{line}:{col}:\n{message}" to the log and the debugger and calls
// the host's fatal-exit cell. It never returns.
#pragma once
#include "base/types.h"

namespace base {

struct Str;

[[noreturn]] void panic_at(const char* file, u32 line, u32 col, const char* msg, usize msg_len);

[[noreturn]] inline void panic(const char* msg, const char* file = __builtin_FILE(),
                               u32 line = __builtin_LINE()) {
    panic_at(file, line, 1, msg, cstr_len(msg));
}

}  // namespace base

#define BASE_ASSERT(cond)                                                        \
    do {                                                                         \
        if (!(cond)) ::base::panic("assertion failed: " #cond);                  \
    } while (0)
