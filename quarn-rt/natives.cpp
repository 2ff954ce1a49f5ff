#include "quarn-rt/natives.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "base/panic.h"
#include "base/sort.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"

namespace quarn_rt {

namespace {

// ---- the image's headers ----

constexpr u32 MAX_E_LFANEW = 3832;         // the NT headers and a full optional header fit in page 0
constexpr u32 SECTION_HEADERS_BELOW = 4057;  // a 40-byte section header starting below ends in page 0
constexpr u16 OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
constexpr u32 EXCEPTION_DIRECTORY = 3;
constexpr u32 SECTION_HEADER_SIZE = 40;
constexpr u32 SCN_MEM_EXECUTE = 0x20000000;
constexpr u32 FUNCTION_ENTRY_SIZE = 12;
constexpr u64 PAGE_SIZE = 0x1000;

// ---- the stub ----

constexpr u32 STUB_WINDOW = 77;
constexpr u32 TEST_LAST_OFFSET = 64;
constexpr u8 TEST_ARG_COUNT[4] = {0x83, 0x79, 0x10, 0x00};  // cmp dword ptr [rcx+0x10], 0
constexpr u32 JUMP_AFTER_TEST[2] = {4, 7};
constexpr u32 HANDLER_WINDOW = 50;
constexpr u32 HANDLER_SEARCH = 40;

u16 get16(u64 a) {
    u16 v;
    mem_copy(&v, reinterpret_cast<const void*>(uptr(a)), 2);
    return v;
}
u32 get32(u64 a) {
    u32 v;
    mem_copy(&v, reinterpret_cast<const void*>(uptr(a)), 4);
    return v;
}
u64 get64(u64 a) {
    u64 v;
    mem_copy(&v, reinterpret_cast<const void*>(uptr(a)), 8);
    return v;
}

// Reads of the mapped image, allowed only when they lie entirely inside the code range or
// entirely inside the function table. When both ranges were found committed and readable up
// front, a window is read in place; otherwise each window is copied through the guarded reader,
// and one that cannot be read is refused like one outside the ranges.
class Windows {
public:
    explicit Windows(const ScanRange& r) : r_(r) {
        u64 table_bytes = u64(FUNCTION_ENTRY_SIZE) * r.table_count;
        in_place_ = range_readable(r.image + r.code_start, u64(r.code_end - r.code_start)) &&
                    range_readable(r.image + r.table_offset, table_bytes);
    }
    // The address of [off, off + len) (or of a copy of it, valid until the next read), or null
    // when the read is refused.
    const u8* read(u64 off, u64 len) const {
        u64 table_end = u64(r_.table_offset) + u64(FUNCTION_ENTRY_SIZE) * r_.table_count;
        bool in_code = off >= r_.code_start && off + len <= r_.code_end;
        bool in_table = off >= r_.table_offset && off + len <= table_end;
        if (!in_code && !in_table) return nullptr;
        if (in_place_) return reinterpret_cast<const u8*>(uptr(r_.image + off));
        if (len > sizeof copy_ || !read_bytes(r_.image + off, copy_, len)) return nullptr;
        return copy_;
    }

private:
    const ScanRange& r_;
    bool in_place_ = false;
    mutable u8 copy_[STUB_WINDOW];
};

bool bytes_equal(const u8* a, const u8* b, usize n) {
    for (usize i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// The js target at position p of the stub at B, when a js stands there.
Option<i64> jump_if_sign_at(const u8* w, u32 p, u64 b) {
    if (w[p] == 0x0F && w[p + 1] == 0x88) {
        i32 d = i32(get32(uptr(w + p + 2)));
        return i64(b) + p + 6 + d;
    }
    if (w[p] == 0x78) return i64(b) + p + 2 + i8(w[p + 1]);
    return None;
}

// The handler offset a stub at B leads to, when the window there is a stub.
Option<u64> stub_target(const Windows& win, u64 b) {
    const u8* w = win.read(b, STUB_WINDOW);
    if (!w) return None;
    for (u32 o = 0; o <= TEST_LAST_OFFSET; o++) {
        if (!bytes_equal(w + o, TEST_ARG_COUNT, sizeof TEST_ARG_COUNT)) continue;
        for (u32 after : JUMP_AFTER_TEST) {
            Option<i64> t = jump_if_sign_at(w, o + after, b);
            if (!t) continue;
            if (*t < 0 || *t > i64(0xFFFFFFFF)) return None;
            return u64(*t);
        }
        return None;
    }
    return None;
}

// The immediate of the first `mov r64, imm64` in the first 40 bytes at the handler.
Option<u64> loaded_hash(const Windows& win, u64 target) {
    const u8* w = win.read(target, HANDLER_WINDOW);
    if (!w) return None;
    for (u32 i = 0; i < HANDLER_SEARCH; i++) {
        bool rex_w = (w[i] & 0xFE) == 0x48;  // W set, R and X clear, B either way
        if (rex_w && w[i + 1] >= 0xB8 && w[i + 1] <= 0xBF) return get64(uptr(w + i + 2));
    }
    return None;
}

bool entry_less(const NativeEntry& a, const NativeEntry& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.offset < b.offset;
}

// The table, built once. `cap` holds UNBUILT until then; it is read and written only under the
// native lock, and the length is stored last.
constexpr u64 UNBUILT = ~u64(0);
struct TableStore {
    NativeEntry* data;
    u64 len;
    u64 cap;
};
constinit TableStore TABLE = {nullptr, 0, UNBUILT};
constinit u64 NATIVE_LOCK = 0;

void build_table() {
    Vec<NativeEntry> found = scan_natives(choose_scan_range());
    NativeEntry* data = nullptr;
    if (!found.is_empty()) {
        data = static_cast<NativeEntry*>(mem_alloc(checked_mul(found.len(), sizeof(NativeEntry))));
        mem_copy(data, found.data(), found.len() * sizeof(NativeEntry));
    }
    TABLE.cap = found.len();
    TABLE.data = data;
    atomic_store(&TABLE.len, u64(found.len()));
}

}  // namespace

Option<ScanRange> scan_range_from_table(const GameTable& t, u64 image) {
    if (t.code_start >= t.code_end || t.unwind_rva == 0 || t.unwind_count == 0) return None;
    return ScanRange{image, t.unwind_rva, t.unwind_count, t.code_start, t.code_end};
}

Option<ScanRange> scan_range_from_headers(u64 image) {
    // Every header read below lies in the image's first page.
    if (!is_readable(image, PAGE_SIZE)) return None;
    if (get16(image) != 0x5A4D) return None;  // "MZ"
    u32 nt = get32(image + 0x3C);
    if (nt > MAX_E_LFANEW || get32(image + nt) != 0x00004550) return None;  // "PE\0\0"
    u16 sections = get16(image + nt + 6);
    u16 optional_size = get16(image + nt + 20);
    u64 opt = image + nt + 24;
    if (get16(opt) != OPTIONAL_MAGIC_PE32_PLUS) return None;
    if (get32(opt + 108) < EXCEPTION_DIRECTORY + 1) return None;  // NumberOfRvaAndSizes
    u32 table = get32(opt + 112 + 8 * EXCEPTION_DIRECTORY);
    u32 table_size = get32(opt + 112 + 8 * EXCEPTION_DIRECTORY + 4);
    if (table == 0 || table_size < FUNCTION_ENTRY_SIZE || sections == 0) return None;

    u64 start = 0, end = 0;  // empty until an executable section is seen
    u64 header = nt + 24 + u64(optional_size);
    for (u32 i = 0; i < sections && header < SECTION_HEADERS_BELOW; i++, header += SECTION_HEADER_SIZE) {
        u64 h = image + header;
        if (!(get32(h + 36) & SCN_MEM_EXECUTE)) continue;
        if (bytes_equal(reinterpret_cast<const u8*>(uptr(h)), reinterpret_cast<const u8*>(".quarn"), 6)) continue;
        u64 va = get32(h + 12);
        u32 virtual_size = get32(h + 8), raw_size = get32(h + 16);
        u64 sec_end = va + (virtual_size > raw_size ? virtual_size : raw_size);
        if (sec_end > 0xFFFFFFFF) sec_end = 0xFFFFFFFF;
        if (sec_end <= va) continue;
        if (start == end) {
            start = va, end = sec_end;
        } else {
            if (va < start) start = va;
            if (sec_end > end) end = sec_end;
        }
    }
    if (start >= end) return None;
    return ScanRange{image, table, table_size / FUNCTION_ENTRY_SIZE, u32(start), u32(end)};
}

ScanRange choose_scan_range() {
    ScanRange none{0, 0, 0, 0, 0};
    if (!link_valid() || game_base() == 0) return none;
    u64 image = game_base();
    if (const GameTable* t = game_table())
        if (Option<ScanRange> r = scan_range_from_table(*t, image)) return *r;
    if (Option<ScanRange> r = scan_range_from_headers(image)) return *r;
    // The built-in values describe the measured build only; on another build they could point
    // past the mapped image.
    if (QUARN_LINK.game_timestamp != MEASURED_GAME_TIMESTAMP) return none;
    return ScanRange{image, MEASURED_FUNCTION_TABLE, MEASURED_FUNCTION_COUNT, MEASURED_CODE_START, MEASURED_CODE_END};
}

Vec<NativeEntry> scan_natives(const ScanRange& range) {
    Vec<NativeEntry> found;
    if (range.code_start >= range.code_end) return found;
    Windows win(range);
    for (u64 i = 0; i < range.table_count; i++) {
        const u8* entry = win.read(u64(range.table_offset) + FUNCTION_ENTRY_SIZE * i, 4);
        if (!entry) break;
        u32 b = get32(uptr(entry));
        if (b == 0 || b >= range.code_end) continue;
        Option<u64> target = stub_target(win, b);
        if (!target) continue;
        Option<u64> hash = loaded_hash(win, *target);
        if (hash) found.push(NativeEntry{*hash, b});
    }
    stable_sort(found.span(), entry_less);
    // Runs of one hash: a single stub (however many entries lead to it) stays; different stubs
    // make the hash ambiguous, and the whole run goes.
    usize w = 0;
    for (usize r = 0; r < found.len();) {
        usize end = r + 1;
        bool one_offset = true;
        while (end < found.len() && found[end].hash == found[r].hash) {
            if (found[end].offset != found[r].offset) one_offset = false;
            end++;
        }
        if (one_offset) found[w++] = found[r];
        r = end;
    }
    found.truncate(w);
    return found;
}

Option<u64> resolve_native(u64 hash) {
    // Before the link is valid there is no game to scan: the table waits for a later call
    // instead of staying empty for the whole process.
    if (!link_valid() || game_base() == 0) return None;
    host_lock(&NATIVE_LOCK);
    if (TABLE.cap == UNBUILT) build_table();
    Option<u64> answer;
    usize lo = 0, hi = usize(TABLE.len);
    while (lo < hi) {
        usize mid = lo + (hi - lo) / 2;
        if (TABLE.data[mid].hash < hash) lo = mid + 1;
        else hi = mid;
    }
    if (lo < TABLE.len && TABLE.data[lo].hash == hash) answer = game_base() + TABLE.data[lo].offset;
    host_unlock(&NATIVE_LOCK);
    return answer;
}

#if defined(QUARN_NATIVE)
void natives_forget() {
    host_lock(&NATIVE_LOCK);
    if (TABLE.data) mem_free(TABLE.data);
    TABLE = {nullptr, 0, UNBUILT};
    host_unlock(&NATIVE_LOCK);
}
#endif

void command_push_args(NativeArgs& args, const u64* words, usize n) {
    if (args.count > NATIVE_MAX_ARGS || n > NATIVE_MAX_ARGS - args.count) panic("too many command arguments");
    for (usize i = 0; i < n; i++) args.words[args.count + i] = words[i];
    args.count += n;
}

u64 call_native(u64 address, NativeArgs& args, bool wants_result) {
    u64 results[NATIVE_RESULT_WORDS] = {};
    NativeCallCtx ctx{args.words, results, u32(args.count), wants_result ? 1u : 0u};
    reinterpret_cast<NativeFn>(uptr(address))(&ctx);
    return results[0];
}

u64 call_native_words(u64 address, const u64* words, usize n) {
    NativeArgs args = {};
    command_push_args(args, words, n);
    return call_native(address, args, true);
}

}  // namespace quarn_rt
