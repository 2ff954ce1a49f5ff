// Menus through a real DLL: menu_fixture.dll carries the framework with a small mod whose menu has
// 24 rows ("Level", an Int row the mod refuses above 5; "Shield"; 22 action rows), opened by F7.
// The stand-in game's UI takes the menu movie and records every call its ActionScript side gets;
// the keyboard, the pad and the game's control-action function are the stand-in's.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/ui.h"
#include "host/host.h"
#include "lib/gamepad.h"
#include "lib/log.h"
#include "lib/redirect.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

constexpr uint8_t VK_F7_ = 0x76, VK_DOWN_ = 0x28, VK_RIGHT_ = 0x27, VK_ESCAPE_ = 0x1B;
constexpr uint16_t XI_DOWN = 0x0002, XI_VIEW = 0x0020;
constexpr uint64_t GAME_DISABLE_CONTROL_ACTION = 0x4BC94F0;
constexpr uintptr_t GAME_WINDOW = 0x10010;

std::atomic<uint8_t> g_down[256];
std::atomic<uint64_t> g_held_back{0};

SHORT WINAPI standin_get_async_key_state(int vk) {
    return vk >= 0 && vk < 256 && g_down[vk].load() ? SHORT(0x8000) : 0;
}
HWND WINAPI standin_get_foreground_window() { return reinterpret_cast<HWND>(GAME_WINDOW); }
DWORD WINAPI standin_get_window_thread_process_id(HWND, DWORD* process) {
    if (process) *process = GetCurrentProcessId();
    return 1;
}
struct ScriptCall {
    uint64_t* args;
    uint64_t* results;
    uint32_t arg_count;
    uint32_t result_count;
};
void standin_control_action(ScriptCall*) { g_held_back++; }

// The fixture DLL, the game's UI, keyboard, pad and control actions; then the framework starts
// with the host's settings text.
void start(const LinkSetup& setup = LinkSetup()) {
    std::wstring path = exe_folder() + L"..\\win64\\menu_fixture.dll";
    SetEnvironmentVariableW(L"STANDIN_DLL", path.c_str());
    gamepad_take_over();
    for (auto& d : g_down) d = 0;
    redirect_exports(L"user32.dll", {{"GetAsyncKeyState", (const void*)&standin_get_async_key_state},
                                     {"GetForegroundWindow", (const void*)&standin_get_foreground_window},
                                     {"GetWindowThreadProcessId", (const void*)&standin_get_window_thread_process_id}});
    place_stub(GAME_DISABLE_CONTROL_ACTION, (const void*)&standin_control_action);
    ui_setup();
    boot(setup);
    run_frames(2);
}

// Keys go down for `frames` frames, then up again, then `after` frames run.
void key(uint8_t vk, int frames = 2, int after = 5) {
    g_down[vk] = 1;
    run_frames(frames);
    g_down[vk] = 0;
    run_frames(after);
}

// The last root.quarn_set the movie took, as its JSON arguments (empty when none).
std::string last_set() { return last_movie_invoke("root.quarn_set"); }
size_t sets() {
    ui_wait_frames(3);
    size_t n = 0;
    for (const MovieCall& c : movie_calls()) n += c.call == "invoke" && c.name == "root.quarn_set";
    return n;
}
bool has(const std::string& args, const std::string& text) {
    return args.find("{\"t\":\"str\",\"v\":\"" + text + "\"}") != std::string::npos;
}
std::string counter_of(const std::string& args) {
    size_t p = args.find(" / 24\"");
    if (p == std::string::npos) return "none";
    size_t q = args.rfind('"', p);
    return args.substr(q + 1, p - q - 1 + 5);
}

}  // namespace

SCENARIO(menus_f7_opens_and_moves_with_repeats) {
    start();
    key(VK_F7_);
    check(count_lines_with(log_text(), "menu opened; pad sources: ") == 1,
          "F7 opens the menu");
    check(count_log_message("menu: movie loaded") == 1 && count_log_message("menu: on screen") == 1 &&
              count_log_message("menu: shown") == 1,
          "the menu movie is made, put on screen and shown");
    check(count_log_message("menu: page \"Fixture\" [en]: Level | Shield | Item 1 | Item 2") == 1,
          "the page line names the first rows");
    std::string args = last_set();
    check(has(args, "Fixture") && has(args, "1 / 24") && has(args, "Home") && args.find("{\"t\":\"int\",\"v\":0}") != std::string::npos,
          "root.quarn_set took the title, the counter, the path and the selection");
    check(has(args, "Search:") && has(args, "No matches"), "with the search and no-matches texts");

    size_t before = sets();
    run_frames(10);
    check(sets() == before, "an unchanged menu sends nothing");

    // Down held for 30 frames of 16 ms: one press, then the repeats from 320 ms.
    g_down[VK_DOWN_] = 1;
    run_frames(30);
    g_down[VK_DOWN_] = 0;
    std::string held = counter_of(last_set());
    check(count_log_message("menu: Down") == 1, "the press is logged once, its repeats are not");
    check(held == "4 / 24", "Down held 480 ms moved three rows (the press and repeats at 320 and 400 ms): %s",
          held.c_str());
    run_frames(20);
    check(counter_of(last_set()) == "4 / 24", "let go: the repeats stop at once");

    key(VK_F7_);
    check(count_log_message("fixture: closed") == 1, "F7 again closes the menu and the mod hears Closed");
    check(count_log_message("menu: closed") == 1, "the close is logged once");
    // The hide is queued for the UI thread, which runs on its own: give it frames to deliver it,
    // then some more to show that it is not sent again.
    auto hides = [] {
        size_t n = 0;
        for (const MovieCall& c : movie_calls()) n += c.call == "invoke" && c.name == "root.quarn_hide";
        return n;
    };
    for (int i = 0; i < 200 && hides() == 0; i++) {
        ui_wait_frames(2);
        run_frames(1);
    }
    ui_wait_frames(5);
    run_frames(5);
    ui_wait_frames(5);
    check(hides() == 1, "the movie is hidden once (root.quarn_hide)");
}

