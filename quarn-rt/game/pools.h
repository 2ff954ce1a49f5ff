// The game's entity pools: the globals that point at each pool's record, the record's layout and
// how an item's flags word makes its handle.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

inline constexpr u8 POOL_KIND_COUNT = 5;
// By pool kind: peds, vehicles, objects, buildings, the fifth pool.
inline constexpr u64 POOL_GLOBALS[POOL_KIND_COUNT] = {0xABB6918, 0xABBE8C8, 0xABBE2E8, 0xA9EC938, 0xA4B9C40};

// The pool record.
inline constexpr u64 POOL_ITEMS = 0;       // the items array
inline constexpr u64 POOL_ITEM_SIZE = 8;   // u32
inline constexpr u64 POOL_COUNT = 12;      // u32
inline constexpr u64 POOL_FLAGS = 40;      // one u32 flags word per item
inline constexpr u64 POOL_MASK = 48;       // u32: an item is live when its flags have every bit

inline constexpr u32 POOL_MAX_ITEMS = 0x20000;
// A handle is the item index (low 17 bits) and bits 17 to 26 of the item's flags word.
inline constexpr u32 HANDLE_INDEX_MASK = 0x1FFFF;
inline constexpr u32 HANDLE_GENERATION_MASK = 0xFFFE0000;
inline constexpr u32 POOL_HANDLE_FLAG_BITS = 0x07FE0000;

}  // namespace quarn_rt::game
