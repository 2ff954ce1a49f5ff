/*
 * Turns typed button names into XInput bits and prints masks as text again. Chords and single
 * buttons are both looked up by button_by_name, which walks PAD_BUTTON_NAMES and compares with
 * name_eq_loose, so a name added to that table is accepted by both parsers. The row order of the
 * table also decides how a mask is printed: "A + LB" typed by a user comes back as "LB + A".
 * Prompt names for glyphs come from a separate table, indexed by button number instead of by bit.
 */
#include "quarn-rt/pad.h"

#include "base/utf8.h"

namespace quarn_rt {

const PadButtonNames PAD_BUTTON_NAMES[PAD_BUTTON_COUNT] = {
    {PAD_VIEW, "View", {"Back", "Select", "Share", "Create"}},
    {PAD_MENU, "Menu", {"Start", "Options"}},
    {PAD_UP, "DPadUp", {"Up", "DUp"}},
    {PAD_DOWN, "DPadDown", {"Down", "DDown"}},
    {PAD_LEFT, "DPadLeft", {"Left", "DLeft"}},
    {PAD_RIGHT, "DPadRight", {"Right", "DRight"}},
    {PAD_LB, "LB", {"L1"}},
    {PAD_RB, "RB", {"R1"}},
    {PAD_L3, "L3", {"LS", "LeftThumb", "LeftStick"}},
    {PAD_R3, "R3", {"RS", "RightThumb", "RightStick"}},
    {PAD_A, "A", {"Cross"}},
    {PAD_B, "B", {"Circle"}},
    {PAD_X, "X", {"Square"}},
    {PAD_Y, "Y", {"Triangle"}},
};

const Str PAD_TRIGGER_NAMES[6] = {"LT", "RT", "L2", "R2", "LeftTrigger", "RightTrigger"};

namespace {

// Indexed by the numeric value of ChordError, so the order must follow the enum.
const Str CHORD_ERROR_TEXTS[] = {
    "unknown button (use A B X Y LB RB L3 R3 View Menu DPadUp/Down/Left/Right)",
    "triggers (LT / RT) can't be in a chord",
    "a button is named twice",
    "a chord needs at least two buttons",
};

bool skipped_in_typed(char c) { return is_ascii_space(c) || c == '-' || c == '_'; }

// The row's bit when one of its names equals the typed text loosely; 0 otherwise.
u16 row_match(const PadButtonNames& row, Str typed) {
    if (name_eq_loose(typed, row.display)) return row.bit;
    // Blank text or text made only of separators would equal an empty entry, as neither has a
    // character left to compare, so unused slots must be skipped.
    for (Str other : row.others)
        if (!other.is_empty() && name_eq_loose(typed, other)) return row.bit;
    return 0;
}

u16 button_by_name(Str typed) {
    for (const PadButtonNames& row : PAD_BUTTON_NAMES)
        if (u16 bit = row_match(row, typed)) return bit;
    return 0;
}

}  // namespace

Str chord_error_text(ChordError e) { return CHORD_ERROR_TEXTS[u8(e) < 4 ? u8(e) : 0]; }

bool name_eq_loose(Str typed, Str name) {
    usize j = 0;
    for (char c : typed) {
        if (skipped_in_typed(c)) continue;
        if (j >= name.len || ascii_lower(c) != ascii_lower(name.ptr[j])) return false;
        j++;
    }
    // Text that ends early is refused here: "DPad" leaves j at 4 while "DPadUp" has 6 characters.
    return j == name.len;
}

Result<PadChord, ChordError> parse_pad_chord(Str text) {
    u16 mask = 0;
    usize start = 0;
    for (;;) {
        isize plus = text.find('+', start);
        usize end = plus < 0 ? text.len : usize(plus);
        Str part = trim_white_space(text.sub(start, end - start));
        // Triggers are tested before the button lookup; otherwise "LT + A" would be reported as an
        // unknown button.
        for (Str trigger : PAD_TRIGGER_NAMES)
            if (name_eq_loose(part, trigger)) return err(ChordError::Trigger);
        u16 bit = button_by_name(part);
        // An empty part, as in "A++B" or a trailing '+', matches no name and also ends here.
        if (bit == 0) return err(ChordError::UnknownButton);
        // The test is on bits, so two names of one button are caught as well, as in "A + Cross".
        if (mask & bit) return err(ChordError::Repeated);
        mask |= bit;
        if (plus < 0) break;
        start = end + 1;
    }
    if (__builtin_popcount(mask) < 2) return err(ChordError::TooFew);
    return PadChord{mask};
}

String pad_chord_join(u16 mask) {
    String s;
    for (const PadButtonNames& row : PAD_BUTTON_NAMES) {
        if (!(mask & row.bit)) continue;
        if (!s.is_empty()) s.append(" + ");
        s.append(row.display);
    }
    return s;
}

Str pad_mask_name(u16 bit) {
    // The whole value must equal one row's bit, so a mask of several buttons gives "?".
    for (const PadButtonNames& row : PAD_BUTTON_NAMES)
        if (row.bit == bit) return row.display;
    return "?";
}

Option<u16> parse_pad_button(Str text) {
    u16 bit = button_by_name(trim_white_space(text));
    if (bit == 0) return None;
    return bit;
}

namespace {

// By PadButton index: Xbox style, then PlayStation style.
constexpr Str PROMPT_BUTTON_NAMES[14][2] = {
    {"Up", "Up"},     {"Down", "Down"},     {"Left", "Left"},   {"Right", "Right"}, {"A", "Cross"},
    {"B", "Circle"},  {"X", "Square"},      {"Y", "Triangle"},  {"LB", "L1"},       {"RB", "R1"},
    {"Menu", "Options"}, {"View", "Create"}, {"LS", "L3"},      {"RS", "R3"},
};

}  // namespace

Str pad_button_name(u8 button, u8 style) {
    if (button >= 14) return "?";
    return PROMPT_BUTTON_NAMES[button][style == GLYPH_PLAYSTATION ? 1 : 0];
}

}  // namespace quarn_rt
