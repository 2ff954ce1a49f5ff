/*
 * Writes time-stamped lines to an optional log file and to the debugger output, through functions
 * the host supplies. One lock covers the file handle and the reference time, and log_open may
 * replace both while other threads log. The fatal path avoids the heap and recognises when its own
 * thread already holds the lock, so a failure inside log_line can still be reported.
 */
#include "quarn-rt/log.h"

#include "base/atomic.h"

#include "quarn-rt/files.h"
#include "quarn-rt/host.h"

namespace quarn_rt {

namespace {

struct LogState {
    u64 lock;
    void* file;      // null: no file
    u64 reference_ms;
    u32 owner;       // thread holding `lock` while it builds and writes a line, else 0
};
// Constant initialisation makes the zeroed lock and null file valid before any dynamic initialiser
// runs.
constinit LogState g_log = {};

bool write_all(void* h, const char* data, usize len) {
    auto write = cell_fn<WriteFileFn>(QUARN_LINK.write_file);
    if (!write) return false;
    u32 done = 0;
    i32 ok = write(h, data, u32(len), &done, nullptr);
    // A short write counts as a failure even when the call reports success.
    return ok != 0 && done == len;
}

void flush(void* h) {
    auto f = cell_fn<HandleFn>(QUARN_LINK.flush_file_buffers);
    if (f) f(h);
}

void debug_out(const char* text) {
    auto f = cell_fn<OutputDebugStringAFn>(QUARN_LINK.output_debug_string_a);
    if (f) f(text);
}

}  // namespace

void log_open(const u16* path) {
    host_lock(&g_log.lock);
    g_log.reference_ms = now_ms();
    // An existing file is emptied; the file is shared for reading, writing and deleting.
    Option<void*> opened = path ? open_file(path, GENERIC_WRITE, CREATE_ALWAYS) : Option<void*>();
    // A null path or a failed open leaves no file: the old one is closed and later lines reach
    // just the debugger output.
    void* fresh = opened ? *opened : nullptr;
    if (g_log.file) close_file(g_log.file);
    g_log.file = fresh;
    host_unlock(&g_log.lock);
}

bool log_is_open() {
    host_lock(&g_log.lock);
    bool open = g_log.file != nullptr;
    host_unlock(&g_log.lock);
    return open;
}

String log_format_line(u64 elapsed_ms, Str message) {
    String line;
    // The prefix takes 13 characters up to 999999 seconds and the line end 2, so 16 is enough.
    // 12345 ms prints as "[    12.345] ".
    line.reserve(message.len + 16);
    fmt_append(line, "[{:>6}.{:03}] ", elapsed_ms / 1000, elapsed_ms % 1000);
    line.append(message);
    line.append("\r\n");
    return line;
}

void log_once(u8* said, Str message) {
    // The exchange lets a single caller see 0, so threads racing on one flag log the message once.
    if (atomic_exchange(said, u8(1)) == 0) log_line(message);
}

void log_line(Str message) {
    host_lock(&g_log.lock);
    // Set before the line is built, because building it allocates and an allocation failure may
    // enter log_fatal on this thread.
    g_log.owner = host_thread_id();
    u64 now = now_ms();
    u64 elapsed = now > g_log.reference_ms ? now - g_log.reference_ms : 0;
    String line = log_format_line(elapsed, message);
    if (g_log.file) {
        if (write_all(g_log.file, line.data(), line.len())) {
            flush(g_log.file);
        } else {
            // After a failed write the file is given up, so later lines do not retry it.
            close_file(g_log.file);
            g_log.file = nullptr;
        }
    }
    g_log.owner = 0;
    host_unlock(&g_log.lock);

    // Built after the unlock, so debugger output does not hold up other threads. Zero characters
    // are dropped because they would end the C string early.
    String copy;
    copy.reserve(line.len() + 8);
    copy.append("quarn: ");
    for (char c : line)
        if (c != '\0') copy.push(c);
    debug_out(copy.c_str());
}

void log_fatal(Str file, u32 line, u32 col, Str message) {
    // A stack buffer, so the report needs no allocation when memory has run out.
    char buf[512];
    mem_set(buf, 0, sizeof buf);
    FixedBufOut out(buf, sizeof buf);
    fmt_to(out, "quarn: FATAL: panicked at {}:{}:{}:\n{}\r\n", file, line, col, message);
    buf[out.len()] = '\0';
    debug_out(buf);
    // A failure while this thread builds a line (out of memory) already holds the lock.
    u32 me = host_thread_id();
    // A relaxed load is enough: a thread stores its own id here itself, so it cannot see that id
    // by another thread's doing. Locking again would make the thread wait for itself.
    bool held_here = me != 0 && __atomic_load_n(&g_log.owner, __ATOMIC_RELAXED) == me;
    if (!held_here) host_lock(&g_log.lock);
    if (g_log.file) {
        write_all(g_log.file, buf, out.len());
        flush(g_log.file);
    }
    if (!held_here) host_unlock(&g_log.lock);
}

}  // namespace quarn_rt
