/*
 * Holds one movie's waiting commands and the answers that come back, so callers get a value at
 * once. A read returns the last stored value and queues a command; a fresh value shows up only
 * after results are stored. Coalescing Invokes and reads search the queue backwards first to avoid
 * duplicates. Nothing here locks, and a command found by that search must be used before the queue
 * changes again.
 */
#include "quarn-rt/movie_queue.h"

namespace quarn_rt {

namespace {

// Commands whose order relative to their neighbours does not matter to a movie: the ones that may
// be dropped first and looked back over.
bool reorderable(const MovieCommand& c) { return c.kind != MovieCommandKind::Invoke || c.coalesce; }

// Looks back from the newest command over reorderable ones for a match; stops at the first Invoke
// that does not coalesce.
template <class Match>
MovieCommand* find_waiting(MovieEntry& e, Match match) {
    // The test comes before the decrement, so an empty queue ends the loop at once although the
    // index is unsigned.
    for (usize i = e.commands.len(); i-- > 0;) {
        MovieCommand& c = e.commands[i];
        if (!reorderable(c)) return nullptr;
        if (match(c)) return &c;
    }
    return nullptr;
}

// A replaced item keeps its place, so eviction goes by first arrival, not last update: with 16
// held, refreshing index 0 does not save it from the next new key.
template <class T, class Key>
void keep_last(Vec<T>& list, T item, Key key) {
    for (T& held : list)
        if (key(held).eq(key(item))) {
            held = move(item);
            return;
        }
    if (list.len() >= MOVIE_RESULTS_LIMIT) list.remove(0);
    list.push(move(item));
}

}  // namespace

bool movie_method_coalesces(Str method) {
    return method.eq("root.quarn_images") || method.eq("root.quarn_show") || method.eq("root.speech_frame");
}

void movie_queue_push(MovieEntry& e, MovieCommand c) {
    if (e.commands.len() >= MOVIE_QUEUE_LIMIT) {
        // Stays 0 when nothing is reorderable, so the front goes; for plain Invoke, SetVariable,
        // plain Invoke it becomes 1.
        usize drop = 0;
        for (usize i = 0; i < e.commands.len(); i++)
            if (reorderable(e.commands[i])) {
                drop = i;
                break;
            }
        e.commands.remove(drop);
    }
    e.commands.push(move(c));
}

void movie_queue_invoke(MovieEntry& e, Str method, Vec<MovieArg> args, bool coalesce) {
    if (coalesce) {
        // A plain Invoke of the same method ends the search before the match runs, so only
        // coalescing ones are replaced.
        MovieCommand* waiting = find_waiting(e, [&](const MovieCommand& c) {
            return c.kind == MovieCommandKind::Invoke && c.name == method;
        });
        if (waiting) {
            // The command keeps its old place: show(1), set x, then show(2) leaves show(2), set x.
            waiting->args = move(args);
            return;
        }
    }
    MovieCommand c;
    c.kind = MovieCommandKind::Invoke;
    c.name = String(method);
    c.args = move(args);
    c.coalesce = coalesce ? 1 : 0;
    movie_queue_push(e, move(c));
}

void movie_queue_set_variable(MovieEntry& e, Str path, MovieArg value) {
    MovieCommand c;
    c.kind = MovieCommandKind::SetVariable;
    c.name = String(path);
    c.args.push(move(value));
    movie_queue_push(e, move(c));
}

MovieValue movie_queue_get_variable(MovieEntry& e, Str path) {
    MovieValue cached;
    for (const MovieResult& r : e.results)
        if (r.path == path) cached = r.value;
    // A read waiting behind a plain Invoke is not found, so another is queued that runs after that
    // Invoke.
    bool waiting = find_waiting(e, [&](const MovieCommand& c) {
        return c.kind == MovieCommandKind::GetVariable && c.name == path;
    });
    if (!waiting) {
        MovieCommand c;
        c.kind = MovieCommandKind::GetVariable;
        c.name = String(path);
        movie_queue_push(e, move(c));
    }
    return cached;
}

void movie_store_results(MovieEntry& e, Vec<MovieResult> values) {
    for (MovieResult& v : values) keep_last(e.results, move(v), [](const MovieResult& r) { return r.path.str(); });
}

void movie_store_outcomes(MovieEntry& e, Vec<MovieInvokeOutcome> outcomes) {
    for (MovieInvokeOutcome& o : outcomes)
        keep_last(e.outcomes, move(o), [](const MovieInvokeOutcome& x) { return x.method.str(); });
}

Option<MovieValue> movie_last_invoke_value(const MovieEntry& e, Str method) {
    for (const MovieInvokeOutcome& o : e.outcomes) {
        if (!(o.method == method)) continue;
        MovieValue v;
        v.kind = o.value.kind;
        v.text = String(o.value.text.str());
        v.num = o.value.num;
        return some(move(v));
    }
    return None;
}

// False also when no outcome is held for the method, so it does not prove success.
bool movie_last_invoke_failed(const MovieEntry& e, Str method) {
    for (const MovieInvokeOutcome& o : e.outcomes)
        if (o.method == method) return !o.ok;
    return false;
}

}  // namespace quarn_rt
