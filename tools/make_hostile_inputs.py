#!/usr/bin/env python3
"""Writes the hand-made hostile inputs into the fuzz corpora (fuzz/corpus/<target>/hostile_*).

Each file shows one fault a decoder once had; the corpus replays under ctest (with ASan and UBSan
in the asan build) keep them fixed. Run from the repository root; the files are committed, so the
tests do not need this script.
"""
import base64
import json
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGES = os.path.join(ROOT, "tests", "fixtures", "images")


def write(target, name, data):
    d = os.path.join(ROOT, "fuzz", "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def dht(tc_th, counts, symbols):
    return segment(0xC4, bytes([tc_th]) + bytes(counts) + bytes(symbols))


def overfull_one_bit(n):
    """A Huffman table claiming n one-bit codes (a length of one holds two)."""
    return dht(0x00, [n] + [0] * 15, range(n))


def glb(json_obj, bin_chunk):
    j = json.dumps(json_obj, separators=(",", ":")).encode()
    j += b" " * (-len(j) % 4)
    bin_chunk += b"\0" * (-len(bin_chunk) % 4)
    body = struct.pack("<II", len(j), 0x4E4F534A) + j + struct.pack("<II", len(bin_chunk), 0x004E4942) + bin_chunk
    return struct.pack("<III", 0x46546C67, 2, 12 + len(body)) + body


def textured_triangle_glb(image, mime):
    """One triangle whose material's base colour is `image`, stored in the binary chunk."""
    positions = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
    uvs = struct.pack("<6f", 0, 0, 1, 0, 0, 1)
    bin_chunk = positions + uvs + image
    doc = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(bin_chunk)}],
        "bufferViews": [
            {"buffer": 0, "byteOffset": 0, "byteLength": len(positions)},
            {"buffer": 0, "byteOffset": len(positions), "byteLength": len(uvs)},
            {"buffer": 0, "byteOffset": len(positions) + len(uvs), "byteLength": len(image)},
        ],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
             "min": [0, 0, 0], "max": [1, 1, 0]},
            {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC2"},
        ],
        "images": [{"bufferView": 2, "mimeType": mime}],
        "textures": [{"source": 0}],
        "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 1}, "material": 0}]}],
        "nodes": [{"mesh": 0}],
        "scenes": [{"nodes": [0]}],
        "scene": 0,
    }
    return glb(doc, bin_chunk)


def jpeg_huffman():
    soi, eoi = b"\xFF\xD8", b"\xFF\xD9"
    # Three one-bit codes: the smallest table that wrote past the fast lookup table.
    minimal = soi + overfull_one_bit(3) + eoi
    assert len(minimal) == 28
    write("jpeg", "hostile_huffman_three_one_bit_codes.jpg", minimal)
    write("jpeg", "hostile_huffman_255_one_bit_codes.jpg", soi + overfull_one_bit(255) + eoi)
    # The same table arriving between two parts of a scan's entropy-coded data, after good tables
    # and a frame were set up and the planes allocated.
    good = open(os.path.join(IMAGES, "jpeg_baseline_420.jpg"), "rb").read()
    sos = good.index(b"\xFF\xDA")
    data_start = sos + 2 + struct.unpack(">H", good[sos + 2:sos + 4])[0]
    cut = data_start + 40
    while good[cut - 1] == 0xFF:
        cut += 1
    write("jpeg", "hostile_huffman_overfull_mid_scan.jpg", good[:cut] + overfull_one_bit(200) + good[cut:])
    # The minimal file as a model's texture: what a downloaded model could carry into the game.
    model = textured_triangle_glb(minimal, "image/jpeg")
    write("model_pack", "hostile_jpeg_overfull_huffman.glb", model)
    write("glb", "hostile_jpeg_overfull_huffman.glb", model)


