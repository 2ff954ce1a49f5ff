/*
 * Finds Windows functions by reading this process's own memory: the game's import cells, the
 * loader's module list and the export tables of loaded images. A module name becomes an image base
 * in module_base, and module_export turns that base and a function name into an address. When an
 * export merely names a function in another module, module_export and resolve_forwarder call each
 * other until code is reached or the depth limit ends it. The shared state is g_table, which the
 * first thread to claim it in win32_table fills and later callers read without a lock.
 */
#include "quarn-rt/win32.h"

#include "base/utf8.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"

namespace quarn_rt {

// The position is the contract: resolve_table copies the addresses over Win32Table in this order,
// so a name moved here without its field would put a function behind the wrong signature. Moving a
// name across the boundary after the seventh also changes the module it is looked up in.
const Str WIN32_TABLE_NAMES[WIN32_TABLE_COUNT] = {
    "VirtualAlloc",      "VirtualFree",         "VirtualProtect",           "FlushInstructionCache",
    "GetCurrentProcess", "GetCurrentProcessId", "GetEnvironmentVariableW",  "GetAsyncKeyState",
    "GetForegroundWindow", "GetWindowThreadProcessId", "GetWindowLongPtrW", "SetWindowLongPtrW",
    "CallWindowProcW",
};

namespace {

// Loader structures (x64): PEB -> loader data -> in-memory-order module list. Each list link sits
// at entry + 0x10; the offsets below are from the link.
constexpr u64 PEB_LDR = 0x18;
// The list head lies inside the loader data itself, so its address, not a value read from it,
// marks the end of the walk.
constexpr u64 LDR_IN_MEMORY_ORDER_LIST = 0x20;
// The base is at entry + 0x30 and the link at entry + 0x10, hence 0x20 here. Offsets taken from a
// structure listing need the same 0x10 subtracted.
constexpr u64 LINK_DLL_BASE = 0x20;
constexpr u64 LINK_SIZE_OF_IMAGE = 0x30;  // u32
constexpr u64 LINK_BASE_NAME_LENGTH = 0x48;  // u16, bytes
constexpr u64 LINK_BASE_NAME_BUFFER = 0x50;
constexpr u32 LOADER_WALK_MAX_STEPS = 4096;

// PE32+ headers and the export directory.
constexpr u64 DOS_E_LFANEW = 0x3C;
// Four signature bytes plus the 20-byte file header give 24, or 0x18.
constexpr u64 NT_OPTIONAL_HEADER = 0x18;
// This offset and the next hold for PE32+ images; the 32-bit layout differs, which is why
// module_export tests the magic before using them.
constexpr u64 OPT_NUMBER_OF_RVA_AND_SIZES = 0x6C;
constexpr u64 OPT_EXPORT_DIRECTORY = 0x70;
constexpr u16 PE32_PLUS_MAGIC = 0x20B;
constexpr u64 EXP_NUMBER_OF_FUNCTIONS = 0x14;
constexpr u64 EXP_NUMBER_OF_NAMES = 0x18;
constexpr u64 EXP_ADDRESS_OF_FUNCTIONS = 0x1C;
constexpr u64 EXP_ADDRESS_OF_NAMES = 0x20;
constexpr u64 EXP_ADDRESS_OF_NAME_ORDINALS = 0x24;
constexpr u64 NT_NUMBER_OF_SECTIONS = 0x06;
constexpr u64 NT_SIZE_OF_OPTIONAL_HEADER = 0x14;
constexpr u64 SECTION_HEADER_SIZE = 40;
constexpr u64 SEC_VIRTUAL_SIZE = 8;
constexpr u64 SEC_VIRTUAL_ADDRESS = 12;
constexpr u64 SEC_CHARACTERISTICS = 36;
constexpr u32 SCN_MEM_EXECUTE = 0x20000000;
constexpr u16 MAX_SECTIONS = 96;
// Two modules that forward a name to each other would otherwise recurse without end.
constexpr u8 MAX_FORWARD_DEPTH = 5;
constexpr usize FORWARDER_MAX_BYTES = 256;

// Loaded modules, loader data and the game's cells are read plainly: they are the system's own
// structures in this process, and the loader may change them under us (the walk is bounded).
template <class T>
T load(u64 address) {
    // There is no fault handling here: the caller must have ruled out null and unmapped addresses.
    return *reinterpret_cast<const volatile T*>(uptr(address));
}

// State 1 gives one thread the sole right to write the table. The table may be read once the state
// is 2, and it does not change after that outside the tests' reset.
struct TableState {
    u8 state;  // 0 untried, 1 being resolved, 2 ready, 3 unavailable for good
    Win32Table table;
};
constinit TableState g_table = {};

bool entry_name_matches(u64 link, Str name) {
    u16 bytes = load<u16>(link + LINK_BASE_NAME_LENGTH);
    u64 buffer = load<u64>(link + LINK_BASE_NAME_BUFFER);
    // The stored length counts bytes of UTF-16, so "user32.dll" with 10 characters needs exactly
    // 20. An empty name matches nothing.
    if (buffer == 0 || bytes < 2 || u64(bytes) != 2 * u64(name.len)) return false;
    for (usize i = 0; i < name.len; i++) {
        u16 unit = load<u16>(buffer + 2 * i);
        // Refused before the cast to char, which would cut 0x0175 down to 0x75 and take it for the
        // letter u.
        if (unit >= 128) return false;
        if (ascii_lower(char(unit)) != ascii_lower(name.ptr[i])) return false;
    }
    return true;
}

}  // namespace

Option<u64> game_import(Str name) {
    if (!link_valid()) return None;
    const HostLink& l = link();
    u32 offset = 0;
    // A host table has the last word: a zero slot in it ends the lookup and does not fall back to
    // the built-in offset, which may belong to a different build.
    if (const GameTable* t = game_table()) {
        usize slot = IMPORT_SLOT_COUNT;
        for (usize i = 0; i < IMPORT_SLOT_COUNT; i++)
            if (IMPORT_SLOT_NAMES[i].function == name) { slot = i; break; }
        if (slot == IMPORT_SLOT_COUNT) return None;
        offset = load<u32>(reinterpret_cast<uptr>(&t->import_slots[slot]));
        if (offset == 0) return None;
    } else if (l.game_timestamp == MEASURED_GAME_TIMESTAMP) {
        for (const ImportSlot& row : IMPORT_SLOT_NAMES)
            if (row.function == name) { offset = row.cell_offset; break; }
        if (offset == 0) return None;
    } else {
        return None;
    }
    // The cell is read in place (the guarded readers themselves are resolved through here), so its
    // address must at least be a user-space address: a link without a game base has no cells.
    u64 cell = l.game_base + offset;
    if (l.game_base == 0 || !in_user_range(cell, 8)) return None;
    u64 fn = load<u64>(cell);
    if (fn == 0) return None;
    return fn;
}

namespace {

// The first entry of the loader's memory-order list that `accept` takes (its link address), with
// a bounded walk.
template <class F>
Option<u64> find_loader_entry(u64 peb, F accept) {
    // A zero block address or absent loader data reads as an empty module list, so lookups answer
    // None.
    if (peb == 0) return None;
    u64 ldr = load<u64>(peb + PEB_LDR);
    if (ldr == 0) return None;
    u64 head = ldr + LDR_IN_MEMORY_ORDER_LIST;
    u64 link = load<u64>(head);
    // The list is circular and an empty one points back at its head, which ends the loop at once.
    // The step limit covers a list that changes during the walk and no longer leads back to the
    // head.
    for (u32 step = 0; step < LOADER_WALK_MAX_STEPS && link != 0 && link != head; step++) {
        if (accept(link)) return link;
        // The forward pointer is the first field of a link, so reading at the link's own address
        // moves on.
        link = load<u64>(link);
    }
    return None;
}

}  // namespace

Option<u64> module_base_in(u64 peb, Str name) {
    Option<u64> link = find_loader_entry(
        peb, [&](u64 l) { return load<u64>(l + LINK_DLL_BASE) != 0 && entry_name_matches(l, name); });
    if (!link) return None;
    return load<u64>(*link + LINK_DLL_BASE);
}

Option<u64> module_base(Str name) { return module_base_in(read_peb(), name); }

bool in_executable_section(u64 base, u64 size, u64 address) {
    // Comparing the difference avoids an overflow in base + size. With base 0x1000 and size 0x200,
    // 0x11FF passes and 0x1200 does not.
    if (address < base || address - base >= size) return false;
    if (load<u8>(base) != 'M' || load<u8>(base + 1) != 'Z') return false;
    u32 lfanew = load<u32>(base + DOS_E_LFANEW);
    // Keeps the signature and the file header inside the image before they are read.
    if (u64(lfanew) + NT_OPTIONAL_HEADER >= size) return false;
    u64 nt = base + lfanew;
    if (load<u32>(nt) != 0x00004550) return false;  // "PE\0\0"
    u16 sections = load<u16>(nt + NT_NUMBER_OF_SECTIONS);
    if (sections > MAX_SECTIONS) return false;
    // The section table follows the optional header, whose length varies and is therefore read
    // from the file header.
    u64 table = nt + NT_OPTIONAL_HEADER + load<u16>(nt + NT_SIZE_OF_OPTIONAL_HEADER);
    if (table - base + u64(sections) * SECTION_HEADER_SIZE > size) return false;
    u64 rva = address - base;
    for (u16 i = 0; i < sections; i++) {
        u64 sec = table + u64(i) * SECTION_HEADER_SIZE;
        if (!(load<u32>(sec + SEC_CHARACTERISTICS) & SCN_MEM_EXECUTE)) continue;
        u64 start = load<u32>(sec + SEC_VIRTUAL_ADDRESS);
        // The range is half open: a section at 0x1000 with virtual size 0x500 takes 0x14FF but not
        // 0x1500.
        if (rva >= start && rva - start < load<u32>(sec + SEC_VIRTUAL_SIZE)) return true;
    }
    return false;
}

// Being inside a module's image is not enough: the first module whose range holds the address is
// found, then its section table decides, so an address in its data is refused.
bool address_in_module_code_in(u64 peb, u64 address) {
    Option<u64> link = find_loader_entry(peb, [&](u64 l) {
        u64 base = load<u64>(l + LINK_DLL_BASE);
        return base != 0 && address >= base && address - base < load<u32>(l + LINK_SIZE_OF_IMAGE);
    });
    if (!link) return false;
    return in_executable_section(load<u64>(*link + LINK_DLL_BASE), load<u32>(*link + LINK_SIZE_OF_IMAGE), address);
}

bool address_in_module_code(u64 address) { return address_in_module_code_in(read_peb(), address); }

// Scans the names from the first and does not rely on their being sorted. A match leads from name
// index to ordinal to function address, and a bad ordinal or empty function entry ends the search
// with None.
Option<u64> module_export(u64 base, Str name, u8 depth) {
    if (base == 0 || depth >= MAX_FORWARD_DEPTH) return None;
    if (load<u8>(base) != 'M' || load<u8>(base + 1) != 'Z') return None;
    u64 nt = base + load<u32>(base + DOS_E_LFANEW);
    if (load<u32>(nt) != 0x00004550) return None;  // "PE\0\0"
    u64 opt = nt + NT_OPTIONAL_HEADER;
    if (load<u16>(opt) != PE32_PLUS_MAGIC) return None;
    if (load<u32>(opt + OPT_NUMBER_OF_RVA_AND_SIZES) == 0) return None;
    u32 dir = load<u32>(opt + OPT_EXPORT_DIRECTORY);
    u32 dir_size = load<u32>(opt + OPT_EXPORT_DIRECTORY + 4);
    if (dir == 0 || dir_size == 0) return None;

    u64 exp = base + dir;
    u32 n_functions = load<u32>(exp + EXP_NUMBER_OF_FUNCTIONS);
    u32 n_names = load<u32>(exp + EXP_NUMBER_OF_NAMES);
    u32 functions = load<u32>(exp + EXP_ADDRESS_OF_FUNCTIONS);
    u32 names = load<u32>(exp + EXP_ADDRESS_OF_NAMES);
    u32 ordinals = load<u32>(exp + EXP_ADDRESS_OF_NAME_ORDINALS);
    if (!n_functions || !n_names || !functions || !names || !ordinals) return None;

    for (u32 i = 0; i < n_names; i++) {
        u32 name_rva = load<u32>(base + names + 4 * u64(i));
        if (name_rva == 0) continue;
        u64 text = base + name_rva;
        bool match = true;
        // Stopping at the first difference keeps the comparison from running past the end of a
        // shorter export name. The zero test below then rejects longer ones, such as "SleepEx"
        // when "Sleep" is wanted.
        for (usize k = 0; k < name.len && match; k++) match = load<char>(text + k) == name.ptr[k];
        if (!match || load<char>(text + name.len) != 0) continue;

        // Names and ordinals are parallel arrays, but functions are indexed by ordinal: if name 3
        // has ordinal 7, the address is in functions[7], not functions[3].
        u16 ordinal = load<u16>(base + ordinals + 2 * u64(i));
        if (ordinal >= n_functions) return None;
        u32 fn_rva = load<u32>(base + functions + 4 * u64(ordinal));
        if (fn_rva == 0) return None;
        // An address within the export directory is forwarder text, not code. For a directory at
        // 0x9000 of 0x400 bytes that means 0x9000 to 0x93FF. The sum is taken in 64 bits so that
        // it cannot wrap.
        if (fn_rva >= dir && u64(fn_rva) < u64(dir) + dir_size) return resolve_forwarder(base + fn_rva, u8(depth + 1));
        return base + fn_rva;
    }
    return None;
}

Option<u64> resolve_forwarder(u64 text, u8 depth) {
    char buf[FORWARDER_MAX_BYTES];
    usize n = 0;
    while (n < FORWARDER_MAX_BYTES) {
        char c = load<char>(text + n);
        if (c == 0) break;
        buf[n++] = c;
    }
    Str forward(buf, n);
    if (!utf8_valid(forward)) return None;
    // Splitting at the last dot lets the module part contain dots: "a.b.Func" gives module "a.b"
    // and function "Func".
    isize dot = forward.rfind('.');
    if (dot <= 0) return None;
    Str module = forward.sub(0, usize(dot));
    Str function = forward.sub(usize(dot) + 1);
    if (function.is_empty() || function[0] == '#') return None;  // forwards by ordinal are refused

    char file[FORWARDER_MAX_BYTES + 4];
    mem_copy(file, module.ptr, module.len);
    usize len = module.len;
    // The loader list holds full file names, so "NTDLL" has to become "NTDLL.dll" before the
    // search; the four extra bytes in the buffer are for this suffix.
    if (!(module.len >= 4 && (module.ends_with(".dll") || module.ends_with(".DLL")))) {
        mem_copy(file + len, ".dll", 4);
        len += 4;
    }
    // Finds modules that are already loaded and loads none itself. The depth is passed on
    // unchanged because module_export has already counted this hop.
    Option<u64> m = module_base(Str(file, len));
    if (!m) return None;
    return module_export(*m, function, depth);
}

Option<u64> export_kernel(Str name) {
    // A loaded kernelbase.dll that does not export the name still falls through to kernel32.dll.
    if (Option<u64> kb = module_base("kernelbase.dll"))
        if (Option<u64> f = module_export(*kb, name, 0)) return f;
    if (Option<u64> k32 = module_base("kernel32.dll")) return module_export(*k32, name, 0);
    return None;
}

Option<u64> import_or_kernel_export(Str name) {
    if (Option<u64> f = game_import(name)) return f;
    return export_kernel(name);
}

Option<u64> module_function(Str module, Str function) {
    Option<u64> base = module_base(module);
    if (!base) return None;
    return module_export(*base, function, 0);
}

namespace {

// The addresses are gathered in a local array and copied out after the last one is found, so a
// failure leaves the output untouched.
bool resolve_table(Win32Table& out) {
    Option<u64> user32 = module_base("user32.dll");
    if (!user32) return false;
    u64 fns[WIN32_TABLE_COUNT];
    for (usize i = 0; i < WIN32_TABLE_COUNT; i++) {
        Option<u64> f = i < 7 ? export_kernel(WIN32_TABLE_NAMES[i]) : module_export(*user32, WIN32_TABLE_NAMES[i], 0);
        if (!f) return false;
        fns[i] = *f;
    }
    static_assert(sizeof(Win32Table) == sizeof fns);
    mem_copy(&out, fns, sizeof fns);
    return true;
}

}  // namespace

// One caller moves the state from 0 to 1 and resolves; the others spin until it becomes 2 or 3.
// Nothing called from resolve_table may ask for this table, or that thread would wait for itself.
const Win32Table* win32_table() {
    for (;;) {
        u8 s = atomic_load(&g_table.state);
        if (s == 2) return &g_table.table;
        if (s == 3) return nullptr;
        if (s == 1) {
            cpu_pause();
            continue;
        }
        u8 expected = 0;
        if (!atomic_cas(&g_table.state, expected, u8(1))) continue;
        bool ok = resolve_table(g_table.table);
        // Stored after the table is filled, so a thread that sees 2 finds the addresses in place.
        atomic_store(&g_table.state, u8(ok ? 2 : 3));
    }
}

u8 win32_table_state() { return atomic_load(&g_table.state); }

// Does not go through the table, so it works even when that is unavailable.
void sleep_ms(u32 ms) {
    Option<u64> f = module_function("kernel32.dll", "Sleep");
    if (f) fn_at<SleepWinFn>(*f)(ms);
}

#if defined(QUARN_NATIVE)
// A plain assignment, so no other thread may be using the table; pointers handed out earlier then
// see zeroed entries.
void win32_table_forget() { g_table = {}; }
#endif

}  // namespace quarn_rt
