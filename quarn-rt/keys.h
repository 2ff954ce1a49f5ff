// Keyboard keys and key combinations: the 86 keys with their names and virtual-key codes, and the
// text form of a combination (parse and print).
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"

namespace quarn_rt {

using namespace base;

// A key is an index 0..85 into KEYS.
using Key = u8;
inline constexpr u8 KEY_COUNT = 86;
inline constexpr u8 KEY_SHIFT = 3;
inline constexpr u8 KEY_CTRL = 4;
inline constexpr u8 KEY_ALT = 5;
inline constexpr u8 KEY_DIGIT_0 = 20;
inline constexpr u8 KEY_A = 30;
inline constexpr u8 KEY_NUMPAD_0 = 56;
inline constexpr u8 KEY_F1 = 71;

struct KeyInfo {
    Str name;  // display text and canonical settings form
    u8 vk;
};
extern const KeyInfo KEYS[KEY_COUNT];

Str key_name(u8 key);
u8 key_vk(u8 key);
// The key a name or accepted form stands for (ASCII case-insensitive), modifiers included.
Option<u8> key_by_name(Str name);

struct KeyCombo {
    u8 ctrl;
    u8 shift;
    u8 alt;
    u8 key;
    bool operator==(const KeyCombo&) const = default;
};
bool combo_in_list(KeyCombo c, CSpan<KeyCombo> list);

enum class KeyComboError : u8 { Empty = 0, UnknownKey = 1, NotOneKey = 2 };
Str key_combo_error_text(KeyComboError e);

// The generic, left and right virtual keys of the modifier `vk` belongs to (Shift, Ctrl, Alt);
// empty for every other code.
CSpan<u8> modifier_vks(u8 vk);
// The combination's virtual keys: the key's code, then 0x11 with ctrl, 0x10 with shift, 0x12
// with alt.
struct ComboVks {
    u8 count;
    u8 vk[4];
};
ComboVks combo_vks(KeyCombo c);
inline u8 combo_main_vk(KeyCombo c) { return combo_vks(c).vk[0]; }

// "Ctrl+Shift+F5": modifiers and exactly one key, '+' between parts, blanks around them allowed,
// names compared ASCII case-insensitively. A lone modifier is that key with its own flag.
Result<KeyCombo, KeyComboError> parse_key_combo(Str text);
// Ctrl+, Shift+, Alt+ (each when set and not the key itself), then the key's name.
String combo_text(KeyCombo c);

}  // namespace quarn_rt
