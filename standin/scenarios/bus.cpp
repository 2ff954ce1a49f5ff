// The bus through the real DLL: the region it creates (or joins) at its fixed address at start-up,
// its mod slot and exports, the heartbeat over frames, its entry function, and unload withdrawing
// the exports while the slot stays. A second mod is simulated by writing a slot directly.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "host/imports.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

// Sets up memory at the bus's first base in a different state for each scenario (untouched,
// another mod's finished region, a foreign block, a header half written), boots the DLL and
// compares what it did with the raw bytes and the log. The preparation has to come before boot,
// because the DLL chooses or makes its region at start-up. The readers at, slot, exports and
// region_ok look at the first base only; a region at the second is judged by its log line and
// magic. What slot and exports return are copies, so a later state needs a new call.
constexpr uint64_t BUS_BASE = 0x515550000000ull;
constexpr uint64_t BUS_SIZE = 0x40000;
// Slot i starts at 0x40 + 88 * i, so slot 1 is at 0x98. Up to the export table at 0x1640 there is
// room for exactly 64 slots.
constexpr uint64_t SLOTS = 0x40, SLOT_SIZE = 88;
constexpr uint64_t EXPORTS = 0x1640, EXPORT_SIZE = 176;
// An area with its own magic at the start; slot 0's words begin 0x40 bytes in.
constexpr uint64_t KEYMASK = 0x3E800;

// Gives a reference straight into the region, for reading and for planting values. Nothing is
// checked: the first base must be committed, or the access faults.
template <class T> T& at(uint64_t off) { return *reinterpret_cast<T*>(BUS_BASE + off); }

// The width bounds the search for the terminator, so a text that fills its whole field is read
// without running into the next one.
std::string field(uint64_t off, size_t width) {
    const char* p = reinterpret_cast<const char*>(BUS_BASE + off);
    return std::string(p, strnlen(p, width));
}

// One mod's slot as it stood when read. A generation of 0 marks a slot no mod has claimed.
struct Slot {
    std::string name, version;
    uint32_t generation;
    uint64_t heartbeat, entry;
};
Slot slot(int i) {
    uint64_t o = SLOTS + i * SLOT_SIZE;
    // The order follows the struct and not memory: the version sits last in the slot, at 72,
    // behind the generation, heartbeat and entry.
    return {field(o, 48), field(o + 72, 16), at<uint32_t>(o + 48), at<uint64_t>(o + 56), at<uint64_t>(o + 64)};
}

// One used entry of the export table; `owner` is the slot index plus one, so slot 0 publishes as
// owner 1.
struct Export {
    uint16_t owner;
    uint8_t kind;
    std::string name, text;
};
// Walks all 512 entries and skips those with owner 0, which are free. The result keeps the table's
// order but not the entries' positions, so gaps don't show.
std::vector<Export> exports() {
    std::vector<Export> out;
    for (int i = 0; i < 512; i++) {
        uint64_t o = EXPORTS + i * EXPORT_SIZE;
        if (at<uint16_t>(o) == 0) continue;
        out.push_back({at<uint16_t>(o), at<uint8_t>(o + 2), field(o + 8, 48), field(o + 56, 120)});
    }
    return out;
}

// Gives each export as owner:kind:name=text followed by a space, the last one too, so an expected
// text must end in a space.
std::string describe(const std::vector<Export>& ex) {
    std::string s;
    for (const Export& e : ex) s += strf("%u:%u:%s=%s ", e.owner, e.kind, e.name.c_str(), e.text.c_str());
    return s;
}

using EntryFn = int32_t (*)(uint32_t, const uint8_t*, uint64_t, const uint8_t*, uint64_t, uint8_t*, uint64_t, uint64_t*);

// Calls the DLL through the address its slot publishes, with a name and no second input. The
// length is preset to 99, so a 0 found afterwards was written by the callee. The output bytes
// themselves are dropped.
int32_t call_entry(uint64_t entry, uint32_t code, const std::string& name, uint64_t* out_len) {
    uint8_t out[16];
    *out_len = 99;
    return reinterpret_cast<EntryFn>(entry)(code, reinterpret_cast<const uint8_t*>(name.data()), name.size(), nullptr, 0,
                                            out, sizeof(out), out_len);
}

