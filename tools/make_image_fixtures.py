#!/usr/bin/env python3
"""Writes the image fixtures of tests/fixtures/images/ with real encoders.

PNG: ImageMagick (libpng) for every colour type, bit depth and interlace; netpbm's pnmtopng for
the palettes, the tRNS colour keys and each of the five row filters forced.
JPEG: libjpeg-turbo's cjpeg (baseline, optimised, progressive, restart markers, greyscale, RGB,
every usual subsampling, and an arithmetic-coded file that our decoder must refuse).
12-bit and lossless JPEG: dcmtk's dcmcjpeg, whose JPEG stream is taken out of the DICOM file;
dcmdjpeg decodes the same file and its samples are kept beside it as NAME.ref.pgm / .ref.ppm
(maxval 2^precision - 1), the oracle the unit tests compare with.

Needs (Debian): imagemagick netpbm libjpeg-turbo-progs dcmtk. Run from anywhere:
    python3 tools/make_image_fixtures.py
"""
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "images")


def run(*args, **kw):
    subprocess.run(list(args), check=True, **kw)


def out(name):
    return os.path.join(OUT, name)


# ---------------------------------------------------------------- PNM helpers

def read_pnm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] != b"\n":
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    magic, w, h, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    ch = 3 if magic == b"P6" else 1
    return w, h, ch, maxval, data[pos:]


def write_pnm(path, w, h, ch, maxval, pixels):
    magic = b"P6" if ch == 3 else b"P5"
    with open(path, "wb") as f:
        f.write(magic + b"\n%d %d\n%d\n" % (w, h, maxval))
        f.write(pixels)


def samples(w, h, ch, maxval, raw):
    if maxval > 255:
        return list(struct.unpack(">%dH" % (w * h * ch), raw[: w * h * ch * 2]))
    return list(raw[: w * h * ch])


def pack(values, maxval):
    if maxval > 255:
        return struct.pack(">%dH" % len(values), *values)
    return bytes(values)


# ---------------------------------------------------------------- DICOM helpers

def elem(group, el, vr, value):
    if vr in ("OB", "OW", "UN", "SQ", "UT"):
        return struct.pack("<HH2s2xI", group, el, vr.encode(), len(value)) + value
    return struct.pack("<HH2sH", group, el, vr.encode(), len(value)) + value


def ui(s):
    b = s.encode()
    return b + b"\0" if len(b) % 2 else b


def text(s):
    b = s.encode()
    return b + b" " if len(b) % 2 else b


def write_dicom(path, w, h, ch, bits, values):
    """An uncompressed secondary-capture image (explicit VR little endian)."""
    sop_class, sop_inst = "1.2.840.10008.5.1.4.1.1.7", "1.2.826.0.1.3680043.2.1143.1.1"
    meta = b"".join([
        elem(0x0002, 0x0001, "OB", b"\0\1"),
        elem(0x0002, 0x0002, "UI", ui(sop_class)),
        elem(0x0002, 0x0003, "UI", ui(sop_inst)),
        elem(0x0002, 0x0010, "UI", ui("1.2.840.10008.1.2.1")),
        elem(0x0002, 0x0012, "UI", ui("1.2.826.0.1.3680043.2.1143.107")),
    ])
    alloc = 8 if bits <= 8 else 16
    pixel = bytes(values) if alloc == 8 else struct.pack("<%dH" % len(values), *values)
    if len(pixel) % 2:
        pixel += b"\0"
    ds = [
        elem(0x0008, 0x0016, "UI", ui(sop_class)),
        elem(0x0008, 0x0018, "UI", ui(sop_inst)),
        elem(0x0008, 0x0060, "CS", text("OT")),
        elem(0x0010, 0x0010, "PN", text("Fixture")),
        elem(0x0020, 0x000D, "UI", ui("1.2.826.0.1.3680043.2.1143.1.2")),
        elem(0x0020, 0x000E, "UI", ui("1.2.826.0.1.3680043.2.1143.1.3")),
        elem(0x0028, 0x0002, "US", struct.pack("<H", ch)),
        elem(0x0028, 0x0004, "CS", text("RGB" if ch == 3 else "MONOCHROME2")),
    ]
    if ch == 3:
        ds.append(elem(0x0028, 0x0006, "US", struct.pack("<H", 0)))
    ds += [
        elem(0x0028, 0x0010, "US", struct.pack("<H", h)),
        elem(0x0028, 0x0011, "US", struct.pack("<H", w)),
        elem(0x0028, 0x0100, "US", struct.pack("<H", alloc)),
        elem(0x0028, 0x0101, "US", struct.pack("<H", bits)),
        elem(0x0028, 0x0102, "US", struct.pack("<H", bits - 1)),
        elem(0x0028, 0x0103, "US", struct.pack("<H", 0)),
        elem(0x7FE0, 0x0010, "OB" if alloc == 8 else "OW", pixel),
    ]
    with open(path, "wb") as f:
        f.write(b"\0" * 128 + b"DICM")
        f.write(elem(0x0002, 0x0000, "UL", struct.pack("<I", len(meta))))
        f.write(meta)
        f.write(b"".join(ds))


