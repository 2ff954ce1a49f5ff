// The native build has no game to detour: the entry is a plain function that runs the work and
// answers 0, so the registry and queue logic can be tested on its own.
#include "quarn-rt/movie_detour.h"

namespace quarn_rt {

namespace {
u64 advance_entry(u64 movie) {
    quarn_rt_movie_advance_work(movie);
    return 0;
}
}  // namespace

u64 movie_detour_entry_address() { return u64(uptr(&advance_entry)); }

}  // namespace quarn_rt
