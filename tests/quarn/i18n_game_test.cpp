/*
 * Drives the game-language switch against a fake game image with a language table, a settings
 * object and a language change that can be called. A test builds a GameLanguageRequest, passes it
 * to game_language_tick() with made-up times in milliseconds, and judges the result by the
 * recorded calls, the request's fields and the log lines. SetUp() writes a complete, working game;
 * most tests then alter one part of it to see the switch wait, give up or refuse. The fake
 * function shares its state with the tests through globals, which SetUp() resets.
 */
#include "quarn/i18n_game.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "quarn-rt/game/language.h"
#include "quarn-rt/standin_game_values.h"

using namespace quarn;
using namespace game_fixture;
namespace g = quarn_rt::game;

namespace {

constexpr uint32_t ENGLISH = g::DEFAULT_LANGUAGE_HASH;
constexpr uint32_t SPANISH = 0x1234ABCD;
constexpr uint32_t KLINGON = 0x0BADF00D;

// The block is a copy of the bytes, so it can still be checked when the caller's own buffer is
// gone.
struct Call {
    uint64_t object;
    std::vector<uint8_t> block;
};
std::vector<Call> g_calls;
// When false, the fake accepts the call but the running language stays as it was.
bool g_confirm = true;
uint64_t g_game = 0;

// The game's language change: records its arguments and, when it confirms, makes the wanted
// language the running one.
__attribute__((ms_abi)) uint64_t fake_language_change(uint64_t object, uint64_t block) {
    // The ms_abi attribute gives this function the Windows x64 calling convention that the game's
    // code uses. On a platform with another convention, the two arguments would otherwise be read
    // from the wrong registers.
    Call c{object, std::vector<uint8_t>(g::SETTINGS_BLOCK_SIZE)};
    std::memcpy(c.block.data(), reinterpret_cast<const void*>(block), g::SETTINGS_BLOCK_SIZE);
    g_calls.push_back(c);
    // A switch shows in the current-language hash alone; the return value is 1 whether or not it
    // took effect.
    if (g_confirm) put<uint32_t>(g_game + g::CURRENT_LANGUAGE_HASH, get<uint32_t>(block + g::SETTINGS_BLOCK_LANGUAGE_HASH));
    return 1;
}

// The first four names can be asked for. The log shows a language as the second name with the
// third in brackets, and lists the choices by the first name.
struct RowSpec {
    uint32_t hash;
    const char* names[6];
    uint8_t editions;
};

// A game with three languages (English, Spanish, an unused row and Klingon, which no edition
// offers), running in English, its settings object ready for a change.
class GameLanguageSwitch : public ::testing::Test {
public:
    // Also called by tests that loop over cases, to undo what the last case altered. Each call
    // allocates new rows and a new settings object, so rows_ and object_ change and must not be
    // kept across it.
    void SetUp() override {
        g_calls.clear();
        g_confirm = true;
        g_game = img.base();
        // The verdict on the game build must be worked out afresh, because one case alters the
        // code bytes and the next puts them back.
        game_build_forget();
        // Writes the expected code bytes at the six compared places, so the image passes for the
        // measured build.
        for (size_t i = 0; i < 6; i++) {
            const g::CodePlace& p = g::LANGUAGE_CODE_PLACES[i];
            put_bytes(img.at(p.offset), quarn_rt::standin_game_values::LANGUAGE_CODE[i], p.len);
        }
        // The language change: its five compared bytes (a store into the home space), then a jump on.
        img.place_call(g::LANGUAGE_CHANGE + 5, reinterpret_cast<const void*>(&fake_language_change));
        // The row with hash 0 counts as unused: its name is missing from the list of languages
        // that the tests expect in the log.
        const RowSpec rows[] = {
            {ENGLISH, {"english", "English", "en-US", "en", "x", "y"}, 0x01},
            {SPANISH, {"spanish", "Spanish", "es-ES", "es", "x", "y"}, 0x01},
            {0, {"unused", "", "", "", "", ""}, 0x01},
            {KLINGON, {"klingon", "Klingon", "tlh", "tlh-Latn", "x", "y"}, 0x00},
        };
        rows_ = img.alloc(4 * g::LANGUAGE_ROW_SIZE);
        for (size_t i = 0; i < 4; i++) {
            uint64_t row = rows_ + i * g::LANGUAGE_ROW_SIZE;
            put<uint32_t>(row, rows[i].hash);
            // A row holds pointers to zero-terminated strings, not the strings themselves.
            for (size_t n = 0; n < 6; n++) put<uint64_t>(row + g::LANGUAGE_ROW_NAMES[n], text(rows[i].names[n]));
            put<uint8_t>(row + g::LANGUAGE_ROW_EDITIONS, rows[i].editions);
        }
        put<uint32_t>(img.at(g::LANGUAGE_COUNT), 4);
        put<uint64_t>(img.at(g::LANGUAGE_ROWS), rows_);
        put<uint32_t>(img.at(g::CURRENT_LANGUAGE_HASH), ENGLISH);

        uint64_t holder = img.alloc(16, 8);
        object_ = img.alloc(0x2500, 16);
        // The way to the language change: a global points to the holder, the holder to the
        // settings object, the object's first eight bytes to its table, and a table entry to the
        // code.
        put<uint64_t>(img.at(g::SETTINGS_HOLDER), holder);
        put<uint64_t>(holder + g::SETTINGS_HOLDER_OBJECT, object_);
        put<uint64_t>(object_, img.at(g::SETTINGS_TABLE));
        put<uint64_t>(img.at(g::SETTINGS_TABLE + g::SETTINGS_TABLE_LANGUAGE_CHANGE), img.at(g::LANGUAGE_CHANGE));
        // This entry is not called here but serves to recognise the table: with 0 in it, the
        // switch makes no call.
        put<uint64_t>(img.at(g::SETTINGS_TABLE + g::SETTINGS_TABLE_NEXT), img.at(g::SETTINGS_NEXT));
        put<uint32_t>(object_ + g::SETTINGS_LANGUAGE_HASH, ENGLISH);
        // A pattern that wraps at 256, so byte 37 holds 259 - 256 = 3. It shows whether the block
        // reaches the game unchanged apart from the language hash.
        for (uint64_t i = 0; i < g::SETTINGS_BLOCK_SIZE; i++) put<uint8_t>(object_ + g::SETTINGS_BLOCK + i, uint8_t(i * 7));
    }