def dicom_pixel_element(data):
    """Offset of the (7FE0,0010) element of the main data set."""
    pos = 132
    while pos + 8 <= len(data):
        group, el = struct.unpack_from("<HH", data, pos)
        vr = data[pos + 4:pos + 6]
        if (group, el) == (0x7FE0, 0x0010):
            return pos, vr
        if vr in (b"OB", b"OW", b"UN", b"SQ", b"UT", b"OF", b"UC", b"UR"):
            length = struct.unpack_from("<I", data, pos + 8)[0]
            if length == 0xFFFFFFFF:
                raise ValueError("undefined-length element before the pixel data")
            pos += 12 + length
        else:
            length = struct.unpack_from("<H", data, pos + 6)[0]
            pos += 8 + length
    raise ValueError("no pixel data")


def dicom_jpeg_stream(path):
    data = open(path, "rb").read()
    pos, _ = dicom_pixel_element(data)
    pos += 12  # tag, VR, reserved, undefined length
    fragments = []
    first = True
    while True:
        group, el, length = struct.unpack_from("<HHI", data, pos)
        pos += 8
        if (group, el) == (0xFFFE, 0xE0DD):
            break
        if not first:
            fragments.append(data[pos:pos + length])
        first = False
        pos += length
    stream = b"".join(fragments)
    end = stream.rfind(b"\xff\xd9")
    return stream[: end + 2]


def dicom_pixels(path, count, bits):
    data = open(path, "rb").read()
    pos, _ = dicom_pixel_element(data)
    length = struct.unpack_from("<I", data, pos + 8)[0]
    raw = data[pos + 12:pos + 12 + length]
    if bits <= 8:
        return list(raw[:count])
    return list(struct.unpack_from("<%dH" % count, raw))


# ---------------------------------------------------------------- sources

def make_sources(tmp):
    rgb = os.path.join(tmp, "src.ppm")
    run("convert", "-size", "77x53", "-seed", "7", "plasma:red-blue", "-depth", "8", rgb)
    small = os.path.join(tmp, "small.ppm")
    run("convert", "-size", "45x29", "-seed", "3", "plasma:yellow-green", "-depth", "8", small)
    alpha = os.path.join(tmp, "alpha.png")
    run("convert", small, "(", "-size", "45x29", "gradient:white-black", ")", "-alpha", "off",
        "-compose", "CopyOpacity", "-composite", alpha)
    return rgb, small, alpha


