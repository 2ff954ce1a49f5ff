// Drawables and what holds them: the drawable chain check, the per-store object layouts, the
// weapon's component table and the archetype routine, and the small pointer lists of models and
// geometries.
#include "brennik/asset_store.h"
#include "brennik/game_mem.h"
#include "quarn-rt/guarded_call.h"
#include "quarn-rt/host.h"
#include "quarn-rt/game/assets.h"
#include "quarn-rt/game/drawables.h"
#include "quarn-rt/game/weapons.h"

namespace brennik {

using quarn_rt::guarded_call;
using quarn_rt::GuardedResult;

using namespace quarn_rt::game;

namespace {

// Drawable chain.
constexpr u16 MAX_SHADERS = 512;
// The chain check accepts more models and geometries than the listing functions return; those stop
// at the MAX_LISTED limits below.
constexpr u16 MAX_MODELS = 1024;
constexpr u16 MAX_GEOMETRIES = 512;

// An object that is not a drawable may hold one at +24.

// Fragments: the main drawable at +24, then 272-byte records after it, counted at +48.
constexpr u32 MAX_FRAGMENT_DRAWABLES = 16;
// Drawable dictionaries: pointer array at +48, u16 count at +56.
constexpr u32 MAX_DWD_DRAWABLES = 64;

// Weapon objects.
constexpr u32 COMPONENT_SLOTS = 111;
constexpr u16 MAX_COMPONENT_ARRAY = 32;
constexpr u32 MAX_BODY_RECORDS = 16;

// The game's archetype lookup: (key, u32* model slot preset to 0x3FFFFF, 0) -> archetype.
constexpr u32 ARCHETYPE_DRAWABLE_COUNT = 32;

constexpr u32 MAX_LISTED_MODELS = 64;
constexpr u32 MAX_LISTED_GEOMETRIES = 64;
constexpr u32 MAX_LISTED_POINTERS = 128;

bool contains(const Vec<u64>& set, u64 v) {
    for (u64 x : set)
        if (x == v) return true;
    return false;
}

// Both bounds are inclusive, and an unreadable count fails. A lower bound of 1 therefore rejects
// empty lists.
bool count_in(u64 at, u16 lo, u16 hi) {
    Option<u16> n = read_u16(at);
    return n && *n >= lo && *n <= hi;
}

// Adds a drawable once; true when the address is a drawable (listed now or before).
bool add_if_drawable(u64 address, Vec<u64>& set) {
    if (!is_drawable(address)) return false;
    if (!contains(set, address)) set.push(address);
    return true;
}

// The limit applies to the entries read, not to those kept. With a count of 100 and a limit of 64,
// entries 0 to 63 are read; if one of them is implausible, 63 come back. A position in the result
// is therefore not always the index in the game's array.
Vec<u64> plausible_list(u64 array_at, u64 count_at, u32 limit) {
    Vec<u64> out;
    Option<u64> array = read_ptr(array_at);
    Option<u16> count = read_u16(count_at);
    if (!array || !count) return out;
    u32 n = min(u32(*count), limit);
    for (u32 i = 0; i < n; i++)
        if (Option<u64> p = read_ptr(*array + 8ull * i)) out.push(*p);
    return out;
}

using ArchetypeFn = u64(QUARN_WINAPI*)(u64 key, u32* model_slot, u64 zero);

// Carries the arguments and the result through the single context pointer of guarded_call. The
// game receives the address of `model_slot`, so the structure must live until the call has ended.
struct ArchetypeCall {
    ArchetypeFn fn;
    u64 key;
    u32 model_slot;
    u64 result;
};

i32 QUARN_WINAPI archetype_body(void* context) {
    auto* c = static_cast<ArchetypeCall*>(context);
    c->result = c->fn(c->key, &c->model_slot, 0);
    return 1;
}

}  // namespace

// Follows one pointer at a time and stops at the first that is missing, so no offset is added to
// an unchecked address. Only the first model and its first geometry are examined; passing says
// nothing about later ones, which callers must still check.
bool is_drawable(u64 d) {
    if (!plausible_ptr(d)) return false;
    Option<u64> group = read_ptr(d + DRAWABLE_SHADER_GROUP);
    if (!group || !read_ptr(*group + GROUP_SHADERS)) return false;
    if (!count_in(*group + GROUP_SHADER_COUNT, 1, MAX_SHADERS)) return false;
    Option<u64> list = read_ptr(d + DRAWABLE_MODEL_LIST);
    if (!list) return false;
    Option<u64> models = read_ptr(*list + LIST_ARRAY);
    if (!models || !count_in(*list + LIST_COUNT, 1, MAX_MODELS)) return false;
    Option<u64> model = read_ptr(*models);
    if (!model) return false;
    Option<u64> geometries = read_ptr(*model + MODEL_GEOMETRIES);
    if (!geometries || !count_in(*model + MODEL_GEOMETRY_COUNT, 1, MAX_GEOMETRIES)) return false;
    Option<u64> geometry = read_ptr(*geometries);
    if (!geometry) return false;
    return read_ptr(*geometry + GEOMETRY_VERTEX_BUFFER) && read_ptr(*geometry + GEOMETRY_VERTEX_FORMAT);
}

// Also true when the drawable was already in the set, so the result means "this was a drawable",
// not "the set grew". The inner pointer is followed one level only, so pointers that form a loop
// cannot trap it.
bool add_drawable(u64 address, Vec<u64>& set) {
    if (add_if_drawable(address, set)) return true;
    if (!plausible_ptr(address)) return false;
    Option<u64> inner = read_ptr(address + INNER_DRAWABLE);
    return inner && add_if_drawable(*inner, set);
}

Vec<u64> object_drawables(StoreKind kind, u64 object) {
    Vec<u64> out;
    if (!plausible_ptr(object)) return out;
    switch (kind) {
        case StoreKind::DrawableStore:
            add_if_drawable(object, out);
            break;
        case StoreKind::FragmentStore: {
            Option<u64> d0 = read_ptr(object + FRAGMENT_DRAWABLE);
            if (!d0) break;
            add_if_drawable(*d0, out);
            Option<u16> n = read_u16(object + FRAGMENT_COUNT);
            // The count includes the main drawable, so 0 or 1 means there are no further records.
            if (!n || *n <= 1) break;
            u32 end = min(u32(*n), MAX_FRAGMENT_DRAWABLES);
            // Record 0 is the main drawable itself, so the walk starts at 1. A count of 3 tests
            // the addresses 272 and 544 bytes after it. They are tested even when the main one
            // failed the drawable check.
            for (u32 j = 1; j < end; j++) {
                Option<u64> rec = add_addr(*d0, FRAGMENT_RECORD * j);
                if (rec && plausible_ptr(*rec)) add_if_drawable(*rec, out);
            }
            break;
        }
        case StoreKind::DwdStore:
            for (u64 p : plausible_list(object + DICTIONARY_ARRAY, object + DICTIONARY_COUNT, MAX_DWD_DRAWABLES))
                add_if_drawable(p, out);
            break;
    }
    return out;
}

// The index moves on before the record is tested, so a rejected record is not tried again and a
// hit leaves the index just after it. With records 0 to 3 and only record 2 a drawable, the first
// call returns base + 544 with the index at 3; the second gives none with the index at 4.
Option<u64> next_drawable(u64 base, u32* index, u32 end) {
    while (*index < end) {
        u64 rec;
        // An address that wraps past 64 bits would land in unrelated memory, so such a record is
        // skipped.
        bool wrapped = __builtin_add_overflow(base, FRAGMENT_RECORD * u64(*index), &rec);
        (*index)++;
        if (!wrapped && is_readable(rec, BODY_RECORD_READABLE) && is_drawable(rec)) return rec;
    }
    return None;
}

// The component table and the body are searched independently: a weapon without one still yields
// the drawables of the other.
Vec<u64> collect_weapon_drawables(u64 w) {
    Vec<u64> out;
    if (!plausible_ptr(w) || !is_readable(w, WEAPON_READABLE)) return out;

    if (Option<u64> table = read_ptr(w + WEAPON_COMPONENTS)) {
        if (Option<u64> first = read_u64(*table + COMPONENT_FIRST)) add_drawable(*first, out);
        for (u32 i = 0; i < COMPONENT_SLOTS; i++) {
            // Slots are 8 bytes apart, so the count read at q + 8 is the low part of the following
            // slot. The loop later visits that word as a slot in its own right.
            u64 q = *table + COMPONENT_FIRST + 8ull * i;
            Option<u64> c = read_u64(q);
            if (!c) continue;
            // A slot that gave a drawable, even one already listed, is finished and must not be
            // read as an array as well.
            if (add_drawable(*c, out) || !plausible_ptr(*c)) continue;
            // Not a drawable: the slot may hold an array of n component pointers, n at q +8.
            Option<u16> n = read_u16(q + 8);
            // A count outside 1 to 32 discards the whole array, unlike the lists elsewhere that
            // clip their count. All n pointers must be readable together: 24 bytes for n = 3.
            if (!n || *n < 1 || *n > MAX_COMPONENT_ARRAY || !is_readable(*c, 8ull * *n)) continue;
            for (u16 k = 0; k < *n; k++) {
                Option<u64> e = read_ptr(*c + 8ull * k);
                if (!e) continue;
                add_drawable(*e, out);
                // An element can lead to drawables of its own at two offsets, in addition to being
                // one. The raw values need no check here because add_drawable rejects implausible
                // addresses.
                if (Option<u64> a = read_u64(*e + ELEMENT_INNER_A)) add_drawable(*a, out);
                if (Option<u64> b = read_u64(*e + ELEMENT_INNER_B)) add_drawable(*b, out);
            }
        }
    }

    if (Option<u64> body = read_ptr(w + WEAPON_BODY)) {
        if (Option<u64> d = read_ptr(*body + BODY_DRAWABLE)) {
            add_drawable(*d, out);
            // The records are read whether or not the body's drawable was accepted above.
            Option<u64> records = read_ptr(*d + BODY_RECORDS);
            Option<u16> n = read_u16(*d + BODY_RECORD_COUNT);
            if (records && n) {
                // These records have their own array, so the walk starts at 0, unlike the fragment
                // records. At most 16 are tested.
                u32 index = 0, end = min(u32(*n), MAX_BODY_RECORDS);
                // next_drawable knows nothing of the set, so duplicates are filtered here.
                while (Option<u64> r = next_drawable(*records, &index, end))
                    if (!contains(out, *r)) out.push(*r);
            }
        }
    }
    return out;
}

Vec<u64> collect_archetype_drawables(u64 key) {
    Vec<u64> out;
    // The routine's address is the game base plus a fixed offset, which means nothing without a
    // valid link record.
    if (!quarn_rt::link_valid()) return out;
    Option<u64> fn = add_addr(quarn_rt::game_base(), ARCHETYPE_LOOKUP);
    if (!fn) return out;
    ArchetypeCall call{reinterpret_cast<ArchetypeFn>(uptr(*fn)), key, ASSET_SLOT_NONE, 0};
    // Runs the game's routine under the guard. `call.result` is used only when the call completed.
    if (!guarded_call(archetype_body, &call).completed) return out;
    u64 archetype = call.result;
    if (!plausible_ptr(archetype) || !is_readable(archetype, ARCHETYPE_READABLE)) return out;
    // Each of the 32 slots is tried on its own, so an empty or unreadable one does not end the
    // search.
    for (u32 i = 0; i < ARCHETYPE_DRAWABLE_COUNT; i++)
        if (Option<u64> p = read_u64(archetype + ARCHETYPE_DRAWABLES + 8ull * i)) add_drawable(*p, out);
    return out;
}

// The header is checked before any offset is added to it. An implausible one gives an empty list,
// as in the two functions below.
Vec<u64> read_model_list(u64 header) {
    if (!plausible_ptr(header)) return {};
    return plausible_list(header + LIST_ARRAY, header + LIST_COUNT, MAX_LISTED_MODELS);
}

Vec<u64> read_geometry_list(u64 model) {
    if (!plausible_ptr(model)) return {};
    return plausible_list(model + MODEL_GEOMETRIES, model + MODEL_GEOMETRY_COUNT, MAX_LISTED_GEOMETRIES);
}

Vec<u64> read_pointer_list(u64 header) {
    if (!plausible_ptr(header)) return {};
    return plausible_list(header + LIST_ARRAY, header + LIST_COUNT, MAX_LISTED_POINTERS);
}

}  // namespace brennik
