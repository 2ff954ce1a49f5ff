#!/usr/bin/env python3
"""Runs glb-info on every fixture of a folder and compares its output with expected/<name>.json
(written by glTF-Transform, see tools/gltf-fixtures): the same counts, ranges, materials and joint
count, bounds within 1e-5 (single against double precision); for bad files exit code 1 and the
expected message on stderr."""
import json, pathlib, subprocess, sys

def close(a, b):
    return all(abs(x - y) <= 1e-5 * max(1.0, abs(y)) for x, y in zip(a, b))

def main(tool, folder):
    folder = pathlib.Path(folder)
    failures = 0
    files = sorted(folder.glob('*.glb'))
    for glb in files:
        want = json.loads((folder / 'expected' / (glb.stem + '.json')).read_text())
        run = subprocess.run([tool, str(glb)], capture_output=True, text=True)
        problems = []
        if 'error' in want:
            if run.returncode != 1: problems.append(f'exit code {run.returncode}, expected 1')
            if run.stderr.strip() != want['error']: problems.append(f'stderr {run.stderr.strip()!r}, expected {want["error"]!r}')
        elif run.returncode != 0:
            problems.append(f'exit code {run.returncode}: {run.stderr.strip()}')
        else:
            got = json.loads(run.stdout)
            for key in ('vertex_count', 'triangle_count', 'mesh_ranges', 'materials', 'skin_joint_count'):
                if got[key] != want[key]: problems.append(f'{key}: {got[key]} != {want[key]}')
            for side in ('min', 'max'):
                if not close(got['bounds'][side], want['bounds'][side]):
                    problems.append(f'bounds.{side}: {got["bounds"][side]} != {want["bounds"][side]}')
        print(('FAIL ' if problems else 'ok   ') + glb.name + ''.join('\n     ' + p for p in problems))
        failures += bool(problems)
    print(f'{len(files) - failures} of {len(files)} fixtures as expected')
    return 1 if failures or not files else 0

if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
