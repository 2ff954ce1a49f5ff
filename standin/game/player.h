// The stand-in game's player in the world: a ped in the ped pool that the player global names,
// with a position, two vehicles with seats it can sit in, a map waypoint, a wanted level, an
// interior and a life state, and a pool of objects that come and go. The game's script side and
// records answer what the game would answer about them:
//   interior      script function 0x3E85E00 (entity's handle) -> interior id, 0 outside
//   life state    script function 0x4BCCC30 (ped's handle) -> state; 5 dying, 6 dead
//   seats         script function 0x4A84370 (vehicle's handle) -> passenger seat count
//   occupant      script function 0x4A85110 (vehicle's handle, seat: -1 driver, 0.. passengers)
//                 -> the occupant's script handle (first word), 0 for an empty seat
//   wanted        routine 0xD01E10 (the ped's record key, u32 at +0x9C) -> the player's wanted
//                 record, its level an i32 at +0x5F2C
//   waypoint      the pointer at 0x74FC268: a record whose u64 at +8 (or byte at +0x2E) marks a
//                 set waypoint, x and y f32 at +0x14 and +0x18
//   vehicle       routine 0x4DD7540 (record key) -> the ped's info: bit 0x20 of its byte +0x10 set
//                 while in a vehicle, the vehicle at +0x898; routine 0x4DA6540 (record key) -> no
//                 ped record here
//   position      i16 sector numbers at +0x7C and +0x7E (32 units each), f32 offsets at +0x70,
//                 +0x74 and +0x78
#pragma once
#include <cstdint>

#include "game/world.h"

namespace standin {

constexpr uint64_t OBJECT_MODEL = 0x0B1E0000;  // + the object's slot

struct PlayerWorld {
    PlantedPool peds, vehicles, objects;
    uint64_t ped;          // the player
    uint64_t vehicle[2];   // a car with 3 passenger seats, a van with 1
    uint64_t other_ped;    // a ped that drives the van
};

// Plants the pools (objects 0 and 1 live), the player (on foot at the origin, empty hands, no
// waypoint, wanted 0, outside, alive) and the routines; sets the player global.
PlayerWorld& plant_player_world();
PlayerWorld& player_world();

void set_player_position(float x, float y, float z);
// On foot (vehicle -1), or in vehicle 0 or 1 in a seat (-1 the driver's).
void seat_player(int vehicle, int seat);
void set_waypoint(float x, float y);
void clear_waypoint();
void set_wanted_level(int32_t level);
void set_interior(uint32_t id);
void set_life_state(uint32_t state);
// An object slot taken by a new object (a new generation) or freed.
void set_object(uint32_t index, bool live);

// Calls that did not arrive as the game makes them (argument counts, handles, keys).
uint64_t player_world_bad_calls();

}  // namespace standin
