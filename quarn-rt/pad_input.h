// The pad as one tick sees it: XInput, GameInput and the game's own pad records, each converted
// to one PadState in XInput's button bits, and their merge.
//
// XInput and GameInput are found once per process at run time (no import table); a source that
// cannot be found stays quiet for good: XInput then reads as zeros, GameInput as absent.
#pragma once
#include "base/types.h"
#include "quarn-rt/host_link.h"
#include "quarn-rt/key_state.h"
#include "quarn-rt/pad.h"

namespace quarn_rt {

using namespace base;

// One pad reading. Where a reading is optional, connected = PAD_ABSENT means there is none.
struct PadState {
    u16 buttons = 0;  // XInput bits
    i16 lx = 0;       // left stick, up positive
    i16 ly = 0;
    u8 lt = 0;  // triggers 0..255
    u8 rt = 0;
    u8 connected = 0;
    bool operator==(const PadState&) const = default;
};
inline constexpr u8 PAD_ABSENT = 2;
inline PadState absent_pad() {
    PadState p;
    p.connected = PAD_ABSENT;
    return p;
}
inline bool pad_present(const PadState& p) { return p.connected != PAD_ABSENT; }

// The 14 buttons by index: 0 Up, 1 Down, 2 Left, 3 Right, 4 A, 5 B, 6 X, 7 Y, 8 LB, 9 RB,
// 10 Menu, 11 View, 12 L3, 13 R3.
using PadButton = u8;
u16 pad_button_mask(PadButton b);

inline constexpr i32 STICK_NAV_THRESHOLD = 16000;

// The button's bit is set; the four directions also follow the left stick past the threshold.
bool pad_button_active(const PadState& p, PadButton b);

// One call of sample_inputs.
struct InputSample {
    PadState gameinput = absent_pad();
    PadState game_pad = absent_pad();  // triggers always 0
    PadState xinput;
    u8 keyboard_busy = 0;  // any virtual key 1..254 down in the key snapshot
};

// ---- XInput ----

struct XInputGamepad {
    u16 buttons;
    u8 left_trigger;
    u8 right_trigger;
    i16 thumb_lx;
    i16 thumb_ly;
    i16 thumb_rx;
    i16 thumb_ry;
};
struct XInputState {
    u32 packet;
    XInputGamepad pad;
};
static_assert(sizeof(XInputState) == 16);
using XInputGetStateFn = u32(QUARN_WINAPI*)(u32 user, XInputState* state);

// The modules tried, in order: first among the loaded ones, then by loading.
inline constexpr usize XINPUT_MODULE_COUNT = 3;
extern const Str XINPUT_MODULES[XINPUT_MODULE_COUNT];

// Folds one user's reading into `into`: buttons ORed, each stick axis kept where strictly larger
// in magnitude, the larger of each trigger, connected.
void xinput_fold(PadState& into, const XInputGamepad& g);

// XInputGetState, resolved once per process; none when no module has it.
Option<u64> xinput_get_state();
// The resolution's state byte: 0 untried, 1 resolving, 2 ready, 3 unavailable.
u8 xinput_state();

// All four XInput users folded together, and the buttons the pad-menu host shares on the bus
// (at most 250 ms old); all zero while the game's window is not in front.
PadState pad_poll(u64 now_ms);

// ---- GameInput ----

// GameInputGamepadState.
struct GameInputGamepad {
    u32 buttons;
    f32 left_trigger;
    f32 right_trigger;
    f32 left_x;
    f32 left_y;
    f32 right_x;
    f32 right_y;
};
static_assert(sizeof(GameInputGamepad) == 28);

// 0 untried, 1 no GameInputCreate, 2 create failed, 3 no reading, 4 reading.
u8 gameinput_status();
Str gameinput_status_text(u8 status);

PadState gameinput_convert(const GameInputGamepad& g);

// One reading from an IGameInput interface: the gamepad part, or absent; `status` becomes 3 or 4.
PadState gameinput_read(u64 game_input, u8& status);

// ---- the game's pad records ----

// The game's button word in XInput bits.
u16 game_pad_buttons(u32 word);
// A stick value (NaN or infinite: 0) as a stick axis; the game's y points down.
i16 game_pad_axis(f32 v);

// ---- the sample ----

InputSample sample_inputs(const KeySnapshot& keys, u64 now_ms);

// XInput; unless the keyboard is busy, GameInput and the game pad folded in (axes keep the larger
// magnitude, ties keep the current).
PadState merge_pad_sources(const InputSample& s);

#if defined(QUARN_NATIVE)
// Tests only: forget the XInput and GameInput resolutions.
void pad_input_forget();
#endif

}  // namespace quarn_rt
