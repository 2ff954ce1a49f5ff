// Languages through the real DLL: the menu language `quarn.language` picks (one scenario per
// tag of the table below), and the game-language switch of `quarn.game_language` against the
// stand-in game's language table and settings object.
#include <windows.h>

#include <string>
#include <vector>

#include "game/game.h"
#include "game/language.h"
#include "host/host.h"
#include "lib/log.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

// The given lines land at the end of the `[quarn]` table, so they have to be complete TOML lines
// of that table, ending in a newline. A table header among them would put whatever follows it
// outside `[quarn]`.
LinkSetup with_settings(const std::string& quarn_lines) {
    LinkSetup setup;
    setup.settings = "# stand-in host\n[quarn]\nlog_file = true\n" + quarn_lines;
    return setup;
}

// ---- the menu language ----

void pick(const char* tag, const char* line) {
    boot(with_settings(strf("language = \"%s\"\n", tag)));
    check(run_frames(3), "3 frames ran");
    std::string log = log_text();
    // Counting the lines with this prefix, besides the exact message, makes a second, unexpected
    // language line fail the scenario too.
    size_t lines = count_lines_with(log, "language:");
    // A null `line` stands for the English outcome, which shows in the log only as the absence of
    // a language line.
    if (line) {
        check(lines == 1 && count_log_message(line) == 1, "quarn.language = %s logs \"%s\"", tag, line);
    } else {
        check(lines == 0, "quarn.language = %s picks English and logs no language line", tag);
    }
    if (lines != (line ? 1u : 0u)) print_block("log", log);
}

// ---- the game's language ----

struct Run {
    std::string log;
    std::vector<std::string> messages;
};

// The language table is planted before boot so that the DLL finds it from its first attempt on.
// The log is copied once, after the frames: whatever a scenario runs later is missing from the
// returned Run and has to be checked through the game's state.
Run run_game_language(const char* wanted, const LanguagePlan& plan, int frames) {
    plant_game_languages(plan);
    boot(with_settings(strf("game_language = \"%s\"\n", wanted)));
    check(run_frames(frames, 300000), "%d frames ran", frames);
    Run r{log_text(), {}};
    r.messages = log_messages(r.log);
    return r;
}

// Compares whole messages, unlike `count_lines_with`, which looks for a part of a line. A message
// that continues after the same beginning is therefore not counted.
size_t count(const Run& r, const std::string& m) {
    size_t n = 0;
    for (const std::string& x : r.messages) n += x == m;
    return n;
}

}  // namespace

// The pick over the language table's tags: one scenario a tag.

SCENARIO(language_pick_zh_hant_tw) { pick("zh_Hant_TW", "language: Chinese (Traditional) (zh-TW), menus in English"); }
// With no script in the tag, the region decides: HK leads to Traditional.
SCENARIO(language_pick_zh_hk) { pick("zh-HK", "language: Chinese (Traditional) (zh-TW), menus in English"); }
// A script in the tag outranks the region: Hans gives Simplified although HK alone gives
// Traditional.
SCENARIO(language_pick_zh_hans_hk) { pick("zh-Hans-HK", "language: Chinese (Simplified) (zh-CN), menus in English"); }
// Neither script nor region: the bare language falls to Simplified.
SCENARIO(language_pick_zh) { pick("zh", "language: Chinese (Simplified) (zh-CN), menus in English"); }
// A region without an entry of its own still gets the language's one variant, here the Brazilian.
SCENARIO(language_pick_pt_pt) { pick("pt_PT", "language: Portuguese (Brazil) (pt-BR), menus in Portuguese (Brazil)"); }
// `iw` is the old ISO 639 code of Hebrew, as `in` below is that of Indonesian; both resolve to the
// current code.
SCENARIO(language_pick_iw) { pick("iw", "language: Hebrew (he), menus in English"); }
SCENARIO(language_pick_in) { pick("in", "language: Indonesian (id), menus in Indonesian"); }
SCENARIO(language_pick_no) { pick("no", "language: Norwegian (nb), menus in Norwegian"); }
// Nynorsk shares the Bokmål entry, as does the general code `no`.
SCENARIO(language_pick_nn_no) { pick("nn-NO", "language: Norwegian (nb), menus in Norwegian"); }
SCENARIO(language_pick_ja) { pick("ja", "language: Japanese (ja), menus in English"); }
// The encoding suffix must not keep the tag from being recognised as English.
SCENARIO(language_pick_en_us_utf8) { pick("en_US.UTF-8", nullptr); }
SCENARIO(language_pick_sr_latin) { pick("sr_RS@latin", nullptr); }

