#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
packages=(build-essential cmake pkg-config libtiff-dev libpng-dev libjpeg-dev
          libgtest-dev libbenchmark-dev libcminpack-dev libsleef-dev locales libexiv2-dev
          zlib1g-dev qt6-base-dev fonts-dejavu-core clang libclang-rt-dev
          libgimp2.0-dev gimp
          # point finding, lens database, sparse fitting
          libopencv-features2d-dev liblensfun-dev liblensfun-data-v1 libceres-dev libeigen3-dev
          # tiled and web outputs, and the tools the tests read them back with
          libwebp-dev libzstd-dev libtiff-tools chromium
          # the Python binding and its tests; the peers' libraries the tests compare with
          pybind11-dev python3-dev python3-numpy python3-pytest python3-distributed
          python3-lensfun python3-opencv
          # real photographs the stitching, blending and lens tests render their views from
          plasma-workspace-wallpapers)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The web viewers that "kvfilters tiles" copies beside its tiles come from the
# npm registry; npm itself from Debian where the machine has none.
if ! command -v npm >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "npm is missing (run as root, or install it)" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi
bash "$(dirname "$0")/web-viewers.sh"