def png_fixtures(tmp, small, alpha):
    depth16 = os.path.join(tmp, "small16.ppm")
    run("convert", small, "-depth", "16", "-evaluate", "multiply", "1.0", depth16)
    cases = [
        # name, source, colour type, depth, extra options
        ("grey1", small, 0, 1, []), ("grey2", small, 0, 2, []), ("grey4", small, 0, 4, []),
        ("grey8", small, 0, 8, []), ("grey16", depth16, 0, 16, []),
        ("rgb8", small, 2, 8, []), ("rgb16", depth16, 2, 16, []),
        ("greya8", alpha, 4, 8, []), ("greya16", alpha, 4, 16, []),
        ("rgba8", alpha, 6, 8, []), ("rgba16", alpha, 6, 16, []),
    ]
    for name, src, ctype, depth, extra in cases:
        for interlace in ("none", "adam7"):
            opts = list(extra)
            if ctype in (0, 4):
                opts += ["-colorspace", "Gray"]
            il = ["-interlace", "PNG"] if interlace == "adam7" else ["-interlace", "none"]
            suffix = "" if interlace == "none" else "_i"
            run("convert", src, *opts, "-define", "png:color-type=%d" % ctype,
                "-define", "png:bit-depth=%d" % depth, *il, "png:" + out("png_%s%s.png" % (name, suffix)))
    # tRNS colour keys: grey 8 and 16 bit, RGB, and a palette with transparent entries.
    grey = os.path.join(tmp, "grey.pgm")
    run("convert", small, "-colorspace", "Gray", "-depth", "8", grey)
    w, h, ch, mv, raw = read_pnm(grey)
    key = raw[w * 3 + 5]
    with open(out("png_trns_grey8.png"), "wb") as f:
        run("pnmtopng", "-transparent", "=rgb:%02x/%02x/%02x" % (key, key, key), grey, stdout=f)
    grey16 = os.path.join(tmp, "grey16.pgm")
    vals = [(v * 257) ^ (i & 3) for i, v in enumerate(raw[: w * h])]
    write_pnm(grey16, w, h, 1, 65535, pack(vals, 65535))
    k = vals[w * 2 + 7]
    with open(out("png_trns_grey16.png"), "wb") as f:
        run("pnmtopng", "-transparent", "=rgb:%04x/%04x/%04x" % (k, k, k), grey16, stdout=f)
    w, h, ch, mv, raw = read_pnm(small)
    r, g, b = raw[(w * 4 + 9) * 3: (w * 4 + 9) * 3 + 3]
    with open(out("png_trns_rgb8.png"), "wb") as f:
        run("pnmtopng", "-transparent", "=rgb:%02x/%02x/%02x" % (r, g, b), small, stdout=f)
    with open(out("png_trns_rgb8_i.png"), "wb") as f:
        run("pnmtopng", "-interlace", "-transparent", "=rgb:%02x/%02x/%02x" % (r, g, b), small, stdout=f)
    run("convert", alpha, "-channel", "A", "-threshold", "50%", "+channel", "-colors", "16",
        "-define", "png:color-type=3", "png:" + out("png_trns_pal4.png"))
    # Palettes: pnmtopng picks the smallest depth that holds the colours (1, 2, 4 and 8 bits).
    for colours, depth in ((2, 1), (4, 2), (16, 4), (200, 8)):
        quant = os.path.join(tmp, "q%d.ppm" % colours)
        with open(quant, "wb") as f:
            run("pnmquant", str(colours), small, stdout=f, stderr=subprocess.DEVNULL)
        for interlace in ("", "_i"):
            with open(out("png_pal%d%s.png" % (depth, interlace)), "wb") as f:
                run("pnmtopng", *(["-interlace"] if interlace else []), quant, stdout=f)
    # Each of the five filters forced on every row.
    for n, flag in enumerate(("-nofilter", "-sub", "-up", "-avg", "-paeth")):
        with open(out("png_filter%d.png" % n), "wb") as f:
            run("pnmtopng", flag, small, stdout=f)


def jpeg_fixtures(tmp, rgb):
    grey = os.path.join(tmp, "src.pgm")
    run("convert", rgb, "-colorspace", "Gray", grey)
    cases = [
        ("baseline_420", ["-quality", "85"], rgb),
        ("baseline_444", ["-sample", "1x1"], rgb),
        ("baseline_422", ["-sample", "2x1"], rgb),
        ("baseline_440", ["-sample", "1x2"], rgb),
        ("baseline_411", ["-sample", "4x1"], rgb),
        ("optimized", ["-optimize"], rgb),
        ("progressive_420", ["-progressive"], rgb),
        ("progressive_444", ["-progressive", "-sample", "1x1"], rgb),
        ("progressive_grey", ["-progressive"], grey),
        ("restart_rows", ["-restart", "1"], rgb),
        ("restart_blocks", ["-restart", "3B"], rgb),
        ("restart_progressive", ["-progressive", "-restart", "2B"], rgb),
        ("grey", ["-grayscale"], rgb),
        ("rgb", ["-rgb", "-sample", "1x1"], rgb),
        ("quality100", ["-quality", "100", "-sample", "1x1"], rgb),
        ("arithmetic", ["-arithmetic"], rgb),
    ]
    for name, opts, src in cases:
        run("cjpeg", *opts, "-outfile", out("jpeg_%s.jpg" % name), src)


