/*
 * Turns a list of pictures into one text and keeps a movie in step with it. push_images compares
 * the text with ImageOverlay::taken, makes and shows the movie over as many ticks as that needs,
 * then hands the text over. The caller repeats the push each tick, which is how a wait for loading
 * is resumed.
 */
#include "quarn/speech/image_overlay.h"

#include "base/float_format.h"
#include "base/fmt.h"
#include "quarn-rt/log.h"

namespace quarn {

using namespace quarn_rt;

bool image_entry_allowed(const ImageEntry& e) {
    Str url = e.url.str();
    for (usize i = 0; i < url.size(); i++)
        if (url[i] == '\n' || url[i] == '\t') return false;
    return true;
}

String image_list_text(CSpan<ImageEntry> list) {
    String out;
    for (const ImageEntry& e : list) {
        if (!image_entry_allowed(e)) continue;
        if (!out.is_empty()) out.push('\n');
        out.append(e.url.str());
        const f32 numbers[4] = {e.x, e.y, e.w, e.h};
        for (f32 v : numbers) {
            out.push('\t');
            append_shortest(out, v);
        }
    }
    return out;
}

String image_movie_name(u16 mod_slot) { return format("quarn_images_{}", u64(mod_slot)); }

u16 image_scene_id(u16 mod_slot) { return u16(mod_slot + 256); }

void push_images(ImageOverlay& o, Str text, u16 mod_slot, MenuMovieOps& ops) {
    // taken starts empty, so an empty list returns here before any movie is made; images_unload
    // relies on this too.
    if (o.failed || text.eq(o.taken.str())) return;
    if (!o.movie) {
        Result<MenuMovie, String> made = ops.create(image_movie_name(mod_slot), image_scene_id(mod_slot));
        if (made.is_err()) {
            log_args("images: can't be shown: {}", made.error());
            o.failed = true;
            return;
        }
        o.movie = some(made.release_value());
    }
    MenuMovie& movie = *o.movie;
    if (!movie.on_screen) {
        if (!ops.loaded(movie)) return;
        Result<void, String> shown = ops.show(movie);
        if (shown.is_err()) {
            log_args("images: can't be shown: {}", shown.error());
            o.failed = true;
            return;
        }
        movie.on_screen = true;
    }
    MovieCall r = ops.images(movie, text);
    if (r == MovieCall::NotReady) return;
    if (r == MovieCall::Failed) log_line("images: the movie didn't take the update");
    // Recorded even after Failed, so the same text isn't sent and logged again every tick.
    // NotReady returned earlier and is retried.
    o.taken = String(text);
}

void images_unload(ImageOverlay& o, u16 mod_slot, MenuMovieOps& ops) {
    push_images(o, Str(), mod_slot, ops);
    if (!o.movie) return;
    ops.release(*o.movie);
    o.movie.reset();
}

}  // namespace quarn
