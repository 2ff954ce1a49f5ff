#include "quarn/store.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "quarn-rt/files.h"
#include "quarn-rt/log.h"
#include "quarn/state.h"

namespace quarn {

using namespace quarn_rt;

namespace {

void escape_into(String& out, Str s) {
    for (char c : s) {
        switch (c) {
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\\': out.append("\\\\"); break;
            default: out.push(c);
        }
    }
}

// Undoes the four escapes; none for a backslash before any other character or at the end.
Option<String> unescape(Str s) {
    String out;
    for (usize i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c != '\\') {
            out.push(c);
            continue;
        }
        if (++i == s.size()) return None;
        switch (s[i]) {
            case '\\': out.push('\\'); break;
            case 'n': out.push('\n'); break;
            case 'r': out.push('\r'); break;
            case 't': out.push('\t'); break;
            default: return None;
        }
    }
    return Option<String>(move(out));
}

Option<usize> find_key(const Store& store, Str key) {
    for (usize i = 0; i < store.entries.len(); i++)
        if (store.entries[i].key.str().eq(key)) return Option<usize>(i);
    return None;
}

// One line of the file: true when it was empty, a comment or a readable entry.
bool parse_line(Store& store, Str line) {
    while (!line.is_empty() && line[line.size() - 1] == '\r') line = line.sub(0, line.size() - 1);
    if (line.is_empty() || line[0] == '#') return true;
    isize tab = line.find("\t");
    if (tab < 0) return false;
    Option<String> key = unescape(line.sub(0, usize(tab)));
    Option<String> value = unescape(line.sub(usize(tab) + 1));
    if (!key || !value || key->is_empty()) return false;
    store_insert(store, *key, *value);
    return true;
}

WString folder_path(const WString& game_dir, const Store& store) {
    return path_join_wide(game_dir, WString(), format("mods\\{}", store.folder));
}

WString file_path(const WString& game_dir, const Store& store) {
    return path_join_wide(game_dir, WString(), format("mods\\{}\\{}", store.folder, STORE_FILE));
}

Res<> write_store(const Store& store, const WString& game_dir) {
    if (!ensure_dir(folder_path(game_dir, store))) return fail(Error::io("can't create the mod's folder"));
    String text = store_text(store.entries);
    if (!write_file_atomic(file_path(game_dir, store), text.bytes())) return fail(Error::io("can't write the file"));
    return {};
}

Store& ctx_store(const HandlerCtx& ctx) { return runtime_cell(ctx).rt.store; }

void load_for_ctx(Store& store) {
    if (!store.loaded) store_load(store, game_dir());
}

}  // namespace

String store_text(CSpan<StoreEntry> entries) {
    String out(STORE_HEADER);
    out.push('\n');
    for (const StoreEntry& e : entries) {
        escape_into(out, e.key);
        out.push('\t');
        escape_into(out, e.value);
        out.push('\n');
    }
    return out;
}

usize store_parse(Store& store, Bytes file) {
    store.entries.clear();
    store.loaded = true;
    String text = utf8_lossy(file);
    Str rest = text;
    usize unreadable = 0;
    while (!rest.is_empty()) {
        isize lf = rest.find("\n");
        Str line = lf < 0 ? rest : rest.sub(0, usize(lf));
        rest = lf < 0 ? Str() : rest.sub(usize(lf) + 1);
        if (!parse_line(store, line)) unreadable++;
    }
    return unreadable;
}

void store_insert(Store& store, Str key, Str value) {
    Option<usize> at = find_key(store, key);
    if (at) store.entries[*at].value = String(value);
    else store.entries.push(StoreEntry{String(key), String(value)});
}

void store_load(Store& store, const WString& game_dir) {
    if (store.loaded) return;
    Option<Vec<u8>> bytes = read_file(file_path(game_dir, store), READ_LIMIT_MOD_FILE);
    store.loaded = true;
    if (!bytes) return;
    usize unreadable = store_parse(store, bytes->span());
    if (unreadable) log_args("store: {} unreadable line(s) in {} ignored", unreadable, STORE_FILE);
}

Option<String> store_get_in(Store& store, const WString& game_dir, Str key) {
    store_load(store, game_dir);
    Option<usize> at = find_key(store, key);
    if (!at) return None;
    return Option<String>(String(store.entries[*at].value.str()));
}

Res<> store_set_in(Store& store, const WString& game_dir, Str key, Str value, u64 now_ms) {
    store_load(store, game_dir);
    if (key.is_empty()) return fail(Error::invalid_argument("an empty store key"));
    // The file reader takes a line starting with '#' as a comment, so such a key would be saved
    // and then lost at the next start.
    if (key[0] == '#') return fail(Error::invalid_argument("a store key starting with #"));
    store_insert(store, key, value);
    store.dirty = true;
    store.last_change = now_ms;
    return {};
}

void store_remove_in(Store& store, const WString& game_dir, Str key, u64 now_ms) {
    store_load(store, game_dir);
    Option<usize> at = find_key(store, key);
    if (!at) return;
    store.entries.remove(*at);
    store.dirty = true;
    store.last_change = now_ms;
}

Vec<String> store_keys_in(Store& store, const WString& game_dir) {
    store_load(store, game_dir);
    Vec<String> keys;
    for (const StoreEntry& e : store.entries) keys.push(String(e.key.str()));
    return keys;
}

bool store_flush_due(const Store& store, u64 now_ms) {
    u64 quiet = now_ms > store.last_change ? now_ms - store.last_change : 0;
    return !store.loaded || (store.dirty && quiet >= STORE_FLUSH_AFTER_MS);
}

void store_flush(Store& store, const WString& game_dir, u64 now_ms) {
    store_load(store, game_dir);
    if (!store.dirty || !store_flush_due(store, now_ms)) return;
    Res<> r = write_store(store, game_dir);
    if (r.is_err()) log_args("store: {}", r.error());
    // A failed write is tried again only after the next change.
    store.dirty = false;
}

Option<String> store_get(const HandlerCtx& ctx, Str key) {
    borrow_exclusive(ctx.borrow);
    Store& store = ctx_store(ctx);
    load_for_ctx(store);
    Option<String> v = store_get_in(store, WString(), key);
    release_exclusive(ctx.borrow);
    return v;
}

Res<> store_set(const HandlerCtx& ctx, Str key, Str value) {
    borrow_exclusive(ctx.borrow);
    Store& store = ctx_store(ctx);
    load_for_ctx(store);
    Res<> r = store_set_in(store, WString(), key, value, ctx.now_ms);
    release_exclusive(ctx.borrow);
    return r;
}

void store_remove(const HandlerCtx& ctx, Str key) {
    borrow_exclusive(ctx.borrow);
    Store& store = ctx_store(ctx);
    load_for_ctx(store);
    store_remove_in(store, WString(), key, ctx.now_ms);
    release_exclusive(ctx.borrow);
}

Vec<String> store_keys(const HandlerCtx& ctx) {
    borrow_exclusive(ctx.borrow);
    Store& store = ctx_store(ctx);
    load_for_ctx(store);
    Vec<String> keys = store_keys_in(store, WString());
    release_exclusive(ctx.borrow);
    return keys;
}

namespace {
void set_unreported(const HandlerCtx& ctx, Str key, Str value) { (void)store_set(ctx, key, value); }
}  // namespace

StoreAccess store_access(const HandlerCtx& ctx) {
    return StoreAccess{&ctx, &store_get, &set_unreported, &store_remove, &store_keys};
}

}  // namespace quarn
