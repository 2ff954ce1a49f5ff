// The game's own input state, measured build: its key buffer, its pad records and its
// control-action script function.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// A 512-byte double buffer and the u32 index whose lowest bit selects the 256-byte half in use.
inline constexpr u64 GAME_KEY_BUFFER = 0x9AB17E8;
inline constexpr u64 GAME_KEY_BUFFER_INDEX = 0x9AB1AE8;

// The pad records.
inline constexpr u64 GAME_PAD_RECORDS = 0x9AB1CE0;
inline constexpr u64 GAME_PAD_RECORD_SIZE = 0x4B0;
inline constexpr u64 GAME_PAD_RECORD_VTABLE = 0x65F1CC0;
inline constexpr u64 GAME_PAD_STATUS = 0x28;
inline constexpr u64 GAME_PAD_STICK_X = 0x498;
inline constexpr u64 GAME_PAD_STICK_Y = 0x49C;
inline constexpr u64 GAME_PAD_BUTTONS = 0x4A8;

// (pad, control hash, flag).
inline constexpr u64 GAME_DISABLE_CONTROL_ACTION = 0x4BC94F0;

}  // namespace quarn_rt::game
