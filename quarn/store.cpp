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

// Loading inserts every line of a file that may hold many entries: an index over the keys keeps
// that linear in the file's size (open addressing over FNV-1a; slot 0 is free).
struct KeyIndex {
    Vec<u32> slots;  // entry index + 1
    usize mask = 0;

    explicit KeyIndex(usize entries) {
        usize n = 16;
        while (n < entries * 2) n *= 2;
        slots.resize(n, 0);
        mask = n - 1;
    }
    static u64 hash(Str key) {
        u64 h = 0xcbf29ce484222325ull;
        for (char c : key) h = (h ^ u8(c)) * 0x100000001b3ull;
        return h;
    }
    // The slot of the key, or of the free slot where it belongs.
    u32& slot(const Store& store, Str key) {
        for (usize i = usize(hash(key)) & mask;; i = (i + 1) & mask) {
            u32& s = slots[i];
            if (s == 0 || store.entries[s - 1].key.str().eq(key)) return s;
        }
    }
};

enum class LineKind : u8 { Skipped, Entry, Kept, Unreadable };

// One line of the file (without its LF): empty and the header are skipped; other comments are
// kept; a readable line becomes an entry; anything else is unreadable and kept as it stands.
LineKind parse_line(Store& store, KeyIndex& index, Str raw) {
    Str line = raw;
    while (!line.is_empty() && line[line.size() - 1] == '\r') line = line.sub(0, line.size() - 1);
    if (line.is_empty() || line.eq(STORE_HEADER)) return LineKind::Skipped;
    if (line[0] == '#') return LineKind::Kept;
    if (!utf8_valid(line)) return LineKind::Unreadable;
    isize tab = line.find("\t");
    if (tab < 0) return LineKind::Unreadable;
    Option<String> key = unescape(line.sub(0, usize(tab)));
    Option<String> value = unescape(line.sub(usize(tab) + 1));
    if (!key || !value || key->is_empty()) return LineKind::Unreadable;
    u32& at = index.slot(store, *key);
    if (at) {
        store.entries[at - 1].value = move(*value);
    } else {
        store.entries.push(StoreEntry{move(*key), move(*value)});
        at = u32(store.entries.len());
    }
    return LineKind::Entry;
}

WString mods_path(const WString& game_dir) { return path_join_wide(game_dir, WString(), "mods"); }

WString folder_path(const WString& game_dir, const Store& store) {
    return path_join_wide(game_dir, WString(), format("mods\\{}", store.folder));
}

WString file_path(const WString& game_dir, const Store& store) {
    return path_join_wide(game_dir, WString(), format("mods\\{}\\{}", store.folder, STORE_FILE));
}

Res<> write_store(const Store& store, const WString& game_dir) {
    if (!ensure_dir(mods_path(game_dir)) || !ensure_dir(folder_path(game_dir, store)))
        return fail(Error::io("can't create the mod's folder"));
    String text = store_text(store);
    if (!write_file_atomic(file_path(game_dir, store), text.bytes())) return fail(Error::io("can't write the file"));
    return {};
}

// Writes a dirty store; a failure keeps it dirty, to be tried again a second from now.
void write_dirty(Store& store, const WString& game_dir, u64 now_ms) {
    if (!store.loaded || !store.dirty) return;
    Res<> r = write_store(store, game_dir);
    if (r.is_ok()) {
        store.dirty = false;
        store.write_failure_logged = false;
        return;
    }
    if (!store.write_failure_logged) log_args("store: {}", r.error());
    store.write_failure_logged = true;
    store.last_change = now_ms;
}

bool utf16_marked(Bytes b) {
    return b.len >= 2 && ((b.ptr[0] == 0xFF && b.ptr[1] == 0xFE) || (b.ptr[0] == 0xFE && b.ptr[1] == 0xFF));
}

// Why the store stays unloaded, said once: the file is left as it is.
void log_load_failure(Store& store, Str why) {
    if (store.load_failure_logged) return;
    store.load_failure_logged = true;
    log_args("store: {} {}; the file is left as it is", STORE_FILE, why);
}

