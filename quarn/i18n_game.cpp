#include "quarn/i18n_game.h"

#include "base/mem.h"
#include "base/vec.h"
#include "quarn-rt/game/language.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/natives.h"
#include "quarn-rt/game_write.h"
#include "quarn-rt/standin_game_values.h"

namespace quarn {

using namespace quarn_rt;
namespace g = quarn_rt::game;

namespace {

constexpr usize NAME_MAX = 64;
constexpr Str TABLE_MISSING = "the game's language table did not show up (another game build?)";
constexpr Str SETTINGS_BUSY = "the game's settings stayed busy";
constexpr Str CANT_SWITCH = "language: can't switch on this game build; `quarn.game_language` ignored";

// 0 not decided, 1 matches, 2 differs.
constinit u8 g_build = 0;

// Plausible for the language code: anywhere in the user range, any alignment.
bool plausible(u64 p) { return p >= USER_RANGE_START && p < USER_RANGE_END; }
bool plausible8(u64 p) { return plausible(p) && p % 8 == 0; }

bool is_power_of_two_to_256(u32 n) { return n >= 1 && n <= 256 && (n & (n - 1)) == 0; }

struct Table {
    u64 rows;
    u32 count;
};

// The language table when its count and row pointer are usable.
Option<Table> language_table(u64 game) {
    Option<u32> count = read_u32(game + g::LANGUAGE_COUNT);
    Option<u64> rows = read_u64(game + g::LANGUAGE_ROWS);
    if (!count || !rows || !is_power_of_two_to_256(*count) || !plausible(*rows)) return None;
    return Table{*rows, *count};
}

u32 row_u32(const u8* row, u64 at) {
    u32 v;
    mem_copy(&v, row + at, 4);
    return v;
}
u64 row_u64(const u8* row, u64 at) {
    u64 v;
    mem_copy(&v, row + at, 8);
    return v;
}

// A name from the game's text: printable ASCII from its start, at most 64 bytes, up to the first
// other byte; empty when the pointer is not plausible or nothing can be read.
String read_name(u64 p) {
    String out;
    if (!plausible(p)) return out;
    u8 buf[NAME_MAX];
    usize got = NAME_MAX;
    if (!read_bytes(p, buf, NAME_MAX)) {
        // The text may end just before memory that cannot be read: byte by byte then.
        for (got = 0; got < NAME_MAX; got++) {
            Option<u8> b = read_u8(p + got);
            if (!b) break;
            buf[got] = *b;
            if (*b < 0x20 || *b > 0x7E) break;
        }
    }
    for (usize i = 0; i < got && buf[i] >= 0x20 && buf[i] <= 0x7E; i++) out.push(char(buf[i]));
    return out;
}

struct GameRow {
    u64 address;
    u32 hash;
    bool offered;
    String names[6];
};

Vec<GameRow> collect_rows(Table t, u8 editions) {
    Vec<GameRow> out;
    for (u32 i = 0; i < t.count; i++) {
        u64 at = t.rows + u64(i) * g::LANGUAGE_ROW_SIZE;
        u8 row[g::LANGUAGE_ROW_SIZE];
        if (!read_bytes(at, row, sizeof row)) continue;
        u32 hash = row_u32(row, g::LANGUAGE_ROW_HASH);
        if (hash == 0) continue;
        GameRow r{at, hash, (row[g::LANGUAGE_ROW_EDITIONS] & editions) != 0, {}};
        for (usize n = 0; n < 6; n++) r.names[n] = read_name(row_u64(row, g::LANGUAGE_ROW_NAMES[n]));
        out.push(move(r));
    }
    return out;
}

void finish(GameLanguageRequest& r) { r.done = 1; }

// The settings object when it is ready for a language change.
Option<u64> ready_settings(u64 game) {
    Option<u64> holder = read_u64(game + g::SETTINGS_HOLDER);
    if (!holder || !plausible8(*holder)) return None;
    Option<u64> object = read_u64(*holder + g::SETTINGS_HOLDER_OBJECT);
    if (!object || !plausible8(*object)) return None;
    Option<u64> table = read_u64(*object);
    if (!table || *table != game + g::SETTINGS_TABLE) return None;
    Option<u64> change = read_u64(*table + g::SETTINGS_TABLE_LANGUAGE_CHANGE);
    Option<u64> next = read_u64(*table + g::SETTINGS_TABLE_NEXT);
    if (!change || *change != game + g::LANGUAGE_CHANGE || !next || *next != game + g::SETTINGS_NEXT) return None;
    Option<u32> hash = read_u32(*object + g::SETTINGS_LANGUAGE_HASH);
    Option<u8> busy1 = read_u8(*object + g::SETTINGS_BUSY_1);
    Option<u8> busy2 = read_u8(*object + g::SETTINGS_BUSY_2);
    if (!hash || *hash == 0 || !busy1 || *busy1 != 0 || !busy2 || *busy2 != 0) return None;
    return *object;
}

// Adds the running edition's flags to the row's flags byte and keeps what was there for unload.
void add_editions(GameLanguageRequest& r, u64 row, u8 editions) {
    u64 site = row + g::LANGUAGE_ROW_EDITIONS;
    Option<u8> flags = read_u8(site);
    if (!flags || (*flags & editions) == editions) return;
    u8 written = u8(*flags | editions);
    // A row changed before keeps the first record of its bytes; another row is put back first.
    if (r.editions && r.editions->before.address != site) game_language_unload(r);
    Replaced before;
    if (!game_write_value<u8>(site, written, &before)) {
        log_line("language: can't offer the language in this edition: its row is not writable");
        return;
    }
    if (!r.editions) r.editions = EditionFlagsChange{move(before), written};
    else r.editions->written = written;
}

}  // namespace

GameBuildCheck game_build_matches() {
    if (!link_valid() || QUARN_LINK.game_base == 0) return {false, 0};
    u64 game = QUARN_LINK.game_base;
    if (g_build == 0) {
        bool same = QUARN_LINK.game_timestamp == MEASURED_GAME_TIMESTAMP;
        for (usize i = 0; same && i < 6; i++) {
            const g::CodePlace& place = g::LANGUAGE_CODE_PLACES[i];
            u8 found[16];
            same = read_bytes(game + place.offset, found, place.len) &&
                   mem_eq(found, standin_game_values::LANGUAGE_CODE[i], place.len);
        }
        g_build = same ? 1 : 2;
        if (!same) log_line("language: game code differs from the measured build; language switching stays off");
    }
    return {g_build == 1, game};
}

Option<u64> game_language_row(u64 game, u32 hash) {
    if (hash == 0 || !game_offsets_usable()) return None;
    Option<Table> t = language_table(game);
    if (!t) return None;
    for (u32 i = 0; i < t->count; i++) {
        u64 at = t->rows + u64(i) * g::LANGUAGE_ROW_SIZE;
        Option<u32> h = read_u32(at + g::LANGUAGE_ROW_HASH);
        if (h && *h == hash) return at;
    }
    return None;
}

Option<GameLanguage> current_game_language(u64 game) {
    u32 hash = g::DEFAULT_LANGUAGE_HASH;
    if (game_build_matches().matches) {
        Option<u32> h = read_u32(game + g::CURRENT_LANGUAGE_HASH);
        if (h && *h != 0) hash = *h;
    }
    Option<u64> row = game_language_row(game, hash);
    if (!row) row = game_language_row(game, g::DEFAULT_LANGUAGE_HASH);
    if (!row) return None;
    Option<u8> editions = read_u8(*row + g::LANGUAGE_ROW_EDITIONS);
    if (!editions || *editions == 0) return None;
    return GameLanguage{*editions, *row};
}

void game_language_give_up(GameLanguageRequest& r, u32 limit, Str reason) {
    r.tries++;
    // The counter serves both limits: whichever is reached first (or passed) ends the request.
    if (r.tries >= limit) {
        log_args("language: {}; `quarn.game_language` ignored", reason);
        finish(r);
    }
}

void game_language_tick(GameLanguageRequest& r, u64 now_ms) {
    if (!r.wanted || r.done || now_ms < r.next_try) return;
    r.next_try = now_ms + GAME_LANGUAGE_RETRY_MS;
    GameBuildCheck build = game_build_matches();
    Option<Table> table;
    if (build.matches) table = language_table(build.game_base);
    if (!table) return game_language_give_up(r, GAME_LANGUAGE_TABLE_TRIES, TABLE_MISSING);
    u64 game = build.game_base;
    Option<GameLanguage> current = current_game_language(game);
    Vec<GameRow> rows = collect_rows(*table, current ? current->editions : 0);
    if (rows.is_empty()) return game_language_give_up(r, GAME_LANGUAGE_TABLE_TRIES, TABLE_MISSING);
    Str wanted = r.wanted->str().trim();
    const GameRow* match = nullptr;
    for (const GameRow& row : rows) {
        for (usize n = 0; n < 4 && !match; n++)
            if (row.names[n].str().eq_ignore_ascii_case(wanted)) match = &row;
        if (match) break;
    }
    if (!match) {
        String names;
        for (usize i = 0; i < rows.len(); i++) {
            if (i) names.append(", ");
            names.append(rows[i].names[0]);
        }
        log_args("language: `{}` is not one of the game's languages ({})", wanted, names);
        return finish(r);
    }
    Option<u32> running = read_u32(game + g::CURRENT_LANGUAGE_HASH);
    if (running && *running != 0 && *running == match->hash) {
        log_args("language: the game runs in {} ({})", match->names[1], match->names[2]);
        return finish(r);
    }
    Option<u64> game_row = game_language_row(game, match->hash);
    if (!game_build_matches().matches || !game_row) {
        log_line(CANT_SWITCH);
        return finish(r);
    }
    Option<u64> object = ready_settings(game);
    if (!object) return game_language_give_up(r, GAME_LANGUAGE_SETTINGS_TRIES, SETTINGS_BUSY);
    Option<GameLanguage> now_running = current_game_language(game);
    if (!now_running) {
        log_line(CANT_SWITCH);
        return finish(r);
    }
    // A change the game never confirms is not made again and again.
    if (r.switches >= GAME_LANGUAGE_MAX_SWITCHES) {
        log_args("language: the game did not confirm the switch to {} ({}) after {} tries; `quarn.game_language` ignored",
                 match->names[1], match->names[2], r.switches);
        return finish(r);
    }
    add_editions(r, *game_row, now_running->editions);
    // The routine takes the settings block with the wanted hash in place.
    alignas(16) u8 block[g::SETTINGS_BLOCK_SIZE];
    Option<u32> held = read_u32(*object + g::SETTINGS_LANGUAGE_HASH);
    if (!held || !read_bytes(*object + g::SETTINGS_BLOCK, block, sizeof block))
        return game_language_give_up(r, GAME_LANGUAGE_SETTINGS_TRIES, SETTINGS_BUSY);
    u32 hash = *held == match->hash ? g::DEFAULT_LANGUAGE_HASH : match->hash;
    mem_copy(block + g::SETTINGS_BLOCK_LANGUAGE_HASH, &hash, 4);
    call_game_routine(g::LANGUAGE_CHANGE, *object, u64(uptr(block)));
    r.switches++;
    // 500 ms later the check above confirms the switch, or it is made again.
    log_args("language: switching to {} ({}){}", match->names[1], match->names[2],
             match->offered ? Str("") : Str(", which this edition doesn't offer by itself"));
}

void game_language_unload(GameLanguageRequest& r) {
    if (!r.editions) return;
    EditionFlagsChange c = r.editions.take();
    // A byte the game changed since is the game's: it is left as it is.
    Option<u8> now = read_u8(c.before.address);
    if (!now || *now != c.written) {
        log_line("language: the game changed the language row since; its edition flags stay as they are");
        return;
    }
    if (!game_restore(c.before)) log_line("language: can't take back the edition flags added to the game's language");
}

#if defined(QUARN_NATIVE)
void game_build_forget() { g_build = 0; }
#endif

}  // namespace quarn
