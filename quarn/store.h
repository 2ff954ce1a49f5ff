// Each mod's small persistent store of texts, `mods\<folder>\store.txt` under the game folder.
// It is read on first use, changed in memory through a callback's HandlerCtx, and written back by
// the tick once it has been left unchanged for a second.
//
// The file: the header line "# QUarn store 1", then one line per entry in insertion order, the
// escaped key, a TAB, the escaped value, each line ended by LF. Only TAB, LF, CR and backslash are
// escaped ("\t", "\n", "\r", "\\").
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn/error.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

inline constexpr Str STORE_HEADER = "# QUarn store 1";
inline constexpr Str STORE_FILE = "store.txt";
// A dirty store is written once it has been left unchanged for this long.
inline constexpr u64 STORE_FLUSH_AFTER_MS = 1000;

struct StoreEntry {
    String key;
    String value;
};

struct Store {
    bool dirty = false;
    u64 last_change = 0;  // now_ms of the latest change
    // Moves on with every change of what the store holds (an entry added, given another value or
    // removed, the file read): a reader that finds it where it was knows the entries are as it
    // last saw them.
    u64 changes = 0;
    String folder;        // the mod's registration name
    bool loaded = false;
    Vec<StoreEntry> entries;  // unique non-empty keys, in first-insertion order
    // Lines of the file that are not entries (comments, unreadable lines), exactly as they were,
    // so that writing the store back loses none of them.
    Vec<String> kept_lines;

    // A file that is there but could not be read whole leaves the store unloaded: it is never
    // written over, and reading is tried again from `next_load_ms`. A file that can never be
    // used as it is (over the limit, not UTF-8 text) is not read again in this process.
    u64 next_load_ms = 0;
    bool refused = false;
    bool load_failure_logged = false;
    // A failed write keeps the store dirty and is tried again a second later; logged once until
    // a write succeeds.
    bool write_failure_logged = false;
};

// The file's text: the header, the kept lines, then the entries.
String store_text(const Store& store);
// Replaces the store's entries and kept lines by the file's (a UTF-8 byte-order mark is
// skipped); marks it loaded, never dirty. A line that is not UTF-8 text is unreadable, so that
// writing it back does not alter it. Returns how many lines were unreadable.
usize store_parse(Store& store, Bytes file);

// Inserts or replaces without marking dirty (an existing key keeps its place); true when that
// changed the store (a new key, or another value).
bool store_insert(Store& store, Str key, Str value);

// The four operations on the store itself, loading it from `game_dir` first when needed. A set
// that changes an entry and a remove that removes one mark it dirty with `now_ms`; setting the
// value a key already holds is no change (nothing to write). While the file cannot be read, get
// and keys find nothing, remove does nothing and set is refused.
Option<String> store_get_in(Store& store, const WString& game_dir, Str key, u64 now_ms);
Res<> store_set_in(Store& store, const WString& game_dir, Str key, Str value, u64 now_ms);
void store_remove_in(Store& store, const WString& game_dir, Str key, u64 now_ms);
Vec<String> store_keys_in(Store& store, const WString& game_dir, u64 now_ms);

// Loads the store when it is not loaded yet and a load is due; logs the count of unreadable
// lines, and once why a file that is there could not be used.
void store_load(Store& store, const WString& game_dir, u64 now_ms);
// Whether the store phase has anything to do: a load that is due, or a store dirty for a second.
bool store_flush_due(const Store& store, u64 now_ms);
// The tick's store phase: writes a store left dirty for a second (loading it first when needed);
// a failed write keeps it dirty and is logged.
void store_flush(Store& store, const WString& game_dir, u64 now_ms);
// At unload: writes a dirty store at once.
void store_flush_now(Store& store, const WString& game_dir, u64 now_ms);

// Through a callback's context: each takes the Runtime's exclusive borrow for its own duration.
Option<String> store_get(const HandlerCtx& ctx, Str key);
Res<> store_set(const HandlerCtx& ctx, Str key, Str value);
void store_remove(const HandlerCtx& ctx, Str key);
Vec<String> store_keys(const HandlerCtx& ctx);

// The store's change count (`Store::changes`), under the borrow like the four operations.
u64 store_changes(const HandlerCtx& ctx);

// The store as the menu code receives it: four operations bound to one context, and where the
// store keeps one, its change count (so that a reader can tell nothing changed without asking).
struct StoreAccess {
    const HandlerCtx* ctx;
    Option<String> (*get_fn)(const HandlerCtx&, Str key);
    void (*set_fn)(const HandlerCtx&, Str key, Str value);
    void (*remove_fn)(const HandlerCtx&, Str key);
    Vec<String> (*keys_fn)(const HandlerCtx&);
    u64 (*changes_fn)(const HandlerCtx&) = nullptr;

    Option<String> get(Str key) const { return get_fn(*ctx, key); }
    void set(Str key, Str value) const { set_fn(*ctx, key, value); }
    void remove(Str key) const { remove_fn(*ctx, key); }
    Vec<String> keys() const { return keys_fn(*ctx); }
    // None when the store keeps no count.
    Option<u64> changes() const {
        if (!changes_fn) return None;
        return changes_fn(*ctx);
    }
};

// The store of the context's Runtime; `ctx` must outlive the result.
StoreAccess store_access(const HandlerCtx& ctx);

}  // namespace quarn
