/*
 * Loads the DLL, hands it functions to call in place of its host's, and keeps what those calls did
 * for a scenario to read. fill_link_of stores the functions in g_cells and puts the addresses of
 * the cells into a link record, so the DLL calls through two pointers and cell_of can swap a
 * function in between. The first DLL and its copies share one set of cells, so the counters,
 * recorders, clock and failure switch cover them together. A DLL must be loaded before its link is
 * filled; boot does both and then starts the game thread.
 */
#include <algorithm>
#include "host/host.h"

#include <atomic>
#include <cstring>

#include "game/game.h"
#include "lib/scenario.h"

namespace standin {

namespace {

Dll g_dll;

// The 8-byte cells themselves; a link field holds the address of one of them.
enum CellIndex {
    // CELL_COUNT must stay last because it sizes g_cells. A new cell needs an entry here, one in
    // cell_of's map and two lines in fill_link_of.
    C_ALLOC, C_FREE, C_REALLOC, C_FATAL_EXIT, C_MEMCPY, C_MEMMOVE, C_MEMSET, C_MEMCMP, C_FRAME_HANDLER,
    C_THREAD_ID, C_SLEEP, C_LOCK, C_UNLOCK, C_QPC, C_QPF, C_ODS, C_CREATE_FILE, C_READ_FILE, C_WRITE_FILE,
    C_FLUSH, C_CLOSE, C_MODULE_FILE_NAME, CELL_COUNT
};
// The entries are null until the first fill_link_of. Each later fill writes them all again, which
// undoes a swap made through cell_of.
void* g_cells[CELL_COUNT];

// ---- memory ----

std::atomic<bool> g_fail_alloc{false};
std::atomic<uint64_t> g_allocations{0};
Recorder<uint64_t> g_refused;

void* alloc_cell(uint64_t size) {
    if (g_fail_alloc) {
        g_refused.add(size);
        return nullptr;
    }
    g_allocations++;
    // Size 0 becomes 1 byte, so a zero-sized request still gets a block of its own. The contents
    // are not cleared.
    return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}

void free_cell(void* p) {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

void* realloc_cell(void* p, uint64_t size) {
    // alloc_cell does its own refusal check and counting, so returning here keeps the request from
    // being counted twice.
    if (!p) return alloc_cell(size);
    // A refused call leaves the old block untouched and still owned by the caller, as a failed
    // realloc must.
    if (g_fail_alloc) {
        g_refused.add(size);
        return nullptr;
    }
    g_allocations++;
    // Size 0 shrinks the block to 1 byte instead of freeing it, so the caller still has to free
    // the result.
    return HeapReAlloc(GetProcessHeap(), 0, p, size ? size : 1);
}

// ---- memory builtins ----

std::atomic<bool> g_record_mem{false};
Recorder<MemCall> g_mem_calls;

void* memcpy_cell(void* d, const void* s, size_t n) {
    void* r = std::memcpy(d, s, n);
    if (g_record_mem) g_mem_calls.add({'c', d, s, n, uint64_t(r)});
    return r;
}

void* memmove_cell(void* d, const void* s, size_t n) {
    void* r = std::memmove(d, s, n);
    if (g_record_mem) g_mem_calls.add({'m', d, s, n, uint64_t(r)});
    return r;
}

void* memset_cell(void* d, int c, size_t n) {
    void* r = std::memset(d, c, n);
    // The fill byte travels in the src field as a number: memset(d, 0x20, 4) is recorded with src
    // 0x20, which must not be dereferenced.
    if (g_record_mem) g_mem_calls.add({'s', d, reinterpret_cast<const void*>(uintptr_t(c)), n, uint64_t(r)});
    return r;
}

int memcmp_cell(const void* a, const void* b, size_t n) {
    int r = std::memcmp(a, b, n);
    // The result is sign-extended, so -1 is kept as 0xFFFFFFFFFFFFFFFF and reads as -1 again when
    // cast to int64_t.
    if (g_record_mem) g_mem_calls.add({'q', a, b, n, uint64_t(int64_t(r))});
    return r;
}

int frame_handler_cell(void* record, void* frame, void* context, void* dispatcher) {
    frame_handler_calls.add({{record, frame, context, dispatcher}});
    return FRAME_HANDLER_RESULT;
}

// ---- threads, sleep, locks ----

uint32_t thread_id_cell() { return GetCurrentThreadId(); }

Recorder<uint32_t> g_sleeps;
void sleep_cell(uint32_t ms) {
    // Recorded before the wait, so a scenario can see a sleep that is still running. The sleep
    // takes real time but does not move the counter that qpc_cell answers.
    g_sleeps.add(ms);
    Sleep(ms);
}

std::atomic<uint64_t> g_locks{0}, g_unlocks{0}, g_bad_unlocks{0};

// Any zero-initialised u64 word: 0 free, 1 held.
void lock_cell(uint64_t* word) {
    // Counted before the word is taken, so a thread still waiting already shows in lock_calls.
    g_locks++;
    // Atomically changes 0 to 1 and retries while another holder has the word. The first 64 failed
    // tries only pause the processor; later ones give up the time slice. No owner is stored, so a
    // thread that locks a word it already holds spins forever.
    for (int spins = 0; InterlockedCompareExchange64(reinterpret_cast<volatile LONG64*>(word), 1, 0) != 0; spins++) {
        if (spins < 64) YieldProcessor();
        else Sleep(0);
    }
}

void unlock_cell(uint64_t* word) {
    g_unlocks++;
    // The exchange returns the old value, so freeing the word and noticing that it was not held
    // are a single atomic step. The word ends at 0 in both cases.
    if (InterlockedExchange64(reinterpret_cast<volatile LONG64*>(word), 0) != 1) g_bad_unlocks++;
}

// ---- the clock ----

std::atomic<int64_t> g_frequency{10000000};
std::atomic<int64_t> g_counter{30000000000000};
std::atomic<uint64_t> g_counter_reads{0}, g_frequency_reads{0};
std::atomic<bool> g_block_next{false};
// Both events are manual-reset: once set they stay set until block_next_read resets them, so a
// signal sent before the other side starts waiting is not lost.
HANDLE g_blocked_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_release_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI qpc_cell(LARGE_INTEGER* out) {
    g_counter_reads++;
    // The exchange clears the flag as it reads it, so when several threads read the clock at once
    // exactly one of them blocks.
    if (g_block_next.exchange(false)) {
        SetEvent(g_blocked_event);
        WaitForSingleObject(g_release_event, INFINITE);
    }
    // Loaded after the wait, so a blocked read returns the time as changed by the scenario in the
    // meantime, not the time at which it began.
    out->QuadPart = g_counter.load();
    return TRUE;
}

BOOL WINAPI qpf_cell(LARGE_INTEGER* out) {
    g_frequency_reads++;
    out->QuadPart = g_frequency.load();
    return TRUE;
}

// ---- debugger output ----

Recorder<std::string> g_debugger;
void WINAPI ods_cell(const char* text) { g_debugger.add(text ? std::string(text) : std::string()); }

// ---- files ----

Recorder<std::wstring> g_created;
SRWLOCK g_hook_lock = SRWLOCK_INIT;
std::function<void(const std::wstring&, HANDLE)> g_create_hook;

HANDLE WINAPI create_file_cell(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa,
                               DWORD disposition, DWORD flags, HANDLE templ) {
    // A null path is recorded as an empty string, while CreateFileW still receives the null.
    std::wstring p = path ? path : L"";
    g_created.add(p);
    HANDLE h = CreateFileW(path, access, share, sa, disposition, flags, templ);
    // Saved at once, because the lock calls, the hook and its own file work may change the
    // thread's last error, which the DLL should see as CreateFileW left it.
    DWORD err = GetLastError();
    AcquireSRWLockShared(&g_hook_lock);
    // The hook is copied and run outside the lock, so it may itself call on_create_file without
    // deadlocking. A call already under way can therefore still run a hook that has just been
    // replaced.
    auto hook = g_create_hook;
    ReleaseSRWLockShared(&g_hook_lock);
    if (hook) hook(p, h);
    SetLastError(err);
    return h;
}

// The game executable is <game folder>\game.exe; any other module is answered as Windows would.
DWORD WINAPI module_file_name_cell(HMODULE module, wchar_t* buf, DWORD size) {
    if (module) return GetModuleFileNameW(module, buf, size);
    std::wstring p = game_folder() + L"game.exe";
    // Size 0 must be handled first: size - 1 below would wrap around to a huge length.
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The NUL needs room too. A path of 20 characters fits from size 21 on and returns 20; with
    // size 20 the code below stores 19 characters and a NUL, returns 20 and sets the error, which
    // is how the caller tells the two apart.
    if (p.size() < size) {
        std::memcpy(buf, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
        SetLastError(ERROR_SUCCESS);
        return DWORD(p.size());
    }
    std::memcpy(buf, p.c_str(), (size - 1) * sizeof(wchar_t));
    buf[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// ---- fatal exit ----

std::atomic<uint64_t> g_fatal_exits{0};
std::function<void()> g_fatal_then;
bool g_fatal_expected = false;

void fatal_exit_cell() {
    g_fatal_exits++;
    // Both branches lead to finish(), so control does not go back to the DLL. The expected case
    // runs the scenario's last checks first; the other prints the debugger output to show what led
    // up to the call.
    if (g_fatal_expected) {
        check(true, "the DLL called fatal_exit, as expected");
        if (g_fatal_then) g_fatal_then();
    } else {
        check(false, "the DLL called fatal_exit unexpectedly");
        print_block("debugger output", debugger_text());
    }
    finish();
}

template <class F>
void* fn_addr(F* f) { return reinterpret_cast<void*>(f); }

std::wstring dll_path() {
    wchar_t buf[4096];
    DWORD n = GetEnvironmentVariableW(L"STANDIN_DLL", buf, DWORD(std::size(buf)));
    // An unset or empty variable gives 0, and a value too long for the buffer gives the size it
    // needs; both fall back to the default path. Past this line the string has at least one
    // character, so p[0] exists.
    if (n == 0 || n >= std::size(buf)) return exe_folder() + L"..\\win64\\brennik.dll";
    std::wstring p(buf, n);
    // A Unix path from the shell names the same file through Wine's Z: drive.
    if (p[0] == L'/') {
        for (wchar_t& c : p)
            if (c == L'/') c = L'\\';
        // For example, /tmp/a.dll has become \tmp\a.dll by now and ends as Z:\tmp\a.dll.
        p = L"Z:" + p;
    }
    return p;
}

template <class T>
bool resolve(const Dll& d, T& out, const char* name) {
    // For exported data such as QUARN_LINK this yields the address of the variable itself, so
    // d.link points straight into the DLL's memory.
    out = reinterpret_cast<T>(GetProcAddress(d.module, name));
    return out != nullptr;
}

// Loads the DLL at `path` into `d` and resolves every export; a failure ends the scenario.
void load_into(Dll& d, const std::wstring& path) {
    d.path = path;
    d.module = LoadLibraryW(d.path.c_str());
    if (!check(d.module != nullptr, "LoadLibraryW loads %s", narrow(d.path).c_str())) {
        note("error %lu; set STANDIN_DLL to the DLL's path", GetLastError());
        finish();
    }
    // Using &= on separate calls runs each lookup even after one has failed, so all the fields are
    // assigned before the single check.
    bool all = true;
    all &= resolve(d, d.link, "QUARN_LINK");
    all &= resolve(d, d.game_table, "QUARN_GAME_TABLE");
    all &= resolve(d, d.input_hook, "quarn_input_hook");
    all &= resolve(d, d.early_init, "quarn_early_init");
    all &= resolve(d, d.queue_action, "quarn_queue_action");
    all &= resolve(d, d.unload, "quarn_unload");
    all &= resolve(d, d.memcpy, "memcpy");
    all &= resolve(d, d.memmove, "memmove");
    all &= resolve(d, d.memset, "memset");
    all &= resolve(d, d.memcmp, "memcmp");
    all &= resolve(d, d.bcmp, "bcmp");
    all &= resolve(d, d.frame_handler, "__CxxFrameHandler3");
    all &= resolve(d, d.fltused, "_fltused");
    if (!check(all, "GetProcAddress finds all 13 exports")) finish();
}

// Further copies of the DLL, loaded under other file names; never unloaded from the process.
Dll* g_copies[4];
std::atomic<int> g_copy_count{0};

}  // namespace

Recorder<FrameHandlerCall> frame_handler_calls;

// Does not load anything: the pointers in it stay null until load_dll has run.
Dll& dll() { return g_dll; }

Dll& load_dll() {
    // The module handle doubles as the "already loaded" mark, so repeated calls, including those
    // from fill_link, keep the same module and its state.
    if (!g_dll.module) load_into(g_dll, dll_path());
    return g_dll;
}

// Windows answers a second load of the same path with the module already there, so each copy needs
// its own file_name to get its own statics and link record.
Dll& load_dll_copy(const std::wstring& file_name) {
    int n = g_copy_count.load();
    if (!check(n < int(std::size(g_copies)), "at most %d further copies", int(std::size(g_copies)))) finish();
    // Into the scenario's own folder: scenarios that run at the same time never share a copy.
    std::wstring path = game_folder() + file_name;
    if (!check(CopyFileW(dll_path().c_str(), path.c_str(), FALSE) != 0, "the DLL copied to %s",
               narrow(path).c_str()))
        finish();
    Dll* d = new Dll();
    load_into(*d, path);
    // The pointer is stored before the count is raised, so a thread that loops up to
    // dll_copy_count() does not meet an empty entry.
    g_copies[n] = d;
    g_copy_count = n + 1;
    return *d;
}

int dll_copy_count() { return g_copy_count.load(); }
// The index is not checked; it must be from 0 to dll_copy_count() - 1.
Dll& dll_copy(int i) { return *g_copies[i]; }

// Goes through the same function as the DLL's lock cell, so these calls also count in lock_calls.
void host_lock_word(uint64_t* word) { lock_cell(word); }
void host_unlock_word(uint64_t* word) { unlock_cell(word); }

// Finds the cell by comparing member pointers and returns a reference to it, so assigning to the
// result swaps the function for all DLLs filled from g_cells. Swap after the fill, because a fill
// restores the defaults.
void*& cell_of(Cell HostLink::*field) {
    static const std::pair<Cell HostLink::*, CellIndex> map[] = {
        {&HostLink::alloc, C_ALLOC}, {&HostLink::free, C_FREE}, {&HostLink::realloc, C_REALLOC},
        {&HostLink::fatal_exit, C_FATAL_EXIT}, {&HostLink::memcpy, C_MEMCPY}, {&HostLink::memmove, C_MEMMOVE},
        {&HostLink::memset, C_MEMSET}, {&HostLink::memcmp, C_MEMCMP}, {&HostLink::frame_handler, C_FRAME_HANDLER},
        {&HostLink::thread_id, C_THREAD_ID}, {&HostLink::sleep, C_SLEEP}, {&HostLink::lock, C_LOCK},
        {&HostLink::unlock, C_UNLOCK}, {&HostLink::query_performance_counter, C_QPC},
        {&HostLink::query_performance_frequency, C_QPF}, {&HostLink::output_debug_string_a, C_ODS},
        {&HostLink::create_file_w, C_CREATE_FILE}, {&HostLink::read_file, C_READ_FILE},
        {&HostLink::write_file, C_WRITE_FILE}, {&HostLink::flush_file_buffers, C_FLUSH},
        {&HostLink::close_handle, C_CLOSE}, {&HostLink::get_module_file_name_w, C_MODULE_FILE_NAME},
    };
    for (auto& [f, i] : map)
        if (f == field) return g_cells[i];
    // A field that is not in the map, such as reserved1, gets this shared dummy; writing to it
    // reaches no link record.
    static void* none = nullptr;
    return none;
}

void fill_link(const LinkSetup& s) { fill_link_of(load_dll(), s); }

void fill_link_of(Dll& d, const LinkSetup& s) {
    HostLink* l = d.link;
    // The cells are filled before the link fields that point at them, so the DLL can't reach an
    // empty cell through a new link.
    g_cells[C_ALLOC] = fn_addr(alloc_cell);
    g_cells[C_FREE] = fn_addr(free_cell);
    g_cells[C_REALLOC] = fn_addr(realloc_cell);
    g_cells[C_FATAL_EXIT] = fn_addr(fatal_exit_cell);
    g_cells[C_MEMCPY] = fn_addr(memcpy_cell);
    g_cells[C_MEMMOVE] = fn_addr(memmove_cell);
    g_cells[C_MEMSET] = fn_addr(memset_cell);
    g_cells[C_MEMCMP] = fn_addr(memcmp_cell);
    g_cells[C_FRAME_HANDLER] = fn_addr(frame_handler_cell);
    g_cells[C_THREAD_ID] = fn_addr(thread_id_cell);
    g_cells[C_SLEEP] = fn_addr(sleep_cell);
    g_cells[C_LOCK] = fn_addr(lock_cell);
    g_cells[C_UNLOCK] = fn_addr(unlock_cell);
    g_cells[C_QPC] = fn_addr(qpc_cell);
    g_cells[C_QPF] = fn_addr(qpf_cell);
    g_cells[C_ODS] = fn_addr(ods_cell);
    g_cells[C_CREATE_FILE] = fn_addr(create_file_cell);
    g_cells[C_READ_FILE] = fn_addr(ReadFile);
    g_cells[C_WRITE_FILE] = fn_addr(WriteFile);
    g_cells[C_FLUSH] = fn_addr(FlushFileBuffers);
    g_cells[C_CLOSE] = fn_addr(CloseHandle);
    g_cells[C_MODULE_FILE_NAME] = fn_addr(module_file_name_cell);

    l->game_base = game_base();
    l->continuation = reinterpret_cast<uint64_t>(continuation_address());
    l->game_timestamp = s.game_timestamp;
    l->mod_slot = s.mod_slot;
    l->mod_count = s.mod_count;
    l->alloc = &g_cells[C_ALLOC];
    l->free = &g_cells[C_FREE];
    l->realloc = &g_cells[C_REALLOC];
    l->fatal_exit = &g_cells[C_FATAL_EXIT];
    l->memcpy = &g_cells[C_MEMCPY];
    l->memmove = &g_cells[C_MEMMOVE];
    l->memset = &g_cells[C_MEMSET];
    l->memcmp = &g_cells[C_MEMCMP];
    l->frame_handler = &g_cells[C_FRAME_HANDLER];
    l->thread_id = &g_cells[C_THREAD_ID];
    l->sleep = &g_cells[C_SLEEP];
    l->lock = &g_cells[C_LOCK];
    l->unlock = &g_cells[C_UNLOCK];
    l->query_performance_counter = &g_cells[C_QPC];
    l->query_performance_frequency = &g_cells[C_QPF];
    l->output_debug_string_a = &g_cells[C_ODS];
    l->create_file_w = &g_cells[C_CREATE_FILE];
    l->read_file = &g_cells[C_READ_FILE];
    l->write_file = &g_cells[C_WRITE_FILE];
    l->flush_file_buffers = &g_cells[C_FLUSH];
    l->close_handle = &g_cells[C_CLOSE];
    l->get_module_file_name_w = &g_cells[C_MODULE_FILE_NAME];
    // Clearing the field first removes the tail of a longer text from an earlier fill and leaves a
    // NUL after a shorter one. Text beyond the field's 4096 bytes is cut off.
    std::memset(l->settings_text, 0, sizeof l->settings_text);
    std::memcpy(l->settings_text, s.settings.data(), std::min(s.settings.size(), sizeof l->settings_text));
    // The release store must stay last: a thread that reads host_ready with acquire and finds it
    // non-zero also sees all the writes above. With set_host_ready false the old value is left as
    // it is, not reset to 0.
    if (s.set_host_ready) __atomic_store_n(&l->host_ready, 1u, __ATOMIC_RELEASE);
}

void boot(const LinkSetup& setup) {
    // This loads the DLL too if needed. The link has to be complete before the game thread starts,
    // since that thread may enter the DLL.
    fill_link(setup);
    start_game_thread();
}

namespace clock {
void set_frequency(int64_t f) { g_frequency = f; }
void set_counter(int64_t c) { g_counter = c; }
int64_t counter() { return g_counter.load(); }
// Dividing the frequency first avoids a product that overflows 64 bits. The defaults give
// 30,000,000,000,000 / 10,000 = 3,000,000,000 ms. The frequency must be at least 1000, or the
// divisor is 0.
uint64_t now_ms() { return uint64_t(g_counter.load()) / uint64_t(g_frequency.load() / 1000); }
// At the default frequency, 5 ms adds 50,000 counts. It uses the same rounded counts per
// millisecond as now_ms, so the two agree.
void advance_ms(uint64_t ms) { g_counter += int64_t(ms) * (g_frequency.load() / 1000); }
uint64_t counter_reads() { return g_counter_reads.load(); }
uint64_t frequency_reads() { return g_frequency_reads.load(); }
void block_next_read() {
    // Both events are reset before the flag is set; otherwise a release left over from an earlier
    // round would let the next read straight through.
    ResetEvent(g_blocked_event);
    ResetEvent(g_release_event);
    g_block_next = true;
}
bool wait_blocked(uint32_t ms) { return WaitForSingleObject(g_blocked_event, ms) == WAIT_OBJECT_0; }
void release() { SetEvent(g_release_event); }
}  // namespace clock

std::vector<std::string> debugger_lines() { return g_debugger.all(); }

size_t count_in_debugger_logs(const std::string& message) {
    size_t n = 0;
    for (const std::string& l : g_debugger.all()) {
        // The first "] " closes the time stamp, so a message may contain brackets itself. The
        // whole rest must match: "quarn: [ 12] ready\r\n" counts for "ready" but not for "read".
        size_t at = l.find("] ");
        if (l.rfind("quarn: [", 0) == 0 && at != std::string::npos &&
            l.compare(at + 2, std::string::npos, message + "\r\n") == 0)
            n++;
    }
    return n;
}

LinkSetup two_mod_link(uint16_t slot) {
    LinkSetup s;
    s.mod_slot = slot;
    s.mod_count = 2;
    return s;
}

std::string debugger_text() {
    std::string s;
    for (auto& l : g_debugger.all()) s += l;
    return s;
}

void record_mem_calls(bool on) { g_record_mem = on; }
std::vector<MemCall> mem_calls() { return g_mem_calls.all(); }

void fail_allocations(bool on) { g_fail_alloc = on; }
std::vector<uint64_t> refused_allocations() { return g_refused.all(); }
uint64_t allocations() { return g_allocations.load(); }

std::vector<uint32_t> sleep_calls() { return g_sleeps.all(); }
uint64_t lock_calls() { return g_locks.load(); }
uint64_t unlock_calls() { return g_unlocks.load(); }
uint64_t bad_unlocks() { return g_bad_unlocks.load(); }

std::vector<std::wstring> created_files() { return g_created.all(); }

void on_create_file(std::function<void(const std::wstring&, HANDLE)> hook) {
    AcquireSRWLockExclusive(&g_hook_lock);
    // The exclusive lock keeps create_file_cell from copying the function while it is being
    // replaced. An empty function turns the hook off.
    g_create_hook = std::move(hook);
    ReleaseSRWLockExclusive(&g_hook_lock);
}

void expect_fatal(std::function<void()> then) {
    // Stored before the flag is set. Neither is atomic, so call this before another thread can
    // reach fatal_exit.
    g_fatal_then = std::move(then);
    g_fatal_expected = true;
}

uint64_t fatal_exits() { return g_fatal_exits.load(); }

}  // namespace standin
