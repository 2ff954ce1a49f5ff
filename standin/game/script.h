// The game's script side of the player's weapon: the routine that gives an entity its script
// handle, the script function that answers which weapon a ped holds, and the one that confirms
// it. Script functions receive one pointer to a call block:
//   +0 the argument words (u64*), +8 eight result words (u64*, zeroed by the caller),
//   +16 the argument count (u32), +20 the result count (u32);
// a boolean result goes in the low byte of result word 0. A script handle is two words, passed
// as two argument words; its first word is never 0.
#pragma once
#include <cstdint>

namespace standin {

constexpr uint64_t SCRIPT_HANDLE_ROUTINE = 0x2A6520;    // (entity, out two words, 2)
constexpr uint64_t CURRENT_WEAPON_FUNCTION = 0x4A82950; // (handle, out u32 weapon, 0, 0) -> bool
constexpr uint64_t WEAPON_CHECK_FUNCTION = 0x4A89230;   // (handle, 7) -> bool
constexpr uint64_t ENTITY_OF_HANDLE_ROUTINE = 0x350170; // (pointer to the handle's two words) -> entity

// The first word of the script handle the planted ped gets.
constexpr uint64_t PED_SCRIPT_HANDLE = 0x00A10001;

// Places the three at their offsets: `ped` has a script handle and holds `weapon` (0 for empty
// hands); other entities get no handle unless given one.
void plant_script_weapon(uint64_t ped, uint32_t weapon);
// Another entity with a script handle (its first word, not 0; the second word is 0).
void give_script_handle(uint64_t entity, uint64_t first_word);
// Places the routine from a script handle back to its entity (the ped's and those given).
void plant_handle_lookup();
void set_held_weapon(uint32_t weapon);

// Calls that did not arrive as the game makes them (wrong entity, argument count or words).
uint64_t script_weapon_bad_calls();

// The script function that holds one of the game's controls back for a frame: (pad, control
// hash, flag). Places one that does nothing, for scenarios where a menu opens but the held-back
// controls are not what they look at; stub_calls counts its calls.
constexpr uint64_t DISABLE_CONTROL_ACTION_FUNCTION = 0x4BC94F0;
void plant_control_action();

}  // namespace standin
