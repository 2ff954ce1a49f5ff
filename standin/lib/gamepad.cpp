/*
 * Feeds a reader of the pad from one stored button mask: after gamepad_take_over redirects the
 * export, each XInputGetState call for user 0 returns what gamepad_set last stored, with sticks
 * and triggers at zero.
 */
#include "lib/gamepad.h"

#include <windows.h>

#include <atomic>

#include "lib/redirect.h"

namespace standin {

namespace {

std::atomic<uint16_t> g_buttons{0};
std::atomic<uint32_t> g_packet{0};

struct PadStateOut {
    DWORD packet;
    uint16_t buttons;
    uint8_t lt, rt;
    int16_t lx, ly, rx, ry;
};

DWORD WINAPI standin_xinput_get_state(DWORD user, PadStateOut* state) {
    if (user != 0) return ERROR_DEVICE_NOT_CONNECTED;
    *state = PadStateOut{};
    // Rises on every query, so a reader comparing packet numbers takes each answer as new.
    state->packet = DWORD(++g_packet);
    state->buttons = g_buttons;
    return ERROR_SUCCESS;
}

}  // namespace

void gamepad_take_over() {
    LoadLibraryW(L"xinput1_4.dll");
    g_buttons = 0;
    redirect_exports(L"xinput1_4.dll", {{"XInputGetState", (const void*)&standin_xinput_get_state}});
}

void gamepad_set(uint16_t buttons) { g_buttons = buttons; }

}  // namespace standin
