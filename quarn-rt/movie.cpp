/*
 * Makes UI movies out of GFX bytes by calling the game's own routines, and carries calls and
 * values between this library and those movies. movie_create loads the bytes, takes a store slot
 * and builds a view; movie_add_scene then puts the view in a scene and registers it, and the
 * MovieHandle keeps what showing, hiding and releasing need later. A call first passes callable,
 * then is queued on the movie's registry entry or run at once under the UI root's lock, as
 * movie_calls_queued decides. Values cross as GfxValue records, filled by gfx_value_from_arg and
 * read back by movie_value_from_gfx. Release takes at least two calls, and the movie leaves the
 * registry before its view is destroyed.
 */
#include "quarn-rt/movie.h"

#include "base/fmt.h"
#include "base/mem.h"
#include "base/utf8.h"
#include "quarn-rt/game/ui.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/game_write.h"
#include "quarn-rt/guard.h"
#include "quarn-rt/host.h"
#include "quarn-rt/movie_detour.h"
#include "quarn-rt/movie_game.h"
#include "quarn-rt/natives.h"
#include "quarn-rt/ui_assets.h"

namespace quarn_rt {


namespace {

constexpr u32 STORE_FULL = 0xFFFFFFFE;
// For id 5 the tries give 0x51554157, 0x51564157 and so on. The step is larger than any u16 id, so
// two different ids can't land on the same scene.
constexpr u32 MENU_SCENE_BASE = 0x51554152;
constexpr u32 MENU_SCENE_STEP = 0x10000;
constexpr u32 MENU_SCENE_TRIES = 64;
// In bytes: a longer text read out of a movie is cut here.
constexpr usize STRING_READ_MAX = 4096;
constexpr u64 PAGE = 4096;

// Kinds of the game's value record (type & 0x3F) and the managed bit.
enum : u32 { K_UNDEFINED = 0, K_NULL = 1, K_BOOL = 2, K_INT = 3, K_UINT = 4, K_NUM = 5, K_STR = 6 };
// Sits beside the kind, so type 0x46 is a managed string: its value word leads to the text through
// one more pointer, and the record has to be released through the game.
constexpr u32 MANAGED = 0x40;
constexpr usize V_TYPE = 24;
constexpr usize V_VALUE = 32;

u64 in_game(u64 off) { return game_base() + off; }
// An unreadable address and a stored null become the same 0, so callers need one test for both.
u64 u64_or0(Option<u64> v) { return v ? *v : 0; }
// Only the low byte carries a bool result under the Windows x64 convention; the rest of the
// register may hold leftovers. 0x1200 is false here.
bool ok_byte(u64 r) { return (r & 0xFF) != 0; }


// The first word of an object is its method table; `offset` picks the method.
template <class... A>
u64 call_method(u64 object, u64 offset, A... args) {
    // A table or method that can't be read gives 0, which ok_byte then takes as a refusal by the
    // game.
    u64 table = u64_or0(read_u64(object));
    u64 fn = table ? u64_or0(read_u64(table + offset)) : 0;
    if (!fn) return 0;
    using Fn = u64(QUARN_WINAPI*)(u64, decltype(u64(args))...);
    // Each argument is widened to a u64 by value, so integers and addresses pass through, but a
    // float would be converted to a whole number and lose its bits.
    return reinterpret_cast<Fn>(uptr(fn))(object, u64(args)...);
}

// The store object lies at this address itself, while the UI root below is reached through a
// pointer kept at its address and is 0 until the game has set it.
u64 store() { return in_game(game::MOVIE_STORE); }
u64 ui_root_now() { return u64_or0(read_ptr(in_game(game::UI_ROOT))); }

// The lookup reports a miss with a fixed address inside the root, not with null, so a null test
// would take every miss for a scene.
bool scene_exists(u64 root, u32 id) { return call_game_routine(game::UI_FIND_SCENE, root, id) != root + game::UI_ROOT_NO_SCENE; }

void give_slot_back(u32 slot) { call_method(store(), game::MOVIE_STORE_GIVE_BACK, slot); }

// The view's first method with 1 destroys it.
void destroy_view(u64 view) { call_method(view, 0, 1); }

bool contains_nul(Str s) { return s.find('\0') >= 0; }

// v == v is false for a NaN alone.
bool finite_in(f32 v, f32 lo, f32 hi) { return v == v && v >= lo && v <= hi; }

// At most `max` bytes up to a NUL, read through the guarded readers a page piece at a time.
String read_c_text(u64 at, usize max) {
    Vec<u8> bytes;
    while (bytes.len() < max) {
        // A piece never crosses a page boundary, so text that ends just before an unreadable page
        // is still read whole. At page offset 4000 the first piece is 96 bytes, the next one 256.
        u64 piece = PAGE - (at % PAGE);
        if (piece > 256) piece = 256;
        if (piece > max - bytes.len()) piece = max - bytes.len();
        u8 buf[256];
        // A failed read ends the text: what was gathered up to there is returned.
        if (!read_bytes(at, buf, piece)) break;
        for (u64 i = 0; i < piece; i++) {
            if (buf[i] == 0) return utf8_lossy(bytes.span());
            bytes.push(buf[i]);
        }
        at += piece;
    }
    return utf8_lossy(bytes.span());
}

u32 get_u32(const GfxValue& v, usize at) {
    u32 x;
    // Copied bytewise, because raw is a plain byte array with no alignment of its own.
    mem_copy(&x, v.raw + at, 4);
    return x;
}
u64 get_u64(const GfxValue& v, usize at) {
    u64 x;
    mem_copy(&x, v.raw + at, 8);
    return x;
}

// The value fills all 8 bytes, so narrower values must come zero-extended. None of the kinds
// passed in here has the managed bit, so a record built this way isn't released by
// movie_value_from_gfx.
void gfx_value_set(GfxValue& out, u32 kind, u64 value) {
    mem_set(out.raw, 0xFF, 16);
    mem_set(out.raw + 16, 0, GFX_VALUE_SIZE - 16);
    mem_copy(out.raw + V_TYPE, &kind, 4);
    mem_copy(out.raw + V_VALUE, &value, 8);
}

// Readiness of a movie for a call: the interface, or why there is none.
Result<u64, MovieCallError> callable(u64 movie, Str name) {
    // An unreadable state word reads as 0 and so counts as not ready.
    if (!game_offsets_usable() || !movie || movie_state_word(movie) != 1) return err(MovieCallError::NotReady);
    u64 iface = as3_interface_any(movie);
    if (!iface) return err(MovieCallError::NotReady);
    // Comparing the method table tells which interface this is before one of its methods is called
    // by offset.
    if (u64_or0(read_u64(iface)) != in_game(game::AS3_METHODS)) return err(MovieCallError::NotActionScript3);
    // The game takes names as C strings: one with a NUL inside would be cut there and could reach
    // a different member.
    if (contains_nul(name)) return err(MovieCallError::PathWithNul);
    return iface;
}

// Holds the UI root's lock for a scope, so that early returns release it too. The root must stay
// alive that long, as the destructor uses the same word again.
struct RootLock {
    u64 word;
    explicit RootLock(u64 root) : word(root + game::UI_ROOT_LOCK_WORD) { call_game_routine(game::UI_ROOT_LOCK_TAKE, word); }
    ~RootLock() { call_game_routine(game::UI_ROOT_LOCK_RELEASE, word); }
};

// The part of creation after the view is built: the scene, the registration, the handle. A
// failure here gives back the view, the store slot and the record.
Result<MovieHandle, String> movie_add_scene(MovieHandle h, u64 root) {
    // The view goes first, since it was built on the record that is freed last.
    auto undo = [&](Str why) -> Result<MovieHandle, String> {
        destroy_view(h.movie);
        give_slot_back(h.store_slot);
        mem_free(h.store_record);
        return err(String(why));
    };
    // Asked again because the load and the view's construction ran in the game since
    // movie_create's own check, and the id may have been taken meanwhile.
    if (scene_exists(root, h.scene_id)) return undo("the movie's scene already exists");
    u64 scene = call_game_routine(game::GAME_ALLOC, game::UI_SCENE_SIZE);
    if (!scene) return undo("out of memory");
    u32 id = h.scene_id;
    call_game_routine(game::UI_SCENE_CONSTRUCT, scene, u64_or0(read_u64(root + game::UI_ROOT_SCENE_WORD)), u64(uptr(&id)), 2);
    if (!game_write_value<u32>(scene + game::UI_SCENE_LAYER, 10)) return undo("the game's scene can't be written");
    call_game_routine(game::UI_SCENE_PUT_VIEW, scene, h.movie);
    if (!ok_byte(call_game_routine(game::UI_ROOT_ADD_SCENE, root, scene))) return undo("the game refused the scene");
    // Registered after the last step that can fail, so undo has no registry entry to take out.
    movie_register(h.movie);
    h.state = 1;
    h.ui_root = root;
    h.shown = 0;
    h.display_node = 0;
    h.release_step = 0;
    return h;
}

}  // namespace

// ---- values ----

bool movie_value_eq(const MovieValue& a, const MovieValue& b) {
    // Kinds are not converted: Int 1 differs from UInt 1 and from Num 1.0. A Num holding NaN
    // differs even from itself.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case MovieValueKind::Undefined:
        case MovieValueKind::Null: return true;
        case MovieValueKind::Bool: return a.b == b.b;
        case MovieValueKind::Int: return a.i == b.i;
        case MovieValueKind::UInt: return a.u == b.u;
        case MovieValueKind::Num: return a.num == b.num;
        case MovieValueKind::Str: return a.text == b.text;
        case MovieValueKind::Other: return a.other == b.other;
    }
    return false;
}