// Compares whole messages, so the counts and slot numbers in an expected line have to match
// exactly.
bool has_line(const std::vector<std::string>& m, const std::string& line) {
    for (const std::string& x : m)
        if (x == line) return true;
    return false;
}

// The allocation must begin at the base itself, which rules out a larger block that merely spans
// the address, and its pages must be committed with plain read-write protection for the full size.
bool region_ok() {
    MEMORY_BASIC_INFORMATION m{};
    if (!VirtualQuery(reinterpret_cast<void*>(BUS_BASE), &m, sizeof(m))) return false;
    return m.State == MEM_COMMIT && m.Protect == PAGE_READWRITE && uint64_t(m.AllocationBase) == BUS_BASE &&
           m.RegionSize >= BUS_SIZE;
}

}  // namespace

// Follows one mod from start-up to after unload in a region of its own. The steps build on each
// other: the entry address read here is called again once the DLL has unloaded.
SCENARIO(bus_creates_region_and_publishes) {
    boot();
    run_frames(1);
    std::vector<std::string> m = log_messages(log_text());
    check(region_ok(), "the region is committed read-write at 0x515550000000");
    check(std::memcmp(reinterpret_cast<void*>(BUS_BASE), "QUARBUS1", 8) == 0, "magic QUARBUS1");
    check(at<uint32_t>(8) == 1 && at<uint32_t>(0xC) == BUS_SIZE && at<uint32_t>(0x18) == 1,
          "version 1, size 0x40000, ready 1");
    check(at<uint64_t>(0x20) == 1, "next event sequence 1");
    Slot s = slot(0);
    check_text(s.name, "quarn-brennik", "slot 0 carries the mod's name");
    check_text(s.version, "0.1.1", "and its version");
    check(s.generation == 1, "generation 1 (got %u)", s.generation);
    uint64_t base = uint64_t(dll().module);
    // The upper bound is a loose 256 MB above the module's base, not the DLL's real size.
    check(s.entry > base && s.entry < base + 0x10000000, "the entry lies in the DLL (0x%llx)", (unsigned long long)s.entry);
    check(slot(1).generation == 0, "no other slot is used");
    std::vector<Export> ex = exports();
    check_text(describe(ex), "1:3:menu=Brennik 1:4:pad_host=3 1:4:pad_chord=View + DPadDown;600 1:5:speech_host=1 ",
               "the four exports in order");
    check(has_line(m, "bus: at 0x515550000000, mod slot 0 (generation 1), 4 export(s); 0 other mod(s) running"),
          "the attachment's log line");

    uint64_t beat = slot(0).heartbeat;
    clock::advance_ms(500);
    run_frames(3);
    uint64_t later = slot(0).heartbeat;
    // Strictly more than 500, since the three frames have to move the clock on as well.
    check(later > beat + 500, "the heartbeat advances over frames (%llu -> %llu)", (unsigned long long)beat,
          (unsigned long long)later);
    check(later == clock::now_ms(), "and stands at the DLL's clock after the last frame");

    uint64_t len = 0;
    // The 0 says only that the name was queued. That no such action exists comes out when the next
    // frame runs the queue, hence the frame before the log is read.
    check(call_entry(s.entry, 3, "no-such-action", &len) == 0 && len == 0, "entry code 3 queues any name");
    run_frames(1);
    check(has_line(log_messages(log_text()), "no action `no-such-action` to run"),
          "the next tick reports the unknown name");
    check(call_entry(s.entry, 1, "missing", &len) == -1 && len == 0, "a call of an unknown command answers -1");

    at<uint64_t>(KEYMASK) = 0x314D484352415551ull;  // "QUARCHM1"
    // A non-zero word planted in slot 0's part, so that the 0 expected after unload can only come
    // from the DLL clearing it.
    at<uint64_t>(KEYMASK + 0x40) = 0xFF;
    check(dll().unload() == 0, "unload");
    check(exports().empty(), "unload withdraws every export");
    check(at<uint64_t>(KEYMASK + 0x40) == 0, "and clears the slot's key-mask words");
    check(slot(0).generation == 1 && slot(0).name == "quarn-brennik", "the slot stays claimed");
    // Read after unload, so a last beat written while unloading would not count as a beat from a
    // later frame.
    uint64_t stopped = slot(0).heartbeat;
    clock::advance_ms(100);
    run_frames(2);
    check(slot(0).heartbeat == stopped, "no heartbeat after unload");
    // `s` was copied before unload, and the answer -4 differs from the -1 that a running mod gives
    // for the same name.
    check(call_entry(s.entry, 1, "missing", &len) == -4, "a call after unload answers -4");
}

