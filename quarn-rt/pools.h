// The game's entity pools: a pool reader that turns an entity address into a live/dead answer and
// a script handle, and EntityRef, the form in which every part of the program keeps an entity.
#pragma once
#include "base/option.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/game/pools.h"

namespace quarn_rt {

using namespace base;
using game::POOL_KIND_COUNT;

enum class PoolKind : u8 { Peds = 0, Vehicles = 1, Objects = 2, Buildings = 3, Fifth = 4 };


// A pool record as read from the game.
struct PoolView {
    u64 record;
    u64 items;
    u32 item_size;
    u32 count;  // after the cap
    u64 flags;  // address of the flags array (one u32 per item), may be 0
    u32 mask;   // an item is live when its flags word has every bit of this mask
};

struct PoolAnswer {
    bool live;
    u32 handle;
};

// Reads a pool record at `record` (plausible and 8-aligned items base, item size not 0).
Option<PoolView> pool_view_at(u64 record);
// The pool of a kind, through its game global; none off the measured build.
Option<PoolView> pool_view(PoolKind kind);

Vec<u64> pool_live_slots_in(const PoolView& v);
Vec<u64> pool_live_slots(PoolKind kind);

// The address must be a whole number of items from the items base, below the count, with a
// flags array; then live = all mask bits set, handle = (flags AND 0x07FE0000) OR index.
PoolAnswer pool_handle_in(const PoolView& v, u64 address);
PoolAnswer pool_handle_of(PoolKind kind, u64 address);

// A game entity: its item address, the handle the pool gave when the reference was made, and its
// pool. Live while the pool still answers live with the same handle.
struct EntityRef {
    u64 address;
    u32 handle;
    PoolKind kind;
};

// A reference to a live entity, or none.
Option<EntityRef> entity_ref(PoolKind kind, u64 address);
bool entity_live(const EntityRef& e);
bool entity_live_in(const PoolView& v, const EntityRef& e);

}  // namespace quarn_rt