    uint64_t text(const char* s) {
        // Counts the terminating zero, which has to be copied too.
        size_t n = std::strlen(s) + 1;
        uint64_t a = img.alloc(n, 1);
        put_bytes(a, s, n);
        return a;
    }
    // Clears the captured log (the link keeps pointing at this game).
    void fresh_log() {
        // The link fields are set again after install(). This also undoes a timestamp that an
        // earlier case altered.
        test_host::install();
        QUARN_LINK.game_base = img.base();
        QUARN_LINK.game_timestamp = quarn_rt::MEASURED_GAME_TIMESTAMP;
    }
    uint64_t row(size_t i) const { return rows_ + i * g::LANGUAGE_ROW_SIZE; }

    GameLanguageRequest request(const char* wanted) {
        GameLanguageRequest r;
        r.wanted = base::String(base::Str(wanted));
        return r;
    }
    // Ticks every 500 ms from `from` until the request is done or `max` ticks ran; the ticks run.
    int run(GameLanguageRequest& r, int max, uint64_t from = 1000) {
        // The ticks are exactly one retry period apart, so none of them is skipped as too early.
        // The result is the number of ticks, including the one that finished the request.
        int n = 0;
        for (uint64_t t = from; n < max && !r.done; t += GAME_LANGUAGE_RETRY_MS, n++)
            game_language_tick(r, t);
        return n;
    }
    std::vector<std::string> language_lines() const {
        std::vector<std::string> out;
        for (const std::string& l : test_host::debug_lines())
            if (l.find("language:") != std::string::npos) {
                // Drops whatever the log puts before the text, and the line end after it, so that
                // lines can be compared whole.
                std::string t = l.substr(l.find("language:"));
                while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
                out.push_back(t);
            }
        return out;
    }

