/*
 * Lets the mods loaded in one game process share a block of memory found or allocated at one of a
 * few fixed addresses. bus_attach finds or makes the block, caches its address and claims a slot;
 * if that fails it stores its arguments for bus_retry_attach. The resulting attachment is what
 * publishing, heartbeats, event reading and detaching work through, while the input, pad and tap
 * functions need only the cached region. Slot claims, exports and the event ring are handled under
 * the region's lock; heartbeats and the input words are single atomic words written without it.
 */
#include "quarn-rt/bus.h"

#include "base/atomic.h"
#include "base/fmt.h"
#include "base/mem.h"
#include "base/utf8.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/win32.h"

namespace quarn_rt {

namespace {

// Address of the region, 0 until one is found. Once it is set, bus_find returns it without
// querying memory again.
constinit u64 g_cached_region = 0;
constinit u64 g_virtual_alloc = 0;

constexpr u32 MEM_RESERVE_COMMIT = 0x3000;
constexpr u32 PAGE_READWRITE_PROT = 4;
// Windows protection bits: 0xCC covers read-write and write-copy with their executable forms, 0xF0
// the four executable protections.
constexpr u32 PAGE_WRITABLE_MASK = 0xCC;
constexpr u32 PAGE_EXECUTABLE_MASK = 0xF0;

// Holds the region's lock for one scope. Functions here close that scope before calling another
// that locks, as bus_join does before bus_publish_exports.
struct BusLock {
    BusRegion* r;
    explicit BusLock(BusRegion* region) : r(region) { host_lock(&r->lock); }
    ~BusLock() { host_unlock(&r->lock); }
};

// Committed, no guard bit, writable, starting exactly at `base` and at least the region's size.
bool usable_at(const RegionInfo& m, u64 base) {
    return m.committed == 1 && (m.protect & PAGE_GUARD) == 0 && (m.protect & PAGE_WRITABLE_MASK) != 0 &&
           m.base == base && m.size >= BUS_SIZE;
}

bool header_ok(const BusRegion* r) {
    return atomic_load(&r->magic) == BUS_MAGIC && atomic_load(&r->ready) == 1 && atomic_load(&r->version) == 1;
}

// The words are touched only when the keymask area carries its own magic. Each is cleared
// atomically, but the set as a whole is not.
void clear_keymask_words(BusRegion* r, u64 slot) {
    if (atomic_load(&r->keymask_magic) != KEYMASK_MAGIC) return;
    for (u64& w : r->keymask[slot].keys) atomic_store(&w, u64(0));
}

}  // namespace

// Needs no terminator: a full field yields all `width` bytes. Text that is not valid UTF-8 comes
// back empty. The result points into the field, so callers copy it into a String while they still
// hold the lock.
Str fixed_field_str(const char* field, usize width) {
    usize n = 0;
    while (n < width && field[n] != 0) n++;
    Str s(field, n);
    return utf8_valid(s) ? s : Str();
}

// Zeroing the whole field first leaves no tail of a longer old text, and stopping at width - 1
// keeps a terminator: a 48-byte field takes at most 47 bytes. `text` must not point into `field`,
// which is wiped before the copy.
void write_fixed_field(char* field, usize width, Str text) {
    mem_set(field, 0, width);
    if (width == 0) return;
    Str cut = utf8_cut(text, width - 1);
    mem_copy(field, cut.ptr, cut.len);
}

bool slot_alive(const ModSlot& s, u64 now_ms) {
    // A heartbeat of 0 is a holder that unloaded (or never beat).
    if (s.generation == 0 || s.heartbeat == 0) return false;
    // A heartbeat later than `now_ms` counts as age 0, so a beat stamped just after the caller
    // read its clock does not underflow into a huge age.
    u64 age = now_ms > s.heartbeat ? now_ms - s.heartbeat : 0;
    return age < MOD_ALIVE_MS;
}

// Expects zeroed memory, as a fresh VirtualAlloc gives, because slots, exports and ring are left
// as they are. Sequences start at 1 so that an unused ring slot, with seq 0, never matches an
// event. `ready` is stored last: other mods wait for it before using the rest.
void bus_region_init(BusRegion* r) {
    r->magic = BUS_MAGIC;
    r->version = 1;
    r->size = u32(BUS_SIZE);
    r->next_event_seq = 1;
    atomic_store(&r->ready, u32(1));
}

void bus_set_cached(BusRegion* r) { atomic_store(&g_cached_region, u64(uptr(r))); }

Option<BusRegion*> bus_find() {
    u64 cached = atomic_load(&g_cached_region);
    if (cached) return reinterpret_cast<BusRegion*>(uptr(cached));
    for (u64 base : BUS_BASES) {
        RegionInfo m = query_memory(base);
        // 2 means the memory query itself is unavailable, so no other base could be checked
        // either.
        if (m.committed == 2) return None;
        if (!usable_at(m, base)) continue;
        BusRegion* r = reinterpret_cast<BusRegion*>(uptr(base));
        if (!header_ok(r)) continue;
        bus_set_cached(r);
        return r;
    }
    return None;
}

Option<u32*> bus_tap_claim() {
    Option<BusRegion*> r = bus_find();
    if (!r) return None;
    u64* magic = &(*r)->tap_magic;
    u64 m = atomic_load(magic);
    if (m == 0) {
        u64 expected = 0;
        // When the exchange loses, `expected` holds the value that was there; another claimant
        // having written the same magic is still success. Any other nonzero value leaves the taps
        // to whoever set it.
        if (!atomic_cas(magic, expected, TAP_MAGIC) && expected != TAP_MAGIC) return None;
    } else if (m != TAP_MAGIC) {
        return None;
    }
    return (*r)->taps;
}

// Stopped mods are listed too, marked not alive; only slots never claimed are left out.
Vec<BusModInfo> bus_list_mods(BusRegion* r, u64 now_ms) {
    Vec<BusModInfo> out;
    BusLock lock(r);
    for (const ModSlot& s : r->slots) {
        if (s.generation == 0) continue;
        out.push(BusModInfo{String(fixed_field_str(s.name, 48)), String(fixed_field_str(s.version, 16)),
                            slot_alive(s, now_ms)});
    }
    return out;
}

Vec<BusExportInfo> bus_list_exports(BusRegion* r, u64 now_ms) {
    Vec<BusExportInfo> out;
    BusLock lock(r);
    for (const BusExport& e : r->exports) {
        // `owner` is the slot index plus one, with 0 for a free entry: owner 3 means slots[2] and
        // is reported as slot 2. The range check keeps a bad value in shared memory from indexing
        // outside the slots.
        if (e.owner < 1 || e.owner > BUS_MOD_SLOTS) continue;
        const ModSlot& s = r->slots[e.owner - 1];
        out.push(BusExportInfo{String(fixed_field_str(s.name, 48)), String(fixed_field_str(e.name, 48)),
                               String(fixed_field_str(e.text, 120)), slot_alive(s, now_ms), e.kind,
                               u16(e.owner - 1)});
    }
    return out;
}

// Replaces this mod's whole set under one lock, so lock holders see the old set or the new one. An
// empty list withdraws everything. The result is below the number of items when the table fills
// up.
usize bus_publish_exports(const BusAttachment& a, const Vec<ExportEntry>& items) {
    if (!a.attached || !a.region) return 0;
    BusRegion* r = a.region;
    u16 owner = u16(a.slot + 1);
    BusLock lock(r);
    for (BusExport& e : r->exports)
        if (e.owner == owner) e.owner = 0;
    usize written = 0;
    usize at = 0;
    for (const ExportEntry& item : items) {
        while (at < BUS_EXPORTS && r->exports[at].owner != 0) at++;
        if (at == BUS_EXPORTS) break;
        BusExport& e = r->exports[at];
        e.owner = owner;
        e.kind = item.kind;
        write_fixed_field(e.name, sizeof(e.name), item.name.str());
        write_fixed_field(e.text, sizeof(e.text), item.text.str());
        written++;
    }
    return written;
}

// Swaps this mod's first export of kind 3 with the earliest one of that kind in the table. If
// another mod's is at 2 and this one's at 5, they trade places, owner included. Returns false when
// there is none to move or it is already first.
bool bus_menu_export_first(const BusAttachment& a) {
    if (!a.attached || !a.region) return false;
    BusRegion* r = a.region;
    u16 owner = u16(a.slot + 1);
    BusLock lock(r);
    usize mine = BUS_EXPORTS, first = BUS_EXPORTS;
    for (usize i = 0; i < BUS_EXPORTS; i++) {
        const BusExport& e = r->exports[i];
        if (e.kind != 3 || e.owner < 1 || e.owner > BUS_MOD_SLOTS) continue;
        if (first == BUS_EXPORTS) first = i;
        if (e.owner == owner) { mine = i; break; }
    }
    if (mine == BUS_EXPORTS || first >= mine) return false;
    BusExport tmp;
    mem_copy(&tmp, &r->exports[first], sizeof(BusExport));
    mem_copy(&r->exports[first], &r->exports[mine], sizeof(BusExport));
    mem_copy(&r->exports[mine], &tmp, sizeof(BusExport));
    return true;
}

void bus_heartbeat(const BusAttachment& a, u64 now_ms) {
    if (!a.attached || !a.region) return;
    __atomic_store_n(&a.region->slots[a.slot].heartbeat, now_ms, __ATOMIC_RELAXED);
}

void bus_detach(const BusAttachment& a) {
    if (!a.attached || !a.region) return;
    // Done before the lock below is taken, since publishing takes the same lock. Name and
    // generation stay in the slot so that bus_join can recognise it when the mod returns.
    bus_publish_exports(a, Vec<ExportEntry>());
    {
        // No other mod calls into this copy once it is gone, nor counts it as running.
        BusLock lock(a.region);
        ModSlot& s = a.region->slots[a.slot];
        s.entry = 0;
        s.heartbeat = 0;
    }
    clear_keymask_words(a.region, a.slot);
}

BusAttachment bus_join(BusRegion* r, Str mod_name, Str version, u64 entry, const Vec<ExportEntry>& exports,
                       u64 now_ms) {
    BusAttachment a;
    u64 slot = BUS_MOD_SLOTS;
    u32 generation = 0;
    host_lock(&r->lock);
    // The same mod started again takes its old slot back; a copy of it that still beats keeps its
    // own, and this one takes a free slot.
    for (usize i = 0; i < BUS_MOD_SLOTS && slot == BUS_MOD_SLOTS; i++)
        if (r->slots[i].generation != 0 && !slot_alive(r->slots[i], now_ms) &&
            fixed_field_str(r->slots[i].name, 48).eq(mod_name))
            slot = i;
    for (usize i = 0; i < BUS_MOD_SLOTS && slot == BUS_MOD_SLOTS; i++)
        if (r->slots[i].generation == 0) slot = i;
    if (slot == BUS_MOD_SLOTS) {
        host_unlock(&r->lock);
        log_line("bus: every mod slot is taken; events and exports stay inside this mod");
        return a;
    }
    ModSlot& s = r->slots[slot];
    write_fixed_field(s.name, sizeof(s.name), mod_name);
    write_fixed_field(s.version, sizeof(s.version), version);
    // A generation of 0 marks a slot never used, so a wrap from 0xFFFFFFFF goes to 1.
    generation = s.generation + 1;
    if (generation == 0) generation = 1;
    s.generation = generation;
    // Set before the lock is released; otherwise a second copy joining with the same name would
    // see a stopped holder and take this slot.
    s.heartbeat = now_ms;
    s.entry = entry;
    host_unlock(&r->lock);
    // A reused slot may still carry the key words of its previous holder.
    clear_keymask_words(r, slot);
    a.attached = true;
    a.slot = slot;
    a.region = r;
    usize published = bus_publish_exports(a, exports);
    if (published < exports.len()) log_args("bus: only {} of {} exports fit", published, exports.len());
    usize others = 0;
    {
        // Every other live slot counts, a second copy of this mod too.
        BusLock lock(r);
        for (usize i = 0; i < BUS_MOD_SLOTS; i++)
            if (i != slot && slot_alive(r->slots[i], now_ms)) others++;
    }
    log_args("bus: at {:#x}, mod slot {} (generation {}), {} export(s); {} other mod(s) running", u64(uptr(r)),
             slot, generation, published, others);
    {
        BusLock lock(r);
        // Reading starts at the next event to be raised; events already in the ring are not
        // delivered to a newcomer.
        a.last_seq = r->next_event_seq;
    }
    return a;
}

namespace {

enum class Seen : u8 { Joined, Next, Stop };

// Looks at the block at `base`: a ready bus is joined; one whose magic is ours but that is not
// ready yet is another mod making the bus, waited on (when `may_wait`) and never passed over for
// the next base; a block that never gets a header within BUS_JOIN_ATTEMPTS ms, or holds another
// magic or version, is passed over.
Seen examine(u64 base, bool may_wait, BusRegion*& out, Str& failure) {
    RegionInfo m = query_memory(base);
    if (m.committed == 2) {
        failure = "NoImports";
        return Seen::Stop;
    }
    if (!usable_at(m, base)) return Seen::Next;
    BusRegion* r = reinterpret_cast<BusRegion*>(uptr(base));
    // Without waiting there is a single look and no sleep, so a retry does not stall its caller.
    u32 limit = may_wait ? BUS_READY_WAIT_ATTEMPTS : 1;
    for (u32 attempt = 0; attempt < limit; attempt++) {
        u64 magic = atomic_load(&r->magic);
        if (magic != 0 && magic != BUS_MAGIC) return Seen::Next;
        if (magic == BUS_MAGIC && atomic_load(&r->ready) == 1) {
            if (atomic_load(&r->version) != 1) return Seen::Next;
            out = r;
            return Seen::Joined;
        }
        if (magic == 0 && attempt + 1 >= BUS_JOIN_ATTEMPTS) return Seen::Next;
        if (attempt + 1 < limit) host_sleep(1);
    }
    // The magic is ours but `ready` never came. Stopping here keeps this mod from making a second
    // bus at another base while the first may still be completed.
    if (atomic_load(&r->magic) != BUS_MAGIC) return Seen::Next;
    failure = "NoAddress";
    return Seen::Stop;
}

// A bus at any base is looked for before one is made, so that mods starting in either order
// meet on one region; then the first base where the allocation succeeds gets a new region. A base
// whose allocation fails is examined again (another mod may have made the bus there meanwhile).
BusRegion* find_or_make(bool may_wait, Str& failure) {
    failure = "NoAddress";
    BusRegion* found = nullptr;
    for (u64 base : BUS_BASES) {
        Seen seen = examine(base, may_wait, found, failure);
        if (seen == Seen::Joined) return found;
        if (seen == Seen::Stop) {
            if (failure.eq("NoAddress")) return nullptr;
            break;  // without the memory query only the allocation can tell
        }
    }
    failure = "NoAddress";
    Option<u64> alloc = cached_game_import(&g_virtual_alloc, "VirtualAlloc");
    for (u64 base : BUS_BASES) {
        if (alloc) {
            // The allocation decides a race between mods: only one can get a given address, and
            // that one initialises the region. A null or different result means the base was not
            // won, and examine looks at what is there.
            void* got = fn_at<VirtualAllocFn>(*alloc)(reinterpret_cast<void*>(uptr(base)), BUS_SIZE,
                                                      MEM_RESERVE_COMMIT, PAGE_READWRITE_PROT);
            if (u64(uptr(got)) == base) {
                found = reinterpret_cast<BusRegion*>(uptr(base));
                bus_region_init(found);
                return found;
            }
        }
        Seen seen = examine(base, may_wait, found, failure);
        if (seen == Seen::Joined) return found;
        if (seen == Seen::Stop) return nullptr;
    }
    return nullptr;
}

// What a mod that found no bus at start-up tries again with.
struct Retry {
    bool armed;
    u64 next_ms;
    String name;
    String version;
    u64 entry;
    Vec<ExportEntry> exports;
};
QUARN_NO_DESTROY constinit Retry g_retry = {};

}  // namespace

BusAttachment bus_attach(Str mod_name, Str version, u64 entry, const Vec<ExportEntry>& exports, u64 now_ms) {
    Str failure;
    BusRegion* found = find_or_make(true, failure);
    if (!found) {
        log_args("bus: not available ({}); events and exports stay inside this mod", failure);
        g_retry.armed = true;
        g_retry.next_ms = now_ms + BUS_RETRY_MS;
        g_retry.name = String(mod_name);
        g_retry.version = String(version);
        g_retry.entry = entry;
        g_retry.exports.clear();
        for (const ExportEntry& e : exports) g_retry.exports.push(ExportEntry{String(e.name.str()), e.kind, String(e.text.str())});
        return BusAttachment();
    }
    // Disarmed before joining, so a bus whose slots are all taken is not retried. The region is
    // cached even then, and the functions that need no slot still work.
    g_retry.armed = false;
    bus_set_cached(found);
    return bus_join(found, mod_name, version, entry, exports, now_ms);
}

void bus_retry_attach(BusAttachment& a, u64 now_ms) {
    if (a.attached || !g_retry.armed || now_ms < g_retry.next_ms) return;
    // Moved forward before the search, so a failing search runs at most once per BUS_RETRY_MS.
    g_retry.next_ms = now_ms + BUS_RETRY_MS;
    Str failure;
    BusRegion* found = find_or_make(false, failure);
    if (!found) return;
    g_retry.armed = false;
    bus_set_cached(found);
    a = bus_join(found, g_retry.name.str(), g_retry.version.str(), g_retry.entry, g_retry.exports, now_ms);
}

void bus_retry_forget() { g_retry.armed = false; }

Vec<BusEvent> bus_read_events(BusAttachment& a, u64& lost) {
    Vec<BusEvent> out;
    lost = 0;
    if (!a.attached || !a.region) return out;
    BusRegion* r = a.region;
    BusLock lock(r);
    u64 end = r->next_event_seq;
    u64 last = a.last_seq;
    u64 start = last;
    // When the reader falls behind by more than the ring holds, the oldest events are gone: with
    // `end` at last + BUS_RING + 5, reading starts at last + 5 and `lost` is 5.
    if (end > last && end - last > BUS_RING) {
        start = end - BUS_RING;
        lost = end - last - BUS_RING;
    }
    for (u64 n = start; n < end; n++) {
        const BusEventSlot& e = r->ring[n % BUS_RING];
        // A slot whose sequence is not the expected one holds some other event or none; it is
        // skipped without being added to `lost`.
        if (e.seq != n) continue;
        BusEvent ev;
        if (e.sender >= 1 && e.sender <= BUS_MOD_SLOTS) ev.sender = String(fixed_field_str(r->slots[e.sender - 1].name, 48));
        ev.name = String(fixed_field_str(e.name, 48));
        // The length comes from shared memory, so it is clamped to the payload array.
        usize len = e.payload_len < BUS_PAYLOAD_MAX ? e.payload_len : BUS_PAYLOAD_MAX;
        for (usize i = 0; i < len; i++) ev.payload.push(e.payload[i]);
        out.push(move(ev));
    }
    a.last_seq = end;
    return out;
}

void bus_raise_input_hold(u64 until, u64 now_ms) {
    Option<BusRegion*> r = bus_find();
    if (!r) return;
    u64 cap = now_ms + INPUT_HOLD_MAX_AHEAD_MS;
    // The maximum means a shorter request never cuts short a hold already in force; the cap limits
    // how far ahead one call can push it.
    atomic_fetch_max(&(*r)->input_hold_until, until < cap ? until : cap);
}

bool bus_input_held(u64 now_ms) {
    Option<BusRegion*> r = bus_find();
    if (!r) return false;
    u64 until = atomic_load(&(*r)->input_hold_until);
    // A time further ahead than the cap is treated as no hold, so a stray value cannot block input
    // indefinitely.
    return until > now_ms && until - now_ms <= INPUT_HOLD_MAX_AHEAD_MS;
}

void bus_share_pad(u64 now_ms, u16 buttons) {
    Option<BusRegion*> r = bus_find();
    if (!r) return;
    // Time and buttons share one word, so a reader never pairs new buttons with an old time. The
    // shift leaves 48 bits for the time.
    __atomic_store_n(&(*r)->shared_pad_word, (now_ms << 16) | buttons, __ATOMIC_RELAXED);
}

u16 bus_shared_pad_buttons(u64 now_ms) {
    Option<BusRegion*> r = bus_find();
    if (!r) return 0;
    u64 w = __atomic_load_n(&(*r)->shared_pad_word, __ATOMIC_RELAXED);
    if (w == 0) return 0;
    u64 stamp = w >> 16;
    u64 now48 = now_ms & ((u64(1) << 48) - 1);
    // `now_ms` is cut to the same 48 bits before comparing. A stamp later than it, say 1003
    // against 1000, wraps to a huge difference and reads as no buttons.
    return now48 - stamp <= PAD_SHARE_WINDOW_MS ? u16(w & 0xFFFF) : 0;
}

Str bus_call_failure_text(BusCallFailure f) {
    switch (f) {
        case BusCallFailure::None: return "done";
        case BusCallFailure::NoSuchMod: return "no such mod on the bus";
        case BusCallFailure::NotAlive: return "the mod is not running";
        case BusCallFailure::NoEntry: return "the mod has no entry";
        case BusCallFailure::NotCode: return "the mod's entry is not in a loaded module's code";
        case BusCallFailure::Refused: return "the mod refused the request";
    }
    return "?";
}

namespace {

constexpr u64 NO_SLOT = ~u64(0);

// The slot named `target`: `slot` when given, else the first used one of that name.
BusCallResult call_named(BusRegion* r, u64 slot, Str target, u32 code, Str name, u64 now_ms) {
    BusCallResult out;
    u64 entry = 0;
    {
        BusLock lock(r);
        // A live slot of that name wins over a stopped one before it (a copy that unloaded
        // keeps its slot and name).
        const ModSlot* found = nullptr;
        for (u64 i = 0; i < BUS_MOD_SLOTS; i++) {
            const ModSlot& s = r->slots[i];
            // A given slot must still carry the target's name, because another mod may have
            // claimed it since the caller listed it. A stopped match is remembered so that the
            // failure is NotAlive and not NoSuchMod.
            if ((slot != NO_SLOT && slot != i) || s.generation == 0 || !fixed_field_str(s.name, 48).eq(target)) continue;
            if (!found) found = &s;
            if (slot_alive(s, now_ms)) {
                found = &s;
                break;
            }
        }
        if (!found) out.failure = BusCallFailure::NoSuchMod;
        else if (!slot_alive(*found, now_ms)) out.failure = BusCallFailure::NotAlive;
        else if (found->entry == 0) out.failure = BusCallFailure::NoEntry;
        else entry = found->entry;
    }
    if (!out.ok()) return out;
    // The entry is called after the lock is released, so the called mod can use bus functions that
    // take it. The address comes from shared memory, so it must lie in executable module code
    // before it is jumped to.
    RegionInfo m = query_memory(entry);
    bool executable = m.committed == 1 && (m.protect & PAGE_GUARD) == 0 && (m.protect & PAGE_EXECUTABLE_MASK) != 0;
    if (!executable || !address_in_module_code(entry)) {
        out.failure = BusCallFailure::NotCode;
        return out;
    }
    // Gives the entry somewhere to write a reply, which is not passed on; only the return code
    // reaches the caller, and any nonzero code counts as Refused.
    u8 buffer[16];
    u64 out_len = 0;
    out.code = fn_at<BusEntryFn>(entry)(code, reinterpret_cast<const u8*>(name.ptr), name.len, nullptr, 0, buffer,
                                        sizeof buffer, &out_len);
    if (out.code != 0) out.failure = BusCallFailure::Refused;
    return out;
}

}  // namespace

BusCallResult bus_call_mod(BusRegion* r, Str target, u32 code, Str name, u64 now_ms) {
    return call_named(r, NO_SLOT, target, code, name, now_ms);
}

BusCallResult bus_call_slot(BusRegion* r, u64 slot, Str target, u32 code, Str name, u64 now_ms) {
    return call_named(r, slot, target, code, name, now_ms);
}

}  // namespace quarn_rt
