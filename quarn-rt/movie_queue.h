// The per-movie queue of calls the tick makes for the game's UI thread, and the results the UI
// thread hands back. Plain operations over one registry entry; the caller holds the registry's
// spin lock (movie_detour.h).
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/movie.h"

namespace quarn_rt {

using namespace base;

inline constexpr usize MOVIE_QUEUE_LIMIT = 256;
inline constexpr usize MOVIE_RESULTS_LIMIT = 16;

enum class MovieCommandKind : u8 { Invoke, SetVariable, GetVariable };

struct MovieCommand {
    MovieCommandKind kind = MovieCommandKind::Invoke;
    String name;  // the method or the path, without a NUL inside (c_str gives the game its form)
    Vec<MovieArg> args;  // Invoke: the arguments; SetVariable: the one value
    u8 coalesce = 0;     // Invoke: a newer call of the same method replaces a waiting one
};

struct MovieResult {
    String path;
    MovieValue value;
};

// What the UI thread answered the last time it ran an Invoke of `method`.
struct MovieInvokeOutcome {
    String method;
    bool ok;
    MovieValue value;  // what the method answered (Undefined when it failed)
};

struct MovieEntry {
    u64 movie = 0;
    Vec<MovieCommand> commands;
    Vec<MovieResult> results;
    Vec<MovieInvokeOutcome> outcomes;
};

// root.quarn_images, root.quarn_show and root.speech_frame: per-frame calls whose newest
// arguments are all that matter.
bool movie_method_coalesces(Str method);

// Appends; when the queue is full, first drops the oldest SetVariable, GetVariable or coalescing
// Invoke, or else the oldest command.
void movie_queue_push(MovieEntry& e, MovieCommand c);
// Queues an Invoke; a coalescing one replaces the arguments of a waiting Invoke of the same
// method found looking back over commands that may be reordered with it (SetVariable,
// GetVariable, coalescing Invoke), stopping at the first other Invoke.
void movie_queue_invoke(MovieEntry& e, Str method, Vec<MovieArg> args, bool coalesce);
void movie_queue_set_variable(MovieEntry& e, Str path, MovieArg value);
// The cached value of `path` (Undefined before the first read ran); queues one read unless one is
// already waiting.
MovieValue movie_queue_get_variable(MovieEntry& e, Str path);

// Values the UI thread read, in order: each replaces the result of the same path, or is appended
// after dropping the oldest when MOVIE_RESULTS_LIMIT are held.
void movie_store_results(MovieEntry& e, Vec<MovieResult> values);
// The UI thread's answers to Invokes, in run order; the last answer per method is kept (at most
// MOVIE_RESULTS_LIMIT methods).
void movie_store_outcomes(MovieEntry& e, Vec<MovieInvokeOutcome> outcomes);
// Whether the last run of `method` failed.
bool movie_last_invoke_failed(const MovieEntry& e, Str method);
// What the last run of `method` answered, when it ran.
Option<MovieValue> movie_last_invoke_value(const MovieEntry& e, Str method);

}  // namespace quarn_rt