Str movie_call_error_text(MovieCallError e) {
    switch (e) {
        case MovieCallError::NotReady: return "not ready";
        case MovieCallError::NotActionScript3: return "the movie isn't an ActionScript 3 movie";
        case MovieCallError::PathWithNul: return "path with a NUL";
        case MovieCallError::NoSuchMember: return "the movie has no such function or variable";
    }
    return "";
}

// Prepares a result record before a call: if the game writes nothing into it, it reads back as
// Undefined and has nothing to release.
void gfx_value_undefined(GfxValue& out) { gfx_value_set(out, K_UNDEFINED, 0); }

// A string is lent, not copied: the argument must stay alive and unchanged until the game call
// that uses the record has returned.
void gfx_value_from_arg(GfxValue& out, MovieArg& a) {
    switch (a.tag) {
        case MovieArgTag::Null: gfx_value_set(out, K_NULL, 0); break;
        case MovieArgTag::Str:
            // Text with a NUL inside is sent as an empty string, not as the part before the NUL.
            // This changes the caller's argument.
            if (contains_nul(a.text)) a.text.clear();
            gfx_value_set(out, K_STR, u64(uptr(a.text.c_str())));
            break;
        // Going through u32 keeps the upper half zero: -1 is stored as 0x00000000FFFFFFFF and
        // comes back as -1.
        case MovieArgTag::Int: gfx_value_set(out, K_INT, u64(u32(a.i))); break;
        case MovieArgTag::UInt: gfx_value_set(out, K_UINT, a.u); break;
        // The bits are kept, not the rounded number: 1.0 is stored as 0x3FF0000000000000.
        case MovieArgTag::Num: gfx_value_set(out, K_NUM, __builtin_bit_cast(u64, a.num)); break;
        case MovieArgTag::Bool: gfx_value_set(out, K_BOOL, a.b ? 1 : 0); break;
    }
}