    GameImage img;
    uint64_t rows_ = 0;
    uint64_t object_ = 0;
};

}  // namespace

TEST_F(GameLanguageSwitch, RowsAndTheRunningLanguage) {
    EXPECT_EQ(game_language_row(img.base(), SPANISH).value_or(0), row(1));
    // Hash 0 finds nothing, although the table has a row with that hash.
    EXPECT_TRUE(game_language_row(img.base(), 0).is_none());
    EXPECT_TRUE(game_language_row(img.base(), 0x55555555).is_none());
    base::Option<quarn::GameLanguage> now = current_game_language(img.base());
    ASSERT_TRUE(now.is_some());
    EXPECT_EQ(now->row, row(0));
    EXPECT_EQ(now->editions, 0x01);
    // No running language yet: the default language's row.
    put<uint32_t>(img.at(g::CURRENT_LANGUAGE_HASH), 0);
    EXPECT_EQ(current_game_language(img.base())->row, row(0));
    put<uint32_t>(img.at(g::CURRENT_LANGUAGE_HASH), KLINGON);  // a row without edition flags
    EXPECT_TRUE(current_game_language(img.base()).is_none());
    // Spanish is row 1 and would be within a count of 3, yet nothing is found: the count itself
    // must be plausible, and 0, 3 and 512 are not.
    for (uint32_t count : {0u, 3u, 512u}) {
        put<uint32_t>(img.at(g::LANGUAGE_COUNT), count);
        EXPECT_TRUE(game_language_row(img.base(), SPANISH).is_none()) << count;
    }
    put<uint32_t>(img.at(g::LANGUAGE_COUNT), 4);
    put<uint64_t>(img.at(g::LANGUAGE_ROWS), 0x8000);  // not a plausible pointer
    EXPECT_TRUE(game_language_row(img.base(), SPANISH).is_none());
}

TEST_F(GameLanguageSwitch, ASwitchTheGameConfirms) {
    // The wish is trimmed and compared without regard to case, so this matches the fourth name,
    // es.
    GameLanguageRequest r = request("  ES  ");
    game_language_tick(r, 1000);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].object, object_);
    // The block must equal the settings object's bytes except for the four of the hash. Those are
    // in little-endian order: 0x1234ABCD starts with 0xCD.
    for (uint64_t i = 0; i < g::SETTINGS_BLOCK_SIZE; i++) {
        uint8_t want = uint8_t(i * 7);
        if (i >= g::SETTINGS_BLOCK_LANGUAGE_HASH && i < g::SETTINGS_BLOCK_LANGUAGE_HASH + 4)
            want = uint8_t(SPANISH >> (8 * (i - g::SETTINGS_BLOCK_LANGUAGE_HASH)));
        ASSERT_EQ(g_calls[0].block[i], want) << "settings block byte " << i;
    }
    // The fake has already changed the language, but the request looks for that on its next try,
    // at 1500.
    EXPECT_FALSE(r.done);
    game_language_tick(r, 1499);  // at most every 500 ms
    EXPECT_EQ(language_lines().size(), 1u);
    game_language_tick(r, 1500);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(language_lines(), (std::vector<std::string>{"language: switching to Spanish (es-ES)",
                                                           "language: the game runs in Spanish (es-ES)"}));
    game_language_tick(r, 5000);  // done: nothing more
    EXPECT_EQ(language_lines().size(), 2u);
}

