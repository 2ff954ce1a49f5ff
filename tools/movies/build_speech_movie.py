#!/usr/bin/env python3
"""Builds the speech movie from its sources in assets/speech and embeds it in the library.

Steps: the two DejaVu fonts cut to the speech glyphs (make_speech_fonts.py), the Haxe compile to
an ActionScript 3 SWF, then the container as for the menu movie: speech.gfx (signature "GFX"),
speech.swf ("FWS", for a Flash player), and the C++ source with speech.gfx's bytes.

With --empty only that C++ source is written, holding no movie.

usage: build_speech_movie.py SOURCE_DIR FONT_DIR OUT_DIR CPP_OUT [--empty]
"""
import os
import sys

from build_menu_movie import compile_movie, cpp_source, run, write_if_changed

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 4:
        sys.exit(__doc__)
    src, font_dir, out, cpp_out = (os.path.abspath(a) for a in args)
    os.makedirs(os.path.dirname(cpp_out), exist_ok=True)
    if "--empty" in sys.argv:
        write_if_changed(cpp_out, cpp_source(b"", "speech_movie", "assets/speech"))
        return
    fonts = os.path.join(out, "speech-fonts")
    run([sys.executable, os.path.join(HERE, "make_speech_fonts.py"), os.path.join(font_dir, "DejaVuSans.ttf"),
         os.path.join(font_dir, "DejaVuSans-Bold.ttf"), fonts])
    compile_movie(src, "speech", ["-cp", fonts], out, cpp_out)


if __name__ == "__main__":
    main()
