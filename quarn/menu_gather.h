// Menu input gathering: the open menu's key and pad presses of one tick become queued menu
// commands. A press that two devices report at once counts once, held directions repeat on their
// own, and the slot's input state is reset when a menu opens so that keys and buttons already down
// are not taken as presses.
#pragma once
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/pad_input.h"
#include "quarn/menu_driver.h"

namespace quarn {

using namespace base;

// The first automatic repeat of a held direction, and its period before and after 1200 ms.
inline constexpr u64 MENU_REPEAT_DELAY_MS = 320;
inline constexpr u64 MENU_REPEAT_MS = 75;
inline constexpr u64 MENU_REPEAT_FAST_MS = 30;
inline constexpr u64 MENU_REPEAT_FAST_AFTER_MS = 1200;
// A press of a direction that was held this recently counts once.
inline constexpr u64 MENU_DOUBLE_READ_MS = 120;
// The pad buttons a menu reads: Up, Down, Left, Right, LB, RB, A and B.
inline constexpr u16 MENU_PAD_BUTTONS = 0x330F;
// A hold of the pad bind button this long asks for a binding.
inline constexpr u64 MENU_PAD_BIND_HOLD_MS = 600;

// One tick's menu inputs from the two devices, in press order, and the navigation bits each holds
// now.
struct GatheredInputs {
    Vec<MenuInput> keys;
    Vec<MenuInput> pads;
    u8 key_nav_held = 0;
    u8 pad_nav_held = 0;
};

// Keeps or drops each input (characters always kept; a direction already kept this tick, or held
// at the previous tick by the other device, or let go less than 120 ms ago, dropped), steps the
// automatic repeat and queues the kept inputs, then the repeated one. Answers how many inputs were
// dropped (and logs it).
usize queue_menu_inputs(MenuSlot& slot, const GatheredInputs& in, u64 now_ms);

// The reset when a menu opens or a text prompt goes up: the repeat and the pad records start from
// what is down now (`key_nav` are the navigation bits of the keys down now, `chord` the pad-menu
// chord in effect).
void menu_input_reset(MenuSlot& slot, const quarn_rt::InputSample& sample, u8 key_nav, u16 chord, u64 now_ms);

// What gathering needs of the settings: the pad-menu chord in effect, and the bind key and button
// when a binding may be asked for.
struct GatherSettings {
    u16 chord = 0;
    bool bind_allowed = false;  // no text prompt is up and the slot has an action
    Option<quarn_rt::KeyCombo> bind_key;
    u16 bind_button = 0;
};

// For the open slot: its key and pad presses of this tick, bind requests, and the kept
// inputs queued as commands.
void gather_menu_inputs(MenuSlot& slot, const quarn_rt::KeySnapshot& keys, const quarn_rt::InputSample& sample,
                        const GatherSettings& g, u64 now_ms);

// The 15 menu keys (virtual-key codes): any of them down.
bool menu_key_down(const quarn_rt::KeySnapshot& keys);

// The keyboard side: the key tracker starts from the keys down now; this tick's key presses (quick
// taps included) and the menu inputs they give (a press of the bind key queues a bind request
// instead); the navigation bits of the keys down;
// whether a key types a character in a menu.
void menu_keys_reset(MenuSlot& slot, const quarn_rt::KeySnapshot& keys);
Vec<quarn_rt::Key> menu_key_presses(MenuSlot& slot, const quarn_rt::KeySnapshot& keys, u64 now_ms);
Vec<MenuInput> menu_key_inputs(MenuSlot& slot, const Vec<quarn_rt::Key>& presses, const quarn_rt::KeySnapshot& keys,
                               const GatherSettings& g);
u8 menu_keyboard_nav_bits(const quarn_rt::KeySnapshot& keys);
bool menu_key_types(quarn_rt::Key key);

}  // namespace quarn
