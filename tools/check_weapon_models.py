#!/usr/bin/env python3
"""Reads a weapon_models.toml with Python's own TOML reader and compares it with the values the
caller expects, given as JSON (the whole document: {"enabled": ..., "replace": [{...}, ...]}).
Numbers compare within 1e-6 (the file keeps 32-bit floats); keys the expectation leaves out are
not checked. Exits 1 on a difference or a file tomllib refuses.

    check_weapon_models.py FILE EXPECTED_JSON
"""
import json
import sys
import tomllib


def same(got, want, where):
    if isinstance(want, dict):
        if not isinstance(got, dict):
            return [f"{where}: {got!r} is not a table"]
        out = []
        for k, v in want.items():
            if k not in got:
                out.append(f"{where}.{k}: missing")
            else:
                out += same(got[k], v, f"{where}.{k}")
        return out
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            return [f"{where}: {got!r} is not {len(want)} values"]
        return [d for i, (g, w) in enumerate(zip(got, want)) for d in same(g, w, f"{where}[{i}]")]
    if isinstance(want, float) or (isinstance(want, int) and not isinstance(want, bool) and isinstance(got, float)):
        ok = isinstance(got, (int, float)) and not isinstance(got, bool) and abs(got - want) <= 1e-6
        return [] if ok else [f"{where}: {got!r}, expected {want!r}"]
    return [] if got == want and type(got) is type(want) else [f"{where}: {got!r}, expected {want!r}"]


def main():
    path, expected = sys.argv[1], json.loads(sys.argv[2])
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        print(f"{path}: {e}")
        return 1
    differences = same(doc, expected, "file")
    for d in differences:
        print(d)
    print(f"{path}: {'read by tomllib with the expected values' if not differences else 'differs'}")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