SCENARIO(bus_joins_region_of_another_mod) {
    // Another mod made the region first and runs in slot 0 with a menu export.
    void* got = VirtualAlloc(reinterpret_cast<void*>(BUS_BASE), BUS_SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    // VirtualAlloc with a fixed address gives null when the range is taken, so this shows the
    // planted region really is where the DLL will look.
    check(uint64_t(got) == BUS_BASE, "the other mod's region at the first base");
    std::memcpy(reinterpret_cast<void*>(BUS_BASE), "QUARBUS1", 8);
    at<uint32_t>(8) = 1;
    at<uint32_t>(0xC) = BUS_SIZE;
    // A value a new region would not have (that starts at 1), so a DLL that wrote the header again
    // would be noticed.
    at<uint64_t>(0x20) = 77;
    std::strcpy(reinterpret_cast<char*>(BUS_BASE + SLOTS), "other-mod");
    // Generation 3 tells this slot apart from one the DLL claims for the first time, which gets 1.
    at<uint32_t>(SLOTS + 48) = 3;
    // A beat at the present clock, for a mod that the expected log line counts as running.
    at<uint64_t>(SLOTS + 56) = clock::now_ms();
    at<uint16_t>(EXPORTS) = 1;
    at<uint8_t>(EXPORTS + 2) = 3;
    std::strcpy(reinterpret_cast<char*>(BUS_BASE + EXPORTS + 8), "menu");
    // The ready word comes last, once the header, slot and export are in place. Fresh pages are
    // zero, so the other slots and entries read as free.
    at<uint32_t>(0x18) = 1;

    // The DLL asks the memory query through the game's imports, as the game's loader fills them.
    fill_imports({IMPORT_VIRTUAL_QUERY_EX, IMPORT_GET_CURRENT_PROCESS});
    boot();
    run_frames(1);
    print_block("log", log_text());
    std::vector<std::string> m = log_messages(log_text());
    Slot s = slot(1);
    check_text(s.name, "quarn-brennik", "the DLL takes the next free slot");
    check(s.generation == 1, "generation 1");
    check(slot(0).generation == 3 && slot(0).name == "other-mod", "the other mod's slot is untouched");
    check(has_line(m, "bus: at 0x515550000000, mod slot 1 (generation 1), 4 export(s); 1 other mod(s) running"),
          "it counts the other mod running");
    std::vector<Export> ex = exports();
    // One planted export and the DLL's four make five; owner 2 is slot 1 plus one.
    check(ex.size() == 5 && ex[0].owner == 1 && ex[1].owner == 2, "its exports follow the other mod's: %s",
          describe(ex).c_str());
    check(at<uint64_t>(0x20) == 77, "joining leaves the event sequence alone");
    check(dll().unload() == 0, "unload");
    ex = exports();
    check(ex.size() == 1 && ex[0].owner == 1, "unload withdraws only this mod's exports");
}

SCENARIO(bus_skips_foreign_region) {
    // Something else holds the first base with another magic: the DLL makes its region at the second.
    void* got = VirtualAlloc(reinterpret_cast<void*>(BUS_BASE), BUS_SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    check(uint64_t(got) == BUS_BASE, "a foreign block at the first base");
    // Only the magic differs from zeroed memory, so it is what marks the block as foreign.
    std::memcpy(reinterpret_cast<void*>(BUS_BASE), "FOREIGN1", 8);
    fill_imports({IMPORT_VIRTUAL_QUERY_EX, IMPORT_GET_CURRENT_PROCESS});
    boot();
    run_frames(1);
    std::vector<std::string> m = log_messages(log_text());
    check(has_line(m, "bus: at 0x515560000000, mod slot 0 (generation 1), 4 export(s); 0 other mod(s) running"),
          "the region is made at the second base");
    check(std::memcmp(reinterpret_cast<void*>(BUS_BASE), "FOREIGN1", 8) == 0, "the foreign block is left alone");
    // The second base lies 0x10000000 above the first. It is addressed directly because the
    // helpers read the first base only.
    check(std::memcmp(reinterpret_cast<void*>(BUS_BASE + 0x10000000), "QUARBUS1", 8) == 0, "QUARBUS1 at the second");
}

namespace {

// Another mod has reserved the first base and written the magic, but not the rest of the header.
void region_being_made() {
    // The pages come zeroed, so the ready word at 0x18 reads 0 until finish_region sets it.
    void* got = VirtualAlloc(reinterpret_cast<void*>(BUS_BASE), BUS_SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    check(uint64_t(got) == BUS_BASE, "the other mod's region at the first base");
    std::memcpy(reinterpret_cast<void*>(BUS_BASE), "QUARBUS1", 8);
}
// The release store comes last: a reader on another thread that loads ready as 1 with acquire
// order also sees the version, size and sequence. No slot is filled in, so the DLL can still take
// slot 0.
void finish_region() {
    at<uint32_t>(8) = 1;
    at<uint32_t>(0xC) = BUS_SIZE;
    at<uint64_t>(0x20) = 1;
    __atomic_store_n(&at<uint32_t>(0x18), 1u, __ATOMIC_RELEASE);
}

// False for memory that is free or only reserved; committed memory at the second base counts
// whoever made it.
bool second_base_used() {
    MEMORY_BASIC_INFORMATION m{};
    return VirtualQuery(reinterpret_cast<void*>(BUS_BASE + 0x10000000), &m, sizeof(m)) && m.State == MEM_COMMIT;
}

}  // namespace

// The maker has to be running before boot, since boot waits in real time for the header and this
// thread can't finish it meanwhile.
SCENARIO(bus_waits_for_a_region_being_made) {
    region_being_made();
    fill_imports({IMPORT_VIRTUAL_QUERY_EX, IMPORT_GET_CURRENT_PROCESS});
    // The other mod finishes its header 300 ms later, on its own thread.
    void* maker = spawn([] {
        Sleep(300);
        finish_region();
    });
    boot();
    run_frames(1);
    check(join(maker), "the other mod finished its header");
    std::vector<std::string> m = log_messages(log_text());
    check(has_line(m, "bus: at 0x515550000000, mod slot 0 (generation 1), 4 export(s); 0 other mod(s) running"),
          "the DLL waited for the region being made and joined it");
    check(!second_base_used(), "no second region was made at the next base");
    // The helper reads the first base, so the name also proves which region was joined.
    check(slot(0).name == "quarn-brennik", "its slot is in that region");
}

SCENARIO(bus_attaches_later_when_start_up_found_none) {
    // The header stays unfinished for the whole start-up wait: the DLL starts without the bus ...
    region_being_made();
    fill_imports({IMPORT_VIRTUAL_QUERY_EX, IMPORT_GET_CURRENT_PROCESS});
    // Nobody finishes the header here, so boot comes back only after its wait has run out.
    boot();
    run_frames(1);
    std::vector<std::string> m = log_messages(log_text());
    check(has_line(m, "bus: not available (NoAddress); events and exports stay inside this mod"),
          "start-up finds only a region that never became ready");
    check(!second_base_used(), "and makes no region of its own elsewhere");
    check(slot(0).generation == 0, "no slot is claimed");

    // ... and joins once the region is ready, at its next look.
    finish_region();
    // Ten frames move the clock by less than the second between looks, so the finished region must
    // still be unclaimed.
    run_frames(10);
    check(slot(0).generation == 0, "it looks again only after a second");
    clock::advance_ms(1000);
    run_frames(2);
    // `m` holds the log as it was before the region became ready, so it has to be read again.
    m = log_messages(log_text());
    check(has_line(m, "bus: at 0x515550000000, mod slot 0 (generation 1), 4 export(s); 0 other mod(s) running"),
          "the later look joins the bus");
    // Equality with the clock shows that the last frame wrote the beat, so the late slot is kept
    // up and not merely claimed.
    check(slot(0).name == "quarn-brennik" && slot(0).heartbeat == clock::now_ms(), "and the slot beats from then on");
    check(exports().size() == 4, "with its exports published (%s)", describe(exports()).c_str());
}