// Each case makes a single try. A line of nullptr means that the switch says nothing and waits for
// another try; done tells whether the request has ended.
TEST_F(GameLanguageSwitch, OutcomesOfOneAttempt) {
    struct Case {
        const char* name;
        const char* wanted;
        std::function<void(GameLanguageSwitch&)> setup;
        size_t calls;
        bool done;
        const char* line;
        uint32_t block_hash;
    };
    // Two kinds of obstacle are told apart. Busy settings or a broken pointer chain may pass, so
    // the request stays open; an unknown name or a running language without edition flags ends it
    // at once. When the settings object already holds the wanted hash, the block carries ENGLISH,
    // the running language, instead.
    const Case cases[] = {
        {"already running", "English", [](GameLanguageSwitch&) {}, 0, true, "language: the game runs in English (en-US)", 0},
        {"by any of the first four names", "TLH-latn", [](GameLanguageSwitch&) {}, 1, false,
         "language: switching to Klingon (tlh), which this edition doesn't offer by itself", KLINGON},
        {"not the fifth name", "x", [](GameLanguageSwitch&) {}, 0, true,
         "language: `x` is not one of the game's languages (english, spanish, klingon)", 0},
        {"object already holds the hash", "spanish",
         [](GameLanguageSwitch& f) { put<uint32_t>(f.object_ + g::SETTINGS_LANGUAGE_HASH, SPANISH); }, 1, false,
         "language: switching to Spanish (es-ES)", ENGLISH},
        {"settings busy", "spanish", [](GameLanguageSwitch& f) { put<uint8_t>(f.object_ + g::SETTINGS_BUSY_2, 1); }, 0,
         false, nullptr, 0},
        {"settings table elsewhere", "spanish",
         [](GameLanguageSwitch& f) { put<uint64_t>(f.img.at(g::SETTINGS_TABLE + g::SETTINGS_TABLE_NEXT), 0); }, 0, false,
         nullptr, 0},
        {"holder unaligned", "spanish",
         [](GameLanguageSwitch& f) { put<uint64_t>(f.img.at(g::SETTINGS_HOLDER), f.object_ + 4); }, 0, false, nullptr, 0},
        {"no edition flags for the running language", "spanish",
         [](GameLanguageSwitch& f) { put<uint8_t>(f.row(0) + g::LANGUAGE_ROW_EDITIONS, 0); }, 0, true,
         "language: can't switch on this game build; `quarn.game_language` ignored", 0},
        {"no rows in use", "spanish",
         [](GameLanguageSwitch& f) {
             // With no hash set, the table counts as not ready yet, so the request waits instead
             // of calling the name unknown.
             for (size_t i = 0; i < 4; i++) put<uint32_t>(f.row(i), 0);
         },
         0, false, nullptr, 0},
    };
    for (const Case& c : cases) {
        // The fixture is set up once per test, not per case, so the loop does it again and empties
        // the log as well.
        SetUp();
        fresh_log();
        c.setup(*this);
        GameLanguageRequest r = request(c.wanted);
        game_language_tick(r, 1000);
        EXPECT_EQ(g_calls.size(), c.calls) << c.name;
        EXPECT_EQ(bool(r.done), c.done) << c.name;
        std::vector<std::string> lines = language_lines();
        if (c.line) {
            EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
        } else {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
            // A silent try still counts towards the limit at which the request gives up.
            EXPECT_EQ(r.tries, 1u) << c.name;
        }
        // SetUp() cleared the calls, so the first one belongs to this case.
        if (c.calls) EXPECT_EQ(get<uint32_t>(reinterpret_cast<uint64_t>(g_calls[0].block.data()) + g::SETTINGS_BLOCK_LANGUAGE_HASH),
                               c.block_hash) << c.name;
    }
}

