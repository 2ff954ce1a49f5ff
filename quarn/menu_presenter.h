// The menu presenter: every tick, for every menu slot, the slot's menu state becomes at most one
// call on the menu movie: root.quarn_set with ten arguments while the menu is open, root.quarn_hide
// once it has closed. The view (the page's snapshot, the key hints and a status and key tag per
// visible row) is compared with the last view the movie took, and the movie is called only when
// something changed. The presenter also makes the slot's menu movie the first time a menu is
// shown, and closes a menu whose movie cannot be made or shown.
//
// The movie itself is reached through MenuMovieOps: the UI-movie layer in the library, a recorder
// in the tests.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn/menu.h"

namespace quarn {

using namespace base;

struct MenuSlot;

// One visible row's tag: 'u' Unavailable, 'e' unlocked Experimental, 'x' locked Experimental,
// ' ' Normal (sent as nothing); and the keys the row is bound to.
struct RowTag {
    char status = ' ';
    String keys;
};

// What one call of root.quarn_set carries, in argument order.
struct MenuSetArgs {
    String title;
    Option<String> filter;  // null in the movie when absent
    String counter;         // "position / count"
    String rows;            // one line a visible row, joined by LF
    i32 selected = -1;      // the selected row among the visible ones, -1 without rows
    String description;
    String search;      // tr("menu.search")
    String no_matches;  // tr("menu.no_matches")
    String path;        // "Home > A > B"
    String hints;
};

// A menu movie of one slot, as the movie layer hands it out, and whether it is on screen.
struct MenuMovie {
    void* handle = nullptr;  // the layer's own record
    bool on_screen = false;
};

// Results of a call into the movie, as the movie layer reports them.
enum class MovieCall : u8 { Failed = 0, Delivered = 1, NotReady = 2 };

// How the presenter reaches the menu movie: the UI-movie layer in the library (menu_movie.cpp),
// a recorder in the tests.
class MenuMovieOps {
public:
    virtual ~MenuMovieOps() = default;
    virtual Result<MenuMovie, String> create(Str name, u16 scene_id) = 0;
    // The movie has loaded and accepts calls.
    virtual bool loaded(const MenuMovie&) = 0;
    virtual Result<void, String> show(MenuMovie&) = 0;
    virtual MovieCall set(MenuMovie&, const MenuSetArgs&) = 0;
    virtual MovieCall hide(MenuMovie&) = 0;
    // root.quarn_images with the image list text (the image overlay's instance of the movie).
    virtual MovieCall images(MenuMovie&, Str) { return MovieCall::Failed; }
    // Takes the movie off the screen and its scene out of the game's UI, for good.
    virtual void release(MenuMovie&) = 0;
};

// The menu movie of the UI-movie layer.
MenuMovieOps& layer_menu_movie();
// The movie layer the tick uses.
MenuMovieOps& menu_movie_ops();
void set_menu_movie_ops(MenuMovieOps* ops);  // null: back to the UI-movie layer

// ---- the view ----

String join_hint_groups(const Vec<Vec<String>>& groups);
// "~" + hint when disabled.
String hint_state(Str hint, bool disabled);
// The names of the mask's buttons in the glyph style, View, Menu, Up, Down, Left, Right, LB, RB,
// L3, R3, A, B, X, Y, joined by "+".
String pad_chord_text(u16 mask, bool playstation);
bool same_texts(const Vec<String>& a, const Vec<String>& b);
bool same_rows(const Vec<MenuRow>& a, const Vec<MenuRow>& b);
bool same_snapshot(const Option<MenuSnapshot>& a, const Option<MenuSnapshot>& b);

// The hint text of the slot's snapshot.
String menu_hints(const MenuSlot& slot, const MenuSnapshot& snap, bool playstation);
// One row line: kind, label, value, mark, status, keys, joined by TAB.
String row_line(const MenuRow& row, const RowTag& tag);
MenuSetArgs menu_set_args(const MenuSnapshot& snap, CSpan<RowTag> tags, Str hints);

// The movie name and scene id of a slot: "quarn_menu" with one mod in the process,
// "quarn_menu_{slot}" with several, then "_m{index}" for index above 0; the scene id is the mod's
// slot plus min(index, 7) * 8192.
String menu_movie_name(u16 mod_slot, u16 mod_count, u16 index);
u16 menu_scene_id(u16 mod_slot, u16 index);

// The whole presenter for one slot; a menu it has to close is told Closed through `ctx`.
void present_menu(MenuSlot& slot, bool playstation, const HandlerCtx& ctx, MenuMovieOps& ops);

// Forgets the last view the movie took, so the next present_menu calls the movie again.
void forget_shown_view(MenuSlot& slot);

}  // namespace quarn
