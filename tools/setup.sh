#!/usr/bin/env bash
# Installs, once, every Debian package the builds and tests need. Safe to run again.
set -euo pipefail
pkgs=(clang lld llvm cmake ninja-build make g++ libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libpng-dev libjpeg62-turbo-dev libdeflate-dev libspng-dev mingw-w64 wine wine64 python3
      libtinygltf-dev nlohmann-json3-dev rapidjson-dev libsimdjson-dev libmeshoptimizer-dev
      libassimp-dev assimp-utils assimp-testmodels
      haxe chromium python3-fonttools python3-brotli python3-pil fonts-dejavu-core
      mate-backgrounds)
# npm comes with Debian's npm package, unless a Node.js that carries its own npm is installed.
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The movie tools from npm (the Tektur font, the Ruffle player, the browser driver), pinned by
# tools/movies/package-lock.json; installed again only when the lock file changes.
movies="$(dirname "$0")/movies"
if ! cmp -s "$movies/package-lock.json" "$movies/node_modules/.installed-lock.json"; then
  echo "setup: installing the movie tools from npm"
  (cd "$movies" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$movies/package-lock.json" "$movies/node_modules/.installed-lock.json"
fi
