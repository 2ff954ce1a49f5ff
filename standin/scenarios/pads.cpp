// Pad chords through the real DLL: the pad the DLL reads is the stand-in's.
//
// The DLL looks for XInputGetState among the loaded modules (xinput1_4.dll first). The stand-in
// loads Wine's xinput1_4.dll before the DLL starts and redirects its XInputGetState, at the
// address its export leads to, to a pad it sets between frames; it also takes over user32's
// foreground-window functions so that the game's window is in front (the pad is read only then)
// and the asynchronous key state, so that no key is down. The game's own pad records, at their
// offsets of the measured build in the stand-in game, are the other source shown here.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "lib/log.h"
#include "lib/redirect.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

// The menu action's runs. The game's UI is not up here, so brennik's menu opens once, finds it
// can't be shown and closes; every later run says it is not opened.
size_t menu_runs() {
    return size_t(count_lines_with(log_text(), "menu opened; ")) +
           size_t(count_lines_with(log_text(), "menu: not opened, it can't be shown"));
}
const char* const CHORD_LINE = "pad menu: View + DPadDown held 600 ms";

constexpr uint16_t XI_DOWN = 0x0002, XI_VIEW = 0x0020, XI_A = 0x1000, XI_B = 0x2000;

// The game's pad records: four of 0x4B0 bytes; a record counts when its first word is the game's
// pad object table and its status byte is 1.
constexpr uint64_t GAME_PAD_RECORDS = 0x9AB1CE0;
constexpr uint64_t GAME_PAD_RECORD_SIZE = 0x4B0;
constexpr uint64_t GAME_PAD_RECORD_VTABLE = 0x65F1CC0;

// ---- the stand-in pad, keyboard and window ----

struct PadReading {
    uint16_t buttons;
    uint8_t lt, rt;
    int16_t lx, ly, rx, ry;
};
struct PadStateOut {
    DWORD packet;
    PadReading pad;
};

std::atomic<uint16_t> g_buttons{0};
std::atomic<int16_t> g_ly{0};
std::atomic<bool> g_connected{true};
std::atomic<uint64_t> g_pad_queries{0};
std::atomic<uint32_t> g_max_user{0};
constexpr uintptr_t GAME_WINDOW = 0x10010;

DWORD WINAPI standin_xinput_get_state(DWORD user, PadStateOut* state) {
    g_pad_queries++;
    if (user > g_max_user) g_max_user = user;
    // One pad, on user 2.
    if (user != 2 || !g_connected) return ERROR_DEVICE_NOT_CONNECTED;
    std::memset(state, 0, sizeof *state);
    state->packet = DWORD(g_pad_queries.load());
    state->pad.buttons = g_buttons;
    state->pad.ly = g_ly;
    return ERROR_SUCCESS;
}
SHORT WINAPI standin_get_async_key_state(int) { return 0; }
HWND WINAPI standin_get_foreground_window() { return reinterpret_cast<HWND>(GAME_WINDOW); }
DWORD WINAPI standin_get_window_thread_process_id(HWND, DWORD* process) {
    if (process) *process = GetCurrentProcessId();
    return 1;
}

// The game's control-action script function: (pad, control hash, flag).
constexpr uint64_t GAME_DISABLE_CONTROL_ACTION = 0x4BC94F0;
constexpr uint32_t FIRST_CONTROL = 0x4CF871D0, LAST_CONTROL = 0xC8722109;
struct ScriptCall {
    uint64_t* args;
    uint64_t* results;
    uint32_t arg_count;
    uint32_t result_count;
};
std::atomic<uint64_t> g_held_back{0};   // calls with the flag set
std::atomic<uint64_t> g_bad_calls{0};   // calls of another shape
std::atomic<uint32_t> g_first_hash{0}, g_last_hash{0};

void standin_control_action(ScriptCall* c) {
    if (!c || c->arg_count != 3 || c->args[0] != 0 || c->args[2] != 1) {
        g_bad_calls++;
        return;
    }
    if (g_held_back++ == 0) g_first_hash = uint32_t(c->args[1]);
    g_last_hash = uint32_t(c->args[1]);
}

void take_over_the_pad() {
    place_stub(GAME_DISABLE_CONTROL_ACTION, (const void*)&standin_control_action);
    g_held_back = 0;
    g_bad_calls = 0;
    redirect_exports(L"user32.dll", {{"GetAsyncKeyState", (const void*)&standin_get_async_key_state},
                                 {"GetForegroundWindow", (const void*)&standin_get_foreground_window},
                                 {"GetWindowThreadProcessId", (const void*)&standin_get_window_thread_process_id}});
    redirect_exports(L"xinput1_4.dll", {{"XInputGetState", (const void*)&standin_xinput_get_state}});
    g_buttons = 0;
    g_pad_queries = 0;
}

void set_game_pad(int j, bool counts, uint32_t word) {
    uint64_t r = GAME_PAD_RECORDS + uint64_t(j) * GAME_PAD_RECORD_SIZE;
    *game_at<uint64_t>(r) = counts ? game_addr(GAME_PAD_RECORD_VTABLE) : 0;
    *game_at<uint8_t>(r + 0x28) = counts ? 1 : 0;
    *game_at<uint32_t>(r + 0x4A8) = word;
    *game_at<float>(r + 0x498) = 0.0f;
    *game_at<float>(r + 0x49C) = 0.0f;
}

