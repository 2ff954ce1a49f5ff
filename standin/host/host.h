// The stand-in host: loads the DLL, fills its link record with working cells and calls its
// exports. The record layouts here are written from the host's contract, not taken
// from the DLL's sources, so a misreading on either side shows up as a failing scenario.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/log.h"
#include "lib/record.h"

namespace standin {

// A cell field holds the address of an 8-byte cell that holds the function's address.
using Cell = void* const*;

// The DLL's exported QUARN_LINK, 0x10E8 bytes, 4096-aligned; all integers little-endian.
struct HostLink {
    char magic[8];              // 0x000 "QUARLNK1", shipped filled
    uint32_t version;           // 0x008 2, shipped filled
    uint32_t host_ready;        // 0x00C set last, non-zero once the record is filled
    uint64_t game_base;         // 0x010
    uint64_t continuation;      // 0x018 where the input hook jumps after its work
    uint64_t reserved0;         // 0x020
    uint32_t game_timestamp;    // 0x028
    uint16_t mod_slot;          // 0x02C
    uint16_t mod_count;         // 0x02E 0 counts as 1
    Cell alloc;                 // 0x030 void* (u64 size)
    Cell free;                  // 0x038 void (void*)
    Cell realloc;               // 0x040 void* (void*, u64)
    Cell fatal_exit;            // 0x048 void ()
    Cell memcpy;                // 0x050
    Cell memmove;               // 0x058
    Cell memset;                // 0x060
    Cell memcmp;                // 0x068
    Cell frame_handler;         // 0x070
    Cell reserved1;             // 0x078
    Cell thread_id;             // 0x080 u32 ()
    Cell sleep;                 // 0x088 void (u32 ms)
    Cell lock;                  // 0x090 void (u64* word)
    Cell unlock;                // 0x098 void (u64* word)
    Cell query_performance_counter;    // 0x0A0
    Cell query_performance_frequency;  // 0x0A8
    Cell output_debug_string_a;        // 0x0B0
    Cell create_file_w;         // 0x0B8
    Cell read_file;             // 0x0C0
    Cell write_file;            // 0x0C8
    Cell flush_file_buffers;    // 0x0D0
    Cell close_handle;          // 0x0D8
    Cell get_module_file_name_w;  // 0x0E0
    char settings_text[4096];   // 0x0E8 UTF-8, ended by the first NUL
};
static_assert(sizeof(HostLink) == 0x10E8);
static_assert(offsetof(HostLink, game_timestamp) == 0x28);
static_assert(offsetof(HostLink, alloc) == 0x30);
static_assert(offsetof(HostLink, frame_handler) == 0x70);
static_assert(offsetof(HostLink, thread_id) == 0x80);
static_assert(offsetof(HostLink, output_debug_string_a) == 0xB0);
static_assert(offsetof(HostLink, get_module_file_name_w) == 0xE0);
static_assert(offsetof(HostLink, settings_text) == 0xE8);

// The table QUARN_GAME_TABLE may point at; only the listed fields are read.
struct GameTable {
    char magic[8];              // 0x00 "QUARGTB1"
    uint32_t version;           // 0x08 1
    uint8_t unread0[0x0C];
    uint32_t code_start;        // 0x18
    uint32_t code_end;          // 0x1C
    uint32_t unwind_rva;        // 0x20
    uint32_t unwind_count;      // 0x24
    uint8_t unread1[0xE4 - 0x28];
    uint32_t import_slots[12];  // 0xE4
};
static_assert(offsetof(GameTable, code_start) == 0x18);
static_assert(offsetof(GameTable, import_slots) == 0xE4);

constexpr uint32_t MEASURED_GAME_TIMESTAMP = 0x6AF783D4;

// The DLL's exports, resolved with GetProcAddress.
struct Dll {
    HMODULE module = nullptr;
    std::wstring path;
    HostLink* link = nullptr;
    const GameTable** game_table = nullptr;   // the QUARN_GAME_TABLE slot
    void* input_hook = nullptr;               // entered through enter_cheat_input (game.h), never called directly
    void (*early_init)() = nullptr;
    int32_t (*queue_action)(const char* name, uint64_t len) = nullptr;
    int32_t (*unload)() = nullptr;
    void* (*memcpy)(void*, const void*, size_t) = nullptr;
    void* (*memmove)(void*, const void*, size_t) = nullptr;
    void* (*memset)(void*, int, size_t) = nullptr;
    int (*memcmp)(const void*, const void*, size_t) = nullptr;
    int (*bcmp)(const void*, const void*, size_t) = nullptr;
    int (*frame_handler)(void*, void*, void*, void*) = nullptr;  // __CxxFrameHandler3
    void* fltused = nullptr;
};

// Loads the DLL (STANDIN_DLL, else ..\win64\brennik.dll beside standin.exe) and resolves every
// export; checks that each one exists. Returns the exports (module null when loading failed, and
// the scenario then ends as failed).
Dll& load_dll();
Dll& dll();

// Another copy of the DLL: the same file copied into the scenario's game folder under `file_name`, loaded
// from there, so the process holds two modules with their own link records and statics. Copies
// are entered each frame after the first DLL, in the order they were loaded.
Dll& load_dll_copy(const std::wstring& file_name);
int dll_copy_count();
Dll& dll_copy(int i);

// The host's lock and unlock operations on a word, as the DLL's lock cells apply them (a peer on
// the bus takes the bus lock through them).
void host_lock_word(uint64_t* word);
void host_unlock_word(uint64_t* word);

// What fill_link writes. The defaults describe the measured game build run by one mod loader
// holding this one mod.
struct LinkSetup {
    std::string settings = "# stand-in host\n[quarn]\nlog_file = true\n";
    uint16_t mod_slot = 0;
    uint16_t mod_count = 1;
    uint32_t game_timestamp = MEASURED_GAME_TIMESTAMP;
    bool set_host_ready = true;
};
// The link of mod `slot` in a loader holding two mods.
LinkSetup two_mod_link(uint16_t slot);

// Fills QUARN_LINK with the stand-in's cells, game base (game.h) and continuation; the settings
// text; and host_ready last.
void fill_link(const LinkSetup& setup = LinkSetup());
// The same for a copy of the DLL (its own link record, the same cells).
void fill_link_of(Dll& d, const LinkSetup& setup);

// Loads the DLL, fills the link and starts the game thread: what most scenarios begin with.
void boot(const LinkSetup& setup = LinkSetup());

// Cell index by link field, for scenarios that exchange a function between calls.
void*& cell_of(Cell HostLink::*field);

// ---- the deterministic clock behind the two performance-counter cells ----
namespace clock {
// Counts per second (default 10,000,000) and the current count (default 30,000,000,000,000:
// about 35 days of uptime, so counter x 1,000,000 needs more than 64 bits).
void set_frequency(int64_t f);
void set_counter(int64_t c);
int64_t counter();
// The DLL's clock now, in milliseconds (what its now_ms reads from the counter cells).
uint64_t now_ms();
void advance_ms(uint64_t ms);
// Reads of QueryPerformanceCounter and QueryPerformanceFrequency so far.
uint64_t counter_reads();
uint64_t frequency_reads();
// The next counter read (on any thread) blocks until release(): whoever holds the DLL's busy
// flag while reading the clock keeps holding it. wait_blocked waits until a read is blocked.
void block_next_read();
bool wait_blocked(uint32_t ms = 10000);
void release();
}  // namespace clock

// ---- the other cells' records ----

// Every text passed to OutputDebugStringA, in order.
std::vector<std::string> debugger_lines();
std::string debugger_text();
// How many lines of the debugger output, from any copy of the DLL, carry exactly this log
// message ("quarn: [ t] message"). Two copies of one mod share one log file, so scenarios with
// several copies count here.
size_t count_in_debugger_logs(const std::string& message);

struct MemCall {
    char op;           // 'c' memcpy, 'm' memmove, 's' memset, 'q' memcmp
    const void* dst;   // first argument
    const void* src;   // second argument (memset: the byte value)
    size_t n;
    uint64_t result;
};
// The memory cells record their calls only while this is on (the DLL calls them all the time).
void record_mem_calls(bool on);
std::vector<MemCall> mem_calls();

struct FrameHandlerCall {
    void* args[4];
};
extern Recorder<FrameHandlerCall> frame_handler_calls;
// The value the frame-handler cell answers.
constexpr int FRAME_HANDLER_RESULT = 1;  // ExceptionContinueSearch

// Allocation: while failing, alloc and realloc answer null; each refused size is recorded.
void fail_allocations(bool on);
std::vector<uint64_t> refused_allocations();
uint64_t allocations();

// Calls of the sleep cell (their millisecond arguments) and of the lock cells.
std::vector<uint32_t> sleep_calls();
uint64_t lock_calls();
uint64_t unlock_calls();
// Unlocks of a word that was not held: a fault on the DLL's side.
uint64_t bad_unlocks();

// Paths passed to CreateFileW, and a hook run after each call with the path and the result.
std::vector<std::wstring> created_files();
void on_create_file(std::function<void(const std::wstring& path, HANDLE result)> hook);

// fatal_exit: the cell records the call; with an expectation set it runs `then` (its checks)
// and ends the scenario; without one the scenario ends as failed. It never returns to the DLL.
void expect_fatal(std::function<void()> then);
uint64_t fatal_exits();

}  // namespace standin
