#!/usr/bin/env python3
"""Draws the menu's 816 x 262 banner: an angled dark plate with amber stripes, the framework's
name in Tektur Heavy and a small caption in Tektur Medium. Drawn at twice the size and scaled
down, so edges are smooth; the corners outside the plate stay transparent.

usage: make_banner.py FONT_DIR OUT.png
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

W, H = 816, 262
S = 2  # drawing scale
ACCENT = (255, 178, 30)


def main():
    font_dir, out = sys.argv[1], sys.argv[2]
    w, h = W * S, H * S
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))

    # The plate: a band with cut corners, a vertical gradient from blue-black to black.
    plate = Image.new("L", (w, h), 0)
    cut = 36 * S
    ImageDraw.Draw(plate).polygon(
        [(cut, 22 * S), (w, 22 * S), (w, h - 20 * S - cut), (w - cut, h - 20 * S), (0, h - 20 * S), (0, 22 * S + cut)],
        fill=255)
    shade = Image.new("RGBA", (w, h))
    sd = ImageDraw.Draw(shade)
    for y in range(h):
        t = y / h
        sd.line([(0, y), (w, y)], fill=(int(24 - 14 * t), int(32 - 20 * t), int(44 - 28 * t), 240))
    img.paste(shade, (0, 0), plate)

    d = ImageDraw.Draw(img)
    # Amber stripes at the right end, clipped to the plate.
    stripes = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    st = ImageDraw.Draw(stripes)
    for i in range(7):
        x0 = w - 250 * S + i * 30 * S
        st.polygon([(x0, h), (x0 + 14 * S, h), (x0 + 14 * S + 160 * S, 0), (x0 + 160 * S, 0)],
                   fill=ACCENT + (70 + i * 22,))
    stripes.putalpha(Image.composite(stripes.getchannel("A"), Image.new("L", (w, h), 0), plate))
    img = Image.alpha_composite(img, stripes)
    d = ImageDraw.Draw(img)

    # Edge lines: an amber rule along the top and a thin one along the bottom.
    d.line([(cut, 22 * S), (w, 22 * S)], fill=ACCENT + (255,), width=4 * S)
    d.line([(0, h - 20 * S), (w - cut, h - 20 * S)], fill=ACCENT + (160,), width=2 * S)

    heavy = ImageFont.truetype(os.path.join(font_dir, "tektur-heavy.ttf"), 112 * S)
    medium = ImageFont.truetype(os.path.join(font_dir, "tektur-medium.ttf"), 26 * S)
    name = "QUARN"
    # A soft shadow under the name, then the name itself.
    glow = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    ImageDraw.Draw(glow).text((58 * S, 52 * S), name, font=heavy, fill=(0, 0, 0, 200))
    img = Image.alpha_composite(img, glow.filter(ImageFilter.GaussianBlur(6 * S)))
    d = ImageDraw.Draw(img)
    d.text((52 * S, 44 * S), name, font=heavy, fill=(245, 247, 250, 255))
    d.text((58 * S, 190 * S), "MOD  MENU", font=medium, fill=ACCENT + (255,))
    d.rectangle([(44 * S, 197 * S), (44 * S + 5 * S, 213 * S)], fill=ACCENT + (255,))

    img.resize((W, H), Image.LANCZOS).save(out, optimize=True)


if __name__ == "__main__":
    main()