// Copies the value out, then gives a managed record back, so use it once per record and don't read
// the record afterwards.
MovieValue movie_value_from_gfx(GfxValue& v) {
    u32 type = get_u32(v, V_TYPE);
    u64 raw = get_u64(v, V_VALUE);
    MovieValue out;
    switch (type & 0x3F) {
        case K_UNDEFINED: out.kind = MovieValueKind::Undefined; break;
        case K_NULL: out.kind = MovieValueKind::Null; break;
        case K_BOOL: out.kind = MovieValueKind::Bool; out.b = (raw & 0xFF) != 0; break;
        case K_INT: out.kind = MovieValueKind::Int; out.i = i32(u32(raw)); break;
        case K_UINT: out.kind = MovieValueKind::UInt; out.u = u32(raw); break;
        case K_NUM: out.kind = MovieValueKind::Num; out.num = __builtin_bit_cast(f64, raw); break;
        case K_STR: {
            out.kind = MovieValueKind::Str;
            u64 at = raw;
            // An unreadable inner pointer becomes 0 and leaves the text empty.
            if (at && (type & MANAGED)) at = u64_or0(read_u64(at));
            if (at) out.text = read_c_text(at, STRING_READ_MAX);
            break;
        }
        default: out.kind = MovieValueKind::Other; out.other = type & 0x3F; break;
    }
    // Must stay after the switch, since the release may free the text that was just copied.
    if ((type & MANAGED) && game_offsets_usable()) call_game_routine(game::GFX_VALUE_RELEASE, u64(uptr(v.raw)));
    return out;
}