Store& ctx_store(const HandlerCtx& ctx) { return runtime_cell(ctx).rt.store; }

}  // namespace

String store_text(const Store& store) {
    String out(STORE_HEADER);
    out.push('\n');
    for (const String& line : store.kept_lines) {
        out.append(line);
        out.push('\n');
    }
    for (const StoreEntry& e : store.entries) {
        escape_into(out, e.key);
        out.push('\t');
        escape_into(out, e.value);
        out.push('\n');
    }
    return out;
}

usize store_parse(Store& store, Bytes file) {
    store.entries.clear();
    store.kept_lines.clear();
    store.loaded = true;
    store.changes++;
    if (file.len >= 3 && file.ptr[0] == 0xEF && file.ptr[1] == 0xBB && file.ptr[2] == 0xBF) file = file.sub(3);
    Str rest = Str::from_bytes(file);
    usize lines = 1;
    for (char c : rest) lines += c == '\n';
    KeyIndex index(lines);
    usize unreadable = 0;
    while (!rest.is_empty()) {
        isize lf = rest.find("\n");
        Str line = lf < 0 ? rest : rest.sub(0, usize(lf));
        rest = lf < 0 ? Str() : rest.sub(usize(lf) + 1);
        LineKind kind = parse_line(store, index, line);
        if (kind == LineKind::Unreadable) unreadable++;
        if (kind == LineKind::Unreadable || kind == LineKind::Kept) store.kept_lines.push(String(line));
    }
    return unreadable;
}

bool store_insert(Store& store, Str key, Str value) {
    Option<usize> at = find_key(store, key);
    if (at && store.entries[*at].value.str().eq(value)) return false;
    if (at) store.entries[*at].value = String(value);
    else store.entries.push(StoreEntry{String(key), String(value)});
    store.changes++;
    return true;
}

// The store is not read yet, may be read, and its next try has come.
bool load_due(const Store& store, u64 now_ms) {
    return !store.loaded && !store.refused && now_ms >= store.next_load_ms;
}

void store_load(Store& store, const WString& game_dir, u64 now_ms) {
    if (!load_due(store, now_ms)) return;
    Result<Vec<u8>, ReadFailure> bytes = read_file_whole(file_path(game_dir, store), READ_LIMIT_MOD_FILE);
    if (bytes.is_err()) {
        switch (bytes.error()) {
            case ReadFailure::Missing:
                store.loaded = true;
                store.changes++;
                return;
            case ReadFailure::Unreadable:
                store.next_load_ms = now_ms + STORE_FLUSH_AFTER_MS;
                log_load_failure(store, "is there but can't be read; it is read again later");
                return;
            case ReadFailure::OverLimit:
                store.refused = true;
                log_load_failure(store, "is larger than 16 MiB and is not used");
                return;
        }
    }
    if (utf16_marked(bytes->span())) {
        store.refused = true;
        log_load_failure(store, "is not UTF-8 text and is not used");
        return;
    }
    usize unreadable = store_parse(store, bytes->span());
    if (unreadable) log_args("store: {} unreadable line(s) in {} ignored", unreadable, STORE_FILE);
}

Option<String> store_get_in(Store& store, const WString& game_dir, Str key, u64 now_ms) {
    store_load(store, game_dir, now_ms);
    Option<usize> at = find_key(store, key);
    if (!at) return None;
    return Option<String>(String(store.entries[*at].value.str()));
}

