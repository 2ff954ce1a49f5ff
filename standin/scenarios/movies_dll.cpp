// UI movies through a real DLL (menu_fixture.dll), whose menu (F7) is drawn by the menu movie on the stand-in game's
// UI (game/ui.h): the detour goes in front of the Advance routine when the movie is made, calls
// reach the movie on the UI thread with the routine's arguments intact, a failed creation gives
// the game back its store slot, unload leaves the game's own bytes (or, behind another party's
// hook, a pass-through), and the UI thread keeps advancing the game's movies after the library
// is gone.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/ui.h"
#include "host/host.h"
#include "lib/log.h"
#include "lib/keyboard.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

constexpr uint8_t VK_F7_ = 0x76, VK_DOWN_ = 0x28;
// The game's control-action script function, which the open menu calls to hold controls back.
constexpr uint64_t GAME_DISABLE_CONTROL_ACTION = 0x4BC94F0;
void standin_control_action(void*) {}

// menu_fixture.dll: the framework with a small mod whose menu has rows, opened by F7.
void start(const UiOptions& ui = {}) {
    std::wstring path = exe_folder() + L"..\\win64\\menu_fixture.dll";
    SetEnvironmentVariableW(L"STANDIN_DLL", path.c_str());
    keyboard_take_over();
    place_stub(GAME_DISABLE_CONTROL_ACTION, (const void*)&standin_control_action);
    ui_setup(ui);
    boot();
    run_frames(2);
}

void press(uint8_t vk) {
    key_tap(vk, 2, 3);
    ui_wait_frames(3);
}
void press_f7() { press(VK_F7_); }

size_t invokes(const char* method, bool ok) {
    size_t n = 0;
    for (const MovieCall& c : movie_calls()) n += c.call == "invoke" && c.name == method && c.ok == ok;
    return n;
}

bool patched() { return advance_bytes_now()[0] == 0xE9; }

// Unload, then the library itself goes; the UI thread must keep advancing the game's movies.
void unload_and_free(const char* what) {
    check(dll().unload() == 0, "quarn_unload stops the framework");
    dll().input_hook = nullptr;  // the game thread no longer enters the library
    run_frames(1);
    uint64_t calls = movie_calls().size();
    check(FreeLibrary(dll().module) != 0, "the library is unloaded from the process");
    uint64_t before = advance_body_calls();
    check(ui_wait_frames(10), "the UI thread runs on with the library gone");
    check(advance_body_calls() > before, "%s: Advance still reaches the game's routine", what);
    check(movie_calls().size() == calls, "no call reaches the movie any more");
}

}  // namespace

SCENARIO(movies_menu_movie_drawn_through_the_detour) {
    start();
    check(advance_is_original(), "no movie yet: the Advance routine is the game's own");
    press_f7();
    check(count_log_message("menu: movie loaded") == 1, "F7 made the menu movie");
    UiCounts c = ui_counts();
    check(c.store_slots_used == 1 && c.views_live == 1 && c.scenes == 1 && c.nodes_shown == 1,
          "one store slot, view, scene and shown node (%u %u %u %u)", c.store_slots_used, c.views_live, c.scenes,
          c.nodes_shown);
    check(patched(), "the detour's jump sits at the Advance routine");
    std::vector<uint8_t> now = advance_bytes_now(), want = advance_prologue();
    check(std::equal(now.begin() + 5, now.end(), want.begin() + 5), "the bytes after the jump are the game's");
    check(invokes("root.quarn_set", true) >= 1, "root.quarn_set reached the movie and its code has it");
    bool on_ui_thread = true;
    for (const MovieCall& c : movie_calls()) on_ui_thread = on_ui_thread && c.thread != game_thread_id();
    check(on_ui_thread, "every call ran on the UI thread, none on the tick's");
    check(advance_intact_calls() == advance_body_calls() && advance_body_calls() > 0,
          "Advance got every argument register intact through the detour (%llu of %llu)",
          (unsigned long long)advance_intact_calls(), (unsigned long long)advance_body_calls());
    check(advance_on_dead_views() == 0, "no Advance call for a dead view");
    check(ui_counts().root_lock_held == 0, "the UI root's lock is free between frames");

    // Unload with the menu on screen: the game's own bytes come back.
    unload_and_free("unpatched");
    check(advance_is_original(), "after unload the Advance routine holds the game's own bytes again");
}

SCENARIO(movies_failed_creation_gives_the_slot_back) {
    start();
    ui_faults().add_scene_refused = true;
    press_f7();
    check(count_log_message("menu: can't be shown: the game refused the scene") == 1,
          "the refused scene is the menu's failure");
    UiCounts c = ui_counts();
    check(c.loads == 1, "the movie was loaded once");
    check(c.store_slots_used == 0 && c.slots_given_back == 1, "its store slot went back to the game");
    check(c.views_live == 0 && c.scenes == 0 && c.nodes_live == 0, "no view, scene or node is left");
    check(advance_is_original(), "no movie was registered, so no detour went in");
}

SCENARIO(movies_chained_detour_keeps_the_other_hook) {
    start(UiOptions{true});
    std::vector<uint8_t> theirs = advance_bytes_now();
    press_f7();
    check(count_log_message("menu: movie loaded") == 1, "F7 made the menu movie");
    check(patched() && advance_bytes_now() != theirs, "our jump replaced theirs at the routine");
    uint64_t hooks = other_hook_calls(), body = advance_body_calls();
    ui_wait_frames(5);
    check(other_hook_calls() > hooks && advance_body_calls() > body, "the other party's hook still runs, and then the game's");
    check(invokes("root.quarn_set", true) >= 1, "calls reach the movie through the chained detour");
    check(advance_intact_calls() == advance_body_calls(), "every argument register arrived intact through both hooks");
    // Unload cannot take a chained patch away: it becomes a pass-through into the other hook.
    hooks = other_hook_calls();
    unload_and_free("pass-through");
    check(patched(), "the patch stays");
    check(other_hook_calls() > hooks, "the other party's hook keeps running behind the pass-through");
}

SCENARIO(movies_failed_invoke_reported_a_frame_late) {
    start();
    ui_faults().missing_function = "quarn_set";
    press_f7();
    check(count_log_message("menu: movie loaded") == 1 && count_log_message("menu: shown") == 1,
          "the first root.quarn_set is queued and counts as delivered");
    check(invokes("root.quarn_set", false) == 1, "on the UI thread the movie refused it");
    check(count_log_message("menu: the movie didn't take the update") == 0, "nothing is reported before another call");
    press(VK_DOWN_);
    run_frames(2);
    check(count_log_message("menu: the movie didn't take the update") == 1,
          "the next call reports the UI thread's failure, one frame late");
}