def dcmtk_case(tmp, name, w, h, ch, bits, values, opts, rgb_ids=False):
    src = os.path.join(tmp, name + ".dcm")
    enc = os.path.join(tmp, name + ".enc.dcm")
    dec = os.path.join(tmp, name + ".dec.dcm")
    write_dicom(src, w, h, ch, bits, values)
    run("dcmcjpeg", *opts, src, enc)
    stream = dicom_jpeg_stream(enc)
    sof = max(stream.find(b"\xff\xc3"), stream.find(b"\xff\xc1"), stream.find(b"\xff\xc2"))
    precision = stream[sof + 4]  # dcmtk codes 8, 12 or 16 bits whatever the stored bits
    if rgb_ids:
        # Name the components 'R', 'G', 'B' (frame and scan headers) so that a plain JPEG reader
        # knows the samples are not YCbCr, as DICOM's photometric interpretation tells dcmtk.
        s = bytearray(stream)
        sos = stream.find(b"\xff\xda")
        for i, cid in enumerate(b"RGB"):
            s[sof + 10 + 3 * i] = cid
            s[sos + 5 + 2 * i] = cid
        stream = bytes(s)
    open(out("jpeg_%s.jpg" % name), "wb").write(stream)
    run("dcmdjpeg", enc, dec)
    ref = dicom_pixels(dec, w * h * ch, bits)
    maxval = (1 << precision) - 1
    write_pnm(out("jpeg_%s.ref.%s" % (name, "ppm" if ch == 3 else "pgm")), w, h, ch, maxval, pack(ref, maxval))
    return ref