SCENARIO(game_language_switch_confirmed) {
    // At 16 ms a frame, 120 frames are 1.92 s, enough for the switch and the confirmation 500 ms
    // after it.
    Run r = run_game_language("es-ES", LanguagePlan(), 120);
    std::vector<LanguageChange> calls = language_changes();
    check(calls.size() == 1, "the game's language change was called once (%zu)", calls.size());
    if (!calls.empty()) {
        check(calls[0].object == settings_object(), "with the settings object");
        check(calls[0].hash == HASH_SPANISH, "and a copy of its settings block holding Spanish's hash (%#x)",
              calls[0].hash);
        check(calls[0].block_intact, "the rest of the copy is the object's block");
    }
    check(count(r, "language: switching to Spanish (es-ES)") == 1, "the switch is logged once");
    check(count(r, "language: the game runs in Spanish (es-ES)") == 1, "and confirmed 500 ms later");
    check(running_language() == HASH_SPANISH, "the game runs in Spanish");
    check(count_lines_with(r.log, "language:") == 2, "no other language line");
    // Spanish is already offered by the running edition, so its row needs no added flags, unlike
    // Japanese's in `game_language_never_confirmed`.
    check(language_row_editions(HASH_SPANISH) == 0x03, "Spanish's row keeps its edition flags");
    check(dll().unload() == 0, "unload");
}

SCENARIO(game_language_already_running) {
    LanguagePlan plan;
    plan.running = HASH_GERMAN;
    // The language is given by its name in capitals, so this also covers matching by name
    // regardless of case.
    Run r = run_game_language("GERMAN", plan, 60);
    check(language_changes().empty(), "no language change is called");
    check(count(r, "language: the game runs in German (de-DE)") == 1, "the first attempt says the game runs in it");
    check(count_lines_with(r.log, "language:") == 1, "and nothing more");
}

SCENARIO(game_language_never_confirmed) {
    LanguagePlan plan;
    // The game accepts the calls but keeps running in English, which forces the retries.
    plan.confirms = false;
    // Ten tries 500 ms apart take about 5 s, so 8 s also covers the giving up.
    Run r = run_game_language("ja", plan, 500);  // 8 s
    std::vector<LanguageChange> calls = language_changes();
    check(calls.size() == 10, "the language change is called 10 times, every 500 ms (%zu)", calls.size());
    check(count(r, "language: switching to Japanese (ja-JP), which this edition doesn't offer by itself") == 1,
          "the first switch names a language the edition doesn't offer");
    // The exact comparison leaves out the longer first message, so 1 + 9 accounts for the ten
    // calls.
    check(count(r, "language: switching to Japanese (ja-JP)") == 9,
          "the next nine find it offered: the first added the running edition's flags to its row");
    check(count(r, "language: the game did not confirm the switch to Japanese (ja-JP) after 10 tries; "
                   "`quarn.game_language` ignored") == 1,
          "then the request gives up with one line");
    check(running_language() == HASH_ENGLISH, "the game still runs in English");
    // The row starts at 0x04; adding the bits 0x03 gives 0x07.
    check(language_row_editions(HASH_JAPANESE) == 0x07, "Japanese's row got the running edition's flags");
    // These 1.6 s span three more retry intervals, so a request still alive would show up as an
    // eleventh call.
    check(run_frames(100), "100 more frames ran");
    check(language_changes().size() == 10, "no call after giving up");
    check(dll().unload() == 0, "unload");
    // Read after the unload, since the added flags stay in the row as long as the DLL is loaded,
    // even once the request has given up.
    check(language_row_editions(HASH_JAPANESE) == 0x04, "unload put Japanese's edition flags back");
}

SCENARIO(game_language_not_in_the_game) {
    Run r = run_game_language("Klingon", LanguagePlan(), 60);
    check(language_changes().empty(), "no language change is called");
    check(count(r, "language: `Klingon` is not one of the game's languages (american, spanish, german, japanese)") ==
              1,
          "the line lists the game's languages by their first names");
    check(count_lines_with(r.log, "language:") == 1, "and nothing more");
}

SCENARIO(game_language_other_build) {
    LanguagePlan plan;
    plan.code_intact = false;
    // Longer frames reach the 60 s limit in fewer of them: 700 frames make 70 s here, but just
    // 11.2 s at 16 ms.
    set_frame_ms(100);
    Run r = run_game_language("es", plan, 700);  // 70 s
    check(language_changes().empty(), "no language change is called");
    check(count(r, "language: game code differs from the measured build; language switching stays off") == 1,
          "the game-code line is logged once");
    check(count(r, "language: the game's language table did not show up (another game build?); "
                   "`quarn.game_language` ignored") == 1,
          "after 120 tries (60 s) the request gives up naming the language table");
    check(count_lines_with(r.log, "language:") == 2, "and nothing more");
}
