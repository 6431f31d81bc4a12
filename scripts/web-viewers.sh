#!/usr/bin/env bash
# Installs the web panorama viewers that "kvfilters tiles" copies next to its
# tiles, from the npm registry at pinned versions, into a folder outside the
# repository:
#   $1, else $KVFILTERS_WEB_VIEWERS, else /usr/local/share/kvfilters/web-viewers
#   (as root) or ${XDG_DATA_HOME:-~/.local/share}/kvfilters/web-viewers.
# Run again to change nothing; a version that changes here is installed anew.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
    default=/usr/local/share/kvfilters/web-viewers
else
    default="${XDG_DATA_HOME:-$HOME/.local/share}/kvfilters/web-viewers"
fi
dest="${1:-${KVFILTERS_WEB_VIEWERS:-$default}}"
packages=(pannellum@2.5.7 marzipano@0.10.2
          three@0.185.1
          @photo-sphere-viewer/core@5.15.1
          @photo-sphere-viewer/cubemap-adapter@5.15.1
          @photo-sphere-viewer/cubemap-tiles-adapter@5.15.1
          openseadragon@6.1.1)
stamp="$dest/.installed"
want="${packages[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    echo "npm is missing: install it (Debian: apt-get install npm)" >&2
    exit 1
fi
mkdir -p "$dest"
# A package.json of its own, so that npm installs here and nowhere above.
[ -f "$dest/package.json" ] || echo '{"name": "kvfilters-web-viewers", "private": true}' > "$dest/package.json"
npm install --prefix "$dest" --no-audit --no-fund --save-exact --loglevel=error "${packages[@]}"
echo "$want" > "$stamp"
echo "web viewers installed in $dest"
