#!/usr/bin/env python3
"""The speech movie's two fonts: DejaVu Sans and DejaVu Sans Bold cut down to the code points
the speech layout measures (the same list and the same files as tools/speech_glyphs.py, so the
widths the layout computes are the widths the player draws).

    make_speech_fonts.py <DejaVuSans.ttf> <DejaVuSans-Bold.ttf> <out dir>

Writes speech-regular.ttf and speech-bold.ttf. The advance widths are kept as they are; every
naming field is filled, because Haxe names the embedded font from the name table.
"""
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from speech_glyphs import POINTS  # noqa: E402

FONTS = [("speech-regular.ttf", "Speech Sans"), ("speech-bold.ttf", "Speech Sans Bold")]


def build(source, out_path, family):
    font = TTFont(source)
    options = subset.Options()
    options.layout_features = []
    options.hinting = False
    options.notdef_outline = True
    options.name_IDs = []
    options.drop_tables += ["FFTM"]
    sub = subset.Subsetter(options)
    sub.populate(unicodes=POINTS)
    sub.subset(font)
    cmap = font.getBestCmap()
    missing = [cp for cp in POINTS if cp not in cmap]
    if missing:
        sys.exit(f"make_speech_fonts: {source} lacks " + ", ".join(f"U+{cp:04X}" for cp in missing))
    name = font["name"]
    name.names = []
    for name_id, value in ((1, family), (2, "Regular"), (3, family), (4, family),
                           (6, family.replace(" ", "-"))):
        name.setName(value, name_id, 3, 1, 0x409)
        name.setName(value, name_id, 1, 0, 0)
    font.save(out_path)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    regular, bold, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    for (out_name, family), source in zip(FONTS, (regular, bold)):
        build(source, os.path.join(out_dir, out_name), family)
    print(f"make_speech_fonts: {len(POINTS)} code points in each font")


if __name__ == "__main__":
    main()
