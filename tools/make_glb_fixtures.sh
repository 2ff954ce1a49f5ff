#!/usr/bin/env bash
# Regenerates tests/fixtures/glb with glTF-Transform (npm). The fixtures are committed, so the
# tests never need this; run it by hand after changing tools/gltf-fixtures/make_fixtures.mjs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$root/build/npm-gltf-fixtures"
mkdir -p "$work"
cp "$root/tools/gltf-fixtures/package.json" "$root/tools/gltf-fixtures/make_fixtures.mjs" "$work/"
(cd "$work" && npm install --no-audit --no-fund --silent >/dev/null)
node "$work/make_fixtures.mjs" "$root/tests/fixtures/glb"
