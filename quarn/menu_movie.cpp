// The menu movie's calls on the UI-movie layer: the embedded menu movie, shown once it has
// loaded, and root.quarn_set / root.quarn_hide (the presenter) or root.quarn_images (the image
// overlay) queued for the game's UI thread.
#include "quarn-rt/movie.h"
#include "quarn-rt/movie_game.h"
#include "quarn/menu_presenter.h"

namespace quarn {

using namespace quarn_rt;

namespace {

MovieHandle& handle(MenuMovie& m) { return *static_cast<MovieHandle*>(m.handle); }

MovieCall call_result(u8 status) {
    switch (status) {
        case 1: return MovieCall::Delivered;
        case 2: return MovieCall::NotReady;
        default: return MovieCall::Failed;
    }
}

class LayerMenuMovie final : public MenuMovieOps {
public:
    Result<MenuMovie, String> create(Str name, u16 scene_id) override {
        Result<MovieHandle, String> made = menu_movie_create(name, scene_id);
        if (made.is_err()) return err(made.release_error());
        return MenuMovie{base::create<MovieHandle>(made.release_value()), false};
    }
    bool loaded(const MenuMovie& m) override {
        return movie_state_word(static_cast<const MovieHandle*>(m.handle)->movie) == 1;
    }
    Result<void, String> show(MenuMovie& m) override { return movie_show(handle(m)); }
    MovieCall set(MenuMovie& m, const MenuSetArgs& a) override {
        Vec<MovieArg> args;
        args.reserve(10);
        args.push(MovieArg::str(a.title));
        args.push(a.filter ? MovieArg::str(*a.filter) : MovieArg::null());
        args.push(MovieArg::str(a.counter));
        args.push(MovieArg::str(a.rows));
        args.push(MovieArg::int32(a.selected));
        args.push(MovieArg::str(a.description));
        args.push(MovieArg::str(a.search));
        args.push(MovieArg::str(a.no_matches));
        args.push(MovieArg::str(a.path));
        args.push(MovieArg::str(a.hints));
        MovieHandle& h = handle(m);
        return call_result(movie_invoke_status_owned(h.movie, h.ui_root, "root.quarn_set", move(args)));
    }
    MovieCall hide(MenuMovie& m) override {
        MovieHandle& h = handle(m);
        return call_result(movie_invoke_status(h.movie, h.ui_root, "root.quarn_hide", CSpan<MovieArg>()));
    }
    MovieCall images(MenuMovie& m, Str list) override {
        Vec<MovieArg> args;
        args.push(MovieArg::str(list));
        MovieHandle& h = handle(m);
        return call_result(movie_invoke_status_owned(h.movie, h.ui_root, "root.quarn_images", move(args)));
    }
    void release(MenuMovie& m) override {
        // Unload: the display node is hidden at once (a queued quarn_hide would never run), and the
        // scene leaves the UI root. The view itself stays with the game: its teardown needs a later
        // tick, which an unloaded copy never gets.
        MovieHandle& h = handle(m);
        movie_hide(h);
        movie_release(h);
        m.on_screen = false;
    }
};

QUARN_NO_DESTROY constinit LayerMenuMovie g_layer;

}  // namespace

MenuMovieOps& layer_menu_movie() { return g_layer; }

}  // namespace quarn