def dcmtk_fixtures(tmp, rgb):
    w, h, ch, mv, raw = read_pnm(rgb)
    rgb8 = list(raw[: w * h * 3])
    lum = [(rgb8[3 * i] * 3 + rgb8[3 * i + 1] * 4 + rgb8[3 * i + 2]) // 8 for i in range(w * h)]

    def scaled(bits):
        # Spread the 8-bit picture over the precision, with low-order detail below the top 8 bits.
        out_vals = []
        for i, v in enumerate(lum):
            x = (v << bits) // 256 if bits >= 8 else v >> (8 - bits)
            if bits > 8:
                x |= (i * 7) & ((1 << (bits - 8)) - 1)
            out_vals.append(min(x, (1 << bits) - 1))
        return out_vals

    # 12-bit extended sequential and progressive, grey and colour.
    dcmtk_case(tmp, "ext12_grey", w, h, 1, 12, scaled(12), ["+ee", "+bt", "+q", "92"])
    rgb12 = [min(4095, (v << 4) | (i % 16)) for i, v in enumerate(rgb8)]
    dcmtk_case(tmp, "ext12_rgb", w, h, 3, 12, rgb12, ["+ee", "+bt", "+s4", "+q", "92"])
    dcmtk_case(tmp, "ext12_rgb422", w, h, 3, 12, rgb12, ["+ee", "+bt", "+n2", "+q", "92"])
    dcmtk_case(tmp, "prog12_grey", w, h, 1, 12, scaled(12), ["+ep", "+bt", "+q", "92"])
    dcmtk_case(tmp, "ext8_grey", w, h, 1, 8, scaled(8), ["+ee", "+be"])
    # Lossless: each predictor, precisions from 2 to 16, a point transform, and colour.
    for sv in range(1, 8):
        dcmtk_case(tmp, "lossless16_sv%d" % sv, w, h, 1, 16, scaled(16), ["+el", "+sv", str(sv)])
    # Fewer stored bits than the coded precision (dcmtk's true-lossless codec codes 8 or 16).
    for bits, sv in ((2, 1), (4, 5), (7, 7), (8, 1), (10, 6)):
        dcmtk_case(tmp, "lossless%d_sv%d" % (bits, sv), w, h, 1, bits, scaled(bits), ["+el", "+sv", str(sv)])
    # A coded precision of 12 comes from the older codec with the bits forced.
    dcmtk_case(tmp, "lossless12_sv4", w, h, 1, 12, scaled(12), ["+pl", "+el", "+sv", "4", "+bt"])
    dcmtk_case(tmp, "lossless12_pt2", w, h, 1, 12, scaled(12), ["+pl", "+el", "+sv", "1", "+pt", "2", "+bt"])
    dcmtk_case(tmp, "lossless8_rgb", w, h, 3, 8, rgb8, ["+el", "+sv", "6"], rgb_ids=True)
    # No encoder in Debian writes the other precisions (2 to 7, 9 to 11, 13 to 15), so this script
    # codes them itself (below); a lossless decode must give back exactly the source samples.
    for bits, sv, restart in ((2, 1, 0), (5, 2, 0), (7, 3, 0), (9, 4, 1), (11, 5, 0), (13, 6, 2), (15, 7, 0)):
        vals = scaled(bits)
        stream = encode_lossless(w, h, bits, vals, sv, restart * w)
        name = "jpeg_lossless_p%d_sv%d_script" % (bits, sv)
        open(out(name + ".jpg"), "wb").write(stream)
        write_pnm(out(name + ".ref.pgm"), w, h, 1, (1 << bits) - 1, pack(vals, (1 << bits) - 1))


def encode_lossless(w, h, precision, samples, predictor, restart):
    """A greyscale lossless JPEG (SOF3) of the given precision and predictor, with a restart
    interval of `restart` samples (0: none), Huffman table: every category a 5-bit code."""
    out_bytes = bytearray(b"\xff\xd8")
    def segment(marker, body):
        out_bytes.extend(bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body)
    segment(0xC3, struct.pack(">BHHB", precision, h, w, 1) + bytes([1, 0x11, 0]))
    counts = [0] * 16
    counts[4] = 17
    segment(0xC4, bytes([0x00]) + bytes(counts) + bytes(range(17)))
    if restart:
        segment(0xDD, struct.pack(">H", restart))
    segment(0xDA, bytes([1, 1, 0x00, predictor, 0, 0]))
    bits = []
    def flush_bits():
        while len(bits) % 8:
            bits.append(1)
        for i in range(0, len(bits), 8):
            b = int("".join(map(str, bits[i:i + 8])), 2)
            out_bytes.append(b)
            if b == 0xFF:
                out_bytes.append(0)
        bits.clear()
    def put(value, n):
        for i in range(n - 1, -1, -1):
            bits.append((value >> i) & 1)
    rows = [samples[y * w:(y + 1) * w] for y in range(h)]
    reset_y, reset_x, count, rst = 0, 0, 0, 0
    for y in range(h):
        for x in range(w):
            if restart and count and count % restart == 0:
                flush_bits()
                out_bytes.extend(bytes([0xFF, 0xD0 + rst]))
                rst = (rst + 1) % 8
                reset_y, reset_x = y, x
            count += 1
            if y == reset_y and x == reset_x:
                pred = 1 << (precision - 1)
            elif y == reset_y:
                pred = rows[y][x - 1]
            elif x == 0:
                pred = rows[y - 1][x]
            else:
                ra, rb, rc = rows[y][x - 1], rows[y - 1][x], rows[y - 1][x - 1]
                pred = [0, ra, rb, rc, ra + rb - rc, ra + ((rb - rc) >> 1), rb + ((ra - rc) >> 1), (ra + rb) >> 1][predictor]
            diff = (rows[y][x] - pred) & 0xFFFF
            if diff >= 0x8000:
                diff -= 0x10000
            if diff == -0x8000:
                put(16, 5)
                continue
            cat = abs(diff).bit_length()
            put(cat, 5)
            if cat:
                put(diff if diff > 0 else diff + (1 << cat) - 1, cat)
    flush_bits()
    out_bytes.extend(b"\xff\xd9")
    return bytes(out_bytes)


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        rgb, small, alpha = make_sources(tmp)
        png_fixtures(tmp, small, alpha)
        jpeg_fixtures(tmp, rgb)
        dcmtk_fixtures(tmp, rgb)
    print("fixtures written to", OUT)


if __name__ == "__main__":
    sys.exit(main())