TEST_F(GameLanguageSwitch, NamesAreCutToPrintableText) {
    // Longer than the 64 characters that are kept of a name.
    uint64_t long_name = text(std::string(70, 'a').c_str());
    put<uint64_t>(row(1) + g::LANGUAGE_ROW_NAMES[0], long_name);
    put<uint64_t>(row(3) + g::LANGUAGE_ROW_NAMES[0], text("kl\tingon"));
    put<uint64_t>(row(0) + g::LANGUAGE_ROW_NAMES[0], 0x100);  // not plausible: empty
    // A name right before memory without access is read up to it.
    put_bytes(img.arena_end() - 3, "abc", 3);
    put<uint64_t>(row(0) + g::LANGUAGE_ROW_NAMES[1], img.arena_end() - 3);
    GameLanguageRequest r = request("nothing");
    game_language_tick(r, 1000);
    // The three names in the list are the empty one of the bad pointer, the 70 letters cut to 64,
    // and kl, which stops at the tab.
    EXPECT_EQ(language_lines(), std::vector<std::string>{"language: `nothing` is not one of the game's languages (, " +
                                                         std::string(64, 'a') + ", kl)"});
    // Matches the second name of the running language, so the request ends without a call, and the
    // same name appears in the log line.
    GameLanguageRequest abc = request("ABC");
    game_language_tick(abc, 1000);
    EXPECT_EQ(language_lines().back(), "language: the game runs in abc (en-US)");
}

TEST_F(GameLanguageSwitch, ASwitchNeverConfirmedIsCappedAndGivenUp) {
    g_confirm = false;
    GameLanguageRequest r = request("es");
    // The limit of 100 just keeps a request that never ends from looping forever.
    int ticks = run(r, 100);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(g_calls.size(), size_t(GAME_LANGUAGE_MAX_SWITCHES));
    // Ten ticks call the game and log a line each; the eleventh finds the limit reached and logs
    // that it gives up.
    EXPECT_EQ(ticks, int(GAME_LANGUAGE_MAX_SWITCHES) + 1);
    std::vector<std::string> lines = language_lines();
    ASSERT_EQ(lines.size(), size_t(GAME_LANGUAGE_MAX_SWITCHES) + 1);
    EXPECT_EQ(lines.back(), "language: the game did not confirm the switch to Spanish (es-ES) after 10 tries; "
                            "`quarn.game_language` ignored");
}

TEST_F(GameLanguageSwitch, FailedTriesShareOneCounterAndGiveUpAtEitherLimit) {
    // Settings busy: 600 tries, then the give-up line.
    put<uint8_t>(object_ + g::SETTINGS_BUSY_1, 1);
    GameLanguageRequest r = request("es");
    // At one try every 500 ms, 600 tries are five minutes of waiting.
    EXPECT_EQ(run(r, 1000), 600);
    EXPECT_EQ(language_lines(), std::vector<std::string>{
                                    "language: the game's settings stayed busy; `quarn.game_language` ignored"});
    // 130 busy tries, then the table goes away: the next failed try is past the table's limit of
    // 120 and ends the request at once.
    fresh_log();
    GameLanguageRequest s = request("es");
    // 130 tries are over the table's limit of 120 but below the 600 for busy settings, so the
    // request is still open.
    EXPECT_EQ(run(s, 130), 130);
    EXPECT_FALSE(s.done);
    // An implausible count makes the whole table unusable, so the next try fails for the other
    // reason.
    put<uint32_t>(img.at(g::LANGUAGE_COUNT), 3);
    // The last of the 130 ticks ran at 1000 + 129 * 500 = 65500, so this time is well past the
    // retry period and the tick counts as try 131.
    game_language_tick(s, 100000);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.tries, 131u);
    EXPECT_EQ(language_lines(), std::vector<std::string>{"language: the game's language table did not show up (another "
                                                         "game build?); `quarn.game_language` ignored"});
    EXPECT_TRUE(g_calls.empty());
}

