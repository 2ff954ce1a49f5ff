// Entities of the measured game build: the local player, the entity record every ped, vehicle
// and object shares, and the game routines that turn handles into entities and back or reach a
// ped's or vehicle's own records. Addresses are offsets from the game's image base; record
// offsets are from the record's start.
#pragma once
#include "base/option.h"
#include "base/types.h"
#include "quarn-rt/guard.h"

namespace quarn_rt::game {

using namespace base;

// The local player's ped: a global that holds 0 until the player exists.
inline constexpr u64 LOCAL_PED = 0xAB56E38;

// The entity record.
inline constexpr u64 ENTITY_ARCHETYPE = 0x20;      // the archetype (model info) pointer
inline constexpr u64 ENTITY_AXES = 0x40;           // three rows of three f32, 16 bytes apart
inline constexpr u64 ENTITY_POS_X = 0x70;          // f32 offsets inside the entity's sector
inline constexpr u64 ENTITY_POS_Y = 0x74;
inline constexpr u64 ENTITY_POS_Z = 0x78;
inline constexpr u64 ENTITY_SECTOR_X = 0x7C;       // u16 sector numbers
inline constexpr u64 ENTITY_SECTOR_Y = 0x7E;
inline constexpr f32 ENTITY_SECTOR_SIZE = 32.0f;
inline constexpr u64 ENTITY_RECORD_KEY = 0x9C;     // u32 the game's per-entity routines take
inline constexpr u64 ENTITY_SET_POSITION_SLOT = 0x178;  // virtual table entry

// The archetype record.
inline constexpr u64 ARCHETYPE_MODEL_HASH = 0x60;

// Handles and script handles.
inline constexpr u64 ENTITY_FROM_HANDLE = 0x350170;   // routine (handle) -> entity address
inline constexpr u64 SCRIPT_HANDLE = 0x2A6520;        // routine (entity, out two words, 2)

// Ped records reached through routines taking the record key.
inline constexpr u64 PED_RECORD = 0x4DA6540;          // (key) -> ped record
inline constexpr u64 PED_RECORD_VEHICLE_LINK = 0x1080;
inline constexpr u64 VEHICLE_LINK_FLAGS = 0xB4;
inline constexpr u64 VEHICLE_LINK_HANDLE = 0xF8;
inline constexpr u64 PED_RECORD_SPEED = 0x1C0;        // f32 movement speed multiplier
inline constexpr u64 PED_INFO = 0x4DD7540;            // (key) -> ped info (its task record)
inline constexpr u64 PED_INFO_FLAGS = 0x10;
inline constexpr u64 PED_INFO_VEHICLE = 0x898;
inline constexpr u64 PED_INFO_TASK = 0x910;
inline constexpr u64 PED_DAMAGE = 0x4EDA820;          // (key) -> damage record holder
inline constexpr u64 PED_DAMAGE_RECORD = 0x110;
inline constexpr u64 DAMAGE_SCALE_BITS = 0xE4;        // u32 of 19 records, 12 bytes apart
inline constexpr u64 DAMAGE_SCALE_STRIDE = 12;
inline constexpr u64 SET_DAMAGE_SCALE = 0x4BE3640;
inline constexpr u64 PED_SKELETON = 0x4E258A0;        // routine (ped) -> skeleton record
inline constexpr u64 BONE_INDEX = 0x746E0;            // routine (skeleton, tag, out i32) -> bool
inline constexpr u64 SKELETON_TABLE = 0;
inline constexpr u64 SKELETON_TAG_COUNT = 0x1D4;
inline constexpr u64 SKELETON_BONE_COUNT = 0x1D8;
inline constexpr u64 SKELETON_TABLE_SLOTS = 0x30;     // i16 bone slots, after N records of 96 bytes
inline constexpr u64 SKELETON_TABLE_POSITIONS = 0x40; // object-space positions, 48 bytes each
inline constexpr u64 SKELETON_BONE_RECORD = 96;
inline constexpr u64 SKELETON_POSITION_RECORD = 48;

// Proofs (invincibility) and player modifiers.
inline constexpr u64 PROOFS_REGISTRY = 0xAB56E30;
inline constexpr u64 PROOFS_RECORD = 0x1A61C00;       // routine (registry, key) -> proofs record
inline constexpr u64 PROOFS_BYTE = 0x2B0;
inline constexpr u64 INVENTORY_RECORD = 0x50AB0D0;
inline constexpr u64 FLAG_A_CALL_1 = 0x2EE5150;
inline constexpr u64 FLAG_A_CALL_2 = 0x1DB4130;
inline constexpr u64 FLAG_A_RECORD_S = 0x52DA260;
inline constexpr u64 FLAG_B_TEST = 0x1971320;
inline constexpr u64 FLAG_B_SET = 0x1267370;
inline constexpr u64 FLAG_C_RECORD = 0x531DDB0;
// Fields of those records: the inventory record's weapon list (both flag-A calls, the inventory
// search and the weapon-slot lift start there) and its slot words; record S's flag byte; record C's
// flag bytes and the two counters it sets to -1.
inline constexpr u64 INVENTORY_WEAPONS = 0x190;
inline constexpr u64 WEAPON_SLOT_TESTED[3] = {0x244, 0x238, 0x234};
inline constexpr u64 WEAPON_SLOT_LIFTED[7] = {0x244, 0x238, 0x234, 0x240, 0x23C, 0x250, 0x24C};
inline constexpr u64 FLAG_A_S_BYTE = 0x15D5;
inline constexpr u64 FLAG_C_CLEARED_BYTE = 0x648;
inline constexpr u64 FLAG_C_COUNTER_1 = 0x5AC;
inline constexpr u64 FLAG_C_SET_BYTE_1 = 0x5B0;
inline constexpr u64 FLAG_C_COUNTER_2 = 0x5B4;
inline constexpr u64 FLAG_C_SET_BYTE_2 = 0x5B8;

// Vehicles.
inline constexpr u64 VEHICLE_FROM_HANDLE = 0xBC0170;
inline constexpr u64 VEHICLE_RECORD = 0x4EB3780;
inline constexpr u64 VEHICLE_STATE = 0x4DB6340;       // (key) -> vehicle model/state record
inline constexpr u64 VEHICLE_STATE_FLAGS = 0x6A0;
inline constexpr u64 VEHICLE_SET_POSITION_A = 0x52AE150;
inline constexpr u64 VEHICLE_SET_POSITION_B = 0x1A57430;
inline constexpr u64 VEHICLE_SETTLE = 0x1CC8570;      // routine (vehicle)
inline constexpr u64 VEHICLE_SETUP_APPLY = 0xEE2BF0;
inline constexpr u64 SETUP_FINISH_A = 0x52858A0;
inline constexpr u64 SETUP_FINISH_B = 0x5224170;
// The vehicle set-up object's fields that finishing it touches.
inline constexpr u64 SETUP_STATE = 0x350;            // u64, 22 once finished
inline constexpr u64 SETUP_FINISH_A_ARG = 0x280;     // the part routine A finishes
inline constexpr u64 SETUP_STAGE = 0x158;            // u64, 16 once finished
inline constexpr u64 SETUP_COUNT_A = 0x144;          // u32
inline constexpr u64 SETUP_OBJECT_A = 0x148;         // released, then 0
inline constexpr u64 SETUP_COUNT_A2 = 0x140;         // u32
inline constexpr u64 SETUP_FINISH_B_ARG = 0x130;     // u64 handed to routine B
inline constexpr u64 SETUP_COUNT_B = 0xCC;           // u32
inline constexpr u64 SETUP_OBJECT_B = 0xD0;          // released
inline constexpr u64 SEAT_PED_RECORD = 0x51DB530;
inline constexpr u64 SEAT_USABLE_A = 0x50E1860;
inline constexpr u64 SEAT_USABLE_B = 0x14E2040;
inline constexpr u64 SEAT_PED = 0x4C03280;
inline constexpr u64 SEAT_OCCUPANT = 0x4A85110;    // script function (vehicle, seat) -> occupant's handle
inline constexpr u64 PASSENGER_SEATS = 0x4A84370;  // script function (vehicle) -> passenger seat count
inline constexpr i32 DRIVER_SEAT = -1;

// The player's situation, as the game's script side tells it.
inline constexpr u64 ENTITY_INTERIOR = 0x3E85E00;  // script function (entity) -> interior id, 0 outside
inline constexpr u64 PED_LIFE_STATE = 0x4BCCC30;   // script function (ped) -> life state
inline constexpr u32 LIFE_STATE_DYING = 5;
inline constexpr u32 LIFE_STATE_DEAD = 6;
inline constexpr u64 PLAYER_WANTED_RECORD = 0xD01E10;  // routine (record key) -> the player's wanted record
inline constexpr u64 WANTED_LEVEL = 0x5F2C;            // i32 in the wanted record
inline constexpr i32 WANTED_LEVEL_MAX = 6;
inline constexpr u64 PHYSICS_OBJECT = 0x50BB780;
inline constexpr u64 SET_VELOCITY = 0x1E3B80;

// A typed view over an entity record: every read goes through the guarded readers.
struct EntityView {
    u64 at;

    Option<u64> archetype() const { return read_ptr(at + ENTITY_ARCHETYPE); }
    Option<u32> record_key() const { return read_u32(at + ENTITY_RECORD_KEY); }
    // One axis of the position inside the entity's sector (0 x, 1 y, 2 z).
    Option<f32> offset_in_sector(u32 axis) const {
        u64 offsets[3] = {ENTITY_POS_X, ENTITY_POS_Y, ENTITY_POS_Z};
        Option<u32> bits = read_u32(at + offsets[axis]);
        if (!bits) return None;
        return __builtin_bit_cast(f32, *bits);
    }
    // The sector number along x (0) or y (1).
    Option<u16> sector(u32 axis) const { return read_u16(at + (axis == 0 ? ENTITY_SECTOR_X : ENTITY_SECTOR_Y)); }
};

}  // namespace quarn_rt::game
