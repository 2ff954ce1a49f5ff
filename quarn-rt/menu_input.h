// One menu command as the keyboard and the pads produce it: a Unicode scalar value is a typed
// character; the codes above the Unicode range are the navigation commands. The menus consume it;
// the input layer makes it, so it lives here, below both.
#pragma once
#include "base/option.h"
#include "base/types.h"

namespace quarn_rt {

using namespace base;

enum class MenuInput : u32 {
    Up = 0x110000,
    Down = 0x110001,
    PageUp = 0x110002,
    PageDown = 0x110003,
    Left = 0x110004,
    Right = 0x110005,
    Select = 0x110006,
    Back = 0x110007,
    // 0x110008 is never produced.
    Erase = 0x110009,
};
inline MenuInput menu_char(u32 cp) { return MenuInput(cp); }
inline bool is_menu_char(MenuInput in) { return u32(in) < 0x110000; }

// The navigation bit the held-key masks and repeat slots use: Up 0, Down 1, Left 2, Right 3,
// PageUp 4, PageDown 5, Select 6, Back and Erase 7; none for characters.
inline Option<u8> nav_bit(MenuInput in) {
    switch (in) {
        case MenuInput::Up: return some(u8(0));
        case MenuInput::Down: return some(u8(1));
        case MenuInput::Left: return some(u8(2));
        case MenuInput::Right: return some(u8(3));
        case MenuInput::PageUp: return some(u8(4));
        case MenuInput::PageDown: return some(u8(5));
        case MenuInput::Select: return some(u8(6));
        case MenuInput::Back:
        case MenuInput::Erase: return some(u8(7));
        default: return None;
    }
}
// The navigation bit as a mask (0 for characters).
inline u8 nav_mask(MenuInput in) {
    Option<u8> b = nav_bit(in);
    return b ? u8(1u << *b) : u8(0);
}

}  // namespace quarn_rt
