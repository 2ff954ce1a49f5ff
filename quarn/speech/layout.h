// Measuring, cleaning and wrapping speech text in the speech movie's fonts (DejaVu Sans at 20 px
// for the text, DejaVu Sans Bold at 17 px for the title), and the scale and overlap of labels.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"

namespace quarn {

using namespace base;

// One code point of the speech fonts with its advance widths in font units (2048 per em).
struct SpeechGlyph {
    u32 cp;
    u16 regular;
    u16 bold;
};

inline constexpr usize SPEECH_GLYPH_COUNT = 216;
// Ascending by code point; generated at build time from the font files.
extern const SpeechGlyph SPEECH_FONT_GLYPHS[SPEECH_GLYPH_COUNT];

inline constexpr usize SPEECH_ICON_COUNT = 17;
extern const u32 SPEECH_ICONS[SPEECH_ICON_COUNT];
bool is_speech_icon(u32 cp);

// The glyph of a code point, or none when the fonts do not carry it.
const SpeechGlyph* speech_glyph(u32 cp);

// Sum of the advance widths of the text's code points (a code point the fonts lack counts as
// '?'), in 1/2048 em.
f32 text_width(Str text, bool bold);

// White space trimmed at both ends, each inner run of white space one space, and every character
// the fonts lack replaced by '?'.
String clean_speech_text(Str text);

struct SpeechBox {
    String title;  // possibly shortened; empty for none
    String text;   // the wrapped lines joined by CR
    u32 lines = 1;
    f32 width = 0;
    f32 height = 0;
    f32 title_height = 0;
};

// Wraps text (20 px regular) and fits the title (17 px bold) into a box w pixels wide with at
// most max_lines lines; a text that needs more ends its last line in "…".
SpeechBox layout_speech_box(Str title, Str text, f32 w, u32 max_lines);

// Smallest whole number not below x (x itself when it is not finite or too large to have a
// fraction).
f32 ceil_f32(f32 x);

// A label's scale percent from its scale before rounding (ui factor x size x distance factor x 20
// + 0.5): 5 x its whole part, kept within 25..400. A scale that is not a number or is out of
// any integer's range saturates first.
u32 speech_scale_percent(f32 scale);

// The screen box of a label for the overlap pass: x is the label's centre, y its bottom edge.
struct LabelRect {
    f32 left, right, top, bottom;
};
LabelRect label_rect(f32 x, f32 y, u32 scale_percent, const SpeechBox& box, bool bubble);
bool labels_overlap(const LabelRect& a, const LabelRect& b);

}  // namespace quarn