// ---- the game's objects ----

u32 movie_state_word(u64 movie) {
    // 0 stands for a null movie or a failed read, and never matches the 1 that callers test for.
    Option<u32> s = movie ? read_u32(movie + game::MOVIE_VIEW_STATE) : None;
    return s ? *s : 0;
}

// Doesn't check what kind of interface it finds, which lets callable tell a movie without one from
// a movie with a different one. as3_interface folds both cases into 0.
u64 as3_interface_any(u64 movie) {
    u64 holder = u64_or0(read_ptr(movie + game::MOVIE_VIEW_AS3_HOLDER));
    return holder ? u64_or0(read_ptr(holder + game::AS3_HOLDER_INTERFACE)) : 0;
}

u64 as3_interface(u64 movie) {
    u64 iface = as3_interface_any(movie);
    return iface && u64_or0(read_u64(iface)) == in_game(game::AS3_METHODS) ? iface : 0;
}

// The records borrow the strings in `args`, which must outlive the call. `result` is the caller's
// to pass to movie_value_from_gfx, which also releases it.
bool as3_invoke(u64 iface, String& method, Span<MovieArg> args, GfxValue& result) {
    Vec<GfxValue> records;
    // Sized once before filling, because the game receives the records as one contiguous array
    // with a count.
    records.resize(args.len);
    for (usize i = 0; i < args.len; i++) gfx_value_from_arg(records[i], args.ptr[i]);
    gfx_value_undefined(result);
    return ok_byte(call_method(iface, game::AS3_INVOKE, u64(uptr(method.c_str())), u64(uptr(&result)),
                               u64(uptr(records.data())), u64(args.len)));
}

bool as3_set_variable(u64 iface, String& path, GfxValue& value) {
    return ok_byte(call_method(iface, game::AS3_SET_VARIABLE, u64(uptr(path.c_str())), u64(uptr(&value)), 1));
}

// The result comes before the path here, the reverse of the order in as3_set_variable.
bool as3_get_variable(u64 iface, String& path, GfxValue& result) {
    gfx_value_undefined(result);
    return ok_byte(call_method(iface, game::AS3_GET_VARIABLE, u64(uptr(&result)), u64(uptr(path.c_str()))));
}

