// The three asset stores of the measured game build: their descriptors, slots, hash chains and the
// resource names kept beside resident objects; and the object pool behind entity handles.
#include "brennik/asset_store.h"

#include "brennik/game_mem.h"
#include "quarn-rt/host.h"
#include "quarn-rt/pools.h"
#include "quarn-rt/game/assets.h"
#include "quarn-rt/game/pools.h"

#include <emmintrin.h>

namespace brennik {

using namespace quarn_rt::game;

namespace {

constexpr u32 MIN_ENTRY_SIZE = 8, MAX_ENTRY_SIZE = 256;
constexpr u32 MAX_SLOT_COUNT = 250000;
constexpr u32 MAX_BUCKET_COUNT = 0x400000;

constexpr u32 MAX_CHAIN_STEPS = 1024;

// A slot's object is resident only above this (a higher bound than the general pointer rule).
constexpr u64 RESIDENT_MIN = 0x100000;

// Resource-name search windows.
constexpr u64 PAGE = 4096;
constexpr u64 NAME_WINDOW = sizeof(ResourceNameWindow::bytes);
constexpr u64 NAME_HEAD = 128;  // read first; the rest only when it holds no name
constexpr u64 NAME_WINDOW_STEP = 448;
constexpr u64 NAME_WINDOW_LAST = 8064;
constexpr usize NAME_MIN = 3, NAME_MAX = RESOURCE_NAME_MAX;

bool resident(u64 v) { return (v & 3) == 0 && v >= RESIDENT_MIN && v < 0x7FFFFFFF0000ull; }

// The characters of a resource name (A-Z, a-z, 0-9, '+', '-', '_'), by byte: NAME_CHAR for each,
// NAME_LETTER as well for a letter.
constexpr u8 NAME_CHAR = 1, NAME_LETTER = 2;
struct NameChars {
    u8 kind[256];
    constexpr NameChars() : kind{} {
        for (int c = 0; c < 256; c++) {
            bool letter = is_ascii_alpha(char(c));
            bool other = is_ascii_digit(char(c)) || c == '+' || c == '-' || c == '_';
            kind[c] = u8((letter || other ? NAME_CHAR : 0) | (letter ? NAME_LETTER : 0));
        }
    }
};
constexpr NameChars NAME_CHARS;

// The first acceptable name before a ".#dr", ".#ft" or ".#dd" and a NUL in a 512-byte window, as
// it stands in the window, among the tags whose '#' lies in [from, to) (multiples of 16); the
// window's bytes are present up to to + 3. The '#' is looked for 16 bytes at a time and every one
// found is checked in order, so the first acceptable name is the one a byte-by-byte walk finds.
Option<Str> name_in_blocks(const char* w, usize from, usize to) {
    const __m128i hash = _mm_set1_epi8('#');
    for (usize block = from; block < to; block += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + block));
        u32 marks = u32(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, hash)));
        while (marks) {
            usize at = block + usize(__builtin_ctz(marks));  // the '#'
            marks &= marks - 1;
            // The '.' at i = at - 1 with i > 0, and the tag's NUL at i + 4 inside the window.
            if (at < 2 || at + 3 >= NAME_WINDOW) continue;
            usize i = at - 1;
            if (w[i] != '.' || w[i + 4] != '\0') continue;
            char a = w[i + 2], b = w[i + 3];
            if (!((a == 'd' && b == 'r') || (a == 'f' && b == 't') || (a == 'd' && b == 'd'))) continue;
            usize start = i;
            u8 seen = 0;
            while (start > 0) {
                u8 k = NAME_CHARS.kind[u8(w[start - 1])];
                if (!(k & NAME_CHAR)) break;
                seen |= k;
                start--;
            }
            usize len = i - start;
            if (len < NAME_MIN || len > NAME_MAX || !(seen & NAME_LETTER)) continue;
            return Str(w + start, len);
        }
    }
    return None;
}

