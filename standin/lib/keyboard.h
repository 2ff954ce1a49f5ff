// The keyboard as the DLL reads it: GetAsyncKeyState answers from keys a scenario holds down, and
// the game's window (as GetForegroundWindow names it) belongs to this process, so it has focus.
#pragma once
#include <cstdint>

namespace standin {

// Redirects user32's GetAsyncKeyState, GetForegroundWindow and GetWindowThreadProcessId; every
// key starts up and the game's window has focus.
void keyboard_take_over();
// Whether the foreground window is the game's (else another process's window is in front).
void keyboard_focus(bool game_focused);
void key_set(uint8_t vk, bool down);
// Holds the key down for `frames` game frames, lets it go and runs `after` frames more.
void key_tap(uint8_t vk, int frames = 2, int after = 3);

}  // namespace standin