Option<ViewSize> ui_view_size(u64 root) {
    if (!root) return None;
    Option<u32> count = read_u32(root + game::UI_ROOT_VIEW_COUNT);
    u64 list = u64_or0(read_ptr(root + game::UI_ROOT_VIEWS));
    if (!count || !list) return None;
    // Bounds the walk should the count word hold nonsense.
    u32 n = *count < 256 ? *count : 256;
    Option<ViewSize> best;
    f32 best_area = 0;
    for (u32 i = 0; i < n; i++) {
        u64 view = u64_or0(read_u64(list + 8 * u64(i)));
        u64 port = view ? u64_or0(read_ptr(view + game::UI_VIEW_VIEWPORT)) : 0;
        if (!port) continue;
        Option<u32> w = read_u32(port + game::UI_VIEWPORT_WIDTH), h = read_u32(port + game::UI_VIEWPORT_HEIGHT);
        if (!w || !h) continue;
        f32 fw = __builtin_bit_cast(f32, *w), fh = __builtin_bit_cast(f32, *h);
        // Also drops NaN and zero sizes, so the area below is always a usable number.
        if (!finite_in(fw, 1, 16384) || !finite_in(fh, 1, 16384)) continue;
        // With 1280x720 and 1920x1080 the areas are 921600 and 2073600 and the second wins. Of
        // equal areas the first one found stays.
        if (!best || fw * fh > best_area) {
            best = ViewSize{fw, fh};
            best_area = fw * fh;
        }
    }
    return best;
}

// ---- creation ----

Result<MovieHandle, String> movie_create(CSpan<u8> bytes, Str name, u32 scene_id) {
    // The method table is compared before any call goes through the store, so a different layout
    // ends in an error and not in a jump to a wrong address.
    if (!game_offsets_usable() || u64_or0(read_u64(store())) != in_game(game::MOVIE_STORE_METHODS))
        return err(String("the movie store isn't where this build keeps it"));
    u64 root = ui_root_now();
    if (!root) return err(String("the game's UI isn't up yet"));
    // The checks from here to the name come before the load, so when one fails there is nothing to
    // give back.
    if (scene_exists(root, scene_id)) return err(String("the movie's scene already exists"));
    Option<u32> marker = read_u32(in_game(game::MOVIE_STORE_FULL_MARKER));
    // A marker that can't be read doesn't stop the creation.
    if (marker && *marker == STORE_FULL) return err(String("the game's movie store is full"));
    Option<ViewSize> size = ui_view_size(root);
    if (!size) return err(String("the game has no movie view to take the UI size from yet"));
    u64 loader = u64_or0(read_ptr(in_game(game::MOVIE_LOADER)));
    if (!loader) return err(String("the game's movie loader isn't up yet"));
    if (contains_nul(name)) return err(String("bad movie name"));
    String cname(name);

    u8 descriptor[256];
    mem_set(descriptor, 0, sizeof descriptor);
    // The descriptor is given the address of `bytes`, not a copy made here; this is why the bytes
    // must outlive the movie.
    call_game_routine(game::MOVIE_FILE_DESCRIPTOR, u64(uptr(descriptor)), 256, u64(uptr(bytes.ptr)), u64(u32(bytes.len)), 0,
                      u64(uptr(cname.c_str())));
    Option<u32> loader_kind = read_u32(loader + game::MOVIE_LOADER_ARG_B);
    u64 file = call_game_routine(game::MOVIE_LOAD_FILE, u64_or0(read_u64(loader + game::MOVIE_LOADER_ARG_A)), u64(loader_kind ? *loader_kind : 0),
                                 u64(uptr(descriptor)));
    if (!file) return err(String("the game couldn't load the movie"));

    // The same hash goes into the record and the parameters; movie_find_left later recognises a
    // movie by the record's first word.
    u32 hash = u32(call_game_routine(game::MOVIE_NAME_HASH, 1, u64(uptr(cname.c_str()))));
    u32 slot = 0;
    // The slot number comes back through the pointer. Whether it is usable shows only in the entry
    // lookup that follows.
    call_game_routine(game::MOVIE_STORE_SLOT, store(), u64(uptr(&slot)), hash, 0);
    u64 entry = call_game_routine(game::MOVIE_STORE_ENTRY, store(), slot);
    if (!entry) return err(String("the movie store had no free slot"));
    if (!game_write_value<u64>(entry + game::MOVIE_STORE_ENTRY_FILE, file))
        return err(String("the movie store's entry can't be written"));

    Option<u32> base_index = read_u32(in_game(game::MOVIE_STORE_BASE_INDEX));
    // The view is constructed on this record, so it has to live as long as the view; the handle
    // keeps it for movie_release.
    u32* record = static_cast<u32*>(mem_alloc(12));
    record[0] = hash;
    // The low 22 bits of the slot are added to the base index: slot 5 with base 100 gives 0x69,
    // and with the top bits 0x50000069. A base that can't be read counts as 0.
    record[1] = ((slot & 0x3FFFFF) + (base_index ? *base_index : 0)) | 0x50000000;
    record[2] = 6;

    u32 params[13] = {};
    f32 wh[4] = {size->width, size->height, size->width, size->height};
    // Words 4 to 7 hold the float bits of the size, given twice. Plain assignment to u32 would
    // convert the numbers instead.
    mem_copy(params + 4, wh, sizeof wh);
    params[8] = hash;
    params[9] = 134;
    params[10] = 0;
    params[11] = 1;
    params[12] = 1;

    u64 view = call_game_routine(game::GAME_ALLOC, game::MOVIE_VIEW_SIZE);
    if (!view) {
        give_slot_back(slot);
        mem_free(record);
        return err(String("out of memory"));
    }
    u64 record_ref[2] = {u64(uptr(record)), 0};
    call_game_routine(game::MOVIE_VIEW_CONSTRUCT, view, u64(uptr(record_ref)), u64(uptr(params)));

    // Filled before the last stage, because the undo in movie_add_scene takes the view, the slot
    // and the record from the handle.
    MovieHandle h;
    h.store_slot = slot;
    h.file = bytes;
    h.store_record = record;
    h.movie = view;
    h.scene_id = scene_id;
    return movie_add_scene(move(h), root);
}