void write_quarn_toml(const std::string& text) {
    check(write_whole_file(game_folder() + L"quarn.toml", text), "the scenario wrote quarn.toml");
}


}  // namespace

SCENARIO(pads_default_chord_once_per_hold) {
    take_over_the_pad();
    boot();
    run_frames(2);
    check(g_pad_queries >= 4 && g_pad_queries % 4 == 0 && g_max_user == 3, "the tick asks XInput users 0 to 3 (%llu queries)",
          (unsigned long long)g_pad_queries.load());

    // View + Down for 38 frames (592 ms after the first): not yet; the 39th frame is at 608 ms.
    g_buttons = XI_VIEW | XI_DOWN;
    run_frames(38);
    check(menu_runs() == 0, "the chord held 592 ms runs nothing yet");
    check(g_held_back == 144 * 38, "this mod hosts the chord on the bus: the controls are held back from its first frame down (%llu calls)",
          (unsigned long long)g_held_back.load());
    run_frames(1);
    check(count_log_message(CHORD_LINE) == 1 && menu_runs() == 1,
          "held 600 ms: the chord runs the menu action once");
    check(g_held_back == 144 * 39 && g_first_hash == FIRST_CONTROL && g_last_hash == LAST_CONTROL && g_bad_calls == 0,
          "the firing tick holds back the game's 144 controls once, in order, however many ask (%llu calls)",
          (unsigned long long)g_held_back.load());
    run_frames(60);
    check(menu_runs() == 1, "held on for another second: still once");
    check(g_held_back == 144 * 99, "the controls stay held back every tick while the chord is down (%llu calls)",
          (unsigned long long)g_held_back.load());
    // Released: held back for 350 ms more (22 frames of 16 ms), then no longer.
    g_buttons = 0;
    uint64_t at_release = g_held_back;
    run_frames(30);
    uint64_t after = g_held_back;
    run_frames(5);
    check(after - at_release == 144 * 21 && g_held_back == after,
          "after the release the hold-back lasts 350 ms, then stops (%llu calls)",
          (unsigned long long)(after - at_release));
    g_buttons = XI_VIEW | XI_DOWN;
    run_frames(40);
    check(menu_runs() == 2, "held again after the release: it runs again");

    // Released for six frames (112 ms between two sightings): the hold goes on, nothing runs again.
    g_buttons = 0;
    run_frames(6);
    g_buttons = XI_VIEW | XI_DOWN;
    run_frames(45);
    check(menu_runs() == 2, "a release of six frames does not end the hold");

    // Released for 160 ms: the next 600 ms hold runs it again.
    g_buttons = 0;
    run_frames(10);
    g_buttons = XI_VIEW | XI_DOWN | XI_A;  // extra buttons do not spoil the chord
    run_frames(40);
    check(menu_runs() == 3, "after a 160 ms release, a second hold runs it again");
    g_buttons = 0;
    run_frames(10);

    // Down from the stick instead of the button is not the chord's button.
    g_buttons = XI_VIEW;
    g_ly = -30000;
    run_frames(45);
    check(menu_runs() == 3, "View with the stick pushed down is not View + Down");
    g_ly = 0;
    g_buttons = 0;
    run_frames(10);

    // The game's own pad record serves as a source too: View (bit 8) and Down (bit 14).
    set_game_pad(1, true, (1u << 8) | (1u << 14));
    run_frames(40);
    check(menu_runs() == 4, "the chord in the game's own pad record runs it");
    set_game_pad(1, false, (1u << 8) | (1u << 14));
    run_frames(10);
    set_game_pad(2, false, (1u << 8) | (1u << 14));
    run_frames(40);
    check(menu_runs() == 4, "a record that does not count is not read");
    print_block("log", log_text());
}

SCENARIO(pads_configured_chord_and_switch) {
    take_over_the_pad();
    write_quarn_toml("[quarn]\npad_menu_chord = \"a + b\"\npad_menu_hold_ms = 200\n");
    boot();
    run_frames(2);
    g_buttons = XI_VIEW | XI_DOWN;
    run_frames(45);
    g_buttons = 0;
    run_frames(10);
    check(menu_runs() == 0, "the default chord no longer runs anything");
    g_buttons = XI_A | XI_B;
    run_frames(16);
    check(count_log_message("pad menu: A + B held 200 ms") == 1 && menu_runs() == 1,
          "A + B held 200 ms runs the menu action");
    g_buttons = 0;
    run_frames(10);
    print_block("log", log_text());
}

SCENARIO(pads_menu_chord_switched_off) {
    take_over_the_pad();
    write_quarn_toml("[quarn]\npad_menu = false\n");
    boot();
    run_frames(2);
    g_buttons = XI_VIEW | XI_DOWN;
    run_frames(45);
    g_buttons = 0;
    run_frames(2);
    check(menu_runs() == 0, "with pad_menu off the chord runs nothing");
    print_block("log", log_text());
}
