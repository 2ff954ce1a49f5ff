#!/usr/bin/env python3
"""Checks a built movie (the menu movie, or the speech movie with --speech) from its own bytes.

The container: the signature "GFX", an uncompressed body whose length the header gives, a
1920 x 1080 stage. The ActionScript 3 code (the DoABC tag's ABC data, read here from its
constant pool, methods and classes): the root class (symbol 0) declares the three functions the
framework calls, quarn_set, quarn_hide and quarn_images, on itself or a base class; the functions
behind them take 10, 0 and 1 arguments; and the movie's own classes are all there.

The speech movie: root.speech_frame (1 argument) and root.speech_hide (0) are SpeechView's,
speech_stage and speech_error are declared on the root, and its five classes are there.

usage: check_movie.py [--speech] MOVIE.gfx
"""
import sys

CLASSES = ["Menu", "MenuView", "RowView", "Highlight", "Texts", "Draw", "ImageLayer", "BannerData",
           "MenuFont", "MenuFontBold"]
# Root function -> (class holding the function behind it, its number of arguments).
ROOT_FUNCTIONS = {"quarn_set": ("MenuView", 10), "quarn_hide": ("MenuView", 0),
                  "quarn_images": ("ImageLayer", 1)}
STAGE_TWIPS = (1920 * 20, 1080 * 20)
SPEECH_CLASSES = ["Speech", "SpeechView", "SpeechLine", "SpeechFont", "SpeechFontBold"]
# A root variable has no class behind it.
SPEECH_ROOT_FUNCTIONS = {"speech_frame": ("SpeechView", 1), "speech_hide": ("SpeechView", 0),
                         "speech_stage": (None, 0), "speech_error": (None, 0)}


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def u8(self):
        v = self.data[self.pos]
        self.pos += 1
        return v

    def u16(self):
        v = int.from_bytes(self.data[self.pos:self.pos + 2], "little")
        self.pos += 2
        return v

    def u32(self):
        v = int.from_bytes(self.data[self.pos:self.pos + 4], "little")
        self.pos += 4
        return v

    def u30(self):
        v, shift = 0, 0
        for _ in range(5):
            b = self.u8()
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return v

    def skip(self, n):
        self.pos += n

    def cstring(self):
        end = self.data.index(0, self.pos)
        s = self.data[self.pos:end].decode("utf-8")
        self.pos = end + 1
        return s


class Abc:
    """The parts of an ABC file the check needs: names, method signatures, classes and traits."""

    def __init__(self, data):
        r = Reader(data)
        r.skip(4)  # minor and major version
        for _ in range(max(0, r.u30() - 1)):  # ints
            r.u30()
        for _ in range(max(0, r.u30() - 1)):  # uints
            r.u30()
        r.skip(8 * max(0, r.u30() - 1))  # doubles
        self.strings = [""]
        for _ in range(max(0, r.u30() - 1)):
            n = r.u30()
            self.strings.append(data[r.pos:r.pos + n].decode("utf-8"))
            r.skip(n)
        for _ in range(max(0, r.u30() - 1)):  # namespaces
            r.u8()
            r.u30()
        for _ in range(max(0, r.u30() - 1)):  # namespace sets
            for _ in range(r.u30()):
                r.u30()
        self.multinames = [None]
        for _ in range(max(0, r.u30() - 1)):
            self.multinames.append(self._multiname(r))
        self.method_params = []
        for _ in range(r.u30()):
            count = r.u30()
            r.u30()  # return type
            for _ in range(count):
                r.u30()
            r.u30()  # name
            flags = r.u8()
            if flags & 0x08:  # optional parameters
                for _ in range(r.u30()):
                    r.u30()
                    r.u8()
            if flags & 0x80:  # parameter names
                for _ in range(count):
                    r.u30()
            self.method_params.append(count)
        for _ in range(r.u30()):  # metadata
            r.u30()
            for _ in range(r.u30()):
                r.u30()
                r.u30()
        self.instances = []
        for _ in range(r.u30()):
            name, super_name = r.u30(), r.u30()
            flags = r.u8()
            if flags & 0x08:  # protected namespace
                r.u30()
            for _ in range(r.u30()):  # interfaces
                r.u30()
            r.u30()  # instance initialiser
            self.instances.append((self.name(name), self.name(super_name), self._traits(r)))

    def _multiname(self, r):
        kind = r.u8()
        if kind in (0x07, 0x0D):  # QName
            r.u30()
            return self.strings[r.u30()]
        if kind in (0x0F, 0x10):  # RTQName
            return self.strings[r.u30()]
        if kind in (0x11, 0x12):  # RTQNameL
            return None
        if kind in (0x09, 0x0E):  # Multiname
            name = self.strings[r.u30()]
            r.u30()
            return name
        if kind in (0x1B, 0x1C):  # MultinameL
            r.u30()
            return None
        if kind == 0x1D:  # TypeName
            base = r.u30()
            for _ in range(r.u30()):
                r.u30()
            return ("typename", base)
        raise ValueError(f"unknown multiname kind {kind:#x}")

    def name(self, index):
        n = self.multinames[index] if index < len(self.multinames) else None
        return n if isinstance(n, str) else None

    def _traits(self, r):
        traits = {}
        for _ in range(r.u30()):
            name = self.name(r.u30())
            kind = r.u8()
            k = kind & 0x0F
            if k in (0, 6):  # slot or constant
                r.u30()
                r.u30()
                if r.u30():
                    r.u8()
                traits[name] = ("slot", None)
            elif k in (4, 5):  # class or function
                r.u30()
                r.u30()
                traits[name] = ("class" if k == 4 else "function", None)
            elif k in (1, 2, 3):  # method, getter, setter
                r.u30()
                traits[name] = (("method", "getter", "setter")[k - 1], r.u30())
            else:
                raise ValueError(f"unknown trait kind {kind:#x}")
            if kind & 0x40:  # metadata
                for _ in range(r.u30()):
                    r.u30()
        return traits


