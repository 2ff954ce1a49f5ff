/*
 * Scripts the keyboard and which window is in front. keyboard_take_over redirects three user32
 * exports to functions that read g_down and g_focused, which key_set and keyboard_focus change at
 * any time after. A process check on the foreground window then passes or fails as the scenario
 * chose.
 */
#include "lib/keyboard.h"

#include <windows.h>

#include <atomic>

#include "game/game.h"
#include "lib/redirect.h"

namespace standin {

namespace {

constexpr uintptr_t GAME_WINDOW = 0x10010, OTHER_WINDOW = 0x20020;
std::atomic<uint8_t> g_down[256];
std::atomic<bool> g_focused{true};

SHORT WINAPI standin_get_async_key_state(int vk) {
    return vk >= 0 && vk < 256 && g_down[vk].load() ? SHORT(0x8000) : 0;
}
HWND WINAPI standin_get_foreground_window() { return reinterpret_cast<HWND>(g_focused ? GAME_WINDOW : OTHER_WINDOW); }
DWORD WINAPI standin_get_window_thread_process_id(HWND window, DWORD* process) {
    bool game = reinterpret_cast<uintptr_t>(window) == GAME_WINDOW;
    // Only GAME_WINDOW maps to this process; any other handle gets an id 4 higher, which can never
    // compare equal to ours.
    if (process) *process = game ? GetCurrentProcessId() : GetCurrentProcessId() + 4;
    return 1;
}

}  // namespace

void keyboard_take_over() {
    for (auto& d : g_down) d = 0;
    g_focused = true;
    redirect_exports(L"user32.dll", {{"GetAsyncKeyState", (const void*)&standin_get_async_key_state},
                                     {"GetForegroundWindow", (const void*)&standin_get_foreground_window},
                                     {"GetWindowThreadProcessId", (const void*)&standin_get_window_thread_process_id}});
}

void keyboard_focus(bool game_focused) { g_focused = game_focused; }

void key_set(uint8_t vk, bool down) { g_down[vk] = down ? 1 : 0; }

void key_tap(uint8_t vk, int frames, int after) {
    key_set(vk, true);
    run_frames(frames);
    key_set(vk, false);
    run_frames(after);
}

}  // namespace standin
