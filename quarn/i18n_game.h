// The game's own language: switches the running game to the language that
// `quarn.game_language` names, through the game's settings object, and confirms the switch by
// the game's current language hash. Every read of the game goes through the guarded readers and
// happens only on the measured build whose code at six places is the expected one.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "quarn-rt/game_write.h"

namespace quarn {

using namespace base;

// The edition flags added to a game language row, so unload can put the row back: the
// flags byte as it was, and the value written.
struct EditionFlagsChange {
    quarn_rt::Replaced before;
    u8 written;
};

// The switch request, set up by start-up from `quarn.game_language`.
struct GameLanguageRequest {
    Option<String> wanted;
    u64 next_try = 0;
    u32 tries = 0;     // failed tries, shared by the two limits
    u32 switches = 0;  // calls of the game's language change that were not confirmed yet
    u8 done = 0;
    Option<EditionFlagsChange> editions;
};

// Tries of the game-language switch, every 500 ms.
inline constexpr u64 GAME_LANGUAGE_RETRY_MS = 500;
inline constexpr u32 GAME_LANGUAGE_TABLE_TRIES = 120;
inline constexpr u32 GAME_LANGUAGE_SETTINGS_TRIES = 600;
// Calls of the game's language change that may go unconfirmed before the request gives up.
inline constexpr u32 GAME_LANGUAGE_MAX_SWITCHES = 10;

// Whether the game's code at the six places equals the measured build's; the first answer holds
// for the rest of the process (the first "no" is logged once). No while the link record is not
// valid or names no game base (not remembered then).
struct GameBuildCheck {
    bool matches;
    u64 game_base;
};
GameBuildCheck game_build_matches();

// The game's language row whose hash is `hash`.
Option<u64> game_language_row(u64 game, u32 hash);

struct GameLanguage {
    u8 editions;  // the running edition's flags
    u64 row;
};
// The language the game runs in (or its default language), when its row has edition flags.
Option<GameLanguage> current_game_language(u64 game);

// A failed try: tries + 1, and at `limit` (or past it) the request gives up with `reason`.
void game_language_give_up(GameLanguageRequest& r, u32 limit, Str reason);

// Each tick.
void game_language_tick(GameLanguageRequest& r, u64 now_ms);

// At unload: edition flags added to a game row are taken back.
void game_language_unload(GameLanguageRequest& r);

#if defined(QUARN_NATIVE)
// Tests only: forgets the remembered game_build_matches answer.
void game_build_forget();
#endif

}  // namespace quarn