def tags(body):
    r = Reader(body)
    nbits = body[0] >> 3
    bits = 5 + 4 * nbits
    rect_bytes = (bits + 7) // 8
    value = int.from_bytes(body[:rect_bytes], "big")
    fields = [(value >> (rect_bytes * 8 - 5 - nbits * (i + 1))) & ((1 << nbits) - 1) for i in range(4)]
    stage = (fields[1] - fields[0], fields[3] - fields[2])
    r.pos = rect_bytes + 4  # frame rate and frame count
    found = []
    while r.pos < len(body):
        code_len = r.u16()
        code, length = code_len >> 6, code_len & 0x3F
        if length == 0x3F:
            length = r.u32()
        found.append((code, body[r.pos:r.pos + length]))
        r.skip(length)
        if code == 0:
            break
    return stage, found


def check(data, classes_wanted=CLASSES, root_functions=ROOT_FUNCTIONS):
    errors = []
    if data[:3] != b"GFX":
        errors.append(f"signature {data[:3]!r}, not b'GFX'")
    if int.from_bytes(data[4:8], "little") != len(data):
        errors.append(f"header length {int.from_bytes(data[4:8], 'little')}, file {len(data)} bytes")
    stage, found = tags(data[8:])
    if stage != STAGE_TWIPS:
        errors.append(f"stage {stage[0] / 20} x {stage[1] / 20}, not 1920 x 1080")
    root = None
    abcs = []
    for code, payload in found:
        if code == 76:  # SymbolClass
            r = Reader(payload)
            for _ in range(r.u16()):
                tag, name = r.u16(), r.cstring()
                if tag == 0:
                    root = name
        elif code == 82:  # DoABC with flags and name
            r = Reader(payload, 4)
            r.cstring()
            abcs.append(Abc(payload[r.pos:]))
        elif code == 72:  # DoABC
            abcs.append(Abc(payload))
    if not abcs:
        return errors + ["no ActionScript 3 code"]
    if root is None:
        return errors + ["no root class (symbol 0)"]
    classes = {}
    for abc in abcs:
        for name, super_name, traits in abc.instances:
            classes[name] = (super_name, traits, abc)
    for name in classes_wanted:
        if name not in classes:
            errors.append(f"class {name} missing")

    # The root class and its bases: the root functions must be declared there, as slots or methods.
    declared = {}
    name = root.split(".")[-1]
    while name in classes:
        super_name, traits, _ = classes[name]
        for t, (kind, _) in traits.items():
            declared.setdefault(t, (name, kind))
        name = super_name
    for fn, (holder, params) in root_functions.items():
        if fn not in declared:
            errors.append(f"root class {root} does not declare {fn}")
        else:
            print(f"check_movie: {fn} declared on {declared[fn][0]} ({declared[fn][1]})")
        if holder in classes:
            _, traits, abc = classes[holder]
            kind, method = traits.get(fn, (None, None))
            if kind != "method":
                errors.append(f"{holder} has no method {fn}")
            elif abc.method_params[method] != params:
                errors.append(f"{holder}.{fn} takes {abc.method_params[method]} arguments, not {params}")
    return errors


def main():
    args = [a for a in sys.argv[1:] if a != "--speech"]
    if len(args) != 1:
        sys.exit(__doc__)
    with open(args[0], "rb") as f:
        data = f.read()
    if "--speech" in sys.argv:
        errors = check(data, SPEECH_CLASSES, SPEECH_ROOT_FUNCTIONS)
    else:
        errors = check(data)
    for e in errors:
        print(f"check_movie: {e}")
    if errors:
        sys.exit(1)
    print(f"check_movie: {args[0]}: {len(data)} bytes, all checks passed")


if __name__ == "__main__":
    main()
