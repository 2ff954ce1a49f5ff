// The log: one text file per mod copy, one line a message, each line also sent to the debugger.
//   "[" seconds right-aligned in 6 "." milliseconds in 3 "] " message CR LF
#pragma once
#include "base/fmt.h"
#include "base/str.h"
#include "base/types.h"

namespace quarn_rt {

using namespace base;

// Opens (or reopens) the log file; a null path leaves the log without a file. Restarts the clock.
void log_open(const u16* path);
bool log_is_open();
void log_line(Str message);

template <class... A>
void log_args(Str tmpl, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        log_line(tmpl);
    } else {
        String s;
        fmt_append(s, tmpl, args...);
        log_line(s);
    }
}

// Logs `message` only when `*said` is still clear, and sets it: a check that fails on every
// call says so once per process.
void log_once(u8* said, Str message);

// The last words of a fatal failure; needs no heap memory.
void log_fatal(Str file, u32 line, u32 col, Str message);

// Builds one formatted line (without touching the file): exposed for tests.
String log_format_line(u64 elapsed_ms, Str message);

}  // namespace quarn_rt
