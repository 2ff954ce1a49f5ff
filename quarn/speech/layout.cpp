/*
 * Measures, wraps and places speech labels using a table of glyph widths, so that box sizes are
 * known before the movie draws them. clean_speech_text reduces text to drawable characters,
 * layout_speech_box breaks it into lines and sizes the box, and label_rect scales that box to a
 * screen rectangle for labels_overlap. The functions keep no state, and all of the wrapping rests
 * on text_width.
 */
#include "quarn/speech/layout.h"

#include "base/utf8.h"

namespace quarn {

const u32 SPEECH_ICONS[SPEECH_ICON_COUNT] = {0x2605, 0x2665, 0x2666, 0x2660, 0x2663, 0x25CF,
                                             0x25A0, 0x25B2, 0x260E, 0x26A0, 0x2620, 0x266A,
                                             0x2709, 0x2713, 0x2717, 0x2691, 0x2694};

bool is_speech_icon(u32 cp) {
    for (u32 icon : SPEECH_ICONS) {
        if (icon == cp) return true;
    }
    return false;
}

// A lower-bound binary search, so SPEECH_FONT_GLYPHS must be sorted by ascending cp.
const SpeechGlyph* speech_glyph(u32 cp) {
    usize lo = 0, hi = SPEECH_GLYPH_COUNT;
    while (lo < hi) {
        usize mid = lo + (hi - lo) / 2;
        if (SPEECH_FONT_GLYPHS[mid].cp < cp) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < SPEECH_GLYPH_COUNT && SPEECH_FONT_GLYPHS[lo].cp == cp) return &SPEECH_FONT_GLYPHS[lo];
    return nullptr;
}

namespace {

f32 glyph_width(u32 cp, bool bold) {
    const SpeechGlyph* g = speech_glyph(cp);
    // A missing glyph is measured as '?', the character clean_speech_text puts in its place, so
    // the table must contain '?'.
    if (!g) g = speech_glyph('?');
    return f32(bold ? g->bold : g->regular);
}

// Pixel widths at the sizes the movie draws.
constexpr f32 TEXT_PX = 20;
constexpr f32 TITLE_PX = 17;
// A width of 2048 font units equals the full font size: 1024 units make 10 px of text or 8.5 px of
// title.
f32 text_px(Str s) { return text_width(s, false) * TEXT_PX / 2048; }
f32 title_px(Str s) { return text_width(s, true) * TITLE_PX / 2048; }

// Byte length of s without its last code point.
usize without_last_char(Str s) {
    usize n = s.len;
    while (n > 0) {
        n--;
        if ((u8(s.ptr[n]) & 0xC0) != 0x80) break;
    }
    return n;
}

const char ELLIPSIS[] = "\xE2\x80\xA6";

}  // namespace

f32 text_width(Str text, bool bold) {
    f32 sum = 0;
    usize i = 0;
    while (i < text.len) sum += glyph_width(utf8_next_lossy(text, i), bold);
    return sum;
}

String clean_speech_text(Str text) {
    String out;
    bool pending_space = false;
    usize i = 0;
    while (i < text.len) {
        u32 cp = utf8_next_lossy(text, i);
        if (is_unicode_space(cp)) {
            // A space is written only when a later character needs it, so runs shrink to one and
            // spaces at either end vanish.
            pending_space = !out.is_empty();
            continue;
        }
        if (pending_space) out.push(' ');
        pending_space = false;
        out.push_char(speech_glyph(cp) ? cp : u32('?'));
    }
    return out;
}

f32 ceil_f32(f32 x) {
    // From 2^23 up an f32 has no fraction left, so the value is already whole; NaN also leaves
    // here, before the cast.
    if (!(x > -8388608.0f && x < 8388608.0f)) return x;
    f32 whole = f32(i32(x));
    return whole < x ? whole + 1 : whole;
}

// Fills each line with as many words as fit. A word too wide for a line is split between code
// points, and a single character wider than the limit still gets a line, so the loop always
// advances. finish() returning true means the line allowance is used up with text left over, which
// leads to the ellipsis.
SpeechBox layout_speech_box(Str title, Str text, f32 w, u32 max_lines) {
    const f32 limit = w - 20;
    Vec<String> lines;
    String line;
    bool truncated = false;
    auto finish = [&]() {
        lines.push(move(line));
        line = String();
        return lines.len() >= max_lines;
    };

    usize start = 0;
    while (start <= text.len && !truncated) {
        isize sp = text.find(' ', start);
        usize end = sp < 0 ? text.len : usize(sp);
        Str word = text.sub(start, end - start);
        start = end + 1;

        String candidate;
        if (!line.is_empty()) {
            candidate.append(line);
            candidate.push(' ');
        }
        candidate.append(word);
        if (text_px(candidate) <= limit) {
            line = move(candidate);
        } else {
            if (!line.is_empty() && finish()) {
                truncated = true;
                break;
            }
            usize i = 0;
            while (i < word.len) {
                usize from = i;
                utf8_next_lossy(word, i);
                Str ch = word.sub(from, i - from);
                String with = line;
                with.append(ch);
                if (!line.is_empty() && text_px(with) > limit) {
                    if (finish()) {
                        truncated = true;
                        break;
                    }
                    line.append(ch);
                } else {
                    line = move(with);
                }
            }
        }
        if (sp < 0) break;
    }
    if (!truncated && !line.is_empty()) lines.push(move(line));

    if (truncated && !lines.is_empty()) {
        String& last = lines.last();
        for (;;) {
            String with = last;
            with.append(Str(ELLIPSIS));
            if (text_px(with) <= limit || last.is_empty()) break;
            last.truncate(without_last_char(last));
        }
        // Drops spaces at the cut, so the ellipsis follows the last visible character directly.
        Str kept = last.str();
        while (!kept.is_empty()) {
            usize cut = without_last_char(kept);
            usize i = cut;
            if (!is_unicode_space(utf8_next_lossy(kept, i))) break;
            kept = kept.sub(0, cut);
        }
        last.truncate(kept.len);
        last.append(Str(ELLIPSIS));
    }

    SpeechBox box;
    box.title = String(title);
    while (!box.title.is_empty() && title_px(box.title) > limit) box.title.truncate(without_last_char(box.title));

    f32 widest = 0;
    for (usize i = 0; i < lines.len(); i++) {
        if (i > 0) box.text.push('\r');
        box.text.append(lines[i]);
        f32 px = text_px(lines[i]);
        if (px > widest) widest = px;
    }
    if (!box.title.is_empty()) {
        f32 px = title_px(box.title);
        if (px > widest) widest = px;
    }
    box.lines = lines.is_empty() ? 1 : u32(lines.len());
    box.title_height = box.title.is_empty() ? 0 : 22;
    box.width = ceil_f32((widest > 40 ? widest : 40) + 20 + 4);
    // Two lines with a title give 46.8 + 22 + 24 = 92.8, rounded up to 93. Empty text is still
    // sized as one line.
    box.height = ceil_f32(f32(box.lines) * 20 * 1.17f + box.title_height + 20 + 4);
    return box;
}

// The fraction is dropped before multiplying, so results move in steps of 5: 12.7 gives 60.
u32 speech_scale_percent(f32 scale) {
    // Saturate before converting: a NaN counts as the smallest scale, and a value beyond the
    // clamp's range is the clamp's end (a float-to-integer conversion out of range is undefined).
    if (!(scale >= 5.0f)) return 25;
    if (scale >= 80.0f) return 400;
    u32 percent = 5 * u32(scale);
    return percent < 25 ? 25 : percent > 400 ? 400 : percent;
}

// x is the centre and y the bottom edge. A 124 by 48 bubble at (500, 300) and 50 percent spans 469
// to 531 across and 270 to 300 down, the extra 12 being scaled as well.
LabelRect label_rect(f32 x, f32 y, u32 scale_percent, const SpeechBox& box, bool bubble) {
    f32 s = f32(scale_percent) / 100;
    f32 half = box.width * s / 2;
    return {x - half, x + half, y - s * (box.height + (bubble ? 12 : 0)), y};
}

// Strict comparisons let labels that only share an edge count as apart.
bool labels_overlap(const LabelRect& a, const LabelRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace quarn
