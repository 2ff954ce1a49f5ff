/*
 * Builds a language table and a settings object in static memory, links them into the game image
 * by pointers, and plants the code that goes with them. The language-change routine compares the
 * block it is given with the object's own, records the call, and sets the running hash only if the
 * plan confirms changes. plant_game_languages must run before the row and running-language queries
 * mean anything.
 */
#include "game/language.h"

#include <cstring>

#include "game/game.h"
#include "game/code_values.h"
#include "lib/record.h"

namespace standin {

namespace {

constexpr size_t ROW_SIZE = 192;
constexpr size_t ROWS = 8;
constexpr uint64_t OBJECT_LANGUAGE = 0xC6C;
constexpr uint64_t OBJECT_BLOCK = 0x848;
constexpr size_t BLOCK_SIZE = 0x6F8;
constexpr uint64_t BLOCK_LANGUAGE = 0x424;

// names[n] goes to row offset NAME_AT[n], so both arrays must keep the same order.
struct Language {
    uint32_t hash;
    const char* names[6];  // at +0x30, +0x28, +0x40, +0x48, +0x38, +0x78
    uint8_t editions;
};
const Language LANGUAGES[] = {
    {HASH_ENGLISH, {"american", "English", "en-US", "en", "ENG", "english"}, 0x03},
    {HASH_SPANISH, {"spanish", "Spanish", "es-ES", "es", "SPA", "espanol"}, 0x03},
    {0, {"", "", "", "", "", ""}, 0x00},
    {HASH_GERMAN, {"german", "German", "de-DE", "de", "GER", "deutsch"}, 0x03},
    {HASH_JAPANESE, {"japanese", "Japanese", "ja-JP", "ja", "JPN", "nihongo"}, 0x04},
};
constexpr uint64_t NAME_AT[6] = {0x30, 0x28, 0x40, 0x48, 0x38, 0x78};

// Only five of the eight rows get data; the rest stay zero, though the planted count covers all
// eight.
alignas(16) uint8_t g_rows[ROWS * ROW_SIZE];
alignas(16) uint8_t g_holder[16];
alignas(16) uint8_t g_object[0x2500];
// The rows hold pointers into these slots, so the texts need static storage. Five languages with
// six names use 30 of the 64.
char g_names[64][32];
bool g_confirms = true;
Recorder<LanguageChange> g_changes;

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// The game's language change (object, settings block copy).
uint64_t language_change(uint64_t object, const uint8_t* block) {
    uint32_t hash;
    std::memcpy(&hash, block + BLOCK_LANGUAGE, 4);
    // Compares all of the block but the four hash bytes at 0x424, which the caller is expected to
    // change.
    bool intact = std::memcmp(block, g_object + OBJECT_BLOCK, BLOCK_LANGUAGE) == 0 &&
                  std::memcmp(block + BLOCK_LANGUAGE + 4, g_object + OBJECT_BLOCK + BLOCK_LANGUAGE + 4,
                              BLOCK_SIZE - BLOCK_LANGUAGE - 4) == 0;
    g_changes.add(LanguageChange{object, hash, intact});
    if (g_confirms) {
        *game_at<uint32_t>(GAME_CURRENT_LANGUAGE) = hash;
        // 0x848 + 0x424 = 0xC6C, so this store hits just the four bytes the comparison skips, and
        // later calls still compare equal.
        put<uint32_t>(addr(g_object) + OBJECT_LANGUAGE, hash);
    }
    // The result is 1 even when the change is not confirmed; only the running hash tells the
    // difference.
    return 1;
}

}  // namespace

void plant_game_languages(const LanguagePlan& plan) {
    g_confirms = plan.confirms;
    for (const code_values::CodeRun& run : code_values::LANGUAGE_CODE_RUNS) {
        make_executable(run.offset, 64);
        plant_bytes(run.offset, run.bytes, run.len);
    }
    // Done after all runs are written, so planting again with code_intact set restores the byte.
    if (!plan.code_intact) game_ptr(code_values::LANGUAGE_CODE_RUNS[4].offset)[3] ^= 0xFF;
    // The language change begins with its compared bytes and goes on into the stand-in's routine.
    place_stub(GAME_LANGUAGE_CHANGE + 5, (const void*)&language_change);

    std::memset(g_rows, 0, sizeof g_rows);
    size_t name = 0;
    for (size_t i = 0; i < sizeof LANGUAGES / sizeof LANGUAGES[0]; i++) {
        uint8_t* row = g_rows + i * ROW_SIZE;
        std::memcpy(row, &LANGUAGES[i].hash, 4);
        for (size_t n = 0; n < 6; n++) {
            std::strcpy(g_names[name], LANGUAGES[i].names[n]);
            // An empty name becomes a null pointer. Its slot is still used up, so name n of row i
            // is always in slot i * 6 + n: German's third name is in slot 20.
            put<uint64_t>(addr(row + NAME_AT[n]), LANGUAGES[i].names[n][0] ? addr(g_names[name]) : 0);
            name++;
        }
        row[0xB8] = LANGUAGES[i].editions;
    }
    *game_at<uint32_t>(GAME_LANGUAGE_COUNT) = ROWS;
    *game_at<uint64_t>(GAME_LANGUAGE_ROWS) = addr(g_rows);
    *game_at<uint32_t>(GAME_CURRENT_LANGUAGE) = plan.running;

    // The path from the image is GAME_SETTINGS_HOLDER to g_holder, its second word to g_object,
    // and the object's first word to the method table in the image.
    put<uint64_t>(addr(g_holder) + 8, addr(g_object));
    *game_at<uint64_t>(GAME_SETTINGS_HOLDER) = addr(g_holder);
    put<uint64_t>(addr(g_object), game_addr(GAME_SETTINGS_TABLE));
    *game_at<uint64_t>(GAME_SETTINGS_TABLE + 0x40) = game_addr(GAME_LANGUAGE_CHANGE);
    *game_at<uint64_t>(GAME_SETTINGS_TABLE + 0x48) = game_addr(GAME_SETTINGS_NEXT);
    put<uint32_t>(addr(g_object) + OBJECT_LANGUAGE, plan.running);
    for (size_t i = 0; i < BLOCK_SIZE; i++) g_object[OBJECT_BLOCK + i] = uint8_t(i * 13 + 5);
}

std::vector<LanguageChange> language_changes() { return g_changes.all(); }
uint64_t settings_object() { return addr(g_object); }
uint32_t running_language() { return *game_at<uint32_t>(GAME_CURRENT_LANGUAGE); }

uint32_t language_row_editions(uint32_t hash) {
    for (size_t i = 0; i < ROWS; i++) {
        uint32_t h;
        std::memcpy(&h, g_rows + i * ROW_SIZE, 4);
        // Unused rows have hash 0, so a query for 0 finds none. 0xFFFF cannot be mistaken for
        // flags, which are one byte.
        if (h == hash && h != 0) return g_rows[i * ROW_SIZE + 0xB8];
    }
    return 0xFFFF;
}

}  // namespace standin
