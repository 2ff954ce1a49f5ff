// The image overlay: pictures on the game's screen, one a list entry, each stretched to its
// rectangle. Every tick the list becomes one text (a line an entry: url, x, y, w, h joined by TAB,
// lines joined by LF) that a second instance of the menu movie takes through root.quarn_images;
// its image layer keeps the pictures of unchanged lines and unloads the others.
//
// The list starts empty and nothing in this library fills it, so the overlay's movie is made only
// once something puts an entry in it.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn/menu_presenter.h"

namespace quarn {

using namespace base;

struct ImageEntry {
    String url;  // handed unchanged to the movie's picture loader
    f32 x = 0, y = 0;  // top left, in stage units (1920 x 1080)
    f32 w = 0, h = 0;  // the size the loaded picture is stretched to
};

struct ImageOverlay {
    String taken;  // the last list text the movie took
    Option<MenuMovie> movie;
    bool failed = false;  // once set, no movie is tried again and lists are dropped
};

// A url with a line feed or a tab would add lines or fields to the list: such an entry is refused.
bool image_entry_allowed(const ImageEntry& e);

// The list text: the allowed entries in order, numbers in their shortest round-trip form.
String image_list_text(CSpan<ImageEntry> list);

// The movie name of a mod's overlay ("quarn_images_{slot}") and its scene id (slot + 256).
String image_movie_name(u16 mod_slot);
u16 image_scene_id(u16 mod_slot);

// Hands the text to the overlay's movie, making and showing the movie first when needed. A text
// the movie took already (or any text after a failure to make or show it) is dropped.
void push_images(ImageOverlay& o, Str text, u16 mod_slot, MenuMovieOps& ops);

// Unload: the empty list, then the movie off the screen and its scene out of the game's UI at
// once (a call still queued for the UI thread would never run once the movie layer lets go).
void images_unload(ImageOverlay& o, u16 mod_slot, MenuMovieOps& ops);

}  // namespace quarn
