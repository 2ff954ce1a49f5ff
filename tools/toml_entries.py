#!/usr/bin/env python3
"""toml_entries.py FILE: reads one translation text with Python's own TOML reader (tomllib) and
prints every string entry as a line "full.key<TAB>value as UTF-8 hex", so a test can compare the
product's reader with it byte for byte. A value that is not a string prints "full.key<TAB>!" and
a file tomllib refuses exits with code 1 and its message on stderr."""
import sys, tomllib

def walk(prefix, table, out):
    for key, value in table.items():
        full = prefix + key
        if isinstance(value, dict):
            walk(full + '.', value, out)
        elif isinstance(value, str):
            out.append(f'{full}\t{value.encode("utf-8").hex()}')
        else:
            out.append(f'{full}\t!')

def main(path):
    try:
        with open(path, 'rb') as f:
            doc = tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        print(f'{path}: {e}', file=sys.stderr)
        return 1
    out = []
    walk('', doc, out)
    print('\n'.join(out))
    return 0

if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