// The window at `at`: false when it cannot be read. A window inside one page is read in two
// steps, the second only when the first holds no name: a page is readable as a whole, so this
// finds what reading the whole window first finds. A window across two pages is read whole.
bool name_in_window(u64 at, ResourceNameWindow& window, Option<Str>& name) {
    static_assert(NAME_WINDOW % 16 == 0 && NAME_HEAD % 16 == 0 && NAME_HEAD < NAME_WINDOW);
    // Tags whose '#' lies in the head's first blocks end inside the head.
    constexpr usize HEAD_BLOCKS = NAME_HEAD - 16;
    name = None;
    if ((at & ~(PAGE - 1)) != ((at + NAME_WINDOW - 1) & ~(PAGE - 1))) {
        if (!read_bytes(at, window.bytes, NAME_WINDOW)) return false;
        name = name_in_blocks(window.bytes, 0, NAME_WINDOW);
        return true;
    }
    if (!read_bytes(at, window.bytes, NAME_HEAD)) return false;
    name = name_in_blocks(window.bytes, 0, HEAD_BLOCKS);
    if (name) return true;
    if (!read_bytes(at + NAME_HEAD, window.bytes + NAME_HEAD, NAME_WINDOW - NAME_HEAD)) return false;
    name = name_in_blocks(window.bytes, HEAD_BLOCKS, NAME_WINDOW);
    return true;
}

}  // namespace

Str store_kind_name(StoreKind kind) {
    switch (kind) {
        case StoreKind::DrawableStore: return "DrawableStore";
        case StoreKind::FragmentStore: return "FragmentStore";
        case StoreKind::DwdStore: return "DwdStore";
    }
    return "DrawableStore";
}

Option<AssetStore> read_asset_store(u64 d, StoreKind kind) {
    if (!is_readable(d, DESCRIPTOR_SIZE)) return None;
    Option<u64> slots = read_ptr(d + DESCRIPTOR_SLOTS);
    if (!slots) return None;
    Option<u64> bitmap = read_ptr(d + DESCRIPTOR_BITMAP);  // optional: absent when not plausible
    Option<u64> entries = read_ptr(d + DESCRIPTOR_HASH_ENTRIES);
    if (!entries) return None;
    Option<u64> buckets = read_ptr(d + DESCRIPTOR_BUCKETS);
    if (!buckets) return None;
    Option<u32> entry_size = read_u32(d + DESCRIPTOR_ENTRY_SIZE);
    if (!entry_size || *entry_size < MIN_ENTRY_SIZE || *entry_size > MAX_ENTRY_SIZE) return None;
    Option<u32> slot_count = read_u32(d + DESCRIPTOR_SLOT_COUNT);
    if (!slot_count || *slot_count < 1 || *slot_count > MAX_SLOT_COUNT) return None;
    Option<u32> bucket_count = read_u32(d + DESCRIPTOR_BUCKET_COUNT);
    if (!bucket_count || *bucket_count < 1 || *bucket_count > MAX_BUCKET_COUNT) return None;
    if (!is_readable(*slots, 8) || !is_readable(*buckets, 4) || !is_readable(*entries, HASH_ENTRY_SIZE))
        return None;
    AssetStore s;
    s.descriptor = d;
    s.slots = *slots;
    s.entry_size = *entry_size;
    s.slot_count = *slot_count;
    s.bitmap = bitmap ? *bitmap : 0;
    s.hash_entries = *entries;
    s.buckets = *buckets;
    s.bucket_count = *bucket_count;
    s.kind = kind;
    return s;
}

Vec<AssetStore> enum_asset_stores() {
    Vec<AssetStore> out;
    if (!quarn_rt::link_valid()) return out;
    u64 base = quarn_rt::game_base();
    for (u8 k = 0; k < 3; k++) {
        Option<u64> d = add_addr(base, STORE_DESCRIPTORS[k]);
        if (!d) continue;
        if (Option<AssetStore> s = read_asset_store(*d, StoreKind(k))) out.push(*s);
    }
    return out;
}

