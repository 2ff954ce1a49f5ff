// The stand-in game's side of speech drawing: the camera's script functions, the game's frame
// counter, peds with heads in the ped pool, the shape tests a line-of-sight probe uses, the three
// cutscene objects and the object table with its lock, and the help-text queue with its remove
// routine. Laid out as the measured build keeps them, at the same offsets:
//   camera position  script function 0x3CD2F10 (no arguments): x, y, z in result words 0-2
//                    (each an f32 in the word's low half)
//   camera rotation  script function 0x3CD3090 (one argument, 2): three angles (radians) likewise
//   field of view    script function 0x3CD2FD0 (no arguments): degrees, an f32 in result word 0
//   frame counter    script function 0x3E85810 (no arguments): u32 in result word 0; it moves on
//                    with every call while the game runs and stands still while it is paused
//   shape tests      0x4462E00 (from x|y, from z, to x|y, to z, flags, ignore handle (2 words), 0)
//                    -> test id; 0x445F390 (test, &hit, &position, &normal, &entity, 0) -> 2 when
//                    ready, hit a 32-bit boolean
//   peds             a ped pool of 8 items; item +0x40 three axes rows (16 bytes apart), +0x70
//                    position (x, y, z f32, sector 0); routine 0x4E258A0 (ped) -> skeleton;
//                    0x746E0 (skeleton, tag, &index) -> bool; skeleton +0 table, +0x1D4 tag
//                    count, +0x1D8 bone count; table +0x30 + N x 96 the bone slots (i16), +0x40 +
//                    (N + slot) x 48 the object-space bone positions
//   cutscenes        u64 pointers at 0x98C14B0/B8/C0: object +0x258 u32 state (3 ended), +0x25E
//                    u8 (0 while it plays); object table pointer at 0xA9ECAC8: +8 u32 group count,
//                    +0x10 groups of 272 bytes (16 control bytes, 16 slots {u32 key, u64 entry});
//                    entry +8 object (+0x158 flags byte), +0x43C u32 kind; its lock word at
//                    0x8003018, taken by 0x347FD0 and released by 0x2C59F0
//   help texts       queue object pointer at 0xAB7ECA0; 0x2A91B50 fills a record (record, 7, ms,
//                    text, 0, hash); 0x1419460 (queue, record, 1) -> id; 0x116F130 (queue, id, 0)
//                    takes it off screen
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

struct Point {
    float x, y, z;
};

// Places every routine above, a ped pool with no live ped, an empty object table and a help
// queue; the camera at the origin looking along +y (rotation 0, 0, 0) with 50 degrees of view.
void speech_game_setup();

// A live ped at `index` of the ped pool standing at `at` with its head 0.6 m above it (without
// a skeleton its head is not found and the framework takes the position instead).
struct SpeakingPed {
    uint64_t address;
    uint32_t handle;
};
SpeakingPed plant_speaking_ped(uint32_t index, Point at, bool skeleton = true);
void move_ped(const SpeakingPed& p, Point at);
void remove_ped(uint32_t index);  // the slot becomes free

void set_camera(Point position, Point rotation, float fov);
void set_game_paused(bool paused);
// A wall between the camera and every head: probes hit it 1 m in front of the camera.
void set_probe_wall(bool wall);
uint64_t probes_started();

// A playing cutscene through the first cutscene object, or through an object-table entry.
void set_cutscene_object(bool playing);
void set_cutscene_table_entry(bool playing);
// Lock takes and releases of the object table so far.
uint64_t object_table_locks();
uint64_t object_table_unlocks();

struct HelpText {
    std::string text;
    uint64_t ms;
    uint32_t id;
    bool removed;
};
std::vector<HelpText> help_texts();

}  // namespace standin