// Only a taken scene id moves on to the next try. The first free one settles the outcome, so any
// other failure in movie_create is returned as it is.
Result<MovieHandle, String> menu_movie_create(Str name, u16 id) {
    u64 root = game_offsets_usable() ? ui_root_now() : 0;
    if (!root) return err(String("the game's UI isn't up yet"));
    for (u32 k = 0; k < MENU_SCENE_TRIES; k++) {
        u32 scene = MENU_SCENE_BASE + id + k * MENU_SCENE_STEP;
        if (scene_exists(root, scene)) continue;
        String named(name);
        // The first try keeps the plain name; with k = 2, "menu" becomes "menu_r2", so copies in
        // different scenes differ in name as well as in id.
        if (k) fmt_append(named, "_r{}", k);
        return movie_create(menu_movie_bytes(), named, scene);
    }
    return err(String("the menu scene already exists"));
}

// ---- on screen ----

Result<void, String> movie_show(MovieHandle& h) {
    if (h.shown) return {};
    // state is this side's record and the state word is the game's: both must say 1, as the game
    // may not have the movie ready when the handle already exists.
    if (h.state != 1 || movie_state_word(h.movie) != 1) return err(String("the movie isn't ready yet"));
    // The node is made at the first show and reused after a hide; movie_release lets it go.
    if (!h.display_node) {
        u64 node = call_game_routine(game::GAME_ALLOC, game::DISPLAY_NODE_SIZE);
        if (!node) return err(String("out of memory"));
        call_game_routine(game::DISPLAY_NODE_CONSTRUCT, node);
        bool written = game_write_value<u64>(node + game::DISPLAY_NODE_MOVIE, h.movie) &&
                       game_write_value<u64>(node + game::DISPLAY_NODE_LINK, 0) &&
                       game_write_value<u32>(node + game::DISPLAY_NODE_MODE, 2) &&
                       game_write_value<u16>(node + game::DISPLAY_NODE_FLAGS, 0) &&
                       game_write_value<u8>(node + game::DISPLAY_NODE_FLAG_B, 0) &&
                       game_write_value<f32>(node + game::DISPLAY_NODE_SCALE, 2.0f);
        if (!written) return err(String("the game's display node can't be written"));
        h.display_node = node;
    }
    call_game_routine(game::DISPLAY_NODE_SHOW, h.display_node, 0);
    h.shown = 1;
    return {};
}