// A build that differs is handled like a missing table: the request ends after 120 tries, one
// minute, without a call into the game.
TEST_F(GameLanguageSwitch, AnotherGameBuildIsNeverCalled) {
    struct Case {
        const char* name;
        std::function<void(GameLanguageSwitch&)> change;
    };
    const Case cases[] = {
        {"another timestamp", [](GameLanguageSwitch&) { QUARN_LINK.game_timestamp ^= 1; }},
        {"a compared byte differs", [](GameLanguageSwitch& f) { put<uint8_t>(f.img.at(0x2234CF3 + 5), 0x90); }},
        {"the language change's first bytes differ", [](GameLanguageSwitch& f) { put<uint8_t>(f.img.at(g::LANGUAGE_CHANGE), 0xCC); }},
    };
    for (const Case& c : cases) {
        SetUp();
        fresh_log();
        c.change(*this);
        GameLanguageRequest r = request("es");
        EXPECT_EQ(run(r, 1000), 120) << c.name;
        EXPECT_TRUE(g_calls.empty()) << c.name;
        // The line about the differing code appears once, although 120 tries ran into it.
        EXPECT_EQ(language_lines(),
                  (std::vector<std::string>{
                      "language: game code differs from the measured build; language switching stays off",
                      "language: the game's language table did not show up (another game build?); "
                      "`quarn.game_language` ignored"}))
            << c.name;
        EXPECT_FALSE(game_build_matches().matches);
    }
}

TEST_F(GameLanguageSwitch, EditionFlagsAddedToARowAreTakenBackAtUnload) {
    // The wanted row must carry the flags of the running language, so missing ones are added: 0x0A
    // | 0x06 = 0x0E. The two rows already share flag 2, which is why the log line doesn't say that
    // the edition lacks Klingon.
    put<uint8_t>(row(0) + g::LANGUAGE_ROW_EDITIONS, 0x06);  // the running edition: flags 2 and 4
    put<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS, 0x0A);  // Klingon: 8 and 2, offered
    put<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS + 1, 0x5A);  // the byte after it stays as it is
    GameLanguageRequest r = request("klingon");
    game_language_tick(r, 1000);
    EXPECT_EQ(get<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS), 0x0E);
    ASSERT_TRUE(r.editions.is_some());
    EXPECT_EQ(language_lines(), std::vector<std::string>{"language: switching to Klingon (tlh)"});
    // Puts back the remembered flags and empties r.editions, which is what makes the second call
    // below do nothing.
    game_language_unload(r);
    EXPECT_EQ(get<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS), 0x0A);
    EXPECT_EQ(get<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS + 1), 0x5A);
    EXPECT_TRUE(r.editions.is_none());
    game_language_unload(r);  // once only
    EXPECT_EQ(get<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS), 0x0A);

    // A row that already has the flags is not written; one the game changed since is left alone.
    GameLanguageRequest s = request("klingon");
    // The fake made Klingon the running language, and with that still set the new request would
    // end at once.
    put<uint32_t>(img.at(g::CURRENT_LANGUAGE_HASH), ENGLISH);
    // 0x06 already holds both flags, so nothing is written and there is nothing to take back.
    put<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS, 0x06);
    game_language_tick(s, 1000);
    EXPECT_TRUE(s.editions.is_none());
    // Without flags, the row needs the write again: 0x00 | 0x06 = 0x06. The tick at 1500 is the
    // first one after 1000 that may try.
    put<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS, 0x00);
    put<uint32_t>(img.at(g::CURRENT_LANGUAGE_HASH), ENGLISH);
    game_language_tick(s, 1500);
    ASSERT_TRUE(s.editions.is_some());
    EXPECT_EQ(get<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS), 0x06);
    // Stands for a change by the game. The row no longer holds the 0x06 that the switch wrote, so
    // unloading must not overwrite it.
    put<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS, 0x07);
    game_language_unload(s);
    EXPECT_EQ(get<uint8_t>(row(3) + g::LANGUAGE_ROW_EDITIONS), 0x07);
    EXPECT_EQ(language_lines().back(),
              "language: the game changed the language row since; its edition flags stay as they are");
}

// An empty wish is not a failed try: the counter and the time of the next try stay at zero.
TEST_F(GameLanguageSwitch, NoRequestDoesNothing) {
    GameLanguageRequest r;
    game_language_tick(r, 1000);
    EXPECT_TRUE(language_lines().empty());
    EXPECT_EQ(r.tries, 0u);
    EXPECT_EQ(r.next_try, 0u);
}