bool bitmap_bit_set(u64 bitmap, u32 slot) {
    if (bitmap == 0) return true;
    Option<u8> byte = read_u8(bitmap + slot / 8);
    return byte && ((*byte >> (slot % 8)) & 1);
}

Option<u64> store_slot_object(const AssetStore& s, u32 slot) {
    if (slot >= s.slot_count || !bitmap_bit_set(s.bitmap, slot)) return None;
    u64 off, at;
    if (__builtin_mul_overflow(u64(slot), u64(s.entry_size), &off)) return None;
    if (__builtin_add_overflow(s.slots, off, &at)) return None;
    Option<u64> v = read_u64(at);
    if (!v || !resident(*v)) return None;
    return v;
}

Option<u32> store_find_slot(const AssetStore& s, u64 key) {
    if (s.bucket_count == 0) return None;
    Option<u32> index = read_u32(s.buckets + (key % s.bucket_count) * 4);
    if (!index) return None;
    u32 i = *index;
    for (u32 step = 0; step < MAX_CHAIN_STEPS; step++) {
        if (i == HASH_CHAIN_END) return None;
        u64 entry;
        if (__builtin_add_overflow(s.hash_entries, u64(i) * HASH_ENTRY_SIZE, &entry)) return None;
        Option<u64> k = read_u64(entry);
        if (!k) return None;
        if (*k == key) {
            Option<u32> slot_word = read_u32(entry + 8);
            if (!slot_word) return None;
            u32 slot = *slot_word & ASSET_SLOT_MASK;
            if (slot == ASSET_SLOT_NONE || slot >= s.slot_count) return None;
            return slot;
        }
        Option<u32> next = read_u32(entry + 12);
        if (!next) return None;
        i = *next;
    }
    return None;
}

Option<ResidentSlot> SlotScan::next() {
    while (at_ == count_) {
        if (start_ >= store_.slot_count) return None;
        fill();
    }
    return found_[at_++];
}

void SlotScan::fill() {
    const AssetStore& s = store_;
    u32 first = start_, n = min(BLOCK, s.slot_count - first);
    start_ += n;
    count_ = at_ = 0;

    // Occupancy: the block's bitmap bytes in one read, else byte by byte.
    u64 bits = ~u64(0);
    if (s.bitmap != 0) {
        u32 byte0 = first / 8, bytes = (first + n - 1) / 8 - byte0 + 1;
        u8 raw[BLOCK / 8];
        static_assert(BLOCK <= 64 && BLOCK % 8 == 0);
        if (read_bytes(s.bitmap + byte0, raw, bytes)) {
            bits = 0;
            for (u32 i = 0; i < n; i++) bits |= u64((raw[(first + i) / 8 - byte0] >> ((first + i) % 8)) & 1) << i;
        } else {
            bits = 0;
            for (u32 i = 0; i < n; i++) bits |= u64(bitmap_bit_set(s.bitmap, first + i)) << i;
        }
    }
    if (n < 64) bits &= (u64(1) << n) - 1;
    if (bits == 0) return;

    // Slot values of the occupied slots: from the first to the last occupied one in one read when
    // the span fits, else (or when that read fails) slot by slot.
    u32 lo = u32(__builtin_ctzll(bits)), hi = 63 - u32(__builtin_clzll(bits));
    constexpr u64 SPAN_MAX = 1024;
    u8 values[SPAN_MAX];
    u64 span_at = 0, span = 0;
    bool spanned = false;
    if (u64(hi - lo) * s.entry_size + 8 <= SPAN_MAX &&
        !__builtin_mul_overflow(u64(first + lo), u64(s.entry_size), &span_at) &&
        !__builtin_add_overflow(s.slots, span_at, &span_at)) {
        span = u64(hi - lo) * s.entry_size + 8;
        u64 end;
        spanned = !__builtin_add_overflow(span_at, span, &end) && read_bytes(span_at, values, span);
    }
    for (u64 rest = bits; rest; rest &= rest - 1) {
        u32 i = u32(__builtin_ctzll(rest));
        u64 v;
        if (spanned) {
            mem_copy(&v, values + u64(i - lo) * s.entry_size, 8);
            if (!resident(v)) continue;
        } else {
            Option<u64> object = store_slot_object(s, first + i);
            if (!object) continue;
            v = *object;
        }
        found_[count_++] = ResidentSlot{first + i, v, None};
    }
    if (count_ == 0) return;

    // The resident slots' own hash entries: the span from the first to the last in one read, else
    // entry by entry. An entry counts with a key other than 0 and its own slot in its slot field.
    u32 e_lo = found_[0].slot, e_hi = found_[count_ - 1].slot;
    u8 entries[BLOCK * HASH_ENTRY_SIZE];
    u64 e_at = s.hash_entries + HASH_ENTRY_SIZE * e_lo;
    bool read_all = read_bytes(e_at, entries, HASH_ENTRY_SIZE * (e_hi - e_lo) + 12);
    for (u32 k = 0; k < count_; k++) {
        ResidentSlot& r = found_[k];
        u64 key;
        u32 field;
        if (read_all) {
            const u8* e = entries + HASH_ENTRY_SIZE * (r.slot - e_lo);
            mem_copy(&key, e, 8);
            mem_copy(&field, e + 8, 4);
        } else {
            Option<quarn_rt::U64U32> e = quarn_rt::read_u32x3(s.hash_entries + HASH_ENTRY_SIZE * r.slot);
            if (!e) continue;
            key = e->first;
            field = e->second;
        }
        if (key != 0 && (field & ASSET_SLOT_MASK) == r.slot) r.own_key = key;
    }
}

