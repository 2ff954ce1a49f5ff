// The game's asset stores of the measured build: the store descriptors and their slot tables,
// the hash entries that file an asset under its key, the archetype lookup, the asset table and the
// routines that hash names the way the game does.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// Store descriptors, by store kind.
inline constexpr u64 STORE_DESCRIPTORS[3] = {0xA92E7D0, 0xA92E8A0, 0xA92E700};
inline constexpr u64 DESCRIPTOR_SIZE = 160;
inline constexpr u64 DESCRIPTOR_SLOTS = 0x38;
inline constexpr u64 DESCRIPTOR_ENTRY_SIZE = 0x40;
inline constexpr u64 DESCRIPTOR_SLOT_COUNT = 0x44;
inline constexpr u64 DESCRIPTOR_BITMAP = 0x60;
inline constexpr u64 DESCRIPTOR_HASH_ENTRIES = 0x80;
inline constexpr u64 DESCRIPTOR_BUCKETS = 0x90;
inline constexpr u64 DESCRIPTOR_BUCKET_COUNT = 0x98;

// A hash entry: {key u64, slot u32 (the low 22 bits), next u32}; a chain ends at 0xFFFFFFFF.
inline constexpr u64 HASH_ENTRY_SIZE = 16;
inline constexpr u32 HASH_CHAIN_END = 0xFFFFFFFF;
inline constexpr u32 ASSET_SLOT_MASK = 0x3FFFFF;
// The slot word that names no slot (all 22 bits set).
inline constexpr u32 ASSET_SLOT_NONE = ASSET_SLOT_MASK;

// Archetypes: (key, u32* model slot preset to ASSET_SLOT_NONE, 0) -> archetype.
inline constexpr u64 ARCHETYPE_LOOKUP = 0xBF810;
inline constexpr u64 ARCHETYPE_READABLE = 320;
inline constexpr u64 ARCHETYPE_DRAWABLES = 32;
inline constexpr u64 ASSET_LOADED = 0x4F16110;    // (slot) -> loaded byte
inline constexpr u64 MODEL_RELEASE = 0x52D56F0;

// The asset table: a record count at +0x3B9C, records at +0x3BA0.
inline constexpr u64 ASSET_TABLE = 0x78D5450;
inline constexpr u64 ASSET_TABLE_COUNT = 0x3B9C;
inline constexpr u64 ASSET_TABLE_RECORDS = 0x3BA0;
inline constexpr u64 ASSET_RECORD_SIZE = 264;
inline constexpr u64 ASSET_RECORD_SECOND = 0x90;

// The game's name hashes.
inline constexpr u64 STRING_HASH = 0x20A1950;     // u64 (const char name[64])
inline constexpr u64 NAME_KEY = 0x4F66800;        // u64 (u32 index, const char name[128])

}  // namespace quarn_rt::game
