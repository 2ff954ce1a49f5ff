/*
 * Backs the cells of QUARN_LINK with functions built on libc and POSIX, so code that calls its
 * host through those cells runs inside a Linux test process. install() fills the cells and resets
 * the clock, the failure switches and the captured debug lines; it has to run before anything
 * calls through the link. Tests then steer the functions through the setters, which change shared
 * atomics, and read back the log and the allocation counts.
 */
#include "support/test_host.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "quarn-rt/host.h"

// Callers use the Windows x64 convention, which passes arguments in other registers than the Linux
// default. A cell function without this would read garbage arguments.
#define MS __attribute__((ms_abi))

namespace test_host {

namespace {

std::atomic<int64_t> g_freq{1000000};
// Time stands still until a test moves it; nothing here advances the counter.
std::atomic<int64_t> g_counter{0};
std::atomic<bool> g_alloc_fails{false};
std::atomic<bool> g_write_fails{false};
std::atomic<bool> g_open_fails{false};
std::atomic<bool> g_read_fails{false};
std::mutex g_debug_mu;
std::vector<std::string> g_debug;

// Bytes the product holds through the cells, the most it held since the last reset, and the
// budget past which an allocation is refused (and remembered).
std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_peak{0};
std::atomic<uint64_t> g_budget{~uint64_t(0)};
std::atomic<bool> g_over_budget{false};
// Counts allocations and reallocations, refused ones included. install() doesn't reset it, so
// compare the values before and after a step.
std::atomic<uint64_t> g_alloc_calls{0};

// A negative delta works through unsigned wraparound: adding -32 as a uint64_t lowers the total by
// 32.
void note_live(int64_t delta) {
    uint64_t now = g_live.fetch_add(uint64_t(delta)) + uint64_t(delta);
    uint64_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once the maximum is stored or another
    // thread has stored a higher one.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
// For a reallocation the old block is taken off first: with 100 bytes live, growing 40 to 60 is
// checked as 120.
bool within_budget(uint64_t old_size, uint64_t n) {
    if (g_live.load() - old_size + n <= g_budget.load()) return true;
    g_over_budget = true;
    return false;
}

MS void* c_alloc(uint64_t n) {
    g_alloc_calls++;
    // The forced failure is tested first, so it doesn't mark the budget as exceeded.
    if (g_alloc_fails || !within_budget(0, n)) return nullptr;
    void* p = std::malloc(n);
    // Counts the usable size, not n, because c_free gets only the pointer and must subtract the
    // same figure.
    if (p) note_live(int64_t(malloc_usable_size(p)));
    return p;
}
MS void c_free(void* p) {
    if (p) note_live(-int64_t(malloc_usable_size(p)));
    std::free(p);
}
MS void* c_realloc(void* p, uint64_t n) {
    g_alloc_calls++;
    // Read before realloc, which may free p.
    uint64_t old = p ? malloc_usable_size(p) : 0;
    if (g_alloc_fails || !within_budget(old, n)) return nullptr;
    void* q = std::realloc(p, n);
    // On failure the old block still exists, so the total stays as it was.
    if (q) note_live(int64_t(malloc_usable_size(q)) - int64_t(old));
    return q;
}
MS void c_fatal_exit() {
    std::fflush(stderr);
    // Leaves at once, without running atexit handlers or static destructors.
    std::_Exit(3);
}
MS void* c_memcpy(void* d, const void* s, uint64_t n) { return std::memcpy(d, s, n); }
MS void* c_memmove(void* d, const void* s, uint64_t n) { return std::memmove(d, s, n); }
MS void* c_memset(void* d, int b, uint64_t n) { return std::memset(d, b, n); }
MS int c_memcmp(const void* a, const void* b, uint64_t n) { return std::memcmp(a, b, n); }
MS uint32_t c_thread_id() { return uint32_t(gettid()); }
MS void c_sleep(uint32_t ms) { usleep(ms * 1000); }
MS void c_lock(uint64_t* w) {
    auto* a = reinterpret_cast<std::atomic<uint64_t>*>(w);
    // A failed exchange writes the value it found into z. Without the reset to 0 the next round
    // would expect 1 and take a lock that someone else holds.
    uint64_t z = 0;
    while (!a->compare_exchange_weak(z, 1)) z = 0;
}
MS void c_unlock(uint64_t* w) { reinterpret_cast<std::atomic<uint64_t>*>(w)->store(0); }
MS int32_t c_qpc(int64_t* out) { *out = g_counter; return 1; }
MS int32_t c_qpf(int64_t* out) { *out = g_freq; return 1; }
MS void c_debug(const char* s) {
    std::lock_guard<std::mutex> g(g_debug_mu);
    g_debug.emplace_back(s);
    std::fputs(s, stderr);
}


// Handles are fd + 1 so that 0 is never valid; -1 is INVALID_HANDLE_VALUE.
void* h_of(int fd) { return reinterpret_cast<void*>(intptr_t(fd) + 1); }
int fd_of(void* h) { return int(reinterpret_cast<intptr_t>(h) - 1); }

MS void* c_create_file(const uint16_t* path, uint32_t access, uint32_t, void*, uint32_t disp, uint32_t, void*) {
    if (g_open_fails) return reinterpret_cast<void*>(intptr_t(-1));
    std::string p = narrow(path);
    int flags = 0;
    // The top two bits ask for read and write access, as in CreateFileW. With neither set the file
    // is opened read-only.
    bool rd = access & 0x80000000u, wr = access & 0x40000000u;
    flags = (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    switch (disp) {
        case 1: flags |= O_CREAT | O_EXCL; break;   // CREATE_NEW
        case 2: flags |= O_CREAT | O_TRUNC; break;  // CREATE_ALWAYS
        case 3: break;                              // OPEN_EXISTING
        case 4: flags |= O_CREAT; break;            // OPEN_ALWAYS
        case 5: flags |= O_TRUNC; break;            // TRUNCATE_EXISTING
    }
    int fd = open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return reinterpret_cast<void*>(intptr_t(-1));
    return h_of(fd);
}
MS int32_t c_read_file(void* h, void* buf, uint32_t n, uint32_t* done, void*) {
    // At the end of the file read gives 0, which is reported as success with no bytes done, as
    // ReadFile does.
    ssize_t r = g_read_fails ? -1 : read(fd_of(h), buf, n);
    if (r < 0) { if (done) *done = 0; return 0; }
    if (done) *done = uint32_t(r);
    return 1;
}
MS int32_t c_write_file(void* h, const void* buf, uint32_t n, uint32_t* done, void*) {
    if (g_write_fails) { if (done) *done = 0; return 0; }
    ssize_t r = write(fd_of(h), buf, n);
    if (r < 0) { if (done) *done = 0; return 0; }
    if (done) *done = uint32_t(r);
    return 1;
}
MS int32_t c_flush(void* h) { return fsync(fd_of(h)) == 0 || true; }
MS int32_t c_close(void* h) { return close(fd_of(h)) == 0; }
MS uint32_t c_module_file_name(void*, uint16_t* buf, uint32_t size) {
    static const char* exe = "C:\\game\\game.exe";
    uint32_t n = uint32_t(std::strlen(exe));
    if (size == 0) return 0;
    // Leaves room for the terminator: a size of 5 gives four characters and a zero, and returns 4.
    uint32_t k = n < size ? n : size - 1;
    for (uint32_t i = 0; i < k; i++) buf[i] = uint16_t(exe[i]);
    buf[k] = 0;
    return k;
}

// The cells themselves: each holds one function's address.
uint64_t cells[32];

}  // namespace

// Puts the link into its starting state. The live and peak byte counts carry over, since blocks
// allocated earlier may still be in use.
void install() {
    using quarn_rt::Cell;
    auto& l = QUARN_LINK;
    // The order must match the Cell fields from alloc onwards, because they are filled by index. A
    // nullptr keeps its place and leaves that field null.
    void* fns[] = {(void*)c_alloc, (void*)c_free, (void*)c_realloc, (void*)c_fatal_exit, (void*)c_memcpy,
                   (void*)c_memmove, (void*)c_memset, (void*)c_memcmp, nullptr, nullptr,
                   (void*)c_thread_id, (void*)c_sleep, (void*)c_lock, (void*)c_unlock, (void*)c_qpc,
                   (void*)c_qpf, (void*)c_debug, (void*)c_create_file, (void*)c_read_file,
                   (void*)c_write_file, (void*)c_flush, (void*)c_close, (void*)c_module_file_name};
    Cell* fields = &l.alloc;
    for (size_t i = 0; i < sizeof fns / sizeof fns[0]; i++) {
        cells[i] = reinterpret_cast<uint64_t>(fns[i]);
        // Two levels: the field points to an entry of cells, and that entry holds the function's
        // address. cells is static, so the pointers stay valid after install() returns.
        fields[i] = fns[i] ? reinterpret_cast<quarn_rt::Cell>(&cells[i]) : nullptr;
    }
    l.host_ready = 1;
    l.mod_count = 1;
    g_freq = 1000000;
    g_counter = 0;
    g_alloc_fails = false;
    g_budget = ~uint64_t(0);
    g_over_budget = false;
    g_write_fails = false;
    g_open_fails = false;
    g_read_fails = false;
    {
        std::lock_guard<std::mutex> g(g_debug_mu);
        g_debug.clear();
    }
    quarn_rt::statics().link_ptr = &QUARN_LINK;
}

void set_frequency(int64_t f) { g_freq = f; }
void set_counter(int64_t c) { g_counter = c; }
// At a million ticks a second one millisecond is 1000 ticks, so 5 ms sets the counter to 5000.
void set_now_ms(uint64_t ms) { g_freq = 1000000; g_counter = int64_t(ms * 1000); }
const std::vector<std::string>& debug_lines() { return g_debug; }

// Needs the whole message to be equal, after log_messages has cut the prefix;
// count_lines_containing searches the raw lines instead.
int count_logged(const std::string& message) {
    int n = 0;
    for (const std::string& m : log_messages()) n += m == message;
    return n;
}

int count_lines_containing(const std::string& part) {
    int n = 0;
    for (const std::string& l : g_debug) n += l.find(part) != std::string::npos;
    return n;
}

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const std::string& l : g_debug) {
        // Cuts through the first "] ", so "[x] hello\n" becomes "hello". A line without it is kept
        // whole.
        size_t p = l.find("] ");
        std::string m = p == std::string::npos ? l : l.substr(p + 2);
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        out.push_back(m);
    }
    return out;
}

// Turns a wide path into UTF-8 with forward slashes for open(). For example 0xE9 becomes the bytes
// C3 A9.
std::string narrow(const uint16_t* w) {
    std::string s;
    for (; *w; w++) {
        uint16_t c = *w;
        if (c == '\\') c = '/';
        if (c < 0x80) s.push_back(char(c));
        else if (c < 0x800) { s.push_back(char(0xC0 | (c >> 6))); s.push_back(char(0x80 | (c & 0x3F))); }
        else { s.push_back(char(0xE0 | (c >> 12))); s.push_back(char(0x80 | ((c >> 6) & 0x3F))); s.push_back(char(0x80 | (c & 0x3F))); }
    }
    return s;
}

void set_alloc_fails(bool f) { g_alloc_fails = f; }
// The budget is for all live bytes, not only new ones, so add live_bytes() to allow a given amount
// more. The peak restarts from the present total.
void set_alloc_budget(uint64_t bytes) {
    g_budget = bytes;
    g_over_budget = false;
    g_peak = g_live.load();
}
uint64_t live_bytes() { return g_live; }
uint64_t peak_bytes() { return g_peak; }
bool went_over_budget() { return g_over_budget; }
uint64_t alloc_calls() { return g_alloc_calls; }
void set_write_fails(bool f) { g_write_fails = f; }
void set_open_fails(bool f) { g_open_fails = f; }
void set_read_fails(bool f) { g_read_fails = f; }

// Widens byte by byte, so the path should be ASCII.
std::u16string wpath(const std::string& p) {
    std::u16string w;
    for (unsigned char c : p) w.push_back(char16_t(c));
    return w;
}

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string temp_dir(const std::string& name) {
    // The process id keeps test programs that run at the same time out of each other's
    // directories; the same name within one process is emptied and reused.
    auto dir = std::filesystem::temp_directory_path() / ("quarn_tests_" + std::to_string(getpid())) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace test_host
