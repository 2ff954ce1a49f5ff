// The player's keyboard and pad as a scenario drives them: the DLL's keyboard (GetAsyncKeyState
// with the game's window in front) and its pad (XInputGetState, user 0) answer from values the
// scenario sets, and the game's control-action routine counts the controls held back.
#pragma once
#include <cstdint>

namespace standin {

// Takes the keyboard, the pad and the control-action routine over; every key up, no button down.
void take_over_input();

void set_key(uint8_t vk, bool down);
// The key goes down for `frames` frames, then up, then `after` frames run.
void press_key(uint8_t vk, int frames = 2, int after = 5);
// The pad buttons down (XInput bits).
void set_pad(uint16_t buttons);
// Controls the DLL held back so far.
uint64_t controls_held_back();

}  // namespace standin