// Drops waiting calls and old answers, so that a later show starts without them. A batch the UI
// thread has already taken still runs to its end.
void movie_hide(MovieHandle& h) {
    movie_registry_lock();
    if (MovieEntry* e = movie_entry(h.movie)) {
        e->commands.clear();
        e->results.clear();
        e->outcomes.clear();
    }
    movie_registry_unlock();
    if (h.shown && h.display_node) call_game_routine(game::DISPLAY_NODE_HIDE, h.display_node);
    h.shown = 0;
}

// ---- calls ----

Result<MovieValue, MovieCallError> movie_invoke(u64 movie, u64 root, Str method, CSpan<MovieArg> args) {
    return movie_invoke_owned(movie, root, method, Vec<MovieArg>::from(args));
}

// On the queued path an error speaks of an earlier run of the method, while this call is queued
// all the same, so one failure doesn't stop later tries. A movie without a registry entry falls
// through to the direct call.
Result<MovieValue, MovieCallError> movie_invoke_owned(u64 movie, u64 root, Str method, Vec<MovieArg> owned) {
    Result<u64, MovieCallError> iface = callable(movie, method);
    if (iface.is_err()) return err(iface.error());
    if (movie_calls_queued()) {
        bool queued = false, failed = false;
        movie_registry_lock();
        if (MovieEntry* e = movie_entry(movie)) {
            failed = movie_last_invoke_failed(*e, method);
            movie_queue_invoke(*e, method, move(owned), movie_method_coalesces(method));
            queued = true;
        }
        movie_registry_unlock();
        if (queued) {
            if (failed) return err(MovieCallError::NoSuchMember);
            return MovieValue::undefined();
        }
    }
    // `method` is only a view, and the game needs text that ends in a NUL.
    String name(method);
    GfxValue result;
    bool ok;
    {
        RootLock lock(root);
        ok = as3_invoke(*iface, name, owned.span(), result);
    }
    // Converted before `ok` is looked at, because the conversion also releases a managed result,
    // even of a failed call.
    MovieValue v = movie_value_from_gfx(result);
    if (!ok) return err(MovieCallError::NoSuchMember);
    return v;
}

u8 movie_invoke_status(u64 movie, u64 root, Str method, CSpan<MovieArg> args) {
    return movie_invoke_status_owned(movie, root, method, Vec<MovieArg>::from(args));
}

// On the queued path 1 means the call was accepted, not that it has run. 2 is the answer worth
// trying again; the other errors all become 0.
u8 movie_invoke_status_owned(u64 movie, u64 root, Str method, Vec<MovieArg> args) {
    Result<MovieValue, MovieCallError> r = movie_invoke_owned(movie, root, method, move(args));
    if (r.is_ok()) return 1;
    return r.error() == MovieCallError::NotReady ? 2 : 0;
}

Result<MovieValue, MovieCallError> movie_get_variable(u64 movie, u64 root, Str path) {
    Result<u64, MovieCallError> iface = callable(movie, path);
    if (iface.is_err()) return err(iface.error());
    if (movie_calls_queued()) {
        Option<MovieValue> cached;
        movie_registry_lock();
        // When this yields nothing, as for a movie without an entry, the variable is read directly
        // below.
        if (MovieEntry* e = movie_entry(movie)) cached = movie_queue_get_variable(*e, path);
        movie_registry_unlock();
        if (cached) return move(*cached);
    }
    String name(path);
    GfxValue result;
    bool ok;
    {
        RootLock lock(root);
        ok = as3_get_variable(*iface, name, result);
    }
    if (!ok) return err(MovieCallError::NoSuchMember);
    return movie_value_from_gfx(result);
}

