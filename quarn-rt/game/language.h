// The game's languages in the measured build: its language table, the running language's hash,
// and the settings object whose language-change routine switches the language of the running
// game.
#pragma once
#include "base/types.h"

namespace quarn_rt::game {

using namespace base;

// The language table: a u32 row count (a power of two from 1 to 256) and a pointer to the rows.
inline constexpr u64 LANGUAGE_COUNT = 0x7453E00;
inline constexpr u64 LANGUAGE_ROWS = 0x7453E08;
// The hash of the language the game runs in (0 before the game has chosen one).
inline constexpr u64 CURRENT_LANGUAGE_HASH = 0x71B8C70;
// The hash of the game's default language, which stands in when none is set.
inline constexpr u32 DEFAULT_LANGUAGE_HASH = 0x8659ED8;

// A language row: 192 bytes, the hash at +0 (0 for an unused row), text pointers to its names and
// the editions that offer it (a flags byte).
inline constexpr u64 LANGUAGE_ROW_SIZE = 192;
inline constexpr u64 LANGUAGE_ROW_HASH = 0x0;
inline constexpr u64 LANGUAGE_ROW_NAMES[6] = {0x30, 0x28, 0x40, 0x48, 0x38, 0x78};
inline constexpr u64 LANGUAGE_ROW_EDITIONS = 0xB8;

// The settings object: the holder's pointer 8 bytes into it; the object's first word is its
// method table, whose entries at +0x40 and +0x48 are the language-change routine and a routine
// beside it.
inline constexpr u64 SETTINGS_HOLDER = 0xAAD3CE0;
inline constexpr u64 SETTINGS_HOLDER_OBJECT = 0x8;
inline constexpr u64 SETTINGS_TABLE = 0x6194CC0;
inline constexpr u64 SETTINGS_TABLE_LANGUAGE_CHANGE = 0x40;
inline constexpr u64 SETTINGS_TABLE_NEXT = 0x48;
inline constexpr u64 LANGUAGE_CHANGE = 0x22427F0;
inline constexpr u64 SETTINGS_NEXT = 0x5073A10;
// In the object: the language hash it holds, two busy bytes, and the settings block the
// language-change routine takes a copy of (with the wanted hash at +0x424 of the copy).
inline constexpr u64 SETTINGS_LANGUAGE_HASH = 0xC6C;
inline constexpr u64 SETTINGS_BUSY_1 = 0x2488;
inline constexpr u64 SETTINGS_BUSY_2 = 0x248B;
inline constexpr u64 SETTINGS_BLOCK = 0x848;
inline constexpr u64 SETTINGS_BLOCK_SIZE = 0x6F8;
inline constexpr u64 SETTINGS_BLOCK_LANGUAGE_HASH = 0x424;

// The six places of game code compared with the measured build before language switching, and
// the number of bytes compared at each (their expected bytes: standin_game_values).
struct CodePlace {
    u64 offset;
    u64 len;
};
inline constexpr CodePlace LANGUAGE_CODE_PLACES[6] = {
    {0x5073A10, 8}, {0x22427F0, 5}, {0x5B03783, 11}, {0x2234D82, 11}, {0x2234CF3, 6}, {0x2217641, 6},
};

}  // namespace quarn_rt::game
