// The player's pad as the DLL reads it: XInputGetState (user 0, always connected) answers with
// the buttons a scenario holds down.
#pragma once
#include <cstdint>

namespace standin {

// Loads xinput1_4.dll and redirects its XInputGetState; no button starts down.
void gamepad_take_over();
// The buttons down from now on (XInput bits).
void gamepad_set(uint16_t buttons);

}  // namespace standin
