// Guarded reads of game memory through the real DLL. The hash report (dump_weapon_hashes) walks
// the local ped's inventory list: every slot's pointer is followed only when it is plausible, a
// slot may hold an array of entries whose bytes are proven readable first, and each pointer found
// may be a drawable the report lists by its resource name. The stand-in plants those slots, so
// it chooses the addresses the DLL reads, and sees what the DLL did with them:
//   - the report lists the drawable behind a followed pointer, by the name planted beside it;
//   - a vectored handler of the stand-in's own, first in the chain, counts each fault the DLL's
//     reads raise inside a watched range and leaves it to the DLL's handler;
//   - data breakpoints on the game thread count every read of chosen bytes, where the stand-in
//     cannot plant anything: on Wine 0x10000 is a read-only view of the system's own and the
//     last page of the user range is memory Wine neither gives out nor lets be protected.
// The same cases run once more with no fault handler at all, every read answered by the memory
// query. After quarn_unload (which removes the handler) no export reads game memory any more.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "host/imports.h"
#include "lib/pages.h"
#include "lib/scenario.h"
#include "game/script.h"
#include "lib/weapon_rig.h"
#include "game/world.h"

using namespace standin;

namespace {

uint64_t alloc(size_t n) {
    return reinterpret_cast<uint64_t>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// ---- the measured build's places ----

constexpr uint64_t INVENTORY_OF_PED = 0x4F3A1D0, INVENTORY_LIST = 0x50975B0;
constexpr uint64_t INVENTORY_LIST_ARG = 0x1410;
constexpr uint32_t PED_ID = 0x4321;

constexpr uint64_t LOW_PAGE = 0x10000;
constexpr uint64_t TOP_PAGE = 0x7FFFFFFEF000;
constexpr uint64_t TOP_LAST_U64 = 0x7FFFFFFEFFF8;  // its 8 bytes end exactly at the user range's end
constexpr uint64_t TOP_PAST_END = 0x7FFFFFFEFFFC;  // 8 bytes from here run 4 bytes past it

// ---- the stand-in's own fault counter ----

struct Watched {
    uint64_t begin, end;
    std::atomic<uint64_t> access_violations{0}, guard_violations{0};
};
constexpr int MAX_WATCHED = 8;
Watched g_watched[MAX_WATCHED];
std::atomic<int> g_watched_count{0};

std::atomic<uint64_t> g_data_hits[4];

LONG CALLBACK count_fault(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD* r = e->ExceptionRecord;
    if (r->ExceptionCode == EXCEPTION_SINGLE_STEP) {
        DWORD64 status = e->ContextRecord->Dr6;
        if ((status & 0xF) == 0) return EXCEPTION_CONTINUE_SEARCH;
        for (int i = 0; i < 4; i++)
            if (status & (1u << i)) g_data_hits[i]++;
        e->ContextRecord->Dr6 = 0;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    bool av = r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
    if ((!av && r->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION) || r->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    uint64_t at = r->ExceptionInformation[1];
    for (int i = 0; i < g_watched_count; i++) {
        Watched& w = g_watched[i];
        if (at >= w.begin && at < w.end) (av ? w.access_violations : w.guard_violations)++;
    }
    return EXCEPTION_CONTINUE_SEARCH;  // the DLL's handler (or nobody) decides
}

void install_counter() {
    static bool installed = false;
    if (!installed) AddVectoredExceptionHandler(1, count_fault);
    installed = true;
}

// Watches [begin, begin + size); registered first in the chain, so it sees each fault before the
// DLL's handler turns it into a failed read.
Watched& watch(uint64_t begin, uint64_t size) {
    install_counter();
    if (g_watched_count == MAX_WATCHED) {
        check(false, "at most %d watched ranges", MAX_WATCHED);
        finish();
    }
    Watched& w = g_watched[g_watched_count];
    w.begin = begin;
    w.end = begin + size;
    g_watched_count++;
    return w;
}
uint64_t faults(const Watched& w) { return w.access_violations + w.guard_violations; }

// Data breakpoints (read or write) on the game thread, where the DLL's actions run: up to four
// aligned ranges of 1, 2, 4 or 8 bytes, counted by data_hits(i); an empty list clears them.
struct DataWatch {
    uint64_t at;
    uint32_t len;
};
bool watch_data(std::initializer_list<DataWatch> ranges) {
    install_counter();
    HANDLE t = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, game_thread_id());
    if (!t) return false;
    alignas(16) CONTEXT c;
    std::memset(&c, 0, sizeof c);
    c.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    DWORD64* regs[4] = {&c.Dr0, &c.Dr1, &c.Dr2, &c.Dr3};
    int i = 0;
    for (DataWatch d : ranges) {
        uint64_t len_bits = d.len == 1 ? 0 : d.len == 2 ? 1 : d.len == 8 ? 2 : 3;
        *regs[i] = d.at;
        c.Dr7 |= (1ull << (2 * i)) | (3ull << (16 + 4 * i)) | (len_bits << (18 + 4 * i));
        g_data_hits[i] = 0;
        i++;
    }
    bool ok = SuspendThread(t) != DWORD(-1);
    ok = ok && SetThreadContext(t, &c);
    ResumeThread(t);
    CloseHandle(t);
    return ok;
}
uint64_t data_hits(int i) { return g_data_hits[i]; }

// ---- the ped, its inventory and drawables ----

struct Inventory {
    uint64_t inventory = 0, list = 0;
};
Inventory g_inv;

uint64_t inventory_of_ped(uint32_t id) { return id == PED_ID ? g_inv.inventory : 0; }
uint64_t inventory_list(uint64_t at, uint64_t) { return at == g_inv.inventory + INVENTORY_LIST_ARG ? g_inv.list : 0; }

// The list's slots 1, 2, ... hold these values; every other slot is 0. A slot's pointer is an
// array of n entries when the u16 after it (the next slot's low bits) is n.
void set_slots(std::initializer_list<uint64_t> values) {
    std::memset(reinterpret_cast<void*>(g_inv.list), 0, 1024);
    uint64_t at = g_inv.list + 8;
    for (uint64_t v : values) {
        put<uint64_t>(at, v);
        at += 8;
    }
}

// A drawable at `d` that passes the drawable chain check: a shader group with one shader and a
// model list of one model with one geometry, all in a page of their own. Its resource name
// ("<name>.#dr") lies at `name_at`, which a scenario puts in the drawable's own page.
void make_drawable(uint64_t d, const char* name, uint64_t name_at) {
    uint64_t parts = alloc(PAGE_SIZE);
    uint64_t group = parts, list = parts + 0x100, model = parts + 0x180, geometry = parts + 0x200;
    put<uint64_t>(group + 16, parts + 0x40);
    put<uint64_t>(parts + 0x40, parts + 0x80);  // the shader
    put<uint16_t>(group + 24, 1);
    put<uint64_t>(list + 0, parts + 0x140);
    put<uint16_t>(list + 8, 1);
    put<uint64_t>(parts + 0x140, model);
    put<uint64_t>(model + 8, parts + 0x1C0);
    put<uint16_t>(model + 16, 1);
    put<uint64_t>(parts + 0x1C0, geometry);
    put<uint64_t>(geometry + 8, parts + 0x300);   // vertex buffer
    put<uint64_t>(geometry + 32, parts + 0x340);  // vertex format
    put<uint64_t>(d + 16, group);
    put<uint64_t>(d + 80, list);
    std::string text = std::string(name) + ".#dr";
    put<uint8_t>(name_at - 1, 0);
    std::memcpy(reinterpret_cast<void*>(name_at), text.c_str(), text.size() + 1);
}
// A drawable at the start of a fresh page (its name 0x180 bytes in).
uint64_t new_drawable(const char* name) {
    uint64_t page = alloc(PAGE_SIZE);
    make_drawable(page + 0x40, name, page + 0x180);
    return page + 0x40;
}

// Hides the DLL's ways to a vectored handler: the last letter of these names in the export tables
// of kernelbase, kernel32 and ntdll (the tables stay sorted). The stand-in's own imports were
// bound when it was loaded.
void hide_handler_exports() {
    struct Name {
        const wchar_t* module;
        const char* name;
    };
    for (Name n : {Name{L"kernelbase.dll", "AddVectoredExceptionHandler"}, Name{L"kernel32.dll", "AddVectoredExceptionHandler"},
                   Name{L"ntdll.dll", "RtlAddVectoredExceptionHandler"}}) {
        auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(n.module));
        if (!base) continue;
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
        auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        if (!dir.VirtualAddress) continue;
        auto* exp = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
        auto* names = reinterpret_cast<uint32_t*>(base + exp->AddressOfNames);
        for (uint32_t i = 0; i < exp->NumberOfNames; i++) {
            char* name = reinterpret_cast<char*>(base + names[i]);
            if (std::strcmp(name, n.name) != 0) continue;
            char* last = name + std::strlen(name) - 1;
            DWORD old;
            VirtualProtect(last, 1, PAGE_READWRITE, &old);
            *last = 'x';
            VirtualProtect(last, 1, old, &old);
        }
    }
}

// Boots the DLL with the game's import cells filled, a live ped with an inventory, and the
// player existing.
void prepare() {
    fill_all_imports();
    boot();
    PlantedPool peds = plant_pool(PoolKind::Peds, 0x200, 4, {1});
    uint64_t ped = peds.item(1);
    put<uint32_t>(ped + 0x9C, PED_ID);
    g_inv.inventory = alloc(0x2000);
    g_inv.list = alloc(1024);
    place_stub(INVENTORY_OF_PED, reinterpret_cast<const void*>(&inventory_of_ped));
    place_stub(INVENTORY_LIST, reinterpret_cast<const void*>(&inventory_list));
    plant_script_weapon(ped, 0);  // the game's script side: empty hands
    check(run_frames(3), "three frames before the player exists");
    set_player(ped);
    check(rig_frames_until("brennik: started", 1, 60), "the mod started once the player exists");
}

// Runs the hash report and answers its text.
std::string dump() {
    size_t before = rig_count_lines("brennik: dumped");
    check(dll().queue_action("dump_weapon_hashes", 18) == 0, "dump_weapon_hashes queued");
    check(rig_frames_until("brennik: dumped", before + 1, 60), "the report was written");
    return read_whole_file(game_folder() + L"equipped_weapon_hashes.txt");
}

bool lists(const std::string& report, const char* name) {
    return report.find(std::string("] ") + name + " (0x") != std::string::npos;
}
bool no_parts(const std::string& report) { return report.find("Detected Parts       : 0\n") != std::string::npos; }

void unload_cleanly() {
    check(dll().unload() == 0, "quarn_unload stopped the mod");
    check_contains(log_text(), "brennik: unloaded cleanly (0 drawable(s) restored)", "the unload line");
    check(dll().queue_action("dump_weapon_hashes", 18) == -2, "after unload no action runs (-2): nothing reads any more");
}

// ---- the cases, shared by the scenario with the DLL's handler and the one without ----

// A slot holding 0x10002 is refused (not a multiple of 4) and one holding 0x10004 followed. On
// Wine 0x10000 is a read-only view of the system's own (it cannot be had or written), so data
// breakpoints on [0x10010, 0x10020), the bytes where a drawable's shader group would lie at +16,
// show which of the two the DLL read. Where the stand-in can plant, a drawable at an address
// of the form 4k + 2 is not listed and one at 4k is.
void low_pointer_slots() {
    MEMORY_BASIC_INFORMATION m{};
    VirtualQuery(reinterpret_cast<void*>(LOW_PAGE), &m, sizeof m);
    note("0x10000 here: state 0x%lx, protection 0x%lx", m.State, m.Protect);
    if (!check(watch_data({{LOW_PAGE + 0x10, 8}, {LOW_PAGE + 0x18, 8}}), "data breakpoints on 0x10010 and 0x10018"))
        return;
    set_slots({0x10002});
    std::string r = dump();
    check(no_parts(r) && data_hits(0) + data_hits(1) == 0, "a slot holding 0x10002: refused, nothing near it read (%llu hits)",
          (unsigned long long)(data_hits(0) + data_hits(1)));
    set_slots({0x10004});
    r = dump();
    check(data_hits(0) + data_hits(1) > 0, "a slot holding 0x10004: followed, its +16 read (%llu hits)",
          (unsigned long long)(data_hits(0) + data_hits(1)));
    check(no_parts(r), "what lies there is no drawable: nothing listed");
    watch_data({});

    uint64_t page = alloc(PAGE_SIZE), page2 = alloc(PAGE_SIZE);
    make_drawable(page + 0x42, "gun_odd", page + 0x180);
    make_drawable(page2 + 0x44, "gun_even", page2 + 0x180);
    set_slots({page + 0x42});
    check(no_parts(dump()), "a slot holding a drawable's address of the form 4k + 2: not followed, nothing listed");
    set_slots({page2 + 0x44});
    check(lists(dump(), "gun_even"), "a slot holding one at 4k + 4: the drawable listed by its name");
    set_slots({});
}

// The last 8 bytes of the user range may be read; 8 bytes that run past its end are refused
// without touching memory. Wine keeps memory there that it does not let be allocated or
// protected, so a data breakpoint on those 8 bytes shows whether the DLL read them.
void top_of_user_range(bool handler) {
    Watched& w = watch(TOP_PAGE, PAGE_SIZE);
    MEMORY_BASIC_INFORMATION m{};
    VirtualQuery(reinterpret_cast<void*>(TOP_PAGE), &m, sizeof m);
    note("0x7FFFFFFEF000 here: state 0x%lx, protection 0x%lx", m.State, m.Protect);
    if (!check(watch_data({{TOP_LAST_U64, 8}}), "a data breakpoint on 0x7FFFFFFEFFF8..0x7FFFFFFEFFFF")) return;
    // Each array has one entry (the next slot's low 16 bits are 1).
    set_slots({TOP_PAST_END, 1});
    std::string r = dump();
    check(no_parts(r) && data_hits(0) == 0 && faults(w) == 0,
          "an entry array at 0x7FFFFFFEFFFC (its 8 bytes run past the end): refused, not a byte read (%llu hits)",
          (unsigned long long)data_hits(0));
    set_slots({TOP_LAST_U64, 1});
    r = dump();
    bool committed = m.State == MEM_COMMIT && (m.Protect & 0xEE) && !(m.Protect & PAGE_GUARD);
    if (handler) {
        check(data_hits(0) > 0, "an entry array at 0x7FFFFFFEFFF8: its 8 bytes read by the copy routine (%llu hits, %llu faults)",
              (unsigned long long)data_hits(0), (unsigned long long)faults(w));
    } else if (committed) {
        check(data_hits(0) > 0, "an entry array at 0x7FFFFFFEFFF8, a committed page: read (%llu hits)",
              (unsigned long long)data_hits(0));
    } else {
        check(data_hits(0) == 0 && faults(w) == 0,
              "an entry array at 0x7FFFFFFEFFF8: the memory query calls the page not committed, so it is not read");
    }
    check(no_parts(r), "no part listed, the process runs on");
    watch_data({});
    set_slots({});
}

// An entry array whose bytes run from a committed page into an uncommitted one is not readable.
void across_uncommitted(bool handler) {
    uint8_t* pages = lay_out_pages({PageKind::Committed, PageKind::Uncommitted});
    if (!check(pages != nullptr, "a committed page followed by an uncommitted one")) return;
    uint64_t base = reinterpret_cast<uint64_t>(pages);
    uint64_t entries = base + PAGE_SIZE - 8;  // one entry in the committed page, the next beyond it
    put<uint64_t>(entries, new_drawable("gun_span"));
    Watched& w = watch(base + PAGE_SIZE, PAGE_SIZE);
    // The slot's pointer itself is tried as a drawable first, whose fields lie in the uncommitted
    // page: the one-entry dump shows how many faults that costs, the two-entry dump one more
    // read, the proof of the array's 16 bytes.
    set_slots({entries, 1});
    std::string r = dump();
    uint64_t one = faults(w);
    check(lists(r, "gun_span"), "one entry, inside the committed page: its drawable listed");
    set_slots({entries, 2});
    r = dump();
    uint64_t two = faults(w) - one;
    check(!lists(r, "gun_span") && no_parts(r), "two entries across the pages: the array is not readable, nothing listed");
    if (handler)
        check(two > one, "the uncommitted page was probed for the array: %llu faults against %llu, each taken by the DLL's handler",
              (unsigned long long)two, (unsigned long long)one);
    else
        check(one == 0 && two == 0, "the uncommitted page was asked of the memory query only (no fault)");
    set_slots({});
}

// The same array running into a guard page: a guard page is never readable to the memory query,
// while a read under the handler takes the guard's one fault and leaves the page readable.
void across_guard_page(bool handler) {
    uint8_t* pages = lay_out_pages({PageKind::Committed, PageKind::Guard});
    if (!check(pages != nullptr, "a committed page followed by a guard page")) return;
    uint64_t base = reinterpret_cast<uint64_t>(pages), guard = base + PAGE_SIZE;
    uint64_t entries = guard - 8;
    put<uint64_t>(entries, new_drawable("gun_guarded"));
    Watched& w = watch(guard, PAGE_SIZE);
    set_slots({entries, 2});
    std::string r = dump();
    MEMORY_BASIC_INFORMATION m{};
    VirtualQuery(reinterpret_cast<void*>(guard), &m, sizeof m);
    bool kept = (m.Protect & PAGE_GUARD) != 0;
    if (handler) {
        check(!kept && w.guard_violations == 1 && w.access_violations == 0,
              "two entries into a guard page: the DLL's first read there took the guard's fault (%llu), the page is plain now",
              (unsigned long long)w.guard_violations.load());
        note("the part %s listed (the array was proven after the guard had gone)", lists(r, "gun_guarded") ? "is" : "is not");
    } else {
        check(kept && faults(w) == 0, "two entries into a guard page: the memory query refused it untouched (guard kept)");
        check(no_parts(r), "nothing listed");
    }
    set_slots({});
}

}  // namespace

SCENARIO(guard_low_pointer_slots) {
    prepare();
    check_contains(log_text(), "read veh: active", "the DLL's fault handler is installed");
    low_pointer_slots();
    unload_cleanly();
}

SCENARIO(guard_top_of_user_range) {
    prepare();
    top_of_user_range(true);
    unload_cleanly();
}

SCENARIO(guard_array_into_unreadable_page) {
    prepare();
    across_uncommitted(true);
    across_guard_page(true);
    unload_cleanly();
}

// Without a fault handler (none of the system's modules shows the DLL a way to add one) every
// read goes through the memory query, and answers the same.
SCENARIO(guard_query_fallback) {
    hide_handler_exports();
    prepare();
    check(log_text().find("read veh: active") == std::string::npos, "the DLL found no way to a fault handler");
    low_pointer_slots();
    top_of_user_range(false);
    across_uncommitted(false);
    across_guard_page(false);
    unload_cleanly();
}
