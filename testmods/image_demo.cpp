// image_demo: a mod that only the stand-in's scenarios load. Nothing in the framework fills the
// image overlay's list, so this mod does, from one action on F8 that steps through a fixed set of
// lists, so that a scenario can follow the overlay through a real DLL:
//   1: two pictures, and an entry whose url holds a line feed (refused);
//   2: the second picture moved and resized, the first unchanged;
//   3: the empty list;
// and back to 1.
#include "quarn-rt/log.h"
#include "quarn/registry.h"
#include "quarn/runtime.h"
#include "quarn/state.h"

namespace image_demo {

using namespace base;
using namespace quarn;

constexpr u8 KEY_F8 = 78;
constexpr Str BANNER = "/movies/banner.png";

u32 g_step = 0;

void put(Vec<ImageEntry>& list, Str url, f32 x, f32 y, f32 w, f32 h) { list.push(ImageEntry{String(url), x, y, w, h}); }

Res<> next(const HandlerCtx& ctx) {
    RuntimeCell& cell = runtime_cell(ctx);
    borrow_exclusive(&cell.borrow);
    Vec<ImageEntry>& list = cell.rt.images;
    list.clear();
    g_step = g_step % 3 + 1;
    if (g_step == 1) {
        put(list, BANNER, 60, 120, 408, 131);
        put(list, "/movies/banner.png\n/movies/banner.png", 60, 700, 408, 131);
        put(list, BANNER, 60, 300, 204, 65.5f);
    } else if (g_step == 2) {
        put(list, BANNER, 60, 120, 408, 131);
        put(list, BANNER, 300, 500, 480, 154.1f);
    }
    release_exclusive(&cell.borrow);
    quarn_rt::log_args("image_demo: list {}", u64(g_step));
    return {};
}

void register_mod(Registry& r) {
    Vec<KeyCombo> f8;
    f8.push(KeyCombo{0, 0, 0, KEY_F8});
    register_action(r, "next", move(f8), ActionHandler::of(&next));
}

}  // namespace image_demo

namespace quarn {

const ModEntry& carried_mod() {
    static constexpr ModEntry entry{"image_demo", "1.0", image_demo::register_mod};
    return entry;
}

}  // namespace quarn