Result<MovieValue, MovieCallError> invoke_speech_frame(u64 movie, u64 root, Str frame) {
    constexpr Str METHOD = "root.speech_frame";
    MovieArg arg = MovieArg::str(frame);
    Result<MovieValue, MovieCallError> r = movie_invoke(movie, root, METHOD, CSpan<MovieArg>(&arg, 1));
    // Queued, the frame runs on the UI thread's next frame: what the movie answered the frame
    // before (its count, or -1 when its script failed) is the answer seen here, one frame late.
    if (r.is_ok() && r.value().kind == MovieValueKind::Undefined && movie_calls_queued()) {
        Option<MovieValue> last;
        movie_registry_lock();
        if (MovieEntry* e = movie_entry(movie)) last = movie_last_invoke_value(*e, METHOD);
        movie_registry_unlock();
        // Before the first frame has run there is no Int to give, and the caller gets the
        // Undefined.
        if (last && last->kind == MovieValueKind::Int) return move(*last);
    }
    return r;
}

u64 movie_ui_root() { return game_offsets_usable() ? ui_root_now() : 0; }

bool movie_scene_exists(u64 root, u32 scene_id) { return scene_exists(root, scene_id); }

// Ids and names pair up by index, and a surplus in the longer list is ignored. `view_out` is
// written only on a match.
Option<usize> movie_find_left(u64 root, CSpan<u32> scene_ids, CSpan<String> names, u64& view_out) {
    if (!game_offsets_usable() || !root) return None;
    // Held through the whole walk, as it follows pointers from scene to view to name record.
    RootLock lock(root);
    for (usize i = 0; i < scene_ids.len && i < names.len; i++) {
        u64 scene = call_game_routine(game::UI_FIND_SCENE, root, scene_ids[i]);
        if (scene == root + game::UI_ROOT_NO_SCENE || !plausible_ptr(scene)) continue;
        u64 view = u64_or0(read_ptr(scene + game::UI_SCENE_VIEW));
        if (!view) continue;
        u64 record = u64_or0(read_ptr(view + game::MOVIE_VIEW_NAME_RECORD));
        Option<u32> hash = record ? read_u32(record) : None;
        if (!hash || contains_nul(names[i].str())) continue;
        String name(names[i].str());
        // The id alone proves nothing, since another movie may sit in that scene; the name's hash
        // must match too.
        if (*hash != u32(call_game_routine(game::MOVIE_NAME_HASH, 1, u64(uptr(name.c_str()))))) continue;
        view_out = view;
        return i;
    }
    return None;
}

// With no display node yet, the first movie_show builds a new one for the adopted view.
MovieHandle movie_adopt(u64 view, u64 root, u32 scene_id) {
    movie_register(view);
    MovieHandle h;
    h.state = 1;
    h.movie = view;
    h.ui_root = root;
    h.scene_id = scene_id;
    return h;
}

// ---- teardown ----

bool movie_release(MovieHandle& h) {
    // A default-made handle has state 2 as well, so releasing one does nothing and reports
    // success.
    if (h.state == 2) return true;
    // The first call only takes the movie out of its scene and off the screen; the view, slot and
    // record stay valid until a later call.
    if (h.release_step == 0) {
        call_game_routine(game::UI_ROOT_REMOVE_SCENE, h.ui_root, h.scene_id);
        if (h.display_node) call_game_routine(game::DISPLAY_NODE_RELEASE, h.display_node);
        h.display_node = 0;
        h.shown = 0;
        h.release_step = 1;
        return false;
    }
    // Out of the registry first, so the UI thread takes no more calls for it, and no detour call
    // still running the movie's calls when the view goes.
    movie_unregister(h.movie);
    // Nothing has been destroyed yet, so a repeated call comes back here; unregistering again
    // finds no entry and is harmless.
    if (!movie_detour_wait_idle()) return false;
    // The view goes before the slot and the record it was built on.
    destroy_view(h.movie);
    give_slot_back(h.store_slot);
    mem_free(h.store_record);
    h.store_record = nullptr;
    h.state = 2;
    return true;
}

}  // namespace quarn_rt
