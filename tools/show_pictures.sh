#!/usr/bin/env bash
# Checks and lists the stand-in's pictures: every PNG in the folder (default build/standin/pictures)
# is parsed with Python's zlib (chunk CRCs, the zlib stream and its Adler-32, the row count), and
# its size and the pixels that differ from the background (the top-left pixel) are printed.
# Exits non-zero when a file is not a valid 8-bit RGB PNG or the folder holds none.
set -euo pipefail
dir="${1:-build/standin/pictures}"
exec python3 - "$dir" <<'EOF'
import glob, os, struct, sys, zlib

files = sorted(glob.glob(os.path.join(sys.argv[1], "*.png")))
if not files:
    sys.exit(f"show_pictures: no pictures in {sys.argv[1]}")
bad = 0
for path in files:
    try:
        data = open(path, "rb").read()
        if data[:8] != b"\x89PNG\r\n\x1a\n":
            raise ValueError("no PNG signature")
        at, idat, size = 8, b"", None
        while at < len(data):
            n, kind = struct.unpack(">I4s", data[at:at + 8])
            body = data[at + 8:at + 8 + n]
            if struct.unpack(">I", data[at + 8 + n:at + 12 + n])[0] != zlib.crc32(kind + body):
                raise ValueError(f"bad CRC in {kind.decode()}")
            if kind == b"IHDR":
                size = struct.unpack(">IIBB", body[:10])
            elif kind == b"IDAT":
                idat += body
            at += 12 + n
        w, h, depth, colour = size
        if (depth, colour) != (8, 2):
            raise ValueError(f"not 8-bit RGB (depth {depth}, colour type {colour})")
        raw = zlib.decompress(idat)
        stride = 1 + 3 * w
        if len(raw) != h * stride:
            raise ValueError("image data does not match the header's size")
        if any(raw[y * stride] for y in range(h)):
            raise ValueError("filtered rows (the stand-in writes unfiltered ones)")
        px = [raw[y * stride + 1:(y + 1) * stride] for y in range(h)]
        bg = px[0][:3]
        drawn = sum(1 for row in px for x in range(0, 3 * w, 3) if row[x:x + 3] != bg)
        print(f"{path}: {w}x{h}, {drawn} of {w * h} pixels drawn")
    except Exception as e:  # noqa: BLE001 - report every file
        bad += 1
        print(f"{path}: INVALID: {e}")
sys.exit(1 if bad else 0)
EOF
