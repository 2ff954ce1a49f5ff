// The stand-in game's languages: the language table with its rows and name texts, the hash of
// the running language, the settings object with its method table, and the language-change
// routine, which either takes the wanted language (sets the running hash) or never does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// Game offsets of the measured build.
constexpr uint64_t GAME_LANGUAGE_COUNT = 0x7453E00;
constexpr uint64_t GAME_LANGUAGE_ROWS = 0x7453E08;
constexpr uint64_t GAME_CURRENT_LANGUAGE = 0x71B8C70;
constexpr uint64_t GAME_SETTINGS_HOLDER = 0xAAD3CE0;
constexpr uint64_t GAME_SETTINGS_TABLE = 0x6194CC0;
constexpr uint64_t GAME_LANGUAGE_CHANGE = 0x22427F0;
constexpr uint64_t GAME_SETTINGS_NEXT = 0x5073A10;

// The hashes of the stand-in's languages (English is the game's default language).
constexpr uint32_t HASH_ENGLISH = 0x8659ED8;
constexpr uint32_t HASH_SPANISH = 0x2C3A8F01;
constexpr uint32_t HASH_GERMAN = 0x4D1E7A22;
constexpr uint32_t HASH_JAPANESE = 0x7B90C343;  // a row no edition of the running game offers

struct LanguagePlan {
    uint32_t running = HASH_ENGLISH;
    bool confirms = true;      // the language change makes the wanted language the running one
    bool code_intact = true;   // false: one compared byte differs (another game build)
};

// Plants the table (English, Spanish, an unused row, German, Japanese), the settings object and
// the code runs, and places the language-change routine.
void plant_game_languages(const LanguagePlan& plan = LanguagePlan());

// One call of the language change: the object it was given, the hash in the settings block copy,
// and whether the rest of the copy equals the object's block.
struct LanguageChange {
    uint64_t object;
    uint32_t hash;
    bool block_intact;
};
std::vector<LanguageChange> language_changes();
uint64_t settings_object();
uint32_t running_language();
// The edition flags byte of the row of `hash` (0xFFFF when there is none).
uint32_t language_row_editions(uint32_t hash);

}  // namespace standin
