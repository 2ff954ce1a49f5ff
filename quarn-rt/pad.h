// Pad buttons and pad chords: the button names and the text form of a chord (parse and print).
// Buttons use the XInput bit values throughout.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/str.h"
#include "base/types.h"

namespace quarn_rt {

using namespace base;

inline constexpr u16 PAD_UP = 0x0001;
inline constexpr u16 PAD_DOWN = 0x0002;
inline constexpr u16 PAD_LEFT = 0x0004;
inline constexpr u16 PAD_RIGHT = 0x0008;
inline constexpr u16 PAD_MENU = 0x0010;
inline constexpr u16 PAD_VIEW = 0x0020;
inline constexpr u16 PAD_L3 = 0x0040;
inline constexpr u16 PAD_R3 = 0x0080;
inline constexpr u16 PAD_LB = 0x0100;
inline constexpr u16 PAD_RB = 0x0200;
inline constexpr u16 PAD_A = 0x1000;
inline constexpr u16 PAD_B = 0x2000;
inline constexpr u16 PAD_X = 0x4000;
inline constexpr u16 PAD_Y = 0x8000;

struct PadButtonNames {
    u16 bit;
    Str display;
    Str others[4];  // further accepted names; empty entries unused
};
inline constexpr usize PAD_BUTTON_COUNT = 14;
// In the order of chord text.
extern const PadButtonNames PAD_BUTTON_NAMES[PAD_BUTTON_COUNT];
// Names of the triggers, which a chord refuses.
extern const Str PAD_TRIGGER_NAMES[6];

// A mask of XInput bits holding at least two buttons.
struct PadChord {
    u16 mask;
    bool operator==(const PadChord&) const = default;
};

enum class ChordError : u8 { UnknownButton = 0, Trigger = 1, Repeated = 2, TooFew = 3 };
Str chord_error_text(ChordError e);

// ASCII case-insensitive, skipping blanks, '-' and '_' in the typed text ("D-Pad Up" = "DPadUp").
bool name_eq_loose(Str typed, Str name);

// "A + B": button names separated by '+'.
Result<PadChord, ChordError> parse_pad_chord(Str text);
// The display names of the mask's bits in PAD_BUTTON_NAMES order, joined by " + ".
String pad_chord_join(u16 mask);
// The display name of one bit, or "?".
Str pad_mask_name(u16 bit);
// One button by any accepted name (trimmed text, name_eq_loose); triggers give none.
Option<u16> parse_pad_button(Str text);

// Glyph styles of button prompts: the names printed on Xbox pads or on PlayStation pads.
inline constexpr u8 GLYPH_XBOX = 0;
inline constexpr u8 GLYPH_PLAYSTATION = 1;
// A PadButton index's name in a glyph style ("A" or "Cross"); "?" past the 14 buttons.
Str pad_button_name(u8 button, u8 style);

}  // namespace quarn_rt