Option<Str> object_resource_name_in(u64 object, ResourceNameWindow& window) {
    if (!plausible_ptr(object)) return None;
    const u64 bases[2] = {object & ~(PAGE - 1), object};
    for (u64 base : bases) {
        for (u64 off = 0; off <= NAME_WINDOW_LAST; off += NAME_WINDOW_STEP) {
            Option<u64> at = add_addr(base, off);
            Option<Str> name;
            if (!at || !name_in_window(*at, window, name)) break;
            if (name) return name;
        }
    }
    return None;
}

Option<String> object_resource_name(u64 object) {
    ResourceNameWindow window;
    Option<Str> name = object_resource_name_in(object, window);
    if (!name) return None;
    return to_ascii_lower(*name);
}

Option<u64> pool_object_from_handle(u32 kind, u32 handle) {
    if (kind != 1 || !quarn_rt::link_valid()) return None;
    u32 index = handle & HANDLE_INDEX_MASK;
    if (index == HANDLE_INDEX_MASK) return None;
    Option<u64> cell = add_addr(quarn_rt::game_base(), POOL_GLOBALS[u8(quarn_rt::PoolKind::Objects)]);
    if (!cell) return None;
    Option<u64> pool = read_ptr(*cell);
    if (!pool) return None;
    Option<u64> flags = read_ptr(*pool + POOL_FLAGS);
    Option<u32> mask = read_u32(*pool + POOL_MASK);
    if (!flags || !mask) return None;
    Option<u32> flag = read_u32(*flags + u64(index) * 4);
    if (!flag || (*flag & *mask) != *mask) return None;
    if ((*flag & POOL_HANDLE_FLAG_BITS) != (handle & HANDLE_GENERATION_MASK)) return None;
    Option<u64> items = read_u64(*pool + POOL_ITEMS);
    Option<u32> stride = read_u32(*pool + POOL_ITEM_SIZE);
    if (!items || !stride || *stride == 0) return None;
    u64 off, obj;
    if (__builtin_mul_overflow(u64(index), u64(*stride), &off)) return None;
    if (__builtin_add_overflow(*items, off, &obj)) return None;
    if (!plausible_ptr(obj)) return None;
    return obj;
}

Option<u64> read_game_ptr(u64 address) {
    if (!is_readable(address, 8)) return None;
    return read_ptr(address);
}

}  // namespace brennik
