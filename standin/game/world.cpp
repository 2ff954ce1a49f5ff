/*
 * Writes a scenario's world into the game's memory: the player value and the entity pools.
 * plant_pool builds the record, items and flags array, marks the live slots through set_pool_slot
 * and only then stores the record's address in the kind's global. handle reads the flags word anew
 * on each call, so it follows later slot changes.
 */
#include "game/world.h"

#include <windows.h>

#include <cstring>

#include "game/game.h"
#include "lib/scenario.h"

namespace standin {

namespace {

constexpr uint64_t POOL_GLOBALS[5] = {0xABB6918, 0xABBE8C8, 0xABBE2E8, 0xA9EC938, 0xA4B9C40};

uint64_t alloc_zeroed(size_t n) {
    return reinterpret_cast<uint64_t>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

}  // namespace

void set_player(uint64_t value) { *game_at<uint64_t>(PLAYER_GLOBAL) = value; }

uint64_t pool_global_offset(PoolKind kind) { return POOL_GLOBALS[uint8_t(kind)]; }

// With generation 1, mask 1 and index 5 the flags word is 0x20001 and the handle 0x20005. An index
// must stay below 0x20000, or it would run into the generation bits.
uint32_t PlantedPool::handle(uint32_t index) const {
    return (get<uint32_t>(flags + 4ull * index) & 0x07FE0000u) | index;
}

PlantedPool plant_pool(PoolKind kind, uint32_t item_size, uint32_t count, const std::vector<uint32_t>& live,
                       uint32_t mask) {
    PlantedPool p{kind, alloc_zeroed(64), alloc_zeroed(size_t(item_size) * count), alloc_zeroed(size_t(count) * 4),
                  item_size, count, mask};
    put<uint64_t>(p.record + 0, p.items);
    put<uint32_t>(p.record + 8, item_size);
    put<uint32_t>(p.record + 12, count);
    put<uint64_t>(p.record + 40, p.flags);
    put<uint32_t>(p.record + 48, mask);
    for (uint32_t i : live) set_pool_slot(p, i, true, 1);
    *game_at<uint64_t>(pool_global_offset(kind)) = p.record;
    return p;
}

void set_pool_slot(const PlantedPool& pool, uint32_t index, bool live, uint32_t generation) {
    // Only the low 10 bits of the generation fit, so 1024 would be stored as 0.
    uint32_t word = live ? (pool.mask | ((generation & 0x3FF) << 17)) : 0;
    put<uint32_t>(pool.flags + 4ull * index, word);
}

}  // namespace standin
