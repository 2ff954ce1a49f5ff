/*
 * Scripts keyboard and pad input. take_over_input points the Windows and XInput queries at
 * functions that answer from g_down and g_buttons, and set_key and set_pad change those values
 * while frames run. The shared values are atomic, so a query may come from another thread than the
 * scenario's. A stub over one game routine only counts its calls.
 */
#include "lib/input.h"

#include <windows.h>

#include <atomic>

#include "game/game.h"
#include "lib/redirect.h"

namespace standin {

namespace {

constexpr uint64_t GAME_DISABLE_CONTROL_ACTION = 0x4BC94F0;
constexpr uintptr_t GAME_WINDOW = 0x10010;

std::atomic<uint8_t> g_down[256];
std::atomic<uint16_t> g_buttons{0};
std::atomic<uint64_t> g_pad_queries{0};
std::atomic<uint64_t> g_held_back{0};

SHORT WINAPI standin_get_async_key_state(int vk) {
    // 0x8000 is the bit GetAsyncKeyState sets for a key that is down. A code outside 0..255 reads
    // as up instead of indexing past the array.
    return vk >= 0 && vk < 256 && g_down[vk].load() ? SHORT(0x8000) : 0;
}
HWND WINAPI standin_get_foreground_window() { return reinterpret_cast<HWND>(GAME_WINDOW); }
DWORD WINAPI standin_get_window_thread_process_id(HWND, DWORD* process) {
    if (process) *process = GetCurrentProcessId();
    return 1;
}
struct PadStateOut {
    DWORD packet;
    uint16_t buttons;
    uint8_t lt, rt;
    int16_t lx, ly, rx, ry;
};
DWORD WINAPI standin_xinput_get_state(DWORD user, PadStateOut* state) {
    if (user != 0) return ERROR_DEVICE_NOT_CONNECTED;
    *state = PadStateOut{};
    state->packet = DWORD(++g_pad_queries);
    state->buttons = g_buttons;
    return ERROR_SUCCESS;
}
struct ScriptCall {
    uint64_t* args;
    uint64_t* results;
    uint32_t arg_count;
    uint32_t result_count;
};
void standin_control_action(ScriptCall*) { g_held_back++; }

}  // namespace

void take_over_input() {
    LoadLibraryW(L"xinput1_4.dll");
    for (auto& d : g_down) d = 0;
    // The held-back count is not reset here, so a scenario compares the value before and after.
    g_buttons = 0;
    redirect_exports(L"user32.dll", {{"GetAsyncKeyState", (const void*)&standin_get_async_key_state},
                                     {"GetForegroundWindow", (const void*)&standin_get_foreground_window},
                                     {"GetWindowThreadProcessId", (const void*)&standin_get_window_thread_process_id}});
    redirect_exports(L"xinput1_4.dll", {{"XInputGetState", (const void*)&standin_xinput_get_state}});
    place_stub(GAME_DISABLE_CONTROL_ACTION, (const void*)&standin_control_action);
}

void set_key(uint8_t vk, bool down) { g_down[vk] = down ? 1 : 0; }

// The state is sampled, not queued, so frames must run between down and up for a reader to see the
// press.
void press_key(uint8_t vk, int frames, int after) {
    set_key(vk, true);
    run_frames(frames);
    set_key(vk, false);
    run_frames(after);
}

void set_pad(uint16_t buttons) { g_buttons = buttons; }

uint64_t controls_held_back() { return g_held_back; }

}  // namespace standin
