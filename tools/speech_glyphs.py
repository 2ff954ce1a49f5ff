#!/usr/bin/env python3
"""Writes the C++ source of the speech movie's glyph table: every code point the two speech fonts
carry, in ascending order, with its advance width in DejaVu Sans and in DejaVu Sans Bold (font
units, 2048 per em). The widths are read from the same font files the speech movie embeds, so the
layout measures text exactly as the player draws it.

    speech_glyphs.py <regular.ttf> <bold.ttf> <out.cpp>
"""
import sys
from fontTools.ttLib import TTFont

ICONS = [0x2605, 0x2665, 0x2666, 0x2660, 0x2663, 0x25CF, 0x25A0, 0x25B2, 0x260E, 0x26A0, 0x2620,
         0x266A, 0x2709, 0x2713, 0x2717, 0x2691, 0x2694]
POINTS = sorted(set(list(range(0x20, 0x7F)) + list(range(0xA0, 0x100)) +
                    [0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2026] + ICONS))


def widths(path):
    font = TTFont(path)
    if font["head"].unitsPerEm != 2048:
        sys.exit(f"{path}: {font['head'].unitsPerEm} units per em, not 2048")
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    out = []
    for cp in POINTS:
        if cp not in cmap:
            sys.exit(f"{path}: no glyph for U+{cp:04X}")
        out.append(hmtx[cmap[cp]][0])
    return out


def main():
    regular_path, bold_path, out_path = sys.argv[1:4]
    regular, bold = widths(regular_path), widths(bold_path)
    if len(POINTS) != 216:
        sys.exit(f"{len(POINTS)} glyphs, not 216")
    rows = "".join(f"    {{0x{cp:04X}, {r}, {b}}},\n" for cp, r, b in zip(POINTS, regular, bold))
    text = ("// Written by tools/speech_glyphs.py from DejaVu Sans and DejaVu Sans Bold; do not edit.\n"
            '#include "quarn/speech/layout.h"\n\n'
            "namespace quarn {\n\n"
            f"const SpeechGlyph SPEECH_FONT_GLYPHS[SPEECH_GLYPH_COUNT] = {{\n{rows}}};\n\n"
            "}  // namespace quarn\n")
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
