#!/usr/bin/env python3
"""Builds the menu movie's two fonts from the Tektur variable font.

Tektur comes as one variable woff2 per script subset (npm @fontsource-variable/tektur). Each
subset is instanced at the wanted weight, and the subsets are joined into one static TrueType
font: every glyph is drawn out (components decomposed) into the joined font, which keeps only
the tables a Flash player reads (glyphs, advances, the character map, names and metrics).

The menu must show every built-in translation's script: Latin with its extensions (Czech,
Polish, Romanian, Turkish, Hungarian, ...), Vietnamese, Greek and Cyrillic. Any character of
those scripts, or of a translation text, that Tektur lacks is drawn from DejaVu Sans (of the
matching weight), scaled to Tektur's units, so no translated text shows an empty box. The
script fails when a character of a translation text is in neither font.

usage: make_fonts.py TEKTUR_FILES_DIR OUT_DIR [TRANSLATION_FILE...]
"""
import glob
import os
import re
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.recordingPen import DecomposingRecordingPen
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

DEJAVU = "/usr/share/fonts/truetype/dejavu"

# (output name, Tektur weight, fallback file, family name)
FONTS = [
    ("tektur-medium.ttf", 500, "DejaVuSans.ttf", "Tektur Medium"),
    ("tektur-heavy.ttf", 900, "DejaVuSans-Bold.ttf", "Tektur Heavy"),
]

# The scripts of the built-in translations, as Unicode ranges: Basic Latin, Latin-1, Latin
# Extended-A, Romanian's comma-below letters, the combining accents Vietnamese text may use,
# modern Greek, Russian and Ukrainian Cyrillic, Vietnamese's precomposed letters, general
# punctuation, the euro sign and the arrows key hints use.
SCRIPT_RANGES = [
    (0x20, 0x7E), (0xA0, 0xFF), (0x100, 0x17F), (0x218, 0x21B), (0x300, 0x303), (0x309, 0x309),
    (0x323, 0x323), (0x384, 0x3CE), (0x400, 0x45F), (0x490, 0x491), (0x1EA0, 0x1EF9),
    (0x2010, 0x2026), (0x2030, 0x203A), (0x20AC, 0x20AC), (0x2190, 0x2193),
]


# A \uXXXX or \UXXXXXXXX escape of a translation's basic string stands for one character.
ESCAPE = re.compile(r"\\u([0-9A-Fa-f]{4})|\\U([0-9A-Fa-f]{8})")


def translation_chars(paths):
    chars = set()
    for p in paths:
        with open(p, encoding="utf-8") as f:
            for line in f:
                if line.lstrip().startswith("#"):
                    continue
                chars.update(int(a or b, 16) for a, b in ESCAPE.findall(line))
                chars.update(ord(c) for c in line if c not in "\r\n\t")
    # Control characters and escapes of them never reach a text field.
    return {c for c in chars if c >= 0x20}


def instanced_subsets(files_dir, weight):
    fonts = []
    for path in sorted(glob.glob(os.path.join(files_dir, "tektur-*-wght-normal.woff2"))):
        font = TTFont(path)
        fonts.append(instancer.instantiateVariableFont(font, {"wght": weight}))
    if not fonts:
        sys.exit(f"make_fonts: no Tektur subsets in {files_dir}")
    # Basic Latin first: its metrics and names lead.
    fonts.sort(key=lambda f: 0 if 0x41 in f.getBestCmap() else 1)
    return fonts


def draw_glyph(glyph_set, name, scale):
    recording = DecomposingRecordingPen(glyph_set)
    glyph_set[name].draw(recording)
    pen = TTGlyphPen(None)
    recording.replay(pen if scale == 1 else TransformPen(pen, (scale, 0, 0, scale, 0, 0)))
    return pen.glyph(), round(glyph_set[name].width * scale)


def build(files_dir, out_path, weight, fallback_path, family, wanted, required):
    subsets = instanced_subsets(files_dir, weight)
    base = subsets[0]
    upem = base["head"].unitsPerEm
    glyphs, advances, cmap = {}, {}, {}
    order = [".notdef"]

    def add(font, code, scale):
        name = font.getBestCmap()[code]
        new_name = f"uni{code:04X}" if name in glyphs and cmap.get(code) != name else name
        if new_name not in glyphs:
            gs = font.getGlyphSet()
            glyph, width = draw_glyph(gs, name, scale)
            glyphs[new_name] = glyph
            advances[new_name] = (width, glyph.xMin if hasattr(glyph, "xMin") else 0)
            order.append(new_name)
        cmap[code] = new_name

    gs = base.getGlyphSet()
    glyphs[".notdef"], w = draw_glyph(gs, ".notdef", 1)
    advances[".notdef"] = (w, 0)
    for font in subsets:
        for code in sorted(font.getBestCmap()):
            if code not in cmap:
                add(font, code, 1)

    fallback = TTFont(fallback_path)
    scale = upem / fallback["head"].unitsPerEm
    fb_cmap = fallback.getBestCmap()
    from_fallback = []
    for code in sorted(wanted):
        if code not in cmap and code in fb_cmap:
            add(fallback, code, scale)
            from_fallback.append(code)
    missing = sorted(c for c in required if c not in cmap)
    if missing:
        sys.exit("make_fonts: no glyph in Tektur or DejaVu for " +
                 " ".join(f"U+{c:04X}" for c in missing))

    fb = FontBuilder(upem, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (advances[n][0], getattr(glyphs[n], "xMin", 0) or 0) for n in order})
    hhea = base["hhea"]
    fb.setupHorizontalHeader(ascent=hhea.ascent, descent=hhea.descent)
    os2 = base["OS/2"]
    fb.setupOS2(sTypoAscender=os2.sTypoAscender, sTypoDescender=os2.sTypoDescender,
                sTypoLineGap=os2.sTypoLineGap, usWinAscent=os2.usWinAscent,
                usWinDescent=os2.usWinDescent, usWeightClass=weight)
    # Haxe takes the embedded font's name from the name table: every naming field is filled.
    fb.setupNameTable({"familyName": family, "styleName": "Regular", "fullName": family,
                       "psName": family.replace(" ", "-"), "uniqueFontIdentifier": family})
    fb.setupPost()
    fb.save(out_path)
    return len(order), from_fallback


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    files_dir, out_dir = sys.argv[1], sys.argv[2]
    required = translation_chars(sys.argv[3:])
    wanted = set(required)
    for lo, hi in SCRIPT_RANGES:
        wanted.update(range(lo, hi + 1))
    os.makedirs(out_dir, exist_ok=True)
    for out_name, weight, fallback, family in FONTS:
        count, from_fallback = build(files_dir, os.path.join(out_dir, out_name), weight,
                                     os.path.join(DEJAVU, fallback), family, wanted, required)
        print(f"make_fonts: {out_name}: {count} glyphs, {len(from_fallback)} from {fallback}:",
              "".join(chr(c) for c in from_fallback))


if __name__ == "__main__":
    main()