def jpeg_file(sof, width, height, comps, scans):
    """A JPEG whose Huffman tables hold one one-bit code each (DC category 0, AC end-of-block), so
    that zero bits code flat blocks. comps: (id, sampling byte); scans: (component ids, ss, se,
    ah_al, data)."""
    out = b"\xFF\xD8" + segment(0xDB, b"\x00" + b"\x01" * 64)
    out += dht(0x00, [1] + [0] * 15, [0]) + dht(0x10, [1] + [0] * 15, [0])
    frame = struct.pack(">BHHB", 8, height, width, len(comps))
    for cid, hv in comps:
        frame += bytes([cid, hv, 0])
    out += segment(sof, frame)
    for ids, ss, se, ahal, data in scans:
        header = bytes([len(ids)]) + b"".join(bytes([i, 0x00]) for i in ids) + bytes([ss, se, ahal])
        out += segment(0xDA, header) + data
    return out + b"\xFF\xD9"


def jpeg_sizes():
    ycc = [(1, 0x11), (2, 0x11), (3, 0x11)]
    # About 150 bytes claiming 16384 x 16384 4:4:4: once 2.6 GB (4.2 GB progressive) and seconds.
    for sof, name in ((0xC0, "baseline"), (0xC2, "progressive")):
        ss_se = (0, 63) if sof == 0xC0 else (0, 0)
        data = jpeg_file(sof, 16384, 16384, ycc, [([1, 2, 3], ss_se[0], ss_se[1], 0, b"\0" * 8)])
        assert len(data) < 200
        write("jpeg", "hostile_jpeg_16384_square_444_%s_header.jpg" % name, data)
    # A 2048 x 2048 progressive picture followed by 6000 empty scans (once 76 s).
    dc = ([1], 0, 0, 0x00, b"\0" * (256 * 256 // 8))
    flood = [([1], 1, 63, 0x00, b"")] * 6000
    write("jpeg", "hostile_jpeg_2048_6000_scans.jpg", jpeg_file(0xC2, 2048, 2048, [(1, 0x11)], [dc] + flood))
    # The same picture with every scan successive approximation allows (14 for each coefficient).
    legal = [([1], 0, 0, 0x0D, b"\0" * (256 * 256 // 8))]
    legal += [([1], 0, 0, (a + 1) << 4 | a, b"") for a in range(12, -1, -1)]
    for k in range(1, 64):
        legal += [([1], k, k, 0x0D, b"")] + [([1], k, k, (a + 1) << 4 | a, b"") for a in range(12, -1, -1)]
    write("jpeg", "hostile_jpeg_2048_every_legal_scan.jpg", jpeg_file(0xC2, 2048, 2048, [(1, 0x11)], legal))
    # A valid flat 16384 x 16384 greyscale baseline image (two bits a block): a large frame that
    # the data does fill, for the decoder to shrink while it decodes.
    big = jpeg_file(0xC0, 16384, 16384, [(1, 0x11)], [([1], 0, 63, 0, b"\0" * (2048 * 2048 * 2 // 8))])
    write("jpeg", "large_jpeg_16384_square_grey_flat.jpg", big)
    # A valid 16384 x 16384 4:4:4 progressive picture (its first scan codes every block's DC):
    # keeping its coefficients until the last scan would take 1.5 GiB.
    blocks = 3 * 2048 * 2048
    huge = jpeg_file(0xC2, 16384, 16384, ycc, [([1, 2, 3], 0, 0, 0x00, b"\0" * (blocks // 8))])
    write("jpeg", "hostile_jpeg_16384_square_444_progressive_valid.jpg", huge)


def png(width, height, depth, colour, idat, interlace=0):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def png_sizes():
    # 68 bytes claiming 16384 x 16384 RGBA8: the data cannot fill a 1 GiB image.
    small = png(16384, 16384, 8, 6, zlib.compress(b"\0" * 16))
    assert len(small) <= 80
    write("png", "hostile_png_16384_square_from_68_bytes.png", small)
    # A valid 8192 x 8192 RGBA8 image: 256 MiB of rows, past the old fixed inflate limit.
    rows = b"\0" * (8192 * (8192 * 4 + 1))
    write("png", "hostile_png_8192_square_rgba8.png", png(8192, 8192, 8, 6, zlib.compress(rows, 9)))
    # The same image interlaced: its seven passes' rows (256 MiB) must not be held beside the
    # 256 MiB of pixels.
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    size = 0
    for x0, y0, dx, dy in passes:
        w, h = (8192 - x0 + dx - 1) // dx, (8192 - y0 + dy - 1) // dy
        size += h * (w * 4 + 1)
    write("png", "hostile_png_8192_square_rgba8_interlaced.png",
          png(8192, 8192, 8, 6, zlib.compress(b"\0" * size, 9), interlace=1))


def glb_raw(json_text, bin_chunk):
    """glb() for JSON written by hand (numbers json.dumps cannot write)."""
    j = json_text.encode()
    j += b" " * (-len(j) % 4)
    bin_chunk += b"\0" * (-len(bin_chunk) % 4)
    body = struct.pack("<II", len(j), 0x4E4F534A) + j + struct.pack("<II", len(bin_chunk), 0x004E4942) + bin_chunk
    return struct.pack("<III", 0x46546C67, 2, 12 + len(body)) + body


def glb_budgets():
    tri = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
    base_doc = {
        "asset": {"version": "2.0"},
        "buffers": [{"byteLength": len(tri)}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(tri)}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                       "min": [0, 0, 0], "max": [1, 1, 0]}],
    }
    # One node with 65,535 children over a mesh of 20,001 empty primitives (once 49 s).
    doc = dict(base_doc)
    doc["meshes"] = [{"primitives": [{}] * 20001}]
    doc["nodes"] = [{"children": list(range(1, 65536))}] + [{"mesh": 0}] * 65535
    doc["scenes"] = [{"nodes": [0]}]
    write("glb", "hostile_glb_65535_placements_of_20001_empty_primitives.glb", glb(doc, tri))
    # 2000 materials sharing one image of about 1 MiB (once 4.1 GB and the fatal path).
    rng = 12345
    noise = bytearray()
    for _ in range(600 * (600 * 3 + 1)):
        rng = (rng * 1103515245 + 12345) & 0x7FFFFFFF
        noise.append(rng >> 23)
    for y in range(600):
        noise[y * (600 * 3 + 1)] = 0
    image = png(600, 600, 8, 2, zlib.compress(bytes(noise), 1))
    doc = dict(base_doc)
    doc["buffers"] = [{"byteLength": len(tri) + len(image)}]
    doc["bufferViews"] = base_doc["bufferViews"] + [{"buffer": 0, "byteOffset": len(tri), "byteLength": len(image)}]
    doc["images"] = [{"bufferView": 1, "mimeType": "image/png"}]
    doc["textures"] = [{"source": 0}]
    doc["materials"] = [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}] * 2000
    doc["meshes"] = [{"primitives": [{"attributes": {"POSITION": 0}, "material": 1999}]}]
    doc["nodes"] = [{"mesh": 0}]
    doc["scenes"] = [{"nodes": [0]}]
    model = glb(doc, tri + image)
    write("glb", "hostile_glb_2000_materials_one_image.glb", model)
    write("model_pack", "hostile_glb_2000_materials_one_image.glb", model)
    # A number past the float range in a node's transform.
    doc = dict(base_doc)
    doc["meshes"] = [{"primitives": [{"attributes": {"POSITION": 0}}]}]
    doc["nodes"] = [{"mesh": 0, "scale": [1, 12345.5, 1]}]
    doc["scenes"] = [{"nodes": [0]}]
    text = json.dumps(doc, separators=(",", ":")).replace("12345.5", "1e400")
    write("glb", "hostile_glb_transform_1e400.glb", glb_raw(text, tri))


def main():
    jpeg_huffman()
    jpeg_sizes()
    png_sizes()
    glb_budgets()


if __name__ == "__main__":
    sys.exit(main())