Res<> store_set_in(Store& store, const WString& game_dir, Str key, Str value, u64 now_ms) {
    store_load(store, game_dir, now_ms);
    if (key.is_empty()) return fail(Error::invalid_argument("an empty store key"));
    // The file reader takes a line starting with '#' as a comment, so such a key would be saved
    // and then lost at the next start.
    if (key[0] == '#') return fail(Error::invalid_argument("a store key starting with #"));
    // The file is UTF-8 text: other bytes would read back altered, or not at all.
    if (!utf8_valid(key)) return fail(Error::invalid_argument("a store key that is not UTF-8 text"));
    if (!utf8_valid(value)) return fail(Error::invalid_argument("a store value that is not UTF-8 text"));
    // What could not be read is never written over, so nothing can be set in its place.
    if (!store.loaded) return fail(Error::io("can't read the file"));
    if (!store_insert(store, key, value)) return {};
    store.dirty = true;
    store.last_change = now_ms;
    return {};
}

void store_remove_in(Store& store, const WString& game_dir, Str key, u64 now_ms) {
    store_load(store, game_dir, now_ms);
    Option<usize> at = find_key(store, key);
    if (!at) return;
    store.entries.remove(*at);
    store.changes++;
    store.dirty = true;
    store.last_change = now_ms;
}

Vec<String> store_keys_in(Store& store, const WString& game_dir, u64 now_ms) {
    store_load(store, game_dir, now_ms);
    Vec<String> keys;
    for (const StoreEntry& e : store.entries) keys.push(String(e.key.str()));
    return keys;
}

bool store_flush_due(const Store& store, u64 now_ms) {
    if (!store.loaded) return load_due(store, now_ms);
    u64 quiet = now_ms > store.last_change ? now_ms - store.last_change : 0;
    return store.dirty && quiet >= STORE_FLUSH_AFTER_MS;
}

void store_flush(Store& store, const WString& game_dir, u64 now_ms) {
    store_load(store, game_dir, now_ms);
    if (!store_flush_due(store, now_ms)) return;
    write_dirty(store, game_dir, now_ms);
}

void store_flush_now(Store& store, const WString& game_dir, u64 now_ms) { write_dirty(store, game_dir, now_ms); }

namespace {
// The game folder, looked up only when the store still has to be read: once it is loaded the
// operations below never touch the disk.
WString dir_for_load(const Store& store, u64 now_ms) { return load_due(store, now_ms) ? game_dir() : WString(); }
}  // namespace

Option<String> store_get(const HandlerCtx& ctx, Str key) {
    borrow_exclusive(ctx.borrow);
    Option<String> v = store_get_in(ctx_store(ctx), dir_for_load(ctx_store(ctx), ctx.now_ms), key, ctx.now_ms);
    release_exclusive(ctx.borrow);
    return v;
}

Res<> store_set(const HandlerCtx& ctx, Str key, Str value) {
    borrow_exclusive(ctx.borrow);
    Res<> r = store_set_in(ctx_store(ctx), dir_for_load(ctx_store(ctx), ctx.now_ms), key, value, ctx.now_ms);
    release_exclusive(ctx.borrow);
    return r;
}

void store_remove(const HandlerCtx& ctx, Str key) {
    borrow_exclusive(ctx.borrow);
    store_remove_in(ctx_store(ctx), dir_for_load(ctx_store(ctx), ctx.now_ms), key, ctx.now_ms);
    release_exclusive(ctx.borrow);
}

Vec<String> store_keys(const HandlerCtx& ctx) {
    borrow_exclusive(ctx.borrow);
    Vec<String> keys = store_keys_in(ctx_store(ctx), dir_for_load(ctx_store(ctx), ctx.now_ms), ctx.now_ms);
    release_exclusive(ctx.borrow);
    return keys;
}

u64 store_changes(const HandlerCtx& ctx) {
    borrow_exclusive(ctx.borrow);
    u64 n = ctx_store(ctx).changes;
    release_exclusive(ctx.borrow);
    return n;
}

namespace {
void set_unreported(const HandlerCtx& ctx, Str key, Str value) { (void)store_set(ctx, key, value); }
}  // namespace

StoreAccess store_access(const HandlerCtx& ctx) {
    return StoreAccess{&ctx, &store_get, &set_unreported, &store_remove, &store_keys, &store_changes};
}

}  // namespace quarn
