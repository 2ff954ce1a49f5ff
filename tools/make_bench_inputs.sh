#!/usr/bin/env bash
# Writes the benchmarks' real model inputs into bench/inputs/ (committed, so make bench does not
# need this): the FZK house of Debian's assimp-testmodels (an IFC building: 216 nodes, 400
# accessors, 177 materials) exported by assimp's glTF 2 exporter (Debian assimp-utils), once as
# .gltf (its JSON, as the exporter writes it: the JSON benchmark) and once as .glb.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
src=/usr/share/assimp/models/IFC/AC14-FZK-Haus.ifc
out="$here/bench/inputs"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
assimp export "$src" "$tmp/fzk_haus.gltf" -fgltf2 >/dev/null
assimp export "$src" "$tmp/fzk_haus.glb" -fglb2 >/dev/null
mkdir -p "$out"
cp "$tmp/fzk_haus.gltf" "$tmp/fzk_haus.glb" "$out/"
