// Weapons of the measured game build: the weapon manager, the inventory, the weapon info and the
// weapon object's layout as far as the drawables it holds.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// The weapon hashes that stand for an empty hand.
inline constexpr u32 WEAPON_UNARMED = 0xA2719263;
inline constexpr u32 WEAPON_UNARMED_OTHER = 0x5595784F;

// Routines.
inline constexpr u64 WEAPON_MANAGER_GETTER = 0x50E1520;  // (ped) -> weapon manager
inline constexpr u64 INVENTORY_OF_PED = 0x4F3A1D0;       // (key) -> inventory (its draw record)
inline constexpr u64 INVENTORY_LIST = 0x50975B0;
inline constexpr u64 INVENTORY_FIND = 0x1AEEB20;
inline constexpr u64 OBJECT_FILTER = 0xADFB80;
inline constexpr u64 WEAPON_INFO = 0x81790;              // (hash) -> weapon info
inline constexpr u64 WEAPON_INFO_ASSET = 0x70;           // u32 model name hash, 0 for the weapon's own
inline constexpr u64 INVENTORY_DRAW_FLAGS = 0x1454;      // byte; 0x20 set: no draw preparation
inline constexpr u64 INVENTORY_MODE_BITS = 0x49;         // byte; 0x10 picks request mode 1
inline constexpr u64 DRAW_PREPARE = 0x4AA44C0;
inline constexpr u64 EQUIP_POST = 0x532B80;
inline constexpr u64 WEAPON_MANAGER_EQUIP_QUEUE = 0x10;  // the manager's queue EQUIP_POST takes
inline constexpr u64 INVENTORY_ENTRY_ITEM = 0x20;        // an inventory entry's item
inline constexpr u64 DRAW_SCRIPT = 0x4AA3160;
inline constexpr u64 CURRENT_WEAPON = 0x4A82950;         // script function (handle, out u32, 0, 0) -> bool
inline constexpr u64 WEAPON_CHECK = 0x4A89230;           // script function (handle, 7) -> bool

// The weapon manager.
inline constexpr u64 MANAGER_MAIN = 0x88;
inline constexpr u64 MANAGER_OFF_HAND = 0x90;
inline constexpr u64 WEAPON_HANDLE = 0x18;
inline constexpr u64 INVENTORY_LIST_ARG = 0x1410;

// The weapon info.
inline constexpr u64 WEAPON_INFO_MODEL_HASH = 0x70;

// The weapon object.
inline constexpr u64 WEAPON_READABLE = 184;
inline constexpr u64 WEAPON_COMPONENTS = 40;
inline constexpr u64 COMPONENT_FIRST = 8;
inline constexpr u64 ELEMENT_INNER_A = 8;
inline constexpr u64 ELEMENT_INNER_B = 24;
inline constexpr u64 WEAPON_BODY = 56;
inline constexpr u64 BODY_DRAWABLE = 424;
inline constexpr u64 BODY_RECORDS = 24;
inline constexpr u64 BODY_RECORD_COUNT = 48;
inline constexpr u64 BODY_RECORD_READABLE = 256;

}  // namespace quarn_rt::game
