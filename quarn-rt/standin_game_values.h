// THE STAND-IN GAME'S VALUES: byte runs of the measured game build's code that no document gives.
//
// The movie layer compares the game's movie Advance routine with its expected prologue before it
// puts its detour in front of it. The real build's bytes cannot be known here; these are the
// values our stand-in game plants at the same place, and the one table the layer checks against.
// On the real game a mismatch leaves the detour out, and calls into movies then run directly
// under the UI root's lock.
#pragma once
#include "base/types.h"

namespace quarn_rt::standin_game_values {

using namespace base;

// The first 18 bytes of the Advance routine: the first five (one instruction) are the ones the
// detour's jump displaces, and bytes 5 to 7 stay as they are under the 8-byte patch.
//   48 89 5C 24 08   mov [rsp+8], rbx
//   48 89 74 24 10   mov [rsp+0x10], rsi
//   57               push rdi
//   48 83 EC 20      sub rsp, 0x20
//   48 8B F9         mov rdi, rcx
inline constexpr usize ADVANCE_PROLOGUE_LEN = 18;
inline constexpr u8 ADVANCE_PROLOGUE[ADVANCE_PROLOGUE_LEN] = {
    0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x74, 0x24, 0x10, 0x57, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8B, 0xF9,
};

}  // namespace quarn_rt::standin_game_values
