/*
 * Reads the game's entity pools through reads that can fail, and turns item addresses into live
 * answers and handles. pool_view_at copies one pool record; the functions ending in _in work on
 * such a copy, while the others fetch a new one on each call. Flags words are read at the time of
 * the question, so an answer holds only for that moment.
 */
#include "quarn-rt/pools.h"

#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"

namespace quarn_rt {

using namespace quarn_rt::game;

namespace {

bool plausible_aligned8(u64 p) { return p >= 0x10000 && p < 0x7FFFFFFF0000ull && (p & 7) == 0; }

Option<u32> flags_at(const PoolView& v, u64 index) { return read_u32(v.flags + index * 4); }

}  // namespace

Option<PoolView> pool_view_at(u64 record) {
    if (!plausible_aligned8(record)) return None;
    Option<u64> items = read_u64(record + POOL_ITEMS);
    Option<u32> size = read_u32(record + POOL_ITEM_SIZE);
    Option<u32> count = read_u32(record + POOL_COUNT);
    Option<u64> flags = read_u64(record + POOL_FLAGS);
    Option<u32> mask = read_u32(record + POOL_MASK);
    if (!items || !size || !count || !flags || !mask) return None;
    if (!plausible_aligned8(*items) || *size == 0) return None;
    // The cap bounds the walk over the slots even when the record holds a nonsense count.
    return some(PoolView{record, *items, *size, min(*count, POOL_MAX_ITEMS), *flags, *mask});
}

Option<PoolView> pool_view(PoolKind kind) {
    if (!game_offsets_usable() || u8(kind) >= POOL_KIND_COUNT) return None;
    Option<u64> record = read_u64(game_base() + POOL_GLOBALS[u8(kind)]);
    if (!record) return None;
    return pool_view_at(*record);
}

Vec<u64> pool_live_slots_in(const PoolView& v) {
    Vec<u64> out;
    if (v.flags == 0) return out;
    for (u64 i = 0; i < v.count; i++) {
        Option<u32> f = flags_at(v, i);
        if (!f) break;  // the rest of the array is not readable either
        if ((*f & v.mask) == v.mask) out.push(v.items + i * v.item_size);
    }
    return out;
}

Vec<u64> pool_live_slots(PoolKind kind) {
    Option<PoolView> v = pool_view(kind);
    return v ? pool_live_slots_in(*v) : Vec<u64>();
}

PoolAnswer pool_handle_in(const PoolView& v, u64 address) {
    // Checked before the subtraction, which would otherwise wrap.
    if (address < v.items || v.flags == 0) return {false, 0};
    u64 off = address - v.items;
    if (off % v.item_size != 0) return {false, 0};
    u64 index = off / v.item_size;
    if (index >= v.count) return {false, 0};
    Option<u32> f = flags_at(v, index);
    if (!f) return {false, 0};
    // With items at 0x20000 and size 0x100, address 0x20300 is index 3; flags 0x00600001 then give
    // handle 0x00600003. A dead slot gets a handle too, so check `live` first.
    return {(*f & v.mask) == v.mask, (*f & POOL_HANDLE_FLAG_BITS) | u32(index)};
}

PoolAnswer pool_handle_of(PoolKind kind, u64 address) {
    Option<PoolView> v = pool_view(kind);
    return v ? pool_handle_in(*v, address) : PoolAnswer{false, 0};
}

Option<EntityRef> entity_ref(PoolKind kind, u64 address) {
    PoolAnswer a = pool_handle_of(kind, address);
    if (!a.live) return None;
    return some(EntityRef{address, a.handle, kind});
}

bool entity_live_in(const PoolView& v, const EntityRef& e) {
    PoolAnswer a = pool_handle_in(v, e.address);
    return a.live && a.handle == e.handle;
}

bool entity_live(const EntityRef& e) {
    PoolAnswer a = pool_handle_of(e.kind, e.address);
    // Comparing handles catches a slot that was reused with different handle bits.
    return a.live && a.handle == e.handle;
}

}  // namespace quarn_rt
