// The image overlay through a real DLL: image_demo.dll carries the framework with a mod whose F8
// steps the image list through fixed lists (two pictures and a refused entry; the second picture
// moved; the empty list). The stand-in game's UI takes the overlay's instance of the menu movie
// and records what its ActionScript side gets; the replay in a real player draws the last list.
#include <windows.h>

#include <string>
#include <vector>

#include "game/game.h"
#include "game/ui.h"
#include "host/host.h"
#include "lib/keyboard.h"
#include "lib/log.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

constexpr uint8_t VK_F8_ = 0x77;
const char* const MOVIE = "quarn_images_0";
// The lists of image_demo as the movie gets them (JSON-escaped).
const char* const LIST_1 = "[{\"t\":\"str\",\"v\":\"/movies/banner.png\\t60\\t120\\t408\\t131\\n"
                           "/movies/banner.png\\t60\\t300\\t204\\t65.5\"}]";
const char* const LIST_2 = "[{\"t\":\"str\",\"v\":\"/movies/banner.png\\t60\\t120\\t408\\t131\\n"
                           "/movies/banner.png\\t300\\t500\\t480\\t154.1\"}]";
const char* const EMPTY = "[{\"t\":\"str\",\"v\":\"\"}]";

void start() {
    std::wstring path = exe_folder() + L"..\\win64\\image_demo.dll";
    SetEnvironmentVariableW(L"STANDIN_DLL", path.c_str());
    keyboard_take_over();
    ui_setup();
    boot();
    run_frames(2);
}

// The next list, and time for the overlay's movie to load and take it.
void next_list() {
    key_tap(VK_F8_, 2, 8);
    ui_wait_frames(3);
}

// The overlay movie's root.quarn_images calls so far, as their JSON arguments.
std::vector<std::string> image_calls() {
    std::vector<std::string> out;
    for (const MovieCall& c : movie_calls())
        if (c.call == "invoke" && c.name == "root.quarn_images" && c.movie == MOVIE && c.ok) out.push_back(c.args);
    return out;
}

size_t overlay_log_lines() { return count_lines_with(log_text(), "images: "); }

}  // namespace

SCENARIO(images_overlay_through_the_dll) {
    start();
    run_frames(30);
    ui_wait_frames(3);
    check(ui_counts().loads == 0 && ui_counts().scenes == 0, "an empty image list makes no movie");
    check(movie_calls().empty() && overlay_log_lines() == 0, "and calls and logs nothing");

    next_list();
    check(count_log_message("image_demo: list 1") == 1, "F8 fills the list");
    std::vector<std::string> names = ui_loaded_names();
    check(names.size() == 1 && names[0] == MOVIE, "the overlay's movie is made as %s (%s)", MOVIE,
          names.empty() ? "none" : names[0].c_str());
    std::vector<uint32_t> scenes = ui_scene_ids();
    // The menu movie's scene ids count from "QUAR" (0x51554152); the overlay's id is the slot + 256.
    check(scenes.size() == 1 && scenes[0] == 0x51554152u + 256, "in its own scene, id slot + 256 (0x%x)",
          scenes.empty() ? 0u : scenes[0]);
    check(ui_counts().nodes_shown == 1, "and put on screen");
    std::vector<std::string> calls = image_calls();
    check(calls.size() == 1, "the movie gets the list once (%zu calls)", calls.size());
    if (!calls.empty()) check_text(calls[0], LIST_1, "two pictures; the entry whose url holds a line feed is left out");
    bool on_ui_thread = true;
    for (const MovieCall& c : movie_calls()) on_ui_thread = on_ui_thread && c.thread != game_thread_id();
    check(on_ui_thread, "on the game's UI thread");

    run_frames(20);
    ui_wait_frames(3);
    check(image_calls().size() == 1, "the same list on later ticks is not sent again");

    next_list();
    calls = image_calls();
    check(calls.size() == 2 && calls.back() == LIST_2, "the changed list is sent once");
    size_t sets = 0;
    for (const MovieCall& c : movie_calls()) sets += c.name == "root.quarn_set" || c.name == "root.quarn_hide";
    check(sets == 0, "the overlay's menu view is never called");
    check(overlay_log_lines() == 0, "nothing logged: every list was taken");
    finish();
}

SCENARIO(images_unload_takes_the_pictures_away) {
    start();
    next_list();
    next_list();
    next_list();
    std::vector<std::string> calls = image_calls();
    check(calls.size() == 3 && calls.back() == EMPTY, "a list that turns empty is sent as the empty text");
    next_list();
    calls = image_calls();
    check(calls.size() == 4 && calls.back() == LIST_1, "and a list again after it");
    check(ui_counts().nodes_shown == 1 && ui_counts().scenes == 1, "the overlay is on screen");

    int32_t r = dll().unload();
    check(r == 0, "unload: %d", r);
    UiCounts c = ui_counts();
    check(c.nodes_shown == 0 && c.scenes == 0, "the overlay left the screen and its scene the UI root (%u shown, %u scenes)",
          c.nodes_shown, c.scenes);
    ui_wait_frames(5);
    check(advance_is_original(), "the game's Advance routine has its own bytes back");
    check(overlay_log_lines() == 0, "nothing logged about the overlay");
    finish();
}
