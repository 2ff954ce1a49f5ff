// The stand-in game's world: the player global and the entity pools, laid out as the measured
// build keeps them. Scenarios set and clear the player and plant pools with live and free slots.
#pragma once
#include <cstdint>
#include <vector>

namespace standin {

// The u64 at game base + this offset is not 0 once the player exists.
constexpr uint64_t PLAYER_GLOBAL = 0xAB56E38;
void set_player(uint64_t value);

// Entity pools. Each kind's game global holds the address of its pool record:
//   +0 items base (u64), +8 item size (u32), +12 item count (u32), +40 flags array (u64, one u32
//   per item), +48 in-use mask (u32). An item is live when its flags word holds every mask bit;
//   bits 17 to 26 of the word are the high part of its handle, the item's index the low part.
enum class PoolKind : uint8_t { Peds = 0, Vehicles = 1, Objects = 2, Buildings = 3, Fifth = 4 };
uint64_t pool_global_offset(PoolKind kind);

struct PlantedPool {
    PoolKind kind;
    uint64_t record, items, flags;
    uint32_t item_size, count, mask;
    uint64_t item(uint32_t index) const { return items + uint64_t(index) * item_size; }
    // What the pool answers for a live item: (flags AND 0x07FE0000) OR index.
    uint32_t handle(uint32_t index) const;
};

// Plants a pool of `count` zeroed items in memory of its own and points the kind's global at
// it; the listed slots are live with generation 1, the others free.
PlantedPool plant_pool(PoolKind kind, uint32_t item_size, uint32_t count, const std::vector<uint32_t>& live,
                       uint32_t mask = 0x1);
// Frees a slot (generation 0) or fills it again with a generation (1..1023), changing its handle.
void set_pool_slot(const PlantedPool& pool, uint32_t index, bool live, uint32_t generation);

}  // namespace standin
