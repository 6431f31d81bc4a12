#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh -DKVFILTERS_BUILD_TESTS=OFF -DKVFILTERS_BUILD_BENCH=OFF
"${BUILD_DIR:-build}/kvfilters" demo "${1:-demo-out}"