SCENARIO(menus_pad_chord_opens) {
    start();
    gamepad_set(XI_VIEW | XI_DOWN);
    run_frames(45);  // 720 ms: past the 600 ms hold
    check(count_log_message("pad menu: View + DPadDown held 600 ms") == 1, "the pad-menu chord fired once");
    check(count_lines_with(log_text(), "menu opened; pad sources: xinput/bus 0x0022") == 1,
          "it opened the first menu, the chord still down");
    check(counter_of(last_set()) == "1 / 24", "the chord's own Down does not move the menu: %s",
          counter_of(last_set()).c_str());
    gamepad_set(0);
    run_frames(3);
    gamepad_set(XI_DOWN);
    run_frames(2);
    gamepad_set(0);
    run_frames(3);
    check(counter_of(last_set()) == "2 / 24", "a fresh Down on the pad moves one row: %s", counter_of(last_set()).c_str());
}

SCENARIO(menus_double_read_and_hold_off) {
    start();
    key(VK_F7_);
    // The same Down read from the keyboard and the pad in one frame.
    g_down[VK_DOWN_] = 1;
    gamepad_set(XI_DOWN);
    run_frames(2);
    g_down[VK_DOWN_] = 0;
    gamepad_set(0);
    run_frames(3);
    check(count_log_message("menu: 1 press(es) read twice counted once") == 1, "the second read is counted once");
    check(counter_of(last_set()) == "2 / 24", "the selection moved one row: %s", counter_of(last_set()).c_str());

    // Escape on the root page closes; held on, the game's controls stay held back.
    g_down[VK_ESCAPE_] = 1;
    run_frames(2);
    check(count_log_message("fixture: closed") == 1, "Escape on the root page closes the menu");
    run_frames(30);  // 480 ms with Escape still down
    uint64_t held = g_held_back;
    run_frames(2);
    check(g_held_back > held, "while the key stays down, the controls are still held back");
    g_down[VK_ESCAPE_] = 0;
    run_frames(15);  // 240 ms after the release
    held = g_held_back;
    run_frames(2);
    check(g_held_back > held, "240 ms after the release they still are");
    run_frames(10);  // 400 ms after the release
    held = g_held_back;
    run_frames(3);
    check(g_held_back == held, "350 ms after the release the hold-off is over");
}

SCENARIO(menus_refused_change_is_undone) {
    start();
    key(VK_F7_);
    key(VK_RIGHT_, 2, 10);  // a direction pressed again within 120 ms of its release counts once
    check(count_log_message("fixture: level 5") == 1, "Right on Level sends 5, which the mod takes");
    check(last_set().find("Level\\t5\\t") != std::string::npos, "the row shows 5");
    key(VK_RIGHT_);
    check(count_log_message("fixture: level 6") == 1, "Right again sends 6");
    check(count_log_message("menu: Couldn't change Level: the game refused: the level stops at 5") == 1,
          "the mod refuses it and the menu says so");
    check(last_set().find("Level\\t5\\t") != std::string::npos, "the row is back at 5");
}

SCENARIO(menus_unload_with_the_menu_open) {
    start();
    key(VK_F7_);
    ui_wait_frames(3);
    check(ui_counts().nodes_shown == 1 && ui_counts().scenes == 1, "the menu is on screen in its own scene");
    int32_t r = dll().unload();
    check(r == 0, "unload with the menu open: %d", r);
    check(count_log_message("fixture: closed") == 0, "the mod is not asked anything after its unload hooks");
    UiCounts c = ui_counts();
    check(c.nodes_shown == 0 && c.scenes == 0, "the menu left the screen and its scene the UI root (%u shown, %u scenes)",
          c.nodes_shown, c.scenes);
    ui_wait_frames(5);
    check(advance_is_original() || other_hook_calls() == 0,
          "the game's Advance routine has its own bytes back (or a pass-through)");
    uint64_t body = advance_body_calls();
    ui_wait_frames(5);
    check(advance_body_calls() >= body, "the UI thread goes on advancing without the library's detour");
}

SCENARIO(menus_speak_the_language_set) {
    LinkSetup setup;
    setup.settings = "# stand-in host\n[quarn]\nlog_file = true\nlanguage = \"sv\"\n";
    start(setup);
    key(VK_F7_);
    check(count_lines_with(log_text(), "menu opened; pad sources: ") == 1, "F7 opens the menu");
    check(count_log_message("menu: page \"Fixture\" [sv]: Level | Shield | Item 1 | Item 2") == 1,
          "the page line names the language in use");
    std::string args = last_set();
    check(has(args, "Sök:") && has(args, "Inga träffar"),
          "quarn.language = \"sv\": the movie gets the Swedish search and no-matches texts");
    check(!has(args, "Search:"), "not the English ones");
    finish();
}
