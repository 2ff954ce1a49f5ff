// UI movies: a movie made from GFX bytes held in memory, registered in the game's movie store,
// wrapped in a scene on the game's UI root, shown and hidden through a display node, called into
// through its ActionScript 3 value interface, and torn down again.
//
// Calls into a movie are not made from the tick's thread while the Advance detour is in place:
// they are queued per movie (movie_queue.h) and run by the detour on the game's UI thread between
// frames (movie_detour.h). Without the detour they run at once under the UI root's lock.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"

namespace quarn_rt {

using namespace base;

// ---- values passed into a movie and read back ----

enum class MovieArgTag : u8 { Null = 0, Str = 1, Int = 2, UInt = 3, Num = 4, Bool = 5 };

struct MovieArg {
    MovieArgTag tag = MovieArgTag::Null;
    String text;  // Str
    union {
        i32 i;    // Int
        u32 u;    // UInt
        f64 num;  // Num
        u8 b;     // Bool
    };
    MovieArg() : num(0) {}

    static MovieArg null() { return MovieArg(); }
    static MovieArg str(Str s) { MovieArg a; a.tag = MovieArgTag::Str; a.text = String(s); return a; }
    static MovieArg int32(i32 v) { MovieArg a; a.tag = MovieArgTag::Int; a.i = v; return a; }
    static MovieArg uint32(u32 v) { MovieArg a; a.tag = MovieArgTag::UInt; a.u = v; return a; }
    static MovieArg number(f64 v) { MovieArg a; a.tag = MovieArgTag::Num; a.num = v; return a; }
    static MovieArg boolean(bool v) { MovieArg a; a.tag = MovieArgTag::Bool; a.b = v ? 1 : 0; return a; }
};

enum class MovieValueKind : u8 { Undefined, Null, Bool, Int, UInt, Num, Str, Other };

struct MovieValue {
    MovieValueKind kind = MovieValueKind::Undefined;
    String text;  // Str
    union {
        bool b;     // Bool
        i32 i;      // Int
        u32 u;      // UInt
        f64 num;    // Num
        u32 other;  // Other: the game's type number
    };
    MovieValue() : num(0) {}
    static MovieValue undefined() { return MovieValue(); }
};

bool movie_value_eq(const MovieValue& a, const MovieValue& b);

// Why a call into a movie did not happen.
enum class MovieCallError : u8 {
    NotReady = 0,
    NotActionScript3 = 1,  // "the movie isn't an ActionScript 3 movie"
    PathWithNul = 2,       // "path with a NUL"
    NoSuchMember = 3,      // "the movie has no such function or variable"
};
Str movie_call_error_text(MovieCallError e);

// ---- one created movie, owned by its user ----

struct MovieHandle {
    u32 state = 2;  // 1 live, 2 released or failed
    u32 store_slot = 0;
    CSpan<u8> file;          // the GFX bytes; they live as long as the movie
    u32* store_record = nullptr;  // 12 bytes handed to the game, ours to free
    u64 movie = 0;           // the game's movie view
    u64 ui_root = 0;
    u64 display_node = 0;    // once shown
    u32 scene_id = 0;
    u8 shown = 0;
    u8 release_step = 0;     // 1 after the first teardown step
};

// Makes a movie from `bytes` (kept by reference: they must outlive the movie) under `name` and
// the scene id. A failure gives the game back everything it was given on the way.
Result<MovieHandle, String> movie_create(CSpan<u8> bytes, Str name, u32 scene_id);

// The embedded menu movie under the first free scene id of 0x51554152 + id, + 0x10000, ...
// (64 tries); the k-th try names the movie `name` followed by "_rk".
Result<MovieHandle, String> menu_movie_create(Str name, u16 id);

Result<void, String> movie_show(MovieHandle& h);
void movie_hide(MovieHandle& h);

// Calls `method` ("root.quarn_set", say) with `args`. Queued path: the answer is Undefined, or
// NoSuchMember when the movie's UI thread answered the last run of this method with a failure.
Result<MovieValue, MovieCallError> movie_invoke(u64 movie, u64 ui_root, Str method, CSpan<MovieArg> args);
// The same with arguments the call may keep (the queue takes them without a copy).
Result<MovieValue, MovieCallError> movie_invoke_owned(u64 movie, u64 ui_root, Str method, Vec<MovieArg> args);
// movie_invoke reduced to 1 delivered, 2 not ready, 0 failed.
u8 movie_invoke_status(u64 movie, u64 ui_root, Str method, CSpan<MovieArg> args);
u8 movie_invoke_status_owned(u64 movie, u64 ui_root, Str method, Vec<MovieArg> args);
// Queued path: the value read on an earlier frame (Undefined before the first read ran).
Result<MovieValue, MovieCallError> movie_get_variable(u64 movie, u64 ui_root, Str path);
// movie_invoke of root.speech_frame with the frame text as its one argument.
Result<MovieValue, MovieCallError> invoke_speech_frame(u64 movie, u64 ui_root, Str frame);

// The game's UI root now (0 when it is not up, or off the measured build).
u64 movie_ui_root();
bool movie_scene_exists(u64 root, u32 scene_id);
// Under the UI root's lock: the first of the scenes whose movie view carries the matching name
// (its name record's first word is the game's hash of names[i]), with that view in `view_out`.
Option<usize> movie_find_left(u64 root, CSpan<u32> scene_ids, CSpan<String> names, u64& view_out);
// A handle on a movie view an earlier copy of this library left in a scene, registered for calls.
// It holds no store slot of this copy's: it is hidden and unregistered, never torn down.
MovieHandle movie_adopt(u64 view, u64 root, u32 scene_id);

// Two calls tear a movie down (the tick makes them on different ticks); true once it is gone.
// The second call answers false, to be called again, while a detour call may still be using the
// movie.
bool movie_release(MovieHandle& h);

struct ViewSize {
    f32 width, height;
};
// The largest view of the UI root whose viewport has a finite size within [1, 16384].
Option<ViewSize> ui_view_size(u64 ui_root);

// The game's 48-byte value record.
inline constexpr usize GFX_VALUE_SIZE = 48;
struct GfxValue {
    u8 raw[GFX_VALUE_SIZE];
};
// Arguments as the game reads them; a Str points into the argument's own text.
void gfx_value_from_arg(GfxValue& out, MovieArg& arg);
void gfx_value_undefined(GfxValue& out);
// The record's value; a managed value is released through the game afterwards.
MovieValue movie_value_from_gfx(GfxValue& v);

}  // namespace quarn_rt
